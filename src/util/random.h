// The operating system's cryptographic random source (through OpenSSL).
#pragma once

#include <cstddef>
#include <string>

namespace fh {

// `n` random bytes. The random source is not expected to fail; when it does,
// the process aborts, since nothing secure can be made without it.
std::string RandomBytes(size_t n);

}  // namespace fh
