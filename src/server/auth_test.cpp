#include "server/auth.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "store/test_util.h"
#include "util/crypto.h"
#include "util/random.h"
#include "util/strings.h"

namespace fh::server {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A stored hash written by hand, the way another tool would write one.
std::string handHash(std::string_view password, int64_t iterations, std::string_view salt = "NaCl",
                     size_t key_len = 32) {
  return "pbkdf2$" + std::to_string(iterations) + "$" + Base64Encode(salt, Base64::kRawStd) + "$" +
         Base64Encode(pbkdf2(password, salt, static_cast<int>(iterations), key_len),
                      Base64::kRawStd);
}

// Bytes of a text of hexadecimal digits.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// The cheapest hash CheckPassword accepts, for tests that check many times.
std::string quickHash(std::string_view password) {
  return handHash(password, kMinIterations, RandomBytes(16));
}

// ---- account passwords ----

TEST(HashPasswordTest, FreshSaltEveryTimeAndBothMatch) {
  const std::string a = HashPassword("correct horse");
  const std::string b = HashPassword("correct horse");
  EXPECT_NE(a, b);
  const std::regex form(R"(pbkdf2\$120000\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})");
  for (const std::string& h : {a, b}) {
    EXPECT_TRUE(std::regex_match(h, form)) << h;
    EXPECT_TRUE(CheckPassword(h, "correct horse")) << h;
    EXPECT_FALSE(CheckPassword(h, "correct horsE")) << h;
    EXPECT_FALSE(CheckPassword(h, "")) << h;
  }
  // The fields mean what they say: any PBKDF2-HMAC-SHA256 tool can check the hash.
  const auto f = Split(a, '$');
  ASSERT_EQ(f.size(), 4u);
  const auto salt = Base64Decode(f[2], Base64::kRawStd);
  ASSERT_TRUE(salt.has_value());
  EXPECT_EQ(salt->size(), 16u);
  EXPECT_EQ(Base64Decode(f[3], Base64::kRawStd), pbkdf2("correct horse", *salt, 120000, 32));
}

TEST(CheckPasswordTest, AcceptsHashWrittenFromRfcVector) {
  // RFC 7914 section 11, second PBKDF2 vector, stored with its 64-byte key.
  const std::string key = fromHex(
      "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
      "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
  const std::string stored = "pbkdf2$80000$" + Base64Encode("NaCl", Base64::kRawStd) + "$" +
                             Base64Encode(key, Base64::kRawStd);
  EXPECT_TRUE(CheckPassword(stored, "Password"));
  EXPECT_FALSE(CheckPassword(stored, "password"));
  EXPECT_FALSE(CheckPassword(stored, "Password "));
}

TEST(CheckPasswordTest, IterationCountOutOfRangeNeverMatches) {
  // Each stored key is right for its count (the two outside the range were
  // derived independently, with Python's hashlib); only the range decides.
  const std::string salt = Base64Encode("NaCl", Base64::kRawStd);
  auto stored = [&](int64_t iterations, std::string_view hex_key) {
    return "pbkdf2$" + std::to_string(iterations) + "$" + salt + "$" +
           Base64Encode(fromHex(hex_key), Base64::kRawStd);
  };
  EXPECT_FALSE(CheckPassword(
      stored(999, "b0ba023470d0af80c0aaee4b1e4c0f3a978a0418461415ba3d380c10ceafeb3c"), "pw"));
  EXPECT_FALSE(CheckPassword(
      stored(5000001, "2e8942867b479bfc8ae76c426b35d6e5e2df927ca898a7046176f14aad75da67"), "pw"));
  EXPECT_TRUE(CheckPassword(handHash("pw", 1000), "pw"));
  // The 999 key is indeed right: the refusal comes from the count alone.
  EXPECT_EQ(HexEncode(pbkdf2("pw", "NaCl", 999, 32)),
            "b0ba023470d0af80c0aaee4b1e4c0f3a978a0418461415ba3d380c10ceafeb3c");
}

TEST(CheckPasswordTest, MalformedStoredHashNeverMatches) {
  const std::string salt = Base64Encode("NaCl", Base64::kRawStd);  // "TmFDbA"
  const std::string key = Base64Encode(pbkdf2("pw", "NaCl", 1000, 32), Base64::kRawStd);
  const std::string good = "pbkdf2$1000$" + salt + "$" + key;
  ASSERT_TRUE(CheckPassword(good, "pw"));
  const std::string cases[] = {
      "",
      "pbkdf2$1000$" + salt,                            // three fields
      good + "$",                                       // five fields
      "$" + good,                                       //
      "PBKDF2$1000$" + salt + "$" + key,                // the word is exact
      "pbkdf2 $1000$" + salt + "$" + key,               //
      "sha256$1000$" + salt + "$" + key,                //
      "pbkdf2$1e3$" + salt + "$" + key,                 // not a decimal count
      "pbkdf2$1000x$" + salt + "$" + key,               //
      "pbkdf2$$" + salt + "$" + key,                    //
      "pbkdf2$-1000$" + salt + "$" + key,               //
      "pbkdf2$1000$TmF!bA$" + key,                      // salt outside the alphabet
      "pbkdf2$1000$" + salt + "==$" + key,              // padded salt
      "pbkdf2$1000$" + salt + "$" + key + "=",          // padded key
      "pbkdf2$1000$" + salt + "$" + key.substr(0, 41),  // impossible key length
      "pbkdf2$1000$" + salt + "$",                      // empty key
  };
  for (const std::string& stored : cases) {
    EXPECT_FALSE(CheckPassword(stored, "pw")) << stored;
  }
  // An empty key must not match the empty derivation of an empty password either.
  EXPECT_FALSE(CheckPassword("pbkdf2$1000$" + salt + "$", ""));
}

// ---- app passwords ----

TEST(AppPasswordTest, UrlSafeRandomAndHashedForStorage) {
  const AppPassword a = newAppPassword();
  const AppPassword b = newAppPassword();
  EXPECT_NE(a.password, b.password);
  for (const AppPassword& ap : {a, b}) {
    EXPECT_TRUE(std::regex_match(ap.password, std::regex("[A-Za-z0-9_-]{43}"))) << ap.password;
    EXPECT_EQ(Base64Decode(ap.password, Base64::kRawUrl)->size(), 32u);
    EXPECT_EQ(ap.hash, sha256hex(ap.password));
  }
  // Never a leading "-" (a command-line client would read it as an option):
  // of 2000 unfiltered draws about 31 would have one.
  for (int i = 0; i < 2000; ++i) {
    const std::string pw = newAppPassword().password;
    ASSERT_NE(pw.front(), '-') << pw;
  }
}

// ---- signed values ----

const std::string kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(SignerTest, TagsAreKeyedWithTheSecretText) {
  // Computed independently (Python's hmac) with the 64 characters as the key.
  const Signer s(kSecret);
  EXPECT_EQ(s.mac("sess|anna|1700000000"),
            "77f61b334b5e5337f6d060520b6a5289ccdd4b0090cdf440f4439141cbc3d13d");
  const std::string token = s.IssueSession(kAdminSession, "anna", 1700000000);
  EXPECT_EQ(token,
            "anna|1700000000|77f61b334b5e5337f6d060520b6a5289ccdd4b0090cdf440f4439141cbc3d13d");
  EXPECT_EQ(s.csrf(token), "c2888e9c10db607f77f7b5d92255f8ce");
  // Another secret signs differently.
  EXPECT_NE(Signer(std::string(64, 'a')).mac("sess|anna|1700000000"),
            s.mac("sess|anna|1700000000"));
}

TEST(SignerTest, SessionTokens) {
  const Signer s(kSecret);
  const int64_t now = 1700000000;
  const std::string tok = s.IssueSession(kAdminSession, "anna", now + 3600);
  EXPECT_EQ(s.VerifySession(kAdminSession, tok, now), "anna");
  EXPECT_EQ(s.VerifySession(kAdminSession, tok, now + 3600), "anna");  // the last valid second
  EXPECT_EQ(s.VerifySession(kAdminSession, tok, now + 3601), std::nullopt);

  const std::string tag = s.mac("sess|anna|" + std::to_string(now + 3600));
  const std::string exp = std::to_string(now + 3600);
  const std::string invalid[] = {
      "",
      "anna|" + exp,                                     // two fields
      "anna|" + exp + "|" + tag + "|x",                  // four fields
      "anna|" + exp + "|" + tag.substr(0, 63),           // tag of another length
      "anna|" + exp + "|" + tag + "0",                   //
      "anna|" + exp + "|" + tag.substr(0, 32),           //
      "anna|" + exp + "|" + std::string(64, '0'),        // wrong tag
      "Anna|" + exp + "|" + tag,                         // another user
      "anna|" + std::to_string(now + 7200) + "|" + tag,  // expiry moved
      s.IssueSession(kAdminSession, "anna", now - 1),    // expired
      Signer(std::string(64, 'f')).IssueSession(kAdminSession, "anna", now + 3600),
  };
  for (const std::string& t : invalid)
    EXPECT_EQ(s.VerifySession(kAdminSession, t, now), std::nullopt) << t;

  // A name holding "|" makes a token of more than three fields: never valid.
  EXPECT_EQ(s.VerifySession(kAdminSession, s.IssueSession(kAdminSession, "an|na", now + 60), now),
            std::nullopt);
}

TEST(SignerTest, PurposesAreNotInterchangeable) {
  const Signer s(kSecret);
  const int64_t now = 1700000000;
  const std::string web = s.IssueSession(kWebSession, "anna", now + 60);
  const std::string admin = s.IssueSession(kAdminSession, "anna", now + 60);
  EXPECT_EQ(s.VerifySession(kWebSession, web, now), "anna");
  EXPECT_EQ(s.VerifySession(kAdminSession, admin, now), "anna");
  EXPECT_EQ(s.VerifySession(kAdminSession, web, now), std::nullopt);
  EXPECT_EQ(s.VerifySession(kWebSession, admin, now), std::nullopt);
}

TEST(SignerTest, AntiForgeryTokens) {
  const Signer s(kSecret);
  const std::string tok = s.IssueSession(kWebSession, "anna", 1700003600);
  const std::string good = s.csrf(tok);
  ASSERT_EQ(good.size(), 32u);
  EXPECT_EQ(good, s.mac("csrf|" + tok).substr(0, 32));
  EXPECT_TRUE(s.VerifyCsrf(tok, good));
  EXPECT_FALSE(s.VerifyCsrf(tok, good.substr(0, 31)));
  EXPECT_FALSE(s.VerifyCsrf(tok, good + "0"));
  EXPECT_FALSE(s.VerifyCsrf(tok, s.mac("csrf|" + tok)));  // the whole tag is too long
  EXPECT_FALSE(s.VerifyCsrf(tok, ""));
  std::string flipped = good;
  flipped[31] = flipped[31] == '0' ? '1' : '0';
  EXPECT_FALSE(s.VerifyCsrf(tok, flipped));
  // Bound to the session: another session's token does not pass.
  EXPECT_FALSE(s.VerifyCsrf(s.IssueSession(kWebSession, "anna", 1700003601), good));
}

// ---- the Authenticator ----

// The user that BasicUser accepts, "" when it accepts none; it must not fail.
std::string basicUser(Authenticator& auth, std::string_view user, std::string_view password) {
  auto r = auth.BasicUser(user, password, "10.0.0.1");
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.has_value() ? r->value_or("") : "";
}

class AuthenticatorTest : public store::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(st_->CreateUser("anna", quickHash("secret"), false).has_value());
    auth_ = std::make_unique<Authenticator>(*st_, clock_);
  }

