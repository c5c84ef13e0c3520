// Cost of the credential checks: hashing a new password, an account password
// check that reads the account and derives the key, and a check answered from
// the cache of recent successes (what every repeated client request costs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "server/auth.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double elapsedUs(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main() {
  using fh::server::Authenticator;

  std::string tmpl = (std::filesystem::temp_directory_path() / "fh-auth-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  int rc = 0;
  {
    auto st = fh::store::Store::Open(dir + "/bench.db");
    if (!st) {
      std::fprintf(stderr, "open: %s\n", st.error().message().c_str());
      return 1;
    }
    fh::store::Store& store = **st;

    // HashPassword: 120000 iterations of HMAC-SHA-256.
    std::vector<double> hash_ms;
    std::string stored;
    for (int i = 0; i < 10; ++i) {
      auto start = Clock::now();
      stored = fh::server::HashPassword("correct horse battery staple");
      hash_ms.push_back(elapsedUs(start) / 1000);
    }
    if (auto s = store.CreateUser("anna", stored, false); !s) {
      std::fprintf(stderr, "create user: %s\n", s.error().message().c_str());
      return 1;
    }

    Authenticator auth(store);
    // Uncached: the cache is emptied before each check, so each one reads the
    // account and derives the key.
    std::vector<double> uncached_ms;
    for (int i = 0; i < 10; ++i) {
      auth.InvalidatePasswords();
      auto start = Clock::now();
      auto ok = auth.CheckPassword("anna", "correct horse battery staple", "192.0.2.1");
      uncached_ms.push_back(elapsedUs(start) / 1000);
      if (!ok || !*ok) {
        std::fprintf(stderr, "uncached check failed\n");
        rc = 1;
      }
    }

    // Cached: the pair was just verified; median of batches of 1000 calls.
    constexpr int kBatch = 1000;
    std::vector<double> cached_us;
    int refused = 0;
    for (int b = 0; b < 50; ++b) {
      auto start = Clock::now();
      for (int i = 0; i < kBatch; ++i) {
        auto ok = auth.CheckPassword("anna", "correct horse battery staple", "192.0.2.1");
        if (!ok || !*ok) ++refused;
      }
      cached_us.push_back(elapsedUs(start) / kBatch);
    }
    if (refused > 0) {
      std::fprintf(stderr, "%d cached checks failed\n", refused);
      rc = 1;
    }

    std::printf("HashPassword (120000 iterations):        median %8.2f ms  (10 runs)\n",
                median(hash_ms));
    std::printf("CheckPassword uncached (account + key):  median %8.2f ms  (10 runs)\n",
                median(uncached_ms));
    std::printf("CheckPassword cached:                    median %8.3f us  (50 x %d calls)\n",
                median(cached_us), kBatch);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
