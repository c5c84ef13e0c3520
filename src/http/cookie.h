// Cookies: the Cookie request field and the Set-Cookie reply field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fh::http {

enum class SameSite { kDefault, kLax, kStrict, kNone };

struct Cookie {
  std::string name;
  std::string value;
  // The attributes below are used by FormatSetCookie only.
  std::string path;
  std::string domain;
  int64_t expires = 0;  // Unix seconds; 0 writes no Expires attribute
  int max_age = 0;      // > 0: Max-Age=N; < 0: Max-Age=0 (delete now); 0: none
  bool http_only = false;
  bool secure = false;
  SameSite same_site = SameSite::kDefault;
};

// The cookies of one Cookie field value "a=1; b=\"two\"" in order. Pairs whose
// name is not a token or whose value holds a byte outside printable ASCII, a
// '"' (other than one pair of surrounding quotes, which is removed), ';' or
// '\' are skipped; a part without "=" is a name with an empty value.
std::vector<Cookie> ParseCookies(std::string_view header_value);

// The Set-Cookie value for `c`: "name=value; Path=/; Max-Age=60; HttpOnly;
// Secure; SameSite=Lax". Bytes not allowed in a value are dropped, and a value
// with a blank or a comma is quoted. "" when the name is not a token.
std::string FormatSetCookie(const Cookie& c);

}  // namespace fh::http