  // CheckPassword that must not fail with an error.
  bool check(std::string_view user, std::string_view password, std::string_view key = "10.0.0.1") {
    auto r = auth_->CheckPassword(user, password, key);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(false);
  }
  bool throttled(std::string_view user, std::string_view password,
                 std::string_view key = "10.0.0.1") {
    auto r = auth_->CheckPassword(user, password, key);
    return !r.has_value() && r.error().Is(ErrThrottled);
  }

  FakeClock clock_;
  std::unique_ptr<Authenticator> auth_;
};

TEST_F(AuthenticatorTest, EighthFailureLocksTheKeyForTenMinutes) {
  for (int i = 0; i < 7; ++i) {
    EXPECT_FALSE(check("anna", "wrong"));
    clock_.Advance(seconds(10));
  }
  EXPECT_FALSE(auth_->blocked("10.0.0.1"));
  EXPECT_TRUE(check("anna", "secret"));  // seven failures leave the key usable

  EXPECT_FALSE(check("anna", "wrong"));  // the eighth
  EXPECT_TRUE(auth_->blocked("10.0.0.1"));
  EXPECT_TRUE(throttled("anna", "secret"));  // even the right password, even when cached
  EXPECT_FALSE(auth_->blocked("10.0.0.2"));  // other keys are not affected
  EXPECT_TRUE(check("anna", "secret", "10.0.0.2"));

  // Attempts while locked out are not counted: they would otherwise make a
  // ninth..sixteenth failure of the window and lock the key again.
  clock_.Advance(minutes(5));
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(throttled("anna", "wrong"));
  clock_.Advance(minutes(5) - nanoseconds(1));
  EXPECT_TRUE(auth_->blocked("10.0.0.1"));
  clock_.Advance(nanoseconds(1));  // ten minutes after the eighth failure
  EXPECT_FALSE(auth_->blocked("10.0.0.1"));
  EXPECT_TRUE(check("anna", "secret"));

  // The key starts from zero again.
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(check("anna", "wrong"));
  EXPECT_FALSE(auth_->blocked("10.0.0.1"));
  EXPECT_FALSE(check("anna", "wrong"));
  EXPECT_TRUE(auth_->blocked("10.0.0.1"));
}

