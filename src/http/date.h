// Dates in HTTP header fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fh::http {

// Unix seconds as the preferred HTTP date form, always in GMT:
// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(int64_t unix_seconds);

// Unix seconds of an HTTP date in any of its three forms:
//   "Mon, 02 Jan 2006 15:04:05 GMT"   (the preferred form)
//   "Monday, 02-Jan-06 15:04:05 GMT"  (two-digit years 69-99 are 19xx, 00-68 20xx)
//   "Mon Jan  2 15:04:05 2006"        (the C library's asctime form)
// Day and month names ignore letter case; the week day is checked to be a day
// name but not against the date. Nothing for any other text or an impossible
// date (a 31st of April, a second of 60).
std::optional<int64_t> ParseHTTPDate(std::string_view text);

}  // namespace fh::http
