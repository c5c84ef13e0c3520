// What every fuzz target shares: the entry point libFuzzer (or the replay
// program) calls, the check that stops a run when a property fails, and a
// reader that takes the fields of an input apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Stops the process with the failed condition on standard error. libFuzzer
// takes the abort as a finding and keeps the input; the replay test fails.
#define FH_FUZZ_CHECK(cond)                                                         \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace fh::fuzz {

// The fields of an input, taken from the front. Seed files stay readable
// when their fields are lines; a field that is missing is empty.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  // The text up to the next line feed (which is dropped), or all that is left.
  std::string_view Line() {
    size_t nl = rest_.find('\n');
    std::string_view line = rest_.substr(0, nl);
    rest_ = nl == std::string_view::npos ? std::string_view() : rest_.substr(nl + 1);
    return line;
  }

  // The next byte; 0 when none is left.
  uint8_t Byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }

  // Everything not taken yet.
  std::string_view Rest() {
    std::string_view r = rest_;
    rest_ = {};
    return r;
  }

  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace fh::fuzz
