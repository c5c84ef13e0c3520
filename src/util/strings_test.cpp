/*
 * Checks the string helpers' exact results: tables of inputs and expected outputs for quoting and
 * path cleaning, single expectations for number parsing, splitting, letter case and hex.
 */
#include "util/strings.h"

#include <gtest/gtest.h>

namespace fh {
namespace {

TEST(QuoteTest, EscapesWhatMustBeEscaped) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"Grüße", "\"Grüße\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xc2\x85", R"("\u0085")"},  // a C1 control character
      {"\xc0\xaf", R"("\xc0\xaf")"},  // an overlong form is not valid UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// A ".." removes the element before it, vanishes at the root, and stays where a relative path has
// nothing left to remove: in "a/../.." the first cancels "a" and the second remains.
TEST(CleanPathTest, LexicalCleaning) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/./c/", "a/b/c"},
      {"/var/../etc", "/etc"},
      {"/../x", "/x"},
      {"a/../..", ".."},
      {"../../a/b/../c", "../../a/c"},
      {"var/db/../fernhold.db", "var/fernhold.db"},
      {"./", "."},
      // Already clean, and near misses.
      {"/a/b", "/a/b"},
      {"a", "a"},
      {".a/..b/...", ".a/..b/..."},
      {".", "."},
      {"..", ".."},
      {"/a/.", "/a"},
      {"/a/..", "/"},
      {"a/", "a"},
      {"//", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(ParseInt64Test, AcceptsOnlyWholeDecimalNumbers) {
  EXPECT_EQ(ParseInt64("1700000000"), 1700000000);
  EXPECT_EQ(ParseInt64("-5"), -5);
  EXPECT_EQ(ParseInt64("+5"), 5);
  // The largest value parses; one more, in the list below, gives no value rather than a clamped
  // one.
  EXPECT_EQ(ParseInt64("9223372036854775807"), INT64_MAX);
  for (const char* bad : {"", "+", "-", "+-5", "12a", " 1", "9223372036854775808", "0x10"}) {
    EXPECT_FALSE(ParseInt64(bad).has_value()) << bad;
  }
}

TEST(StringsTest, SplitAndCase) {
  EXPECT_EQ(Split("a/b//c", '/'), (std::vector<std::string_view>{"a", "b", "", "c"}));
  // Empty input yields one empty piece, not an empty list.
  EXPECT_EQ(Split("", '/'), (std::vector<std::string_view>{""}));
  EXPECT_EQ(AsciiUpper("unique ÿ"), "UNIQUE ÿ");
  EXPECT_TRUE(EqualsIgnoreAsciiCase("Listen", "LISTEN"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("É", "é"));
  // The length argument keeps the leading NUL, at which a plain C string would end.
  EXPECT_EQ(HexEncode(std::string("\x00\xab\xff", 3)), "00abff");
}

}  // namespace
}  // namespace fh