TEST_F(AuthenticatorTest, WindowIsTenMinutesFromItsFirstFailure) {
  // The eighth failure exactly ten minutes after the first is still in the window...
  for (int i = 0; i < 7; ++i) auth_->fail("a");
  clock_.Advance(minutes(10));
  auth_->fail("a");
  EXPECT_TRUE(auth_->blocked("a"));

  // ...one moment later it starts a new window.
  for (int i = 0; i < 7; ++i) auth_->fail("b");
  clock_.Advance(minutes(10) + nanoseconds(1));
  auth_->fail("b");
  EXPECT_FALSE(auth_->blocked("b"));

  // Failures 90 seconds apart: every eighth is more than ten minutes after the
  // first of its window, so the key never locks, however long it goes on.
  for (int i = 0; i < 40; ++i) {
    EXPECT_FALSE(check("anna", "wrong", "c")) << i;
    EXPECT_FALSE(auth_->blocked("c")) << i;
    clock_.Advance(seconds(90));
  }
}

TEST_F(AuthenticatorTest, UnknownUserFailsAndCounts) {
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(check("nobody", "secret"));
  EXPECT_FALSE(auth_->blocked("10.0.0.1"));
  EXPECT_FALSE(check("nobody", "secret"));
  EXPECT_TRUE(auth_->blocked("10.0.0.1"));
}

