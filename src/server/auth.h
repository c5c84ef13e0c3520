// Credentials: the stored form of account passwords, app passwords, the
// signed values behind browser sessions, and the Authenticator that checks
// account passwords, remembers recent successes and throttles clients that
// fail too often.
//
// Stored password hash: "pbkdf2$<iterations>$<salt>$<key>", salt and key in
// the standard base64 alphabet without padding. New hashes use 120000
// iterations, a 16-byte salt and a 32-byte key.
//
// App password: 32 random bytes in unpadded URL-safe base64 (43 characters of
// A-Z a-z 0-9 - _); only its sha256hex is stored.
//
// Session token: "<user>|<expiry>|<tag>", the expiry in decimal Unix seconds
// and the tag the mac of "<purpose>|<user>|<expiry>". The purpose word keeps
// tokens of the admin console ("sess") and the web interface ("web") apart. A
// user name holding "|" gives a token of more than three fields, which never
// verifies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "http/request.h"
#include "store/store.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/test_hook.h"

namespace fh::server {

// A client that failed too often is locked out for a while. Recognise it with
// e.Is(ErrThrottled).
inline const Error ErrThrottled{ErrorKind::kThrottled, "too many failed attempts"};

// ---- account passwords ----

inline constexpr int kHashIterations = 120000;
// Stored hashes with an iteration count outside this range never match.
inline constexpr int64_t kMinIterations = 1000;
inline constexpr int64_t kMaxIterations = 5000000;

// A new stored hash of `password` with a fresh random salt.
std::string HashPassword(std::string_view password);

// Whether `password` matches the stored hash. A stored value that is not
// exactly of the stored-hash form (four fields, the word "pbkdf2", an
// iteration count in range, salt and key in unpadded standard base64, a key of
// at least one byte) matches nothing.
bool CheckPassword(std::string_view stored, std::string_view password);

// ---- app passwords ----

struct AppPassword {
  std::string password;  // shown to the client once
  std::string hash;      // sha256hex of the password, what gets stored
};

AppPassword newAppPassword();

// ---- signed values ----

// Purpose words of session tokens.
inline constexpr std::string_view kAdminSession = "sess";
inline constexpr std::string_view kWebSession = "web";

// Tags texts with the server's session secret, and issues and checks the
// session tokens and anti-forgery tokens built on those tags.
class Signer {
 public:
  // `secret` is the 64-character session secret; its characters themselves
  // are the key (they are not decoded from hexadecimal).
  explicit Signer(std::string secret) : secret_(std::move(secret)) {}

  // HMAC-SHA-256 of `text` under the secret, as 64 lower-case hexadecimal digits.
  std::string mac(std::string_view text) const;

  // The anti-forgery token of a session token (as its cookie holds it): the
  // first 32 characters of mac("csrf|" + token).
  std::string csrf(std::string_view session_token) const;

  // "<user>|<expiry>|<mac of purpose|user|expiry>".
  std::string IssueSession(std::string_view purpose, std::string_view user, int64_t expiry) const;

  // The user a token names when it has exactly three fields, its tag is the
  // tag for `purpose`, and its expiry is not before `now` (Unix seconds);
  // nothing otherwise.
  std::optional<std::string> VerifySession(std::string_view purpose, std::string_view token,
                                           int64_t now) const;

  // Whether `presented` is exactly 32 characters and equals csrf(session_token).
  bool VerifyCsrf(std::string_view session_token, std::string_view presented) const;

 private:
  std::string secret_;
};

// ---- the Authenticator ----

// The settings key of the counter that records changes of credentials made
// outside the serving process (the command line): a running server forgets
// its cached successes when it sees the counter move.
inline constexpr std::string_view kAuthEpochKey = "auth_epoch";

// Records in the database that a password changed or that an account or app
// passwords went, for every server running on it. Whoever makes such a
// change without calling the serving process's Authenticator calls it right
// after the change.
[[nodiscard]] Status RecordCredentialChange(store::Store& st);

// Checks account passwords for every login path, with a cache of recent
// successes and per-key throttling. The throttling key is the client address
// (Server::clientIP: short and of bounded length).
// Safe to use from many threads at once: one lock guards both maps and is
// never held during key derivation or a database look-up.
//
// An unknown account costs the same key derivation as a wrong password (it
// is run against a fixed hash that matches nothing), so the time of the
// answer does not tell which accounts exist.
//
// Throttling: the eighth failure of a key within 10 minutes of the first
// failure of its window locks the key out for 10 minutes from that eighth
// failure; a failure more than 10 minutes after the window's first starts a
// new window. While locked out, every check is refused unseen and uncounted.
// At most kMaxFailKeys keys are remembered: a new key beyond that first
// drops the keys whose windows are over and lock nothing out, then the
// oldest windows, then, when lock-outs alone fill the map, the lock-outs
// that end first, down to kFailKeysAfterTrim.
//
// Cache: a verified (user, password) pair is accepted for 10 minutes from the
// check that verified it, without reading the account; hits do not extend it.
// An app password found in the database is accepted for its user for one
// minute from that look-up without reading the database again; hits do not
// extend it either. So an app password deleted by another process (the
// command line) stops working within a minute; one deleted through this
// process stops at once, as whoever deletes it calls InvalidateAppPasswords.
// At most once a second (kEpochCheck, by the clock), a check reads the
// counter under kAuthEpochKey first and forgets both caches when it moved,
// so a change recorded with RecordCredentialChange by another process counts
// within a second.
class Authenticator {
 public:
  static constexpr std::chrono::minutes kWindow{10};       // failure window and lock-out
  static constexpr std::chrono::minutes kCacheTime{10};    // life of a cached success
  static constexpr size_t kMaxCached = 1000;               // default cap of each success cache
  static constexpr std::chrono::minutes kAppCacheTime{1};  // life of a cached app password
  static constexpr size_t kMaxFailKeys = 10000;            // most keys of the failure map
  static constexpr size_t kFailKeysAfterTrim = 9000;       // how far a trim goes down
  static constexpr int kMaxFailures = 7;                   // the next one locks the key
  static constexpr std::chrono::seconds kEpochCheck{1};    // how often the counter is read

