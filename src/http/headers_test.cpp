/*
 * Checks the header list and its two helper functions through their public interface. The list
 * tests build up fields, change them and then compare the complete contents, so a wrong order,
 * spelling or leftover field shows up as well as a wrong value. The helper tests pair inputs with
 * the expected verdict.
 */
#include "http/headers.h"

#include <gtest/gtest.h>

namespace fh::http {
namespace {

// Copies the fields out so that one comparison covers names, values and order.
std::vector<Headers::Field> Fields(const Headers& h) { return {h.begin(), h.end()}; }

TEST(HeadersTest, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
  Headers h;
  h.Add("Content-Type", "text/plain");
  h.Add("set-cookie", "a=1");
  h.Add("SET-COOKIE", "b=2");
  EXPECT_EQ(h.Get("content-type"), "text/plain");
  EXPECT_EQ(h.Get("Set-Cookie"), "a=1");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_TRUE(h.Has("CONTENT-TYPE"));
  // The start of a stored name is not a match.
  EXPECT_FALSE(h.Has("Content"));
  EXPECT_EQ(h.Get("Missing"), "");
  EXPECT_TRUE(h.Values("Missing").empty());

  // The value changes but the spelling stays "Content-Type", as first added.
  h.Set("Content-type", "text/html");
  EXPECT_EQ(Fields(h),
            (std::vector<Headers::Field>{
                {"Content-Type", "text/html"}, {"set-cookie", "a=1"}, {"SET-COOKIE", "b=2"}}));
}

TEST(HeadersTest, SetKeepsThePlaceOfTheFirstFieldAndDropsTheOthers) {
  Headers h;
  h.Add("A", "1");
  h.Add("B", "2");
  h.Add("a", "3");
  h.Add("C", "4");
  // This also matches the later "a", which is removed, while "D" below is new and goes to the end.
  h.Set("A", "x");
  h.Set("D", "5");
  EXPECT_EQ(Fields(h),
            (std::vector<Headers::Field>{{"A", "x"}, {"B", "2"}, {"C", "4"}, {"D", "5"}}));
  h.Del("b");
  h.Del("nothing");
  EXPECT_EQ(Fields(h), (std::vector<Headers::Field>{{"A", "x"}, {"C", "4"}, {"D", "5"}}));
}

TEST(HeadersTest, HasTokenFindsListElements) {
  struct Case {
    std::string_view value, token;
    bool want;
  };
  const Case cases[] = {
      {"close", "close", true},
      {"keep-alive, Close", "close", true},
      {" Upgrade ,\tclose\t", "close", true},
      {"closed", "close", false},
      {"", "close", false},
      {"100-Continue", "100-continue", true},
      {"keep-alive", "close", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasToken(c.value, c.token), c.want) << c.value;
  }
}

TEST(HeadersTest, ValidFieldName) {
  EXPECT_TRUE(ValidFieldName("X-Custom_Header.1"));
  EXPECT_TRUE(ValidFieldName("OC-Checksum"));
  EXPECT_FALSE(ValidFieldName(""));
  EXPECT_FALSE(ValidFieldName("Bad Name"));
  EXPECT_FALSE(ValidFieldName("Bad:Name"));
  // A line break inside a name would end the header line early.
  EXPECT_FALSE(ValidFieldName("Bad\r\nName"));
}

}  // namespace
}  // namespace fh::http