// An unknown account costs the derivation a wrong password costs, through
// either entry, and counts as a failure all the same.
TEST_F(AuthenticatorTest, UnknownAccountRunsTheKeyDerivation) {
  ASSERT_TRUE(check("anna", "secret"));  // cached from now on
  struct Case {
    const char* user;
    const char* password;
    bool basic;
    uint64_t derivations;
  } cases[] = {
      {"nobody", "secret", false, 1}, {"nobody", "secret", true, 1}, {"anna", "wrong", false, 1},
      {"anna", "wrong", true, 1},     {"anna", "secret", false, 0},  {"anna", "secret", true, 0},
  };
  int failures = 0;
  for (const Case& c : cases) {
    const uint64_t before = auth_->Derivations();
    const bool ok =
        c.basic ? basicUser(*auth_, c.user, c.password) == c.user : check(c.user, c.password);
    EXPECT_EQ(ok, c.derivations == 0) << c.user << " " << c.basic;
    EXPECT_EQ(auth_->Derivations() - before, c.derivations) << c.user << " " << c.basic;
    if (!ok) ++failures;
  }
  // The four failures counted: three more lock the address.
  ASSERT_EQ(failures, 4);
  for (int i = failures; i < Authenticator::kMaxFailures; ++i) auth_->fail("10.0.0.1");
  EXPECT_FALSE(auth_->blocked("10.0.0.1"));
  auth_->fail("10.0.0.1");
  EXPECT_TRUE(auth_->blocked("10.0.0.1"));
}

