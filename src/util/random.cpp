/*
 * Fills a string with random bytes from OpenSSL and ends the process on failure, so callers never
 * see an unfilled result.
 */
#include "util/random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace fh {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fputs("fatal: the system's random source failed\n", stderr);
    std::abort();
  }
  return out;
}

}  // namespace fh
