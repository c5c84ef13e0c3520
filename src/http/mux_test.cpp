/*
 * Checks the router on two levels. Find, Handle and CleanRequestPath are called directly with
 * tables of inputs, while redirects, the 404 reply and Error are read back as raw HTTP/1.1 replies
 * from a running TestServer. Handlers made by Named write a fixed text, so a reply body tells
 * which registration was selected. Where a server runs on a mux, the mux is declared first,
 * because AsHandler captures a pointer to it and the server has to be destroyed before it.
 */
#include "http/mux.h"

#include <gtest/gtest.h>

#include "http/status.h"
#include "http/test_client.h"

namespace fh::http {
namespace {

using testing::RoundTrip;
using testing::TestServer;

// The name is captured by value, so the handler keeps its own copy after the argument is gone.
Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request&) { (void)w.Write(name); };
}

TEST(MuxTest, FindFollowsTheRoutingRules) {
  ServeMux mux;
  // "/apps" is registered with and without the slash, so the bare path keeps its own handler.
  // "/ocs" and "/remote.php/dav" exist as subtrees only, which is what makes their bare paths
  // redirect.
  for (const char* p : {"/", "/remote.php/dav/", "/status.php", "/ocs/",
                        "/ocs/v2.php/cloud/capabilities", "/apps/", "/apps", "/sp ace/"}) {
    ASSERT_TRUE(mux.Handle(p, Named(p)));
  }
  struct Case {
    std::string_view method, path, query;
    std::string_view pattern;   // the handler chosen (or the redirect's pattern)
    std::string_view redirect;  // "" for no redirect
  };
  // Paths are given decoded, so a "?" inside one is data and must come out as "%3F" in the
  // redirect. For "/sp ace/a/../b?", ".." cancels "a", the space becomes "%20", and the result is
  // "/sp%20ace/b%3F". CONNECT skips the cleaning, yet still gets the redirect to a subtree's
  // slash.
  const Case cases[] = {
      {"GET", "/status.php", "", "/status.php", ""},
      {"GET", "/status.php/", "", "/", ""},
      {"PROPFIND", "/remote.php/dav/files/a b", "", "/remote.php/dav/", ""},
      {"GET", "/remote.php/dav", "", "/remote.php/dav/", "/remote.php/dav/"},
      {"GET", "/remote.php/dav", "x=1&y=2", "/remote.php/dav/", "/remote.php/dav/?x=1&y=2"},
      {"GET", "/apps", "", "/apps", ""},
      {"GET", "/apps/files", "", "/apps/", ""},
      {"GET", "/ocs/v2.php/cloud/capabilities", "", "/ocs/v2.php/cloud/capabilities", ""},
      {"GET", "/ocs/v2.php/cloud/capabilitiesX", "", "/ocs/", ""},
      {"GET", "/ocs", "format=json", "/ocs/", "/ocs/?format=json"},
      {"GET", "/a//b", "q=1", "/", "/a/b?q=1"},
      {"GET", "/remote.php/dav/./files/../x/", "", "/remote.php/dav/", "/remote.php/dav/x/"},
      {"GET", "/x/..", "", "/", "/"},
      {"GET", "/..", "", "/", "/"},
      {"GET", "/sp ace", "", "/sp ace/", "/sp%20ace/"},
      {"GET", "/sp ace/a/../b?", "", "/sp ace/", "/sp%20ace/b%3F"},
      {"GET", "/nothing/here", "", "/", ""},
      // CONNECT paths are matched as sent.
      {"CONNECT", "/a//b", "", "/", ""},
      {"CONNECT", "/remote.php/dav", "", "/remote.php/dav/", "/remote.php/dav/"},
  };
  for (const Case& c : cases) {
    auto route = mux.Find(c.method, c.path, c.query);
    EXPECT_EQ(route.pattern, c.pattern) << c.method << " " << c.path;
    EXPECT_EQ(route.redirect, c.redirect) << c.method << " " << c.path;
    // A route carries either a redirect or a handler, not both.
    EXPECT_EQ(route.handler != nullptr, c.redirect.empty()) << c.path;
  }

  // Without a "/" pattern there is no subtree to fall back on, so an unknown path gets neither
  // handler nor redirect.
  ServeMux bare;
  ASSERT_TRUE(bare.Handle("/only", Named("only")));
  EXPECT_EQ(bare.Find("GET", "/other", "").handler, nullptr);
  EXPECT_EQ(bare.Find("GET", "/other", "").redirect, "");
}