TEST_F(AuthenticatorTest, CachedSuccessLastsTenMinutesAndIsNotRenewed) {
  EXPECT_TRUE(check("anna", "secret"));
  ASSERT_TRUE(st_->SetPassword("anna", quickHash("changed")).has_value());

  clock_.Advance(minutes(9));
  EXPECT_TRUE(check("anna", "secret"));   // from the cache; the account is not read
  EXPECT_TRUE(check("anna", "changed"));  // from the account
  EXPECT_FALSE(check("anna", "Secret"));  // a different pair is not cached
  clock_.Advance(minutes(1) - nanoseconds(1));
  EXPECT_TRUE(check("anna", "secret"));

  // Ten minutes after the check that verified it; the hits did not extend it.
  clock_.Advance(nanoseconds(1));
  EXPECT_FALSE(check("anna", "secret"));
  EXPECT_TRUE(check("anna", "changed"));
}

TEST_F(AuthenticatorTest, InvalidatePasswordsForgetsAtOnce) {
  ASSERT_TRUE(st_->CreateUser("bob", quickHash("bobpw"), false).has_value());
  EXPECT_TRUE(check("anna", "secret"));
  EXPECT_TRUE(check("bob", "bobpw"));
  ASSERT_TRUE(st_->SetPassword("anna", quickHash("changed")).has_value());
  ASSERT_TRUE(st_->DeleteUser("bob").has_value());
  EXPECT_TRUE(check("anna", "secret"));  // still cached
  EXPECT_TRUE(check("bob", "bobpw"));

  auth_->InvalidatePasswords();
  EXPECT_FALSE(check("anna", "secret"));
  EXPECT_FALSE(check("bob", "bobpw"));
  EXPECT_TRUE(check("anna", "changed"));
}

TEST_F(AuthenticatorTest, CachedAppPasswordLastsAMinuteUnlessInvalidated) {
  AppPassword ap = newAppPassword();
  ASSERT_TRUE(st_->AddAppPassword("anna", ap.hash, "phone").has_value());
  EXPECT_EQ(basicUser(*auth_, "anna", ap.password), "anna");
  EXPECT_EQ(basicUser(*auth_, "bob", ap.password), "");  // another name never matches

  // Deleted elsewhere: still accepted from the cache, until a minute after
  // the look-up that found it; hits do not extend it.
  ASSERT_TRUE(st_->DeleteAppPassword(ap.hash).has_value());
  clock_.Advance(seconds(59));
  EXPECT_EQ(basicUser(*auth_, "anna", ap.password), "anna");
  clock_.Advance(seconds(1));
  EXPECT_EQ(basicUser(*auth_, "anna", ap.password), "");

  // Deleted through this process: refused at once after the invalidation.
  AppPassword other = newAppPassword();
  ASSERT_TRUE(st_->AddAppPassword("anna", other.hash, "laptop").has_value());
  EXPECT_EQ(basicUser(*auth_, "anna", other.password), "anna");
  ASSERT_TRUE(st_->DeleteAppPasswordsOf("anna").has_value());
  auth_->InvalidateAppPasswords();
  EXPECT_EQ(basicUser(*auth_, "anna", other.password), "");
}

