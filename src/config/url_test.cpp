#include "config/url.h"

#include <gtest/gtest.h>

namespace fh {
namespace {

struct ParseCase {
  std::string_view raw;
  URL want;
};

TEST(ParseURLTest, SplitsParts) {
  const ParseCase cases[] = {
      {"http://192.168.1.1:83/admin",
       {.scheme = "http", .host = "192.168.1.1", .port = "83", .path = "/admin"}},
      {"https://u:p%40w@Example.org:8443/a%20b/c?x=1&y#top",
       {.scheme = "https",
        .userinfo = "u:p%40w",
        .host = "Example.org",
        .port = "8443",
        .path = "/a b/c",
        .query = "x=1&y",
        .fragment = "top",
        .has_query = true,
        .has_fragment = true}},
      // The scheme is case-insensitive and kept in lower case.
      {"HTTP://h/x", {.scheme = "http", .host = "h", .path = "/x"}},
      {"http://[::1]:83/x", {.scheme = "http", .host = "::1", .port = "83", .path = "/x"}},
      {"http://[fe80::1%25eth0]/", {.scheme = "http", .host = "fe80::1%eth0", .path = "/"}},
      {"http://h", {.scheme = "http", .host = "h"}},
      {"http://h:/x", {.scheme = "http", .host = "h", .path = "/x"}},
      {"http://:83/x", {.scheme = "http", .port = "83", .path = "/x"}},
      {"http:///x", {.scheme = "http", .path = "/x"}},
      // A "?" or "#" with nothing after it is still recorded.
      {"http://h/x?", {.scheme = "http", .host = "h", .path = "/x", .has_query = true}},
      {"http://h/x#", {.scheme = "http", .host = "h", .path = "/x", .has_fragment = true}},
      // A "?" inside the fragment belongs to the fragment.
      {"http://h/x#a?b",
       {.scheme = "http", .host = "h", .path = "/x", .fragment = "a?b", .has_fragment = true}},
      // Escaped separators are decoded into the path, not split at.
      {"http://h/a%2Fb%3Fc", {.scheme = "http", .host = "h", .path = "/a/b?c"}},
      {"http://h/%2e%2e/x", {.scheme = "http", .host = "h", .path = "/../x"}},
      // Opaque forms and forms without "//" have no host.
      {"mailto:a@b", {.scheme = "mailto", .opaque = "a@b"}},
      {"http:h/admin", {.scheme = "http", .opaque = "h/admin"}},
      {"host:83/admin", {.scheme = "host", .opaque = "83/admin"}},
      // References without a scheme.
      {"/just/a/path", {.path = "/just/a/path"}},
      {"//h:1/p", {.host = "h", .port = "1", .path = "/p"}},
      {"///p", {.path = "///p"}},
      {"", {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.raw);
    Result<URL> got = ParseURL(c.raw);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->scheme, c.want.scheme);
    EXPECT_EQ(got->opaque, c.want.opaque);
    EXPECT_EQ(got->userinfo, c.want.userinfo);
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->path, c.want.path);
    EXPECT_EQ(got->query, c.want.query);
    EXPECT_EQ(got->fragment, c.want.fragment);
    EXPECT_EQ(got->has_query, c.want.has_query);
    EXPECT_EQ(got->has_fragment, c.want.has_fragment);
  }
}

TEST(ParseURLTest, RefusesMalformed) {
  const std::string_view cases[] = {
      "http://h/%zz",    // escape with non-hex digits
      "http://h/%4",     // escape cut short
      "http://h/a%",     // lone "%" at the end
      "http://h%zz/",    // bad escape in the host
      "://h/x",          // empty scheme
      "1host:83/admin",  // not a scheme, and a ":" in the first path segment
      "a b:c",           // likewise
      "http://h:8x/",    // port with a letter
      "http://h h/",     // blank in the host
      "http://h<x>/",    // delimiter characters in the host
      "http://[::1/x",   // unclosed IPv6 literal
      "http://[::1]x/",  // text after the literal other than a port
      "http://[]/",      // empty literal
      "http://u{x}@h/",  // invalid user information
      "http://h/a\nb",   // control characters anywhere
      std::string_view("http://h/\0", 10),
      "http://h/\x7f",
  };
  for (std::string_view raw : cases) {
    SCOPED_TRACE(raw);
    Result<URL> got = ParseURL(raw);
    ASSERT_FALSE(got.has_value()) << "path=" << got->path << " host=" << got->host;
    EXPECT_TRUE(got.error().message().starts_with("parse ")) << got.error().message();
  }
}

}  // namespace
}  // namespace fh
