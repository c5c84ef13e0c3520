#include "vfs/casefold.h"

#include <gtest/gtest.h>

#include <string>

namespace fh::vfs {
namespace {

struct FoldCase {
  std::string a;
  std::string b;
  bool equal;
};

class FoldEqualTest : public ::testing::TestWithParam<FoldCase> {};

TEST_P(FoldEqualTest, ComparesUnderSimpleFolding) {
  const FoldCase& c = GetParam();
  EXPECT_EQ(FoldEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  EXPECT_EQ(FoldEqual(c.b, c.a), c.equal) << c.b << " vs " << c.a;
}

INSTANTIATE_TEST_SUITE_P(
    Names, FoldEqualTest,
    ::testing::Values(
        // ASCII letters fold; other ASCII bytes one case bit apart do not.
        FoldCase{"Photos", "pHOTOS", true}, FoldCase{"report.TXT", "Report.txt", true},
        FoldCase{"@", "`", false}, FoldCase{"[x]", "{x}", false}, FoldCase{"1", "l", false},
        FoldCase{"abc", "abd", false}, FoldCase{"abc", "ab", false}, FoldCase{"", "", true},
        FoldCase{"", "a", false},
        // Letters beyond ASCII.
        FoldCase{"Ärger", "äRGER", true}, FoldCase{"Ωmega", "ωMEGA", true},
        FoldCase{"ПРИВЕТ", "привет", true}, FoldCase{"Ａｂ", "ａＢ", true},
        // One code point to one: "ß" never becomes "SS".
        FoldCase{"Straße", "STRASSE", false}, FoldCase{"Straße", "strasse", false},
        FoldCase{"Straße", "STRAßE", true},
        // Letters whose lower-case forms differ but which fold together.
        FoldCase{"ſ", "S", true}, FoldCase{"ſ", "s", true}, FoldCase{"σ", "ς", true},
        FoldCase{"\u212A", "k", true}, FoldCase{"ǅ", "ǆ", true},
        // Invalid UTF-8 compares byte by byte.
        FoldCase{"a\xff", "a\xff", true}, FoldCase{"a\xff", "a\xfe", false},
        FoldCase{"A\xff", "a\xff", true}, FoldCase{"\xc3", "\xc3", true},
        FoldCase{"\xc3\x84", "\xe4", false}, FoldCase{"\xc0\xc1", "\xc0\xc1", true},
        // Overlong forms of "A" and "a" are not letters.
        FoldCase{"\xc1\x81", "\xc1\xa1", false}));

}  // namespace
}  // namespace fh::vfs
