#include "server/auth.h"

#include <algorithm>
#include <vector>

#include "util/random.h"
#include "util/strings.h"

namespace fh::server {

namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;
constexpr size_t kAppPasswordBytes = 32;
constexpr size_t kCsrfLength = 32;

}  // namespace

// ---- account passwords ----

std::string HashPassword(std::string_view password) {
  const std::string salt = RandomBytes(kSaltBytes);
  const std::string key = pbkdf2(password, salt, kHashIterations, kKeyBytes);
  return "pbkdf2$" + std::to_string(kHashIterations) + "$" + Base64Encode(salt, Base64::kRawStd) +
         "$" + Base64Encode(key, Base64::kRawStd);
}

bool CheckPassword(std::string_view stored, std::string_view password) {
  const auto fields = Split(stored, '$');
  if (fields.size() != 4 || fields[0] != "pbkdf2") return false;
  const auto iterations = ParseInt64(fields[1]);
  if (!iterations || *iterations < kMinIterations || *iterations > kMaxIterations) return false;
  const auto salt = Base64Decode(fields[2], Base64::kRawStd);
  const auto key = Base64Decode(fields[3], Base64::kRawStd);
  if (!salt || !key || key->empty()) return false;
  return ConstantTimeEquals(pbkdf2(password, *salt, static_cast<int>(*iterations), key->size()),
                            *key);
}

// ---- app passwords ----

AppPassword newAppPassword() {
  AppPassword ap;
  // One in 64 would begin with "-", which command-line clients (nextcloudcmd
  // -p ...) take for an option; such a draw is simply repeated.
  do {
    ap.password = Base64Encode(RandomBytes(kAppPasswordBytes), Base64::kRawUrl);
  } while (ap.password.starts_with('-'));
  ap.hash = sha256hex(ap.password);
  return ap;
}

// ---- signed values ----

std::string Signer::mac(std::string_view text) const {
  return HexEncode(HmacSha256(secret_, text));
}

std::string Signer::csrf(std::string_view session_token) const {
  return mac("csrf|" + std::string(session_token)).substr(0, kCsrfLength);
}

std::string Signer::IssueSession(std::string_view purpose, std::string_view user,
                                 int64_t expiry) const {
  const std::string signed_part = std::string(user) + "|" + std::to_string(expiry);
  return signed_part + "|" + mac(std::string(purpose) + "|" + signed_part);
}

std::optional<std::string> Signer::VerifySession(std::string_view purpose, std::string_view token,
                                                 int64_t now) const {
  const auto fields = Split(token, '|');
  if (fields.size() != 3) return std::nullopt;
  const std::string want =
      mac(std::string(purpose) + "|" + std::string(fields[0]) + "|" + std::string(fields[1]));
  if (!ConstantTimeEquals(fields[2], want)) return std::nullopt;
  const auto expiry = ParseInt64(fields[1]);
  if (!expiry || *expiry < now) return std::nullopt;
  // No account has an empty name.
  if (fields[0].empty()) return std::nullopt;
  return std::string(fields[0]);
}

bool Signer::VerifyCsrf(std::string_view session_token, std::string_view presented) const {
  if (presented.size() != kCsrfLength) return false;
  return ConstantTimeEquals(presented, csrf(session_token));
}

// ---- the Authenticator ----

namespace {

// What an unknown account's password is checked against: a well-formed hash
// of the current cost whose key no password gives (it is all zero bytes).
const std::string& dummyHash() {
  static const std::string hash = "pbkdf2$" + std::to_string(kHashIterations) + "$" +
                                  Base64Encode(std::string(kSaltBytes, '\x5a'), Base64::kRawStd) +
                                  "$" + Base64Encode(std::string(kKeyBytes, '\0'), Base64::kRawStd);
  return hash;
}

// The key of a verified account password in the cache: a hash of the name
// and the password, so the cache holds no password.
std::string passwordKey(std::string_view user, std::string_view password) {
  std::string pair(user);
  pair += '\0';
  pair += password;
  return Sha256(pair);  // the raw digest: the cache keys are never shown
}

}  // namespace

Status RecordCredentialChange(store::Store& st) {
  if (Status s = st.IncrementMeta(kAuthEpochKey); !s) {
    return Fail(Error::Wrap("recording the change for running servers", s.error()));
  }
  return Ok();
}

bool Authenticator::blocked(std::string_view key) const {
  const Instant now = clock_.Now();
  std::lock_guard lock(mu_);
  auto it = fails.find(key);
  return it != fails.end() && now < it->second.until;
}

void Authenticator::fail(std::string_view key) {
  std::lock_guard lock(mu_);
  const Instant now = clock_.Now();
  auto it = fails.find(key);
  if (it == fails.end()) {
    if (fails.size() >= kMaxFailKeys) trimFails(now);
    it = fails.emplace(std::string(key), failEntry{0, now, Instant()}).first;
  } else if (now - it->second.first > kWindow) {
    // A new window. A lock-out still running is kept: it ends when it ends,
    // whatever else is counted meanwhile.
    it->second.n = 0;
    it->second.first = now;
  }
  failEntry& e = it->second;
  if (++e.n > kMaxFailures) {
    e.until = now + kWindow;
    e.n = 0;
  }
}

