/*
 * Converts between Unix seconds and the HTTP date forms with its own calendar arithmetic, so
 * neither time zone nor locale plays a part. Formatting splits the seconds into days and time of
 * day and hands the days to CivilFromDays. Parsing tries three readers in turn, each with a fresh
 * Scanner over the whole text; they check the layout and leave the range checks to Combine, which
 * uses DaysFromCivil.
 */
#include "http/date.h"

#include <array>
#include <cstdio>

#include "util/strings.h"

namespace fh::http {

namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so a leap day falls at the end and month lengths follow one
  // formula. 1970-01-01 becomes year 1969 with doy 306: era 4, yoe 369, doe 135080, and 4 * 146097
  // + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down; year -1
  // lands in era -1 with yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, which
// is January; as January and February belong to the March-based year before, 1 is added to get
// 1970.
void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

// The month indexes the table, so it must be 1 to 12; Combine tests that first. 1900 gives 28 days
// for February, 2000 gives 29.
int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// A small cursor over the text being parsed.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // A mismatch consumes nothing, so a caller can try another literal at the same place, as with "
  // GMT" and " UTC". Text that is too short just compares unequal.
  bool Literal(std::string_view lit) {
    if (s_.substr(0, lit.size()) != lit) return false;
    s_.remove_prefix(lit.size());
    return true;
  }

