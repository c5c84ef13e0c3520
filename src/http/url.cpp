/*
 * Turns bytes into percent-escaped text and back, and keeps the pairs of a query in the order they
 * came. The public escape and unescape functions pick a mode or a flag and leave the work to one
 * shared loop per direction. ParseQuery splits the raw text before it decodes, so an escaped "&"
 * or "=" stays data; Values::Encode goes the other way. Pairs sit in one vector without an index,
 * so a lookup by key scans it.
 */
#include "http/url.h"

#include <algorithm>

#include "util/strings.h"

namespace fh::http {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

enum class Mode { kPath, kPathSegment, kQueryComponent };

// The modes differ only on the reserved characters: "/" is data inside one segment and gets
// escaped there, but separates segments in a whole path and stays.
bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kQueryComponent:
          return true;
      }
  }
  // Whatever no case names is escaped in each mode: "%" itself, blanks, control bytes and the
  // bytes of non-ASCII text.
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Where char is signed, the byte 0xC3 would be negative and so would the index c >> 4. As 195
    // it splits into 12 and 3, which gives "%C3".
    auto c = static_cast<unsigned char>(ch);
    // Comes before ShouldEscape, which would turn the blank into "%20". A literal "+" becomes
    // "%2B" in this mode, so the two stay distinct when decoded.
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: for "%4" the test 0 + 2 < 2 fails, so nothing is
      // read past the end.
      int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Fail("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
std::string EscapeURLPath(std::string_view s) { return Escape(s, Mode::kPath); }
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

// An empty result may also be the value of a key that is present; Has tells the two apart.
std::string Values::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return {};
}

std::vector<std::string> Values::GetAll(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool Values::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) { return p.first == key; });
}

void Values::Add(std::string_view key, std::string_view value) {
  pairs_.emplace_back(std::string(key), std::string(value));
}

// The new pair goes to the end of the list, even when the key stood earlier.
void Values::Set(std::string_view key, std::string_view value) {
  Del(key);
  Add(key, value);
}

void Values::Del(std::string_view key) {
  std::erase_if(pairs_, [&](const Pair& p) { return p.first == key; });
}

std::string Values::Encode() const {
  std::vector<const Pair*> sorted;
  sorted.reserve(pairs_.size());
  for (const Pair& p : pairs_) sorted.push_back(&p);
  // Sorting pointers leaves the order of pairs_ alone, and the stable sort keeps repeated keys in
  // their order of arrival.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Pair* a, const Pair* b) { return a->first < b->first; });
  std::string out;
  for (const Pair* p : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(p->first);
    out += '=';
    out += QueryEscape(p->second);
  }
  return out;
}

Values ParseQuery(std::string_view query, Status* status) {
  Values out;
  // Stores a problem only while the status is still good, so the first one stays.
  auto report = [&](Error e) {
    if (status != nullptr && *status) *status = Fail(std::move(e));
  };
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    // Advances before the part is examined, so that each `continue` below moves on to the next
    // part.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Looks at the raw text, so an escaped "%3B" is accepted as data.
    if (part.find(';') != std::string_view::npos) {
      report(Error::Msg("invalid semicolon separator in query"));
      continue;
    }
    if (part.empty()) continue;
    // Only the first "=" splits: "a=b=c" gives the key "a" and the value "b=c".
    size_t eq = part.find('=');
    std::string_view rawKey = part.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? "" : part.substr(eq + 1);
    auto key = QueryUnescape(rawKey);
    if (!key) {
      report(std::move(key).error());
      continue;
    }
    auto value = QueryUnescape(rawValue);
    if (!value) {
      report(std::move(value).error());
      continue;
    }
    out.Add(*key, *value);
  }
  return out;
}

}  // namespace fh::http