void Authenticator::trimFails(Instant now) {
  // Entries whose window is over and that lock nothing out carry nothing a
  // later failure would use: a failure now would start a new window anyway.
  std::erase_if(fails, [&](const auto& kv) {
    return now - kv.second.first > kWindow && now >= kv.second.until;
  });
  if (fails.size() <= kFailKeysAfterTrim) return;
  // Still too many: forget the counts of the oldest windows first, and only
  // when lock-outs alone are too many, the lock-outs that end first. Many
  // addresses can free a locked one that way, but only by getting each of
  // them locked out, and the map stays within its bound whatever comes.
  // Going down to kFailKeysAfterTrim, below the limit, lets the next trim
  // wait for many new keys, so a flood of addresses pays for this pass once
  // per thousand keys and not on every failure.
  std::vector<TextMap<failEntry>::iterator> all;
  all.reserve(fails.size());
  for (auto it = fails.begin(); it != fails.end(); ++it) all.push_back(it);
  const size_t excess = fails.size() - kFailKeysAfterTrim;
  std::nth_element(all.begin(), all.begin() + static_cast<ptrdiff_t>(excess), all.end(),
                   [now](const auto& a, const auto& b) {
                     const bool a_locked = now < a->second.until;
                     const bool b_locked = now < b->second.until;
                     if (a_locked != b_locked) return b_locked;
                     if (a_locked) return a->second.until < b->second.until;
                     return a->second.first < b->second.first;
                   });
  all.resize(excess);
  for (auto it : all) fails.erase(it);
}

void Authenticator::forgetSuccesses() {
  okPw.clear();
  okApp.clear();
  ++pwGeneration;
  ++appGeneration;
}

void Authenticator::followEpoch() {
  {
    const Instant now = clock_.Now();
    std::lock_guard lock(mu_);
    if (epochRead && now - *epochRead < kEpochCheck) return;
    // Taken before the read, so that the threads meanwhile go on with the
    // caches instead of all reading the counter.
    epochRead = now;
  }
  Result<std::string> current = st_.Meta(kAuthEpochKey, [] { return std::string("0"); });
  if (!current) return;
  std::lock_guard lock(mu_);
  if (epoch == *current) return;
  // Also at the first read: whatever was cached before it is not known to
  // be older than the last change.
  forgetSuccesses();
  epoch = std::move(*current);
}

Result<bool> Authenticator::CheckPassword(std::string_view user, std::string_view password,
                                          std::string_view key) {
  if (blocked(key)) return Fail(ErrThrottled);
  followEpoch();
  const std::string cache_key = passwordKey(user, password);
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    auto it = okPw.find(cache_key);
    if (it != okPw.end() && clock_.Now() < it->second) return true;
    generation = pwGeneration;
  }
  auto account = st_.GetUser(user);
  if (!account) return Fail(Error::Wrap("reading the account", account.error()));
  const bool known = account->has_value();
  ++derivations_;
  const bool match = server::CheckPassword(known ? (*account)->PassHash : dummyHash(), password);
  if (!known || !match) {
    fail(key);
    return false;
  }
  afterAccountRead_.Run();
  std::lock_guard lock(mu_);
  if (generation == pwGeneration) {
    if (okPw.size() > max_cached_) okPw.clear();
    okPw.insert_or_assign(cache_key, clock_.Now() + kCacheTime);
  }
  return true;
}

Result<std::optional<std::string>> Authenticator::Basic(const http::Request& r,
                                                        std::string_view key) {
  std::optional<http::BasicCredentials> creds = r.BasicAuth();
  if (!creds) return std::optional<std::string>();
  return BasicUser(creds->user, creds->password, key);
}

Result<std::optional<std::string>> Authenticator::BasicUser(std::string_view user,
                                                            std::string_view password,
                                                            std::string_view key) {
  if (user.empty() || password.empty()) return std::optional<std::string>();
  if (blocked(key)) return Fail(ErrThrottled);
  followEpoch();
  // App passwords are what the clients normally hold: one hash and a look-up
  // in the cache, or one indexed look-up in the database; no key derivation.
  // Both caches are keyed by the hash of name and password, so a known
  // sign-in of either kind costs that one hash.
  const std::string pw_key = passwordKey(user, password);
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    const Instant now = clock_.Now();
    auto it = okApp.find(pw_key);
    if (it != okApp.end() && it->second.user == user && now < it->second.until) {
      return std::optional<std::string>(std::string(user));
    }
    if (auto pw = okPw.find(pw_key); pw != okPw.end() && now < pw->second) {
      return std::optional<std::string>(std::string(user));
    }
    generation = appGeneration;
  }
  // A look-up that fails is not a wrong password: the error goes back to the
  // caller and nothing is counted against the address.
  Result<std::optional<std::string>> owner = st_.UserByAppHash(sha256hex(password));
  if (!owner) return Fail(Error::Wrap("reading the app passwords", owner.error()));
  if (*owner == user) {
    std::lock_guard lock(mu_);
    if (generation == appGeneration) {
      if (okApp.size() > max_cached_) okApp.clear();
      okApp.insert_or_assign(pw_key, appEntry{std::string(user), clock_.Now() + kAppCacheTime});
    }
    return std::optional<std::string>(std::string(user));
  }
  FH_ASSIGN_OR_RETURN(bool ok, CheckPassword(user, password, key));
  if (!ok) return std::optional<std::string>();
  return std::optional<std::string>(std::string(user));
}

void Authenticator::InvalidatePasswords() {
  std::lock_guard lock(mu_);
  forgetSuccesses();
}

void Authenticator::InvalidateAppPasswords() {
  std::lock_guard lock(mu_);
  okApp.clear();
  ++appGeneration;
}

size_t Authenticator::FailureKeys() const {
  std::lock_guard lock(mu_);
  return fails.size();
}

}  // namespace fh::server
