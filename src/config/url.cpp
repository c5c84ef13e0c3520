#include "config/url.h"

#include <optional>

#include "util/strings.h"

namespace fh {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unreserved characters and sub-delimiters: what a host name or userinfo may
// hold without escaping.
bool isPlainAuthorityChar(char c) {
  constexpr std::string_view kMarks = "-._~!$&'()*+,;=";
  if (isAlpha(c) || isDigit(c) || kMarks.find(c) != std::string_view::npos) return true;
  return static_cast<unsigned char>(c) >= 0x80;  // UTF-8 of an international name
}

Error invalid(std::string_view raw, std::string_view why) {
  return Error::Msg("parse " + Quote(raw) + ": " + std::string(why));
}

// `s` with every "%XX" replaced by its byte; nothing when an escape is malformed.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;  // fewer than two characters follow
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Splits "scheme:rest". A text whose leading run of scheme characters does not
// end in ":" has no scheme and is returned whole as `rest`.
Status splitScheme(std::string_view raw, std::string_view* scheme, std::string_view* rest) {
  *scheme = {};
  *rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return Ok();
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(invalid(raw, "missing scheme before \":\""));
      *scheme = raw.substr(0, i);
      *rest = raw.substr(i + 1);
    }
    return Ok();
  }
  return Ok();
}

Status parseAuthority(std::string_view raw, std::string_view authority, URL* u) {
  size_t at = authority.rfind('@');
  std::string_view hostport = authority;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    for (char c : userinfo) {
      if (!isPlainAuthorityChar(c) && c != ':' && c != '%' && c != '@') {
        return Fail(invalid(raw, "invalid character in user information"));
      }
    }
    u->userinfo = std::string(userinfo);
    hostport = authority.substr(at + 1);
  }

  std::string_view host = hostport;
  std::string_view port;
  bool has_port = false;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Fail(invalid(raw, "missing \"]\" in host"));
    host = hostport.substr(1, close - 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(invalid(raw, "unexpected text after \"]\" in host"));
      port = after.substr(1);
      has_port = true;
    }
    if (host.empty()) return Fail(invalid(raw, "empty IPv6 address in host"));
    for (char c : host) {
      if (hexValue(c) < 0 && c != ':' && c != '.' && c != '%' && !isPlainAuthorityChar(c)) {
        return Fail(invalid(raw, "invalid character in IPv6 address"));
      }
    }
  } else {
    size_t colon = hostport.rfind(':');
    if (colon != std::string_view::npos) {
      host = hostport.substr(0, colon);
      port = hostport.substr(colon + 1);
      has_port = true;
    }
    for (char c : host) {
      if (!isPlainAuthorityChar(c) && c != '%') {
        return Fail(invalid(raw, "invalid character in host name"));
      }
    }
  }
  if (has_port) {
    for (char c : port) {
      if (!isDigit(c)) return Fail(invalid(raw, "invalid port"));
    }
  }
  std::optional<std::string> decoded = unescape(host);
  if (!decoded) return Fail(invalid(raw, "invalid escape in host"));
  u->host = std::move(*decoded);
  u->port = std::string(port);
  return Ok();
}

}  // namespace

Result<URL> ParseURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Fail(invalid(raw, "control character in URL"));
    }
  }
  URL u;
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    u.has_fragment = true;
    rest = rest.substr(0, hash);
  }

  std::string_view scheme;
  FH_RETURN_IF_ERROR(splitScheme(rest, &scheme, &rest));
  u.scheme = AsciiLower(scheme);

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    u.has_query = true;
    rest = rest.substr(0, q);
  }

  if (!u.scheme.empty() && !rest.starts_with('/')) {
    u.opaque = std::string(rest);
    return u;
  }
  if (u.scheme.empty()) {
    // "host:83/x" would read as a scheme "host"; a reference that is meant as a
    // relative path must not be mistaken for one.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return Fail(invalid(raw, "first path segment of a URL cannot contain \":\""));
    }
  }

  // "//" starts an authority; a reference without a scheme that begins with
  // "///" is a path.
  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view after = rest.substr(2);
    size_t slash = after.find('/');
    std::string_view authority = after.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : after.substr(slash);
    FH_RETURN_IF_ERROR(parseAuthority(raw, authority, &u));
  }

  std::optional<std::string> path = unescape(rest);
  if (!path) return Fail(invalid(raw, "invalid escape in path"));
  u.path = std::move(*path);
  return u;
}

}  // namespace fh
