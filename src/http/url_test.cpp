/*
 * Checks the escaping functions, their inverses and the query list against tables of literal text.
 * Valid input is compared byte for byte, while malformed input must give an error or, in a query,
 * lose only the part concerned.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace fh::http {
namespace {

TEST(UrlTest, Escaping) {
  struct Case {
    // The input, then what PathEscape, EscapeURLPath and QueryEscape make of it.
    std::string_view in, path, url_path, query;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"a b", "a%20b", "a%20b", "a+b"},
      {"a/b", "a%2Fb", "a/b", "a%2Fb"},
      {"$&+:=@", "$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {";,", "%3B%2C", ";,", "%3B%2C"},
      {"?#%", "%3F%23%25", "%3F%23%25", "%3F%23%25"},
      {"!'()*", "%21%27%28%29%2A", "%21%27%28%29%2A", "%21%27%28%29%2A"},
      {"\xc3\xa4", "%C3%A4", "%C3%A4", "%C3%A4"},
      {"\x01\x7f", "%01%7F", "%01%7F", "%01%7F"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(EscapeURLPath(c.in), c.url_path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    // Every escaped form decodes back to the original.
    EXPECT_EQ(PathUnescape(c.path).value(), c.in);
    // Needs the query form: QueryUnescape would turn a "+" left bare by PathEscape into a blank.
    EXPECT_EQ(QueryUnescape(c.query).value(), c.in);
  }
}

TEST(UrlTest, Unescaping) {
  struct Case {
    std::string_view in;
    const char* path;   // nullptr: error
    const char* query;  // nullptr: error
  };
  const Case cases[] = {
      {"a+b", "a+b", "a b"},     {"%41%62%2f", "Ab/", "Ab/"}, {"%e4%C3", "\xe4\xc3", "\xe4\xc3"},
      {"%", nullptr, nullptr},   {"%4", nullptr, nullptr},    {"ab%zz", nullptr, nullptr},
      {"%4g", nullptr, nullptr}, {"100%", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto p = PathUnescape(c.in);
    auto q = QueryUnescape(c.in);
    if (c.path == nullptr) {
      EXPECT_FALSE(p.has_value()) << c.in;
    } else {
      EXPECT_EQ(p.value(), c.path) << c.in;
    }
    if (c.query == nullptr) {
      EXPECT_FALSE(q.has_value()) << c.in;
    } else {
      EXPECT_EQ(q.value(), c.query) << c.in;
    }
  }
  // The message quotes just the three bytes from the "%" on, not the "cd" behind them.
  EXPECT_EQ(PathUnescape("ab%zzcd").error().message(), "invalid URL escape \"%zz\"");
}

TEST(UrlTest, ParseQueryKeepsOrderAndSkipsBadParts) {
  Status st;
  // Eight parts give six pairs: the empty part between "&&" is skipped silently, and "c=%zz" is
  // dropped with an error. "=novalue" stays, under an empty key.
  Values v = ParseQuery("b=2&a=1&b=x%20y+z&flag&=novalue&&c=%zz&d=4", &st);
  std::vector<Values::Pair> got(v.begin(), v.end());
  EXPECT_EQ(
      got, (std::vector<Values::Pair>{
               {"b", "2"}, {"a", "1"}, {"b", "x y z"}, {"flag", ""}, {"", "novalue"}, {"d", "4"}}));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(v.Get("b"), "2");
  EXPECT_EQ(v.GetAll("b"), (std::vector<std::string>{"2", "x y z"}));
  // Keys are compared by exact bytes, so "B" does not find "b".
  EXPECT_EQ(v.Get("B"), "");

  Status semi;
  // The semicolon does not split: "a=1;b=2" is one part and is dropped whole, which leaves only
  // "c".
  Values s = ParseQuery("a=1;b=2&c=3", &semi);
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(s.Get("c"), "3");
  EXPECT_FALSE(semi.has_value());

  Status clean;
  // A default Status counts as success, and parsing good text must keep it so.
  ParseQuery("x=1&y=2", &clean);
  EXPECT_TRUE(clean.has_value());
}

TEST(UrlTest, ValuesEncodeSortsKeysAndEscapes) {
  Values v;
  v.Add("z", "last");
  v.Add("a b", "1&2");
  v.Add("m", "x");
  v.Add("m", "y");
  // Only the "&" inside the value is escaped, "1&2" to "1%262"; the two "m" pairs keep the order
  // in which they were added.
  EXPECT_EQ(v.Encode(), "a+b=1%262&m=x&m=y&z=last");
  v.Set("m", "only");
  // Set removes both earlier values of "m", not just the first.
  EXPECT_EQ(v.GetAll("m"), std::vector<std::string>{"only"});
  v.Del("z");
  EXPECT_EQ(v.Encode(), "a+b=1%262&m=only");
  // What Encode writes, ParseQuery reads back.
  Values back = ParseQuery(v.Encode());
  EXPECT_EQ(back.Get("a b"), "1&2");
}

}  // namespace
}  // namespace fh::http