  // `max_cached`: each success cache (account passwords, app passwords) is
  // cleared whole when a new entry finds more than this many in it.
  explicit Authenticator(store::Store& st, const Clock& clock = Clock::Real(),
                         size_t max_cached = kMaxCached)
      : st_(st), clock_(clock), max_cached_(max_cached) {}
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // Whether `key` is locked out now.
  bool blocked(std::string_view key) const;

  // Counts one failure of `key`.
  void fail(std::string_view key);

  // ErrThrottled when `key` is locked out (the password is not looked at);
  // otherwise whether `password` is the account password of `user`. An
  // unknown user or a wrong password counts a failure of `key`. An error of
  // the database is returned (wrapped, so Is() still sees its kind) and
  // counts nothing.
  Result<bool> CheckPassword(std::string_view user, std::string_view password,
                             std::string_view key);

  // Forgets every cached success, of account passwords and app passwords,
  // so that a changed password or a deleted account stops working at once.
  // Whoever changes a password or deletes an account through the store of
  // this process calls it right after.
  void InvalidatePasswords();

  // Forgets every cached app password, so that a deleted one stops working
  // at once. Whoever deletes app passwords through the store of this process
  // (one, all of a user's) calls it right after the deletion.
  void InvalidateAppPasswords();

  // The user of a request's Basic credentials: an app password of that user
  // (matched by its hash, the name byte for byte) or the account password.
  // Nothing, and nothing counted, when there are no credentials or the name
  // or the password is empty; nothing when they are wrong; ErrThrottled when
  // `key` is locked out; a database error as such.
  Result<std::optional<std::string>> Basic(const http::Request& r, std::string_view key);

  // Basic with the credentials already taken from the request.
  Result<std::optional<std::string>> BasicUser(std::string_view user, std::string_view password,
                                               std::string_view key);

  // How many throttling keys are remembered.
  size_t FailureKeys() const;

  // How many key derivations of account passwords ran, a fixed hash's for
  // unknown accounts included.
  uint64_t Derivations() const { return derivations_.load(); }

  // Run by CheckPassword when it found a password right in the account it
  // read, before it caches the success.
  TestHook& AfterAccountReadForTest() { return afterAccountRead_; }

 private:
  struct appEntry {
    std::string user;  // the account the app password belongs to
    Instant until;     // accepted from the cache before this instant
  };

  struct failEntry {
    int n = 0;      // failures counted in the current window
    Instant first;  // the first failure of the window
    Instant until;  // locked out before this instant; the zero instant when never
  };

  // Heterogeneous look-up by string_view.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <typename V>
  using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

  // Makes room in `fails` before a new key is counted. Requires mu_.
  void trimFails(Instant now);

  // Reads the counter under kAuthEpochKey when the last read is kEpochCheck
  // or longer ago, and forgets the cached successes when it moved. A counter
  // that cannot be read changes nothing; the next check tries again.
  void followEpoch();

  // Forgets both caches. Requires mu_.
  void forgetSuccesses();

  store::Store& st_;
  const Clock& clock_;
  const size_t max_cached_;
  mutable std::mutex mu_;
  TextMap<Instant> okPw;    // cache key -> expiry; guarded by mu_
  TextMap<appEntry> okApp;  // cache key of a name and app password -> its entry; guarded by mu_
  // Count the invalidations of okPw and of okApp, so that a look-up that
  // began before one does not cache what it read; guarded by mu_.
  uint64_t pwGeneration = 0;
  uint64_t appGeneration = 0;
  TextMap<failEntry> fails;  // throttling key -> failures; guarded by mu_
  // The counter under kAuthEpochKey as last read, nothing before the first
  // read, and when it was last read (or tried); guarded by mu_.
  std::optional<std::string> epoch;
  std::optional<Instant> epochRead;
  std::atomic<uint64_t> derivations_{0};
  TestHook afterAccountRead_;
};

}  // namespace fh::server
