// The three HTTP date forms and the form the server writes.
//
// The input is the date text. Its first eight bytes are also read as a time
// in seconds, formatted and parsed back.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz.h"
#include "http/date.h"
#include "util/strings.h"

namespace {

using namespace fh;

// The first and the last second a four-digit year can name:
// 0000-01-01 00:00:00 and 9999-12-31 23:59:59.
constexpr int64_t kFirst = -62167219200;
constexpr int64_t kLast = 253402300799;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (std::optional<int64_t> t = http::ParseHTTPDate(text)) {
    FH_FUZZ_CHECK(*t >= kFirst && *t <= kLast);
    const std::string written = http::FormatHTTPDate(*t);
    FH_FUZZ_CHECK(http::ParseHTTPDate(written) == t);
    // A text in the preferred form is written back the same, but for the
    // week day (never checked against the date) and the letter case.
    if (text.size() == written.size() && text[3] == ',') {
      FH_FUZZ_CHECK(EqualsIgnoreAsciiCase(text.substr(5), std::string_view(written).substr(5)));
    }
  }

  uint64_t raw = 0;
  if (size > 0) std::memcpy(&raw, data, size < sizeof raw ? size : sizeof raw);
  // Any time at all formats without fault, as "<day>, ... GMT".
  const std::string any = http::FormatHTTPDate(static_cast<int64_t>(raw));
  FH_FUZZ_CHECK(any.ends_with(" GMT") && any[3] == ',');
  // A time a four-digit year can name comes back from its text.
  const auto span = static_cast<uint64_t>(kLast - kFirst) + 1;
  const int64_t t = kFirst + static_cast<int64_t>(raw % span);
  FH_FUZZ_CHECK(http::ParseHTTPDate(http::FormatHTTPDate(t)) == t);
  return 0;
}
