/*
 * Computes SHA-256 digests, HMAC tags and PBKDF2 keys through OpenSSL, and encodes and decodes
 * base64 with its own tables. Failures split two ways: an OpenSSL call that fails or a length it
 * cannot take ends the process through fatal(), while malformed base64 text comes back as an empty
 * optional. Hashing and HMAC share one fetched SHA-256 object across threads, and each thread
 * hashes in a context of its own, so callers need no lock.
 */
#include "util/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "util/strings.h"

namespace fh {

namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s failed\n", what);
  std::abort();
}

// OpenSSL refuses a null pointer even for zero bytes in some calls.
const unsigned char* bytesOf(std::string_view s) {
  static const unsigned char kNothing = 0;
  return s.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(s.data());
}

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of each byte in an alphabet, -1 for bytes outside it.
using DecodeTable = std::array<int8_t, 256>;

// Every slot is set to -1 first because a zero-filled table would read unknown bytes as 0, the
// value of "A". The alphabet must hold 64 characters; in the standard one "+" maps to 62.
constexpr DecodeTable makeTable(const char* alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr DecodeTable kStdTable = makeTable(kStdAlphabet);
constexpr DecodeTable kUrlTable = makeTable(kUrlAlphabet);

// SHA-256 as fetched once from the provider: OpenSSL 3 looks EVP_sha256() up
// again (under a shared lock) on every use.
const EVP_MD* sha256Md() {
  // Initialised once even when threads race here, and kept for the life of the process, so the
  // pointer stays valid everywhere.
  static EVP_MD* const md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) fatal("SHA-256 (fetch)");
    return m;
  }();
  return md;
}

// A digest context per thread, reused for every hash it computes.
EVP_MD_CTX* threadDigestCtx() {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  // Freed when its thread ends. The returned pointer is only borrowed and must stay on the calling
  // thread.
  thread_local std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
  if (!ctx) fatal("SHA-256 (context)");
  return ctx.get();
}

bool isUrl(Base64 form) { return form == Base64::kUrl || form == Base64::kRawUrl; }
bool isPadded(Base64 form) { return form == Base64::kStd || form == Base64::kUrl; }

}  // namespace

std::string Sha256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  EVP_MD_CTX* ctx = threadDigestCtx();
  // Init starts a fresh digest on the reused context, so nothing of the thread's previous hash
  // carries over.
  if (EVP_DigestInit_ex2(ctx, sha256Md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, bytesOf(data), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != 32) {
    fatal("SHA-256");
  }
  return out;
}

std::string sha256hex(std::string_view text) { return HexEncode(Sha256(text)); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  // HMAC() takes the key length as an int, so the size is checked before the cast below.
  if (key.size() > INT_MAX) fatal("HMAC-SHA-256 (key too long)");
  std::string out(32, '\0');
  unsigned int len = 0;
  if (HMAC(sha256Md(), bytesOf(key), static_cast<int>(key.size()), bytesOf(data), data.size(),
           reinterpret_cast<unsigned char*>(out.data()), &len) == nullptr ||
      len != 32) {
    fatal("HMAC-SHA-256");
  }
  return out;
}

std::string pbkdf2(std::string_view password, std::string_view salt, int iterations,
                   size_t key_len) {
  if (key_len == 0) return {};
  if (iterations < 1 || key_len > INT_MAX || password.size() > INT_MAX || salt.size() > INT_MAX) {
    fatal("PBKDF2 (bad arguments)");
  }
  std::string out(key_len, '\0');
  if (PKCS5_PBKDF2_HMAC(password.empty() ? "" : password.data(), static_cast<int>(password.size()),
                        bytesOf(salt), static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(key_len),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    fatal("PBKDF2");
  }
  return out;
}

std::string Base64Encode(std::string_view bytes, Base64 form) {
  const char* abc = isUrl(form) ? kUrlAlphabet : kStdAlphabet;
  const bool pad = isPadded(form);
  std::string out;
  // Room for the padded length, four characters per started group: 4 bytes give (4 + 2) / 3 * 4 =
  // 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form a 24-bit number, cut into four 6-bit indexes from the top. The casts to
    // unsigned char keep bytes from 0x80 up from sign-extending into the higher bits.
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills two characters, the second ending in four zero bits: "f" (0x66) gives indexes
    // 25 and 32, "Zg".
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text, Base64 form) {
  const DecodeTable& table = isUrl(form) ? kUrlTable : kStdTable;
  if (isPadded(form)) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t pads = 0;
    while (pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    if (pads > 2) return std::nullopt;
    text.remove_suffix(pads);
    // One "=" completes a group of three characters, two a group of two.
    if (pads > 0 && text.size() % 4 != 4 - pads) return std::nullopt;
  }
  // A lone last character holds 6 bits, less than a byte. Only unpadded forms can still fail here,
  // as the checks above leave padded text with a remainder of 0, 2 or 3.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old bits shifted out at the top of acc were already written; at most 12 pending bits matter.
    // For "Zg", 25 then 32 make 12 bits: the upper 8 are "f", the lower 4 stay behind.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Whatever is left (2 or 4 bits of a short last group) is dropped unchecked.
  return out;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Empty views may hold null pointers, so they are settled before the byte comparison.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace fh
