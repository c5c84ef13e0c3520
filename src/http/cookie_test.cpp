/*
 * Checks cookie parsing and formatting with tables of input and expected output. Parsing is
 * compared through Pairs as plain name and value pairs, and formatting as the full field text, so
 * attribute order counts.
 */
#include "http/cookie.h"

#include <gtest/gtest.h>

namespace fh::http {
namespace {

// Cookie has no equality operator, so the two fields that ParseCookies fills are copied into pairs
// that EXPECT_EQ can compare.
std::vector<std::pair<std::string, std::string>> Pairs(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Cookie& c : ParseCookies(header)) out.emplace_back(c.name, c.value);
  return out;
}

TEST(CookieTest, Parse) {
  using P = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string_view header;
    P want;
  };
  // A bad pair must not affect its neighbours: most rejection cases end in a good pair that has to
  // survive. In the a="un"closed" case the outer quotes come off first and the inner one then
  // rejects the value. Repeated names are kept in order.
  const Case cases[] = {
      {"a=1", P{{"a", "1"}}},
      {" a=1 ;b=two;  c=\"quoted\" ", P{{"a", "1"}, {"b", "two"}, {"c", "quoted"}}},
      {"oc_sessionPassphrase=abc%2Fdef; nc_sameSiteCookielax=true",
       P{{"oc_sessionPassphrase", "abc%2Fdef"}, {"nc_sameSiteCookielax", "true"}}},
      {"flag; x=", P{{"flag", ""}, {"x", ""}}},
      {"bad name=1; ok=2", P{{"ok", "2"}}},
      {"a=\"un\"closed\"; b=back\\slash; c=3", P{{"c", "3"}}},
      {"a=\xc3\xa4; b=1", P{{"b", "1"}}},
      {"=novalue; ;;", P{}},
      {"dup=1; dup=2", P{{"dup", "1"}, {"dup", "2"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Pairs(c.header), c.want) << c.header;
}

TEST(CookieTest, FormatSetCookie) {
  Cookie full;
  full.name = "session";
  full.value = "abc";
  full.path = "/";
  full.domain = ".example.org";
  full.expires = 784111777;
  full.max_age = 3600;
  full.http_only = true;
  full.secure = true;
  full.same_site = SameSite::kLax;
  // With every attribute set, this pins their order and the removal of the leading dot from the
  // domain.
  EXPECT_EQ(FormatSetCookie(full),
            "session=abc; Path=/; Domain=example.org; Expires=Sun, 06 Nov 1994 08:49:37 GMT; "
            "Max-Age=3600; HttpOnly; Secure; SameSite=Lax");

  // The lambdas passed as tweak capture nothing, so they convert to a plain function pointer.
  auto make = [](std::string name, std::string value, void (*tweak)(Cookie&) = nullptr) {
    Cookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    if (tweak != nullptr) tweak(c);
    return c;
  };
  struct Case {
    Cookie c;
    std::string_view want;
  };
  // Value and path lose single bytes, a bad domain loses its attribute, and a bad name loses the
  // whole field.
  const Case cases[] = {
      {make("a", "b"), "a=b"},
      {make("a", "two words,x"), "a=\"two words,x\""},
      {make("a", "q\"u;o\\te"), "a=quote"},
      {make("a", "", [](Cookie& c) { c.max_age = -1; }), "a=; Max-Age=0"},
      {make("a", "1", [](Cookie& c) { c.path = "/x;y"; }), "a=1; Path=/xy"},
      {make("a", "1", [](Cookie& c) { c.domain = "bad;domain"; }), "a=1"},
      {make("a", "1", [](Cookie& c) { c.same_site = SameSite::kStrict; }), "a=1; SameSite=Strict"},
      {make("a", "1", [](Cookie& c) { c.same_site = SameSite::kNone; }), "a=1; SameSite=None"},
      {make("bad name", "1"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatSetCookie(c.c), c.want) << c.want;
}

}  // namespace
}  // namespace fh::http
