// Cookies: the Cookie field parsed directly and through Request::Cookie over
// a request as the server reads it, and the Set-Cookie value made from what
// was parsed or from arbitrary attributes.
//
// Input lines: the Cookie value, then a Set-Cookie's name, value, path,
// domain, Expires (Unix seconds) and Max-Age.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz.h"
#include "http/cookie.h"
#include "http/headers.h"
#include "http/request.h"
#include "util/strings.h"
#include "wire.h"

namespace {

using namespace fh;

bool ValidValue(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '"' || c == ';' || c == '\\') return false;
  }
  return true;
}

http::Cookie Named(std::string_view name, std::string_view value) {
  http::Cookie c;
  c.name = name;
  c.value = value;
  return c;
}

// A Set-Cookie value can go into a reply header as it is.
void CheckSetCookie(const std::string& s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    FH_FUZZ_CHECK(u >= 0x20 && u < 0x7f);
  }
}

void CheckParsed(std::string_view value) {
  const std::vector<http::Cookie> cookies = http::ParseCookies(value);
  for (const http::Cookie& c : cookies) {
    FH_FUZZ_CHECK(http::ValidFieldName(c.name));
    FH_FUZZ_CHECK(ValidValue(c.value));
    // Set-Cookie of a cookie read back gives the same name and value.
    const std::string set = http::FormatSetCookie(c);
    CheckSetCookie(set);
    const std::vector<http::Cookie> back = http::ParseCookies(set);
    FH_FUZZ_CHECK(!back.empty() && back[0].name == c.name && back[0].value == c.value);
  }

  // Request::Cookie gives the first cookie of a name, from every Cookie field
  // in order. (A line break would start other fields.)
  if (value.find_first_of("\r\n") != std::string_view::npos) return;
  const std::string wire =
      "GET / HTTP/1.1\r\nHost: h\r\nCookie: a=0\r\nCookie: " + std::string(value) +
      "\r\nCookie: z=last\r\n\r\n";
  auto check = [&](http::ResponseWriter&, http::Request& r, std::string*) {
    const std::vector<std::string> fields = r.Header().Values("Cookie");
    FH_FUZZ_CHECK(fields.size() == 3);
    // The parser's trimming of the field changes none of its cookies.
    const std::vector<http::Cookie> mid = http::ParseCookies(fields[1]);
    FH_FUZZ_CHECK(mid.size() == cookies.size());
    std::vector<http::Cookie> all = {Named("a", "0")};
    for (size_t i = 0; i < mid.size(); ++i) {
      FH_FUZZ_CHECK(mid[i].name == cookies[i].name && mid[i].value == cookies[i].value);
      all.push_back(mid[i]);
    }
    all.push_back(Named("z", "last"));
    for (const http::Cookie& c : all) {
      size_t first = 0;
      while (all[first].name != c.name) ++first;
      std::optional<std::string> got = r.Cookie(c.name);
      FH_FUZZ_CHECK(got && *got == all[first].value);
    }
  };
  fuzz::ServeWire(wire, fuzz::Wire{.max_requests = 1}, check);
}

void CheckFormatted(fuzz::Input& in) {
  http::Cookie c;
  c.name = in.Line();
  c.value = in.Line();
  c.path = in.Line();
  c.domain = in.Line();
  c.expires = ParseInt64(in.Line()).value_or(0);
  const int64_t maxAge = ParseInt64(in.Line()).value_or(0);
  c.max_age = static_cast<int>(maxAge % 1000000000);
  c.http_only = c.secure = true;
  c.same_site = http::SameSite::kLax;
  const std::string set = http::FormatSetCookie(c);
  CheckSetCookie(set);
  FH_FUZZ_CHECK(set.empty() == !http::ValidFieldName(c.name));
  if (set.empty()) return;
  const std::vector<http::Cookie> back = http::ParseCookies(set);
  FH_FUZZ_CHECK(!back.empty() && back[0].name == c.name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  CheckParsed(in.Line());
  CheckFormatted(in);
  return 0;
}