TEST_F(AuthenticatorTest, UncachedDeletedAppPasswordIsRefused) {
  AppPassword ap = newAppPassword();
  ASSERT_TRUE(st_->AddAppPassword("anna", ap.hash, "phone").has_value());
  ASSERT_TRUE(st_->DeleteAppPassword(ap.hash).has_value());
  EXPECT_EQ(basicUser(*auth_, "anna", ap.password), "");
  EXPECT_EQ(basicUser(*auth_, "anna", "secret"), "anna");  // the account password still works
}

TEST_F(AuthenticatorTest, InvalidatePasswordsAlsoForgetsAppPasswords) {
  ASSERT_TRUE(st_->CreateUser("bob", quickHash("bobpw"), false).has_value());
  AppPassword ap = newAppPassword();
  ASSERT_TRUE(st_->AddAppPassword("bob", ap.hash, "phone").has_value());
  EXPECT_EQ(basicUser(*auth_, "bob", ap.password), "bob");
  ASSERT_TRUE(st_->DeleteUser("bob").has_value());
  auth_->InvalidatePasswords();
  EXPECT_EQ(basicUser(*auth_, "bob", ap.password), "");
}

// Another process (the command line) changes a password and deletes an app
// password, then records the change: the cached successes go within a
// second.
TEST_F(AuthenticatorTest, RecordedChangeEndsCachedSuccessesWithinASecond) {
  AppPassword ap = newAppPassword();
  ASSERT_TRUE(st_->AddAppPassword("anna", ap.hash, "phone").has_value());
  ASSERT_TRUE(check("anna", "secret"));
  ASSERT_EQ(basicUser(*auth_, "anna", ap.password), "anna");

  ASSERT_TRUE(st_->SetPassword("anna", quickHash("changed")).has_value());
  ASSERT_TRUE(st_->DeleteAppPassword(ap.hash).has_value());
  ASSERT_TRUE(RecordCredentialChange(*st_).has_value());
  clock_.Advance(Authenticator::kEpochCheck);
  EXPECT_FALSE(check("anna", "secret"));
  EXPECT_EQ(basicUser(*auth_, "anna", ap.password), "");
  EXPECT_TRUE(check("anna", "changed"));
  // Without a new change the new success stays cached.
  ASSERT_TRUE(st_->SetPassword("anna", quickHash("third")).has_value());
  clock_.Advance(Authenticator::kEpochCheck);
  EXPECT_TRUE(check("anna", "changed"));
}