TEST(MuxTest, HandleRefusesBadAndDuplicatePatterns) {
  ServeMux mux;
  // This one has to succeed, so that the next call can fail only because the pattern is taken.
  EXPECT_TRUE(mux.Handle("/a", Named("a")));
  EXPECT_FALSE(mux.Handle("/a", Named("again")));
  EXPECT_FALSE(mux.Handle("", Named("empty")));
  EXPECT_FALSE(mux.Handle("relative", Named("rel")));
  EXPECT_FALSE(mux.Handle("/nil", Handler()));
}

TEST(MuxTest, CleanRequestPath) {
  struct Case {
    std::string_view in, want;
  };
  // In "/a/../../b" the first ".." removes "a" and the second finds nothing left above the root,
  // giving "/b". A final "." or ".." leaves no trailing slash behind.
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"//a///b//", "/a/b/"},
      {"/a/./b/.", "/a/b"},
      {"/a/../../b", "/b"},
      {"/a/b/..", "/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanRequestPath(c.in), c.want) << c.in;
}

TEST(MuxTest, ServesRedirectsAndNotFoundOverTheWire) {
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("/dav/", Named("dav")));
  ASSERT_TRUE(mux.Handle("/login", [](ResponseWriter& w, Request& r) {
    Redirect(w, r, "flow?step=2", kStatusSeeOther);
  }));
  TestServer srv(mux.AsHandler());

  auto dav = RoundTrip(srv.Addr(), "GET /dav/x HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(dav) << dav.error().message();
  EXPECT_EQ(dav->body, "dav");

  auto slash = RoundTrip(srv.Addr(), "GET /dav?a=b HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(slash) << slash.error().message();
  EXPECT_EQ(slash->status, 301);
  EXPECT_EQ(slash->headers.Get("Location"), "/dav/?a=b");
  EXPECT_EQ(slash->headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(slash->body, "<a href=\"/dav/?a=b\">Moved Permanently</a>.\n\n");

  // "x" is cancelled by "..", leaving "/dav/y". The method is neither GET nor HEAD, so the
  // redirect carries no HTML page.
  auto unclean = RoundTrip(srv.Addr(), "PROPFIND /dav//x/../y HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(unclean) << unclean.error().message();
  EXPECT_EQ(unclean->status, 301);
  EXPECT_EQ(unclean->headers.Get("Location"), "/dav/y");
  EXPECT_FALSE(unclean->headers.Has("Content-Type"));
  EXPECT_EQ(unclean->body, "");

  auto rel = RoundTrip(srv.Addr(), "GET /login HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(rel->status, 303);
  EXPECT_EQ(rel->headers.Get("Location"), "/flow?step=2");

  auto missing = RoundTrip(srv.Addr(), "GET /nope HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
  EXPECT_EQ(missing->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(missing->headers.Get("X-Content-Type-Options"), "nosniff");
  // The text has 18 characters, and the added line feed makes 19.
  EXPECT_EQ(missing->headers.Get("Content-Length"), "19");
}

TEST(MuxTest, RedirectsNeverLeaveTheHost) {
  // A Location starting with "//" or "/\\" names another host to a browser.
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("/", Named("root")));
  // The pattern's text is "/\evil.example/", so a request for it without the last slash leads to
  // the slash redirect, whose plain target would start with "/\".
  ASSERT_TRUE(mux.Handle("/\\evil.example/", Named("sub")));
  TestServer srv(mux.AsHandler());
  for (const char* target :
       {"//evil.example/..", "//evil.example/./", "/\\evil.example/.", "/\\evil.example",
        "/./\\evil.example/x/..", "/%2F%2Fevil.example/.", "/%5Cevil.example/.",
        "/%5C%5Cevil.example/x/../", "///\\evil.example//", "/.%2F%5Cevil.example",
        "http://h//evil.example/.", "/\\/evil.example/."}) {
    auto r = RoundTrip(srv.Addr(), "GET " + std::string(target) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(r) << target << ": " << r.error().message();
    // Some targets may be served or refused without a redirect; only a 301 has a Location to
    // check.
    if (r->status != 301) continue;
    const std::string loc = r->headers.Get("Location");
    EXPECT_FALSE(loc.starts_with("//") || loc.starts_with("/\\")) << target << " -> " << loc;
    EXPECT_TRUE(loc.starts_with("/")) << target << " -> " << loc;
  }
}

TEST(MuxTest, ErrorReplacesAContentLengthSetBefore) {
  TestServer srv([](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "1000");
    Error(w, "Insufficient space", kStatusInsufficientStorage);
  });
  auto r = RoundTrip(srv.Addr(), "PUT /f HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 507);
  EXPECT_EQ(r->reason, "Insufficient Storage");
  EXPECT_EQ(r->body, "Insufficient space\n");
  EXPECT_EQ(r->headers.Get("Content-Length"), "19");
}

}  // namespace
}  // namespace fh::http
