/*
 * Turns a Cookie field into Cookie values and a Cookie back into a Set-Cookie field. Both
 * directions share ValidValueByte, but parsing skips a pair that holds a bad byte while formatting
 * drops just that byte. Neither reports an error: a bad pair is left out, and a bad name formats
 * to an empty string.
 */
#include "http/cookie.h"

#include "http/date.h"
#include "http/headers.h"
#include "util/strings.h"

namespace fh::http {

namespace {

// Blank and comma pass, which is why FormatSetCookie has to quote values that hold them. A UTF-8
// byte such as 0xc3 fails the upper bound.
bool ValidValueByte(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u < 0x7f && c != '"' && c != ';' && c != '\\';
}

}  // namespace

std::vector<Cookie> ParseCookies(std::string_view header_value) {
  std::vector<Cookie> out;
  for (std::string_view part : Split(header_value, ';')) {
    part = TrimBlanks(part);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // The first '=' splits the pair, so "a=b=c" gives the value "b=c". Without one, eq is npos and
    // substr takes the whole part as the name.
    std::string_view name = TrimBlanks(part.substr(0, eq));
    std::string_view value = eq == std::string_view::npos ? "" : part.substr(eq + 1);
    if (!ValidFieldName(name)) continue;
    // The size test keeps a lone quote, which is both front and back, from passing as an empty
    // quoted value; it then fails the byte check.
    if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    bool ok = true;
    for (char c : value) ok = ok && ValidValueByte(c);
    if (!ok) continue;
    Cookie c;
    c.name = name;
    c.value = value;
    out.push_back(std::move(c));
  }
  return out;
}

std::string FormatSetCookie(const Cookie& c) {
  if (!ValidFieldName(c.name)) return {};
  std::string value;
  for (char ch : c.value) {
    if (ValidValueByte(ch)) value += ch;
  }
  std::string out = c.name;
  out += '=';
  // Quotes were filtered out above, so none can end the quoted value early.
  if (value.find_first_of(" ,") != std::string::npos) {
    out += '"' + value + '"';
  } else {
    out += value;
  }
  if (!c.path.empty()) {
    out += "; Path=";
    for (char ch : c.path) {
      auto u = static_cast<unsigned char>(ch);
      if (u >= 0x20 && u < 0x7f && ch != ';') out += ch;
    }
  }
  if (!c.domain.empty()) {
    std::string_view d = c.domain;
    // ".example.org" becomes "example.org", and "." becomes empty and is left out.
    if (d.starts_with('.')) d.remove_prefix(1);
    bool ok = !d.empty();
    for (char ch : d) {
      bool alnum = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
      ok = ok && (alnum || ch == '-' || ch == '.' || ch == '_');
    }
    // A bad domain drops the whole attribute, as removing single bytes could name another domain.
    if (ok) {
      out += "; Domain=";
      out += d;
    }
  }
  if (c.expires != 0) {
    out += "; Expires=";
    out += FormatHTTPDate(c.expires);
  }
  if (c.max_age > 0) {
    out += "; Max-Age=" + std::to_string(c.max_age);
  } else if (c.max_age < 0) {
    out += "; Max-Age=0";
  }
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  switch (c.same_site) {
    case SameSite::kDefault:
      break;
    case SameSite::kLax:
      out += "; SameSite=Lax";
      break;
    case SameSite::kStrict:
      out += "; SameSite=Strict";
      break;
    case SameSite::kNone:
      out += "; SameSite=None";
      break;
  }
  return out;
}

}  // namespace fh::http