// A check that read the account before a change and finishes after the
// caches were forgotten must not cache what it read.
TEST_F(AuthenticatorTest, CheckOlderThanAnInvalidationCachesNothing) {
  ASSERT_TRUE(check("anna", "secret"));  // the first read of the counter is done
  clock_.Advance(Authenticator::kEpochCheck);
  struct Case {
    const char* name;
    std::function<void()> forget;
  } cases[] = {
      {"invalidation", [this] { auth_->InvalidatePasswords(); }},
      {"recorded change",
       [this] {
         ASSERT_TRUE(RecordCredentialChange(*st_).has_value());
         clock_.Advance(Authenticator::kEpochCheck);
         EXPECT_FALSE(check("bob", "bobpw"));  // reads the counter, forgets
       }},
  };
  int round = 0;
  for (const Case& c : cases) {
    const std::string old_pw = "old" + std::to_string(round++);
    ASSERT_TRUE(st_->SetPassword("anna", quickHash(old_pw)).has_value());
    auth_->InvalidatePasswords();
    bool once = false;
    auth_->AfterAccountReadForTest().Set([&] {
      if (once) return;
      once = true;
      ASSERT_TRUE(st_->SetPassword("anna", quickHash("newer")).has_value());
      c.forget();
    });
    EXPECT_TRUE(check("anna", old_pw)) << c.name;  // read before the change
    auth_->AfterAccountReadForTest().Set(nullptr);
    EXPECT_FALSE(check("anna", old_pw)) << c.name;
    EXPECT_TRUE(check("anna", "newer")) << c.name;
  }
}

TEST_F(AuthenticatorTest, FailureMapStaysBoundedWhenEveryKeyIsLockedOut) {
  const size_t keys = 2 * Authenticator::kMaxFailKeys;
  for (size_t i = 0; i < keys; ++i) {
    const std::string key = "10." + std::to_string(i);
    for (int n = 0; n <= Authenticator::kMaxFailures; ++n) auth_->fail(key);
    ASSERT_TRUE(auth_->blocked(key)) << i;
    ASSERT_LE(auth_->FailureKeys(), Authenticator::kMaxFailKeys) << i;
    clock_.Advance(std::chrono::microseconds(1));  // each lock-out ends a little later
  }
  // The lock-outs that end first went; the later ones are all kept.
  EXPECT_FALSE(auth_->blocked("10.0"));
  for (size_t i = keys - Authenticator::kFailKeysAfterTrim; i < keys; ++i) {
    ASSERT_TRUE(auth_->blocked("10." + std::to_string(i))) << i;
  }
}

TEST_F(AuthenticatorTest, CachesAreClearedWholeAboveTheirCap) {
  constexpr size_t kCap = 4;
  auth_ = std::make_unique<Authenticator>(*st_, clock_, kCap);
  const size_t n = kCap + 1;

  // Account passwords: anna plus four more verified pairs fill the cache to
  // five entries; the success that finds more than four clears it.
  for (size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(st_->CreateUser("u" + std::to_string(i), quickHash("pw"), false).has_value());
  }
  EXPECT_TRUE(check("anna", "secret"));
  ASSERT_TRUE(st_->SetPassword("anna", quickHash("changed")).has_value());
  for (size_t i = 0; i + 1 < n; ++i) ASSERT_TRUE(check("u" + std::to_string(i), "pw")) << i;
  EXPECT_TRUE(check("anna", "secret"));                   // five entries: still cached
  ASSERT_TRUE(check("u" + std::to_string(n - 1), "pw"));  // finds five, more than four
  EXPECT_FALSE(check("anna", "secret"));

  // App passwords, the same way: the first one is deleted elsewhere and stays
  // accepted only while its cache entry lasts.
  std::vector<AppPassword> apps;
  for (size_t i = 0; i <= n; ++i) {
    apps.push_back(newAppPassword());
    ASSERT_TRUE(st_->AddAppPassword("anna", apps.back().hash, "p" + std::to_string(i)).has_value());
  }
  EXPECT_EQ(basicUser(*auth_, "anna", apps[0].password), "anna");
  ASSERT_TRUE(st_->DeleteAppPassword(apps[0].hash).has_value());
  for (size_t i = 1; i < n; ++i)
    ASSERT_EQ(basicUser(*auth_, "anna", apps[i].password), "anna") << i;
  EXPECT_EQ(basicUser(*auth_, "anna", apps[0].password), "anna");  // five entries: still cached
  ASSERT_EQ(basicUser(*auth_, "anna", apps[n].password), "anna");  // finds five, more than four
  EXPECT_EQ(basicUser(*auth_, "anna", apps[0].password), "");
}

