/*
 * Checks date formatting and parsing against known instants. The format table is run in both
 * directions, so the two functions have to agree with each other as well as with the expected
 * text.
 */
#include "http/date.h"

#include <gtest/gtest.h>

namespace fh::http {
namespace {

TEST(DateTest, Format) {
  struct Case {
    int64_t t;
    std::string_view want;
  };
  // Covers the leap day of a century year divisible by 400, the last second of a year, and -1,
  // which needs rounding down to the day before.
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {1136214245, "Mon, 02 Jan 2006 15:04:05 GMT"}, {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"}, {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatHTTPDate(c.t), c.want) << c.t;
    EXPECT_EQ(ParseHTTPDate(c.want), c.t) << c.want;
  }
  // Years of fewer than four digits are padded; past 9999 they take more.
  EXPECT_EQ(FormatHTTPDate(-62135596800), "Mon, 01 Jan 0001 00:00:00 GMT");
  // Takes the snprintf branch. It is not parsed back, since the parser reads exactly four year
  // digits.
  EXPECT_EQ(FormatHTTPDate(253402300800), "Sat, 01 Jan 10000 00:00:00 GMT");
}

TEST(DateTest, ParseThreeForms) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> want;
  };
  // 68 and 69 sit on either side of the two-digit year split: 2068 and 1969. The latter is -365 *
  // 86400, so a negative result is a valid time and just nullopt means failure. The rejected texts
  // each break one rule, such as a trailing blank, a one-digit day or 29 February 1900.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 6 08:49:37 1994", 784111777},
      {"Sun Nov 16 08:49:37 1994", 784111777 + 10 * 86400},
      {"sun, 06 nov 1994 08:49:37 GMT", 784111777},
      // The week day must be a day name, but need not fit the date.
      {"Fri, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Monday, 01-Jan-68 00:00:00 GMT", 3092601600},
      {"Monday, 01-Jan-69 00:00:00 GMT", -31536000},
      // Not a date.
      {"", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 PST", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Apr 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 29 Feb 1900 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseHTTPDate(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace fh::http
