/*
 * Text helpers that work on bytes and ignore the locale: UTF-8 decoding, quoting, ASCII case,
 * paths, splitting and number conversion. Quote walks its input with DecodeUtf8, whose result
 * decides between copying a character and escaping a byte. CleanPath first asks IsCleanPath
 * whether there is anything to do and otherwise rebuilds the path from the segments Split gives.
 * Returned string_views point into the caller's text, which has to outlive them.
 */
#include "util/strings.h"

#include <array>
#include <charconv>

namespace fh {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// `i` must be below s.size(), as the first byte is read unchecked; `*cp` is written only on
// success. The bytes E2 82 AC start with 2, grow to 0x82 and end as 0x20AC, with length 3.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  char32_t c;
  if (b < 0x80) {
    *cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    n = 2, c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, c = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, c = b & 0x07;
  } else {
    // A continuation byte without a lead, or a byte from 0xF8 up.
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    c = (c << 6) | (cb & 0x3F);
  }
  // Overlong forms, surrogates and values beyond Unicode are invalid.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by length: C0 80 decodes to 0, below the 0x80 that two bytes must reach, and
  // is refused.
  if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return n;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = DecodeUtf8(s, i, &cp);
    // Only one byte is consumed, so decoding resumes right after it and a broken sequence cannot
    // swallow a valid character that follows.
    if (n == 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      ++i;
      continue;
    }
    if (n > 1) {
      if (cp >= 0x80 && cp < 0xA0) {  // C1 control characters
        out += "\\u00";
        out += kHex[cp >> 4];
        out += kHex[cp & 15];
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    char c = s[i++];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[static_cast<unsigned char>(c) >> 4];
          out += kHex[c & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace {

// Each byte with ASCII letters in lower case: one look-up per byte where
// field names are compared, many times for every request.
constexpr std::array<unsigned char, 256> kAsciiLower = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return t;
}();

}  // namespace

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Without the cast a byte from 0x80 up could be a negative index where char is signed.
    if (kAsciiLower[static_cast<unsigned char>(a[i])] !=
        kAsciiLower[static_cast<unsigned char>(b[i])]) {
      return false;
    }
  }
  return true;
}

namespace {

// Whether CleanPath gives `path` back as it is: no empty, "." or ".."
// segment and no slash at the end, or just "/".
bool IsCleanPath(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  // The slash of an absolute path is skipped, or the empty segment before it would count as
  // unclean.
  size_t at = path.front() == '/' ? 1 : 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(at, end - at);
    if (seg.empty() || seg == "." || seg == "..") return false;
    // After the last segment this lies beyond the size, which ends the loop.
    at = end + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  if (IsCleanPath(path)) return std::string(path);
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t fixed = 0;  // leading ".." of a relative path, which cannot be resolved
  for (std::string_view seg : Split(path, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Only a segment after the kept leading ".." can be removed: "../a/../.." drops "a" and
      // becomes "../..". At the root there is nothing to remove, so "/../a" becomes "/a".
      if (out.size() > fixed) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
        ++fixed;
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string res = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) res += '/';
    res += out[i];
  }
  // A relative path can cancel out entirely, as "a/.." does; a rooted one still has its "/".
  return res.empty() ? "." : res;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // The rest is added even when empty, so "a/" split at "/" gives "a" and "".
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string_view lastSegment(std::string_view p) {
  const size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Gives "" for "/a" as well as for "a", unlike DirName, which tells the two apart.
std::string_view parentOf(std::string_view p) {
  const size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : p.substr(0, slash);
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // from_chars() takes a minus but no plus, so the plus is removed by hand. Without the digit
    // check "+-5" would pass as -5.
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow sets `ec`, as 9223372036854775808 does; a pointer short of the end means trailing
  // text, as in "12x".
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned bytes keep the shifted index between 0 and 15.
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace fh
