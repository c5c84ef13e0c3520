#include "util/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "util/strings.h"

namespace fh {
namespace {

TEST(Sha256Test, KnownAnswers) {
  // FIPS 180-2 examples, plus the empty text.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sha256hex(c.in), c.want) << c.in;
    EXPECT_EQ(HexEncode(Sha256(c.in)), c.want) << c.in;
  }
}

TEST(HmacSha256Test, Rfc4231Vectors) {
  // Test cases 1, 2, 3, 4, 6 and 7 of RFC 4231 (5 is a truncated tag).
  const std::string key131(131, '\xaa');
  struct Case {
    std::string key, data, want;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16"
       "\x17\x18\x19",
       std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {key131, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {key131,
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) EXPECT_EQ(HexEncode(HmacSha256(c.key, c.data)), c.want) << c.data;
  // An empty key is a valid key, different from any one-byte key.
  EXPECT_EQ(HmacSha256("", "x").size(), 32u);
  EXPECT_NE(HmacSha256("", "x"), HmacSha256(std::string(1, '\0'), "y"));
}

TEST(Pbkdf2Test, Rfc7914Vectors) {
  // RFC 7914 section 11: PBKDF2-HMAC-SHA256 with 64-byte keys (two blocks).
  const std::string passwd =
      "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
      "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783";
  const std::string nacl =
      "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
      "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d";
  EXPECT_EQ(HexEncode(pbkdf2("passwd", "salt", 1, 64)), passwd);
  EXPECT_EQ(HexEncode(pbkdf2("Password", "NaCl", 80000, 64)), nacl);
  // Shorter keys are the front of the longer one, across the block boundary too.
  EXPECT_EQ(HexEncode(pbkdf2("passwd", "salt", 1, 20)), passwd.substr(0, 40));
  EXPECT_EQ(HexEncode(pbkdf2("passwd", "salt", 1, 33)), passwd.substr(0, 66));
  EXPECT_EQ(pbkdf2("passwd", "salt", 1, 0), "");
}

// RFC 4648 section 10, in the standard padded form.
struct Vector {
  std::string bytes, text;
};
const Vector kRfc4648[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

std::string withoutPadding(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

TEST(Base64Test, KnownAnswersInEveryForm) {
  for (const Vector& v : kRfc4648) {
    const std::string raw = withoutPadding(v.text);
    // These vectors use no character that differs between the two alphabets.
    for (auto [form, text] : {std::pair{Base64::kStd, v.text}, std::pair{Base64::kUrl, v.text},
                              std::pair{Base64::kRawStd, raw}, std::pair{Base64::kRawUrl, raw}}) {
      EXPECT_EQ(Base64Encode(v.bytes, form), text) << v.bytes;
      EXPECT_EQ(Base64Decode(text, form), v.bytes) << text;
    }
  }
  // 0xfb 0xff uses the two characters that differ: 62 and 63.
  const std::string odd = "\xfb\xff";
  EXPECT_EQ(Base64Encode(odd, Base64::kStd), "+/8=");
  EXPECT_EQ(Base64Encode(odd, Base64::kRawStd), "+/8");
  EXPECT_EQ(Base64Encode(odd, Base64::kUrl), "-_8=");
  EXPECT_EQ(Base64Encode(odd, Base64::kRawUrl), "-_8");
  EXPECT_EQ(Base64Decode("-_8", Base64::kRawUrl), odd);
  EXPECT_EQ(Base64Decode("+/8=", Base64::kStd), odd);
}

TEST(Base64Test, RoundTripsEveryByteAtEveryLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(255 - i);
  for (Base64 form : {Base64::kStd, Base64::kRawStd, Base64::kUrl, Base64::kRawUrl}) {
    for (size_t n = 0; n <= all.size(); ++n) {
      const std::string bytes = all.substr(0, n);
      const std::string text = Base64Encode(bytes, form);
      ASSERT_EQ(Base64Decode(text, form), bytes) << static_cast<int>(form) << " n=" << n;
    }
  }
}

TEST(Base64Test, DecodingIsStrict) {
  struct Case {
    Base64 form;
    std::string text;
  } refused[] = {
      {Base64::kRawStd, "Zg=="},   // padding in an unpadded form
      {Base64::kRawStd, "Zg="},    //
      {Base64::kRawStd, "Z"},      // one lone character cannot hold a byte
      {Base64::kRawStd, "Zm9vY"},  //
      {Base64::kRawStd, "Zm9v!"},  // outside the alphabet
      {Base64::kRawStd, "Zm 9v"},  // white space
      {Base64::kRawStd, "Zm9v\n"}, {Base64::kRawStd, std::string("Zm\0v", 4)},
      {Base64::kRawStd, "-_8"},  // URL-safe characters in the standard alphabet
      {Base64::kRawUrl, "+/8"},  // and the reverse
      {Base64::kStd, "Zg"},      // padding missing
      {Base64::kStd, "Zg="},     // length not a multiple of four
      {Base64::kStd, "Z==="},    // three "=" never happen
      {Base64::kStd, "===="},      {Base64::kStd, "Zg==Zg=="},  // padding before the end
      {Base64::kStd, "Zm=v"},      {Base64::kStd, "Zm9=Zm9v"},
      {Base64::kStd, "-_8="},      {Base64::kUrl, "+/8="},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(Base64Decode(c.text, c.form).has_value())
        << static_cast<int>(c.form) << " " << Quote(c.text);
  }
  // The unused low bits of a short last group are not checked.
  EXPECT_EQ(Base64Decode("Zh", Base64::kRawStd), "f");
  EXPECT_EQ(Base64Decode("Zh==", Base64::kStd), "f");
  EXPECT_EQ(Base64Decode("Zm9=", Base64::kStd), "fo");
}

TEST(ConstantTimeEqualsTest, ComparesWholeTexts) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "Secret", false},  // first byte differs
      {"secret", "secreT", false},  // last byte differs
      {"secret", "secre", false},   // a prefix is not equal
      {"secret", "secrets", false},
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},  // bytes after a NUL count
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConstantTimeEquals(c.a, c.b), c.want) << Quote(c.a) << " " << Quote(c.b);
    EXPECT_EQ(ConstantTimeEquals(c.b, c.a), c.want) << Quote(c.b) << " " << Quote(c.a);
  }
}

}  // namespace
}  // namespace fh