TEST_F(AuthenticatorTest, DatabaseErrorIsReturnedAndNotCounted) {
  st_->Close();
  for (int i = 0; i < 10; ++i) {
    auto r = auth_->CheckPassword("anna", "secret", "10.0.0.1");
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().Is(ErrThrottled));
  }
  EXPECT_FALSE(auth_->blocked("10.0.0.1"));
  EXPECT_EQ(auth_->FailureKeys(), 0u);
}

TEST_F(AuthenticatorTest, FloodOfAddressesDoesNotLiftALockout) {
  for (int i = 0; i < 8; ++i) auth_->fail("attacker");
  ASSERT_TRUE(auth_->blocked("attacker"));
  // Many more distinct failing addresses than the failure map keeps.
  const size_t flood = 3 * Authenticator::kMaxFailKeys;
  for (size_t i = 0; i < flood; ++i) {
    auth_->fail("10." + std::to_string(i));
    ASSERT_LE(auth_->FailureKeys(), Authenticator::kMaxFailKeys) << i;
  }
  EXPECT_TRUE(auth_->blocked("attacker"));
  EXPECT_TRUE(throttled("anna", "secret", "attacker"));
  clock_.Advance(minutes(10));
  EXPECT_FALSE(auth_->blocked("attacker"));
}

TEST_F(AuthenticatorTest, TrimmingForgetsFinishedWindowsFirstThenTheOldest) {
  // Old windows, finished by the time the map overflows.
  for (size_t i = 0; i < 9500; ++i) auth_->fail("old" + std::to_string(i));
  clock_.Advance(minutes(11));
  for (int i = 0; i < 7; ++i) auth_->fail("live");
  for (size_t i = 0; i < 600; ++i) auth_->fail("new" + std::to_string(i));
  // Only the finished windows went; the counts of the live ones are whole.
  EXPECT_EQ(auth_->FailureKeys(), 601u);
  auth_->fail("live");
  EXPECT_TRUE(auth_->blocked("live"));

  // Now every window is running: the oldest ones go, the recent ones stay.
  clock_.Advance(minutes(11));
  for (size_t i = 0; i < 5000; ++i) auth_->fail("early" + std::to_string(i));
  clock_.Advance(minutes(1));
  const int kRecent = 20;
  for (int k = 0; k < kRecent; ++k) {
    for (int i = 0; i < 7; ++i) auth_->fail("recent" + std::to_string(k));
  }
  clock_.Advance(minutes(1));
  for (size_t i = 0; i < 6000; ++i) auth_->fail("late" + std::to_string(i));
  EXPECT_LE(auth_->FailureKeys(), Authenticator::kMaxFailKeys);
  for (int k = 0; k < kRecent; ++k) {
    const std::string key = "recent" + std::to_string(k);
    EXPECT_FALSE(auth_->blocked(key));
    auth_->fail(key);  // its eighth: the seven before were kept
    EXPECT_TRUE(auth_->blocked(key)) << key;
  }
}

TEST_F(AuthenticatorTest, ConcurrentChecksKeepExactCounts) {
  constexpr int kThreads = 8;
  ASSERT_TRUE(check("anna", "secret"));  // cached: the threads' successes are cheap
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      const std::string key = "k" + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        if (i < 7) auth_->fail(key);
        auto r = auth_->CheckPassword("anna", "secret", key);
        EXPECT_TRUE(r.has_value() && *r);
        auth_->fail("x" + std::to_string(t) + "-" + std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(auth_->FailureKeys(), static_cast<size_t>(kThreads * 201));
  for (int t = 0; t < kThreads; ++t) {
    const std::string key = "k" + std::to_string(t);
    EXPECT_FALSE(auth_->blocked(key));  // exactly seven failures each
    auth_->fail(key);
    EXPECT_TRUE(auth_->blocked(key));
  }
}

}  // namespace
}  // namespace fh::server