  // One of `names` (ignoring case); its index, or -1.
  template <size_t N>
  int Name(const std::array<std::string_view, N>& names) {
    for (size_t i = 0; i < N; ++i) {
      if (s_.size() >= names[i].size() &&
          EqualsIgnoreAsciiCase(s_.substr(0, names[i].size()), names[i])) {
        s_.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  // Between `min_digits` and `max_digits` decimal digits; -1 when fewer.
  int Number(size_t min_digits, size_t max_digits) {
    // Digits past max_digits stay in the text for the next step to reject: "19945" read as four
    // digits leaves "5" where a blank is expected. Callers ask for four at most, so v cannot
    // overflow.
    size_t n = 0;
    int v = 0;
    while (n < max_digits && n < s_.size() && s_[n] >= '0' && s_[n] <= '9') {
      v = v * 10 + (s_[n] - '0');
      ++n;
    }
    if (n < min_digits) return -1;
    s_.remove_prefix(n);
    return v;
  }

  bool Done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

// Checks the layout only; Combine rejects an hour of 24 or a second of 60.
bool Clock(Scanner& s, int* h, int* mi, int* sec) {
  *h = s.Number(2, 2);
  if (*h < 0 || !s.Literal(":")) return false;
  *mi = s.Number(2, 2);
  if (*mi < 0 || !s.Literal(":")) return false;
  *sec = s.Number(2, 2);
  return *sec >= 0;
}

std::optional<int64_t> Combine(int64_t y, int mon, int d, int h, int mi, int sec) {
  // The month is tested before DaysInMonth uses it as an index. Negative times need no test, as
  // the readers have already turned away the -1 of Number.
  if (mon < 1 || mon > 12 || d < 1 || d > DaysInMonth(y, mon)) return std::nullopt;
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return DaysFromCivil(y, mon, d) * 86400 + h * 3600 + mi * 60 + sec;
}

std::optional<int64_t> ParsePreferred(std::string_view text) {
  Scanner s(text);
  int h, mi, sec;
  // For "Sunday, ..." the short name matches "Sun", then ", " fails against "day", which leaves
  // the text to ParseObsoleteForm.
  if (s.Name(kShortDays) < 0 || !s.Literal(", ")) return std::nullopt;
  int d = s.Number(2, 2);
  if (d < 0 || !s.Literal(" ")) return std::nullopt;
  int mon = s.Name(kMonths) + 1;
  if (mon == 0 || !s.Literal(" ")) return std::nullopt;
  int y = s.Number(4, 4);
  if (y < 0 || !s.Literal(" ") || !Clock(s, &h, &mi, &sec)) return std::nullopt;
  if (!s.Literal(" GMT") || !s.Done()) return std::nullopt;
  return Combine(y, mon, d, h, mi, sec);
}

std::optional<int64_t> ParseObsoleteForm(std::string_view text) {
  Scanner s(text);
  int h, mi, sec;
  if (s.Name(kLongDays) < 0 || !s.Literal(", ")) return std::nullopt;
  int d = s.Number(2, 2);
  if (d < 0 || !s.Literal("-")) return std::nullopt;
  int mon = s.Name(kMonths) + 1;
  if (mon == 0 || !s.Literal("-")) return std::nullopt;
  int yy = s.Number(2, 2);
  if (yy < 0 || !s.Literal(" ") || !Clock(s, &h, &mi, &sec)) return std::nullopt;
  if (!(s.Literal(" GMT") || s.Literal(" UTC")) || !s.Done()) return std::nullopt;
  return Combine(yy >= 69 ? 1900 + yy : 2000 + yy, mon, d, h, mi, sec);
}

std::optional<int64_t> ParseAsctime(std::string_view text) {
  Scanner s(text);
  int h, mi, sec;
  if (s.Name(kShortDays) < 0 || !s.Literal(" ")) return std::nullopt;
  int mon = s.Name(kMonths) + 1;
  if (mon == 0 || !s.Literal(" ")) return std::nullopt;
  s.Literal(" ");  // a day below 10 may be padded with a blank
  // One or two digits, so that "Nov  6", "Nov 6" and "Nov 16" all read.
  int d = s.Number(1, 2);
  if (d < 0 || !s.Literal(" ") || !Clock(s, &h, &mi, &sec)) return std::nullopt;
  if (!s.Literal(" ")) return std::nullopt;
  int y = s.Number(4, 4);
  if (y < 0 || !s.Done()) return std::nullopt;
  return Combine(y, mon, d, h, mi, sec);
}

}  // namespace

std::string FormatHTTPDate(int64_t unix_seconds) {
  int64_t days = unix_seconds / 86400;
  int64_t secs = unix_seconds % 86400;
  // Division truncates toward zero, so times before 1970 are moved to the day before: -1 gives day
  // 0 and second -1, which becomes day -1 and second 86399, or 23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  int64_t y;
  int m, d;
  CivilFromDays(days, &y, &m, &d);
  int64_t wday = (days + 4) % 7;  // 1970-01-01 was a Thursday
  if (wday < 0) wday += 7;
  // The template below has room for four year digits, so other years go through snprintf. The name
  // tables are built from string literals, so data() is null-terminated as %s needs.
  if (y < 0 || y > 9999) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04lld %02d:%02d:%02d GMT",
                  kShortDays[static_cast<size_t>(wday)].data(), d, kMonths[m - 1].data(),
                  static_cast<long long>(y), static_cast<int>(secs / 3600),
                  static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
    return buf;
  }
  // Written by hand: every reply carries a date or two, and a format string
  // costs more than the rest of the field.
  std::string out = "Thu, 01 Jan 1970 00:00:00 GMT";
  // Overwrites two characters in place, so v must be 0 to 99. The offsets used below are the
  // positions of the fields in the template.
  auto two = [&](size_t at, int v) {
    out[at] = static_cast<char>('0' + v / 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  out.replace(0, 3, kShortDays[static_cast<size_t>(wday)].substr(0, 3));
  two(5, d);
  out.replace(8, 3, kMonths[m - 1].substr(0, 3));
  two(12, static_cast<int>(y / 100));
  two(14, static_cast<int>(y % 100));
  two(17, static_cast<int>(secs / 3600));
  two(20, static_cast<int>(secs / 60 % 60));
  two(23, static_cast<int>(secs % 60));
  return out;
}

std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  // The order does not affect the result, since the day name and the character after it let a text
  // fit only one of the forms.
  if (auto t = ParsePreferred(text)) return t;
  if (auto t = ParseObsoleteForm(text)) return t;
  return ParseAsctime(text);
}

}  // namespace fh::http
