#include "vfs/casefold.h"

#include <gtest/gtest.h>

#include <string>

namespace fh::vfs {
namespace {

struct FoldCase {
  std::string name;  // the case's part of the test name
  std::string a;
  std::string b;
  bool equal;
};

// A test name may hold letters, digits and "_" only.
std::string caseName(const ::testing::TestParamInfo<FoldCase>& info) {
  std::string out = info.param.name;
  for (char& c : out) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) c = '_';
  }
  return out;
}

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
        FoldCase{"AsciiWord", "Photos", "pHOTOS", true},
        FoldCase{"AsciiWithDot", "report.TXT", "Report.txt", true},
        FoldCase{"AtIsNotBacktick", "@", "`", false},
        FoldCase{"BracketsAreNotBraces", "[x]", "{x}", false},
        FoldCase{"OneIsNotL", "1", "l", false}, FoldCase{"LastLetterDiffers", "abc", "abd", false},
        FoldCase{"Prefix", "abc", "ab", false}, FoldCase{"BothEmpty", "", "", true},
        FoldCase{"EmptyAndLetter", "", "a", false},
        // Letters beyond ASCII.
        FoldCase{"Umlaut", "Ärger", "äRGER", true}, FoldCase{"Greek", "Ωmega", "ωMEGA", true},
        FoldCase{"Cyrillic", "ПРИВЕТ", "привет", true}, FoldCase{"Fullwidth", "Ａｂ", "ａＢ", true},
        // One code point to one: "ß" never becomes "SS".
        FoldCase{"SharpSIsNotUpperSS", "Straße", "STRASSE", false},
        FoldCase{"SharpSIsNotLowerSS", "Straße", "strasse", false},
        FoldCase{"SharpSItself", "Straße", "STRAßE", true},
        // Letters whose lower-case forms differ but which fold together.
        FoldCase{"LongSAndUpperS", "ſ", "S", true}, FoldCase{"LongSAndLowerS", "ſ", "s", true},
        FoldCase{"FinalSigma", "σ", "ς", true}, FoldCase{"KelvinSign", "\u212A", "k", true},
        FoldCase{"TitlecaseDz", "ǅ", "ǆ", true},
        // Invalid UTF-8 compares byte by byte.
        FoldCase{"InvalidSameBytes", "a\xff", "a\xff", true},
        FoldCase{"InvalidOtherBytes", "a\xff", "a\xfe", false},
        FoldCase{"InvalidAfterAsciiLetter", "A\xff", "a\xff", true},
        FoldCase{"TruncatedSequence", "\xc3", "\xc3", true},
        FoldCase{"Utf8IsNotLatin1", "\xc3\x84", "\xe4", false},
        FoldCase{"NeverValidBytes", "\xc0\xc1", "\xc0\xc1", true},
        // Overlong forms of "A" and "a" are not letters.
        FoldCase{"OverlongA", "\xc1\x81", "\xc1\xa1", false}),
    caseName);

}  // namespace
}  // namespace fh::vfs
