#include "server/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>
#include <vector>

#include "http/test_client.h"
#include "server/testing.h"
#include "util/log.h"

namespace fh::server {
namespace {

using testing::BasicAuth;
using testing::FilesURL;
using testing::TestServer;
using testing::TestServerOptions;

TestServerOptions withConfig(std::function<void(config::Config&)> f) {
  TestServerOptions o;
  o.config = std::move(f);
  return o;
}

TEST(RoutingTest, FallbackAndRedirects) {
  TestServer ts;
  auto root = ts.Do("GET", "/");
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.headers.Get("Location"), "/admin");

  auto unknown = ts.Do("GET", "/nothing/here");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");

  auto slash = ts.Do("GET", "/ocs?format=json");
  EXPECT_EQ(slash.status, 301);
  EXPECT_EQ(slash.headers.Get("Location"), "/ocs/?format=json");

  auto unclean = ts.Do("GET", "/remote.php//dav/./files/x");
  EXPECT_EQ(unclean.status, 301);
  EXPECT_EQ(unclean.headers.Get("Location"), "/remote.php/dav/files/x");

  // With a listener of its own, "/" leads to the file manager there: the
  // desktop client's "open in browser" entries all open the main address.
  struct Case {
    const char* listen;
    const char* url;
    const char* want;
  } cases[] = {
      {"127.0.0.1:8086", "", "http://127.0.0.1:8086/cloud/"},
      {":8086", "", "http://box.lan:8086/cloud/"},  // every address: the host reached
      {"[::]:8086", "", "http://box.lan:8086/cloud/"},
      {"[::1]:8086", "", "http://[::1]:8086/cloud/"},
      {"127.0.0.1:8086", "https://files.example.org/console", "https://files.example.org/cloud/"},
  };
  for (const Case& c : cases) {
    TestServer separate(withConfig([&](config::Config& cfg) {
      cfg.AdminListen = c.listen;
      cfg.AdminURL = c.url;
    }));
    auto r = separate.Do("GET", "/", {{"Host", "box.lan:8085"}});
    EXPECT_EQ(r.status, 302) << c.listen << " " << c.url;
    EXPECT_EQ(r.headers.Get("Location"), c.want) << c.listen << " " << c.url;
    EXPECT_EQ(separate.Do("GET", "/elsewhere").status, 404);
  }
}

TEST(RoutingTest, ConnectivityCheckIsAnEmpty204) {
  TestServer ts;  // no credentials: the apps ask before anyone signs in
  for (const char* target : {"/index.php/204", "/204"}) {
    for (const char* method : {"GET", "HEAD"}) {
      auto r = ts.Do(method, target);
      EXPECT_EQ(r.status, 204) << method << " " << target;
      EXPECT_EQ(r.body, "") << target;
    }
  }
}

TEST(RoutingTest, DavRoot) {
  TestServer ts;
  ts.AddUser("alice", "alice-password");
  for (const char* target : {"/remote.php/dav", "/remote.php/dav/", "/remote.php/dav/other"}) {
    auto opt = ts.Do("OPTIONS", target);
    EXPECT_EQ(opt.status, 200) << target;
    EXPECT_EQ(opt.headers.Get("DAV"), "1, 3, extended-mkcol") << target;
  }
  // The apps search only when the root's Allow names SEARCH.
  EXPECT_NE(ts.Do("OPTIONS", "/remote.php/dav").headers.Get("Allow").find("SEARCH"),
            std::string::npos);
  // GET and HEAD get a page of text, never a multistatus.
  for (const char* method : {"GET", "HEAD"}) {
    auto page = ts.Do(method, "/remote.php/dav/", {BasicAuth("alice", "alice-password")});
    EXPECT_EQ(page.status, 200) << method;
    EXPECT_EQ(page.headers.Get("Content-Type"), "text/plain; charset=utf-8") << method;
    EXPECT_EQ(page.body.find("multistatus"), std::string::npos) << method;
  }
  auto anon = ts.Do("PROPFIND", "/remote.php/dav/");
  EXPECT_EQ(anon.status, 401);
  auto root = ts.Do("PROPFIND", "/remote.php/dav/", {BasicAuth("alice", "alice-password")});
  EXPECT_EQ(root.status, 207);
  EXPECT_EQ(root.headers.Get("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_NE(root.body.find("<d:href>/remote.php/dav/</d:href>"), std::string::npos) << root.body;
  EXPECT_EQ(
      ts.Do("PROPFIND", "/remote.php/dav/other", {BasicAuth("alice", "alice-password")}).status,
      404);
}

TEST(HandleDavTest, UserSegmentMethodAndPathChecks) {
  TestServer ts;
  ts.AddUser("alice", "alice-password");
  ts.AddUser("bob", "bob-password-1");
  auto alice = BasicAuth("alice", "alice-password");

  // OPTIONS needs no credentials, even on a file path.
  EXPECT_EQ(ts.Do("OPTIONS", FilesURL("alice", "a/b.txt")).status, 200);
  struct Case {
    const char* method;
    std::string target;
    int want;
  } cases[] = {
      {"GET", FilesURL("bob", "x.txt"), 403},
      {"GET", "/remote.php/dav/files/Alice/x.txt", 403},  // the name's letter case counts
      {"LOCK", FilesURL("alice", "x.txt"), 405},
      {"GET", "/remote.php/dav/files/alice/a%00b", 400},
      {"GET", "/remote.php/dav/files/alice/a/../../bob/x", 301},  // the router cleans first
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ts.Do(c.method, c.target, {alice}).status, c.want) << c.method << " " << c.target;
  }
  // The legacy form reaches the same files.
  ASSERT_EQ(ts.Do("PUT", "/remote.php/webdav/legacy.txt", {alice}, "old form").status, 201);
  EXPECT_EQ(ts.Do("GET", FilesURL("alice", "legacy.txt"), {alice}).body, "old form");
}

// Every 405 names the methods of its resource; on the WebDAV routes they are
// those that OPTIONS names.
TEST(RoutingTest, EveryMethodNotAllowedCarriesAllow) {
  TestServer ts;
  ts.AddUser("alice", "alice-password");
  auto alice = BasicAuth("alice", "alice-password");
  ASSERT_EQ(ts.Do("MKCOL", FilesURL("alice", "dir"), {alice}).status, 201);
  const std::string dav = ts.Do("OPTIONS", FilesURL("alice", "dir")).headers.Get("Allow");
  ASSERT_NE(dav.find("PROPFIND"), std::string::npos) << dav;
  struct Case {
    const char* method;
    std::string target;
    std::string allow;
  } cases[] = {
      {"LOCK", FilesURL("alice", "x.txt"), dav},       // a method WebDAV here lacks
      {"LOCK", "/remote.php/webdav/x.txt", dav},       // the same on the legacy path
      {"MKCOL", FilesURL("alice", "dir"), dav},        // something is there already
      {"MKCOL", "/remote.php/dav/files/alice/", dav},  // the files root
      {"GET", "/index.php/login/v2", "POST"},          // login flows
      {"OPTIONS", "/login/v2/poll", "POST"},
      {"PUT", "/remote.php/direct/sometoken", "GET, HEAD"},  // direct links
      {"GET", "/ocs/v2.php/apps/dav/api/v1/direct", "POST"},
      {"GET", "/ocs/v1.php/apps/dav/api/v1/direct", "POST"},
  };
  for (const Case& c : cases) {
    auto r = ts.Do(c.method, c.target, {alice});
    EXPECT_EQ(r.status, 405) << c.method << " " << c.target;
    EXPECT_EQ(r.headers.Get("Allow"), c.allow) << c.method << " " << c.target;
  }
}

TEST(AuthTest, ChallengeThrottleAndAppPasswords) {
  TestServer ts;
  ts.AddUser("alice", "alice-password");
  const std::string url = FilesURL("alice", "");
  auto none = ts.Do("PUT", FilesURL("alice", "f.txt"));
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.headers.Get("WWW-Authenticate"), "Basic realm=\"Rivu Rivev\", charset=\"UTF-8\"");
  EXPECT_EQ(none.body, "Unauthorized\n");
  EXPECT_EQ(ts.srv().au().FailureKeys(), 0u);  // missing credentials count nothing

  AppPassword app = newAppPassword();
  ASSERT_TRUE(ts.st().AddAppPassword("alice", app.hash, "phone").has_value());
  EXPECT_EQ(ts.Do("GET", FilesURL("alice", "f.txt"), {BasicAuth("alice", app.password)}).status,
            404);  // authenticated; the file just is not there
  // The same app password under another spelling of the name is not accepted.
  EXPECT_EQ(ts.Do("GET", FilesURL("alice", "f.txt"), {BasicAuth("ALICE", app.password)}).status,
            401);

  for (int i = 0; i < 6; ++i) {  // with the failure above: seven in all
    EXPECT_EQ(ts.Do("GET", url, {BasicAuth("alice", "wrong")}).status, 401) << i;
  }
  EXPECT_EQ(ts.Do("GET", FilesURL("alice", "f.txt"), {BasicAuth("alice", "alice-password")}).status,
            404);
  EXPECT_EQ(ts.Do("GET", url, {BasicAuth("alice", "wrong")}).status, 401);  // the eighth
  auto locked = ts.Do("GET", FilesURL("alice", "f.txt"), {BasicAuth("alice", "alice-password")});
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, "Too Many Requests\n");
}

TEST(AuthTest, ThrottlingKeyIsTheAddressTheTrustedProxySaw) {
  TestServer ts(withConfig([](config::Config& c) { c.TrustedProxies = {"10.0.0.0/8"}; }));
  ts.AddUser("alice", "alice-password");
  // Behind a proxy (10.0.0.2, appending to what the client sent), a client
  // that makes up a new leftmost entry every time is still one client.
  for (int i = 0; i <= Authenticator::kMaxFailures; ++i) {
    const std::string made_up = "198.51.100." + std::to_string(i);
    EXPECT_EQ(ts.Do("GET", FilesURL("alice", ""),
                    {BasicAuth("alice", "wrong"),
                     {"X-Forwarded-For", made_up + ", 203.0.113.7, 10.0.0.2"}})
                  .status,
              401)
        << i;
  }
  EXPECT_EQ(ts.srv().au().FailureKeys(), 1u);
  EXPECT_TRUE(ts.srv().au().blocked("203.0.113.7"));
  EXPECT_EQ(ts.Do("GET", FilesURL("alice", ""),
                  {BasicAuth("alice", "alice-password"),
                   {"X-Forwarded-For", "198.51.100.99, 203.0.113.7, 10.0.0.2"}})
                .status,
            429);
}

TEST(ClientKeyTest, RightmostUntrustedAddressCanonicalAndBounded) {
  const IPNetSet proxies = *IPNetSet::Parse({"10.0.0.0/8", "2001:db8:ffff::/48"});
  const std::string huge(20000, '9');
  using V = std::vector<std::string>;
  struct Case {
    bool trusted;
    const char* peer;
    std::string real;
    V fwd;
    std::string want;
  } cases[] = {
      // Without trust the headers mean nothing.
      {false, "192.0.2.1:4000", "203.0.113.1", {"203.0.113.2"}, "192.0.2.1"},
      {true, "127.0.0.1:4000", "", {}, "127.0.0.1"},
      // X-Real-IP first, as a proxy sets it; not when it is a proxy or no address.
      {true, "127.0.0.1:1", "203.0.113.1", {"203.0.113.2"}, "203.0.113.1"},
      {true, "127.0.0.1:1", "10.0.0.5", {"203.0.113.2"}, "203.0.113.2"},
      {true, "127.0.0.1:1", huge, {"203.0.113.2"}, "203.0.113.2"},
      // The rightmost entry that no trusted proxy wrote, over several fields.
      {true, "127.0.0.1:1", "", {"1.1.1.1, 203.0.113.2, 10.0.0.1"}, "203.0.113.2"},
      {true, "127.0.0.1:1", "", {"1.1.1.1, 203.0.113.2", "10.0.0.1 ,::1"}, "203.0.113.2"},
      {true, "127.0.0.1:1", "", {"1.1.1.1", "203.0.113.3"}, "203.0.113.3"},
      // Values that are no address are passed over, however long.
      {true, "127.0.0.1:1", "", {"1.1.1.1, " + huge + ", unknown"}, "1.1.1.1"},
      {true, "127.0.0.1:1", "", {huge}, "127.0.0.1"},
      {true, "127.0.0.1:1", "", {",,, ,"}, "127.0.0.1"},
      // Ports and brackets; the IPv6 mapped form is the IPv4 address.
      {true, "127.0.0.1:1", "", {"203.0.113.4:5555"}, "203.0.113.4"},
      {true, "127.0.0.1:1", "", {"::ffff:203.0.113.5"}, "203.0.113.5"},
      {true, "[::1]:1", "::ffff:203.0.113.6", {}, "203.0.113.6"},
      // IPv6: one key per /64, in one spelling.
      {true, "127.0.0.1:1", "", {"[2001:DB8:1:2:aaaa::1]:443"}, "2001:db8:1:2::/64"},
      {true, "127.0.0.1:1", "", {"2001:db8:1:2:ffff:ffff:ffff:ffff"}, "2001:db8:1:2::/64"},
      {false, "[2001:db8:1:3::9]:80", "", {}, "2001:db8:1:3::/64"},
      // Only trusted proxies on the way: the first of them.
      {true, "127.0.0.1:1", "", {"10.1.1.1, 10.2.2.2"}, "10.1.1.1"},
      {true, "127.0.0.1:1", "", {"2001:db8:ffff:1::1"}, "2001:db8:ffff:1::/64"},
      {true, "127.0.0.1:1", "10.0.0.5", {}, "10.0.0.5"},
  };
  for (const Case& c : cases) {
    const std::string got = clientKey(c.trusted, proxies, c.peer, c.real, c.fwd);
    EXPECT_EQ(got, c.want) << c.peer << " real=" << c.real.substr(0, 40)
                           << " fwd=" << (c.fwd.empty() ? "" : c.fwd[0].substr(0, 40));
    EXPECT_LE(got.size(), 24u);
  }
}

TEST(AuthTest, DatabaseErrorIsServiceUnavailableAndCountsNothing) {
  TestServer ts;
  ts.AddUser("alice", "alice-password");
  ts.st().Close();
  auto r = ts.Do("GET", FilesURL("alice", "x"), {BasicAuth("alice", "alice-password")});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.headers.Get("Retry-After"), "30");
  EXPECT_EQ(ts.srv().au().FailureKeys(), 0u);
}

// An app password that cannot be looked up is not a wrong one: the client
// must not ask its user again, and the address is not throttled for it.
TEST(AuthTest, FailingAppPasswordLookUpIsServiceUnavailableAndCountsNothing) {
  TestServer ts;
  ts.AddUser("alice", "alice-password");
  AppPassword app = newAppPassword();
  ASSERT_TRUE(ts.st().AddAppPassword("alice", app.hash, "phone").has_value());
  const std::string url = FilesURL("alice", "f.txt");
  store::ExecOn(ts.st(), "ALTER TABLE app_passwords RENAME TO gone");
  for (int i = 0; i < 9; ++i) {  // more than the eight failures that lock an address
    auto r = ts.Do("GET", url, {BasicAuth("alice", app.password)});
    EXPECT_EQ(r.status, 503) << i;
    EXPECT_EQ(r.headers.Get("Retry-After"), "30") << i;
    EXPECT_EQ(r.headers.Get("WWW-Authenticate"), "") << i;
  }
  EXPECT_EQ(ts.srv().au().FailureKeys(), 0u);
  store::ExecOn(ts.st(), "ALTER TABLE gone RENAME TO app_passwords");
  EXPECT_EQ(ts.Do("GET", url, {BasicAuth("alice", app.password)}).status, 404);  // signed in
}

TEST(PeerTrustedTest, LoopbackAndListedPeersOnly) {
  IPNetSet proxies = *IPNetSet::Parse({"192.168.1.10", "10.0.0.0/8"});
  struct Case {
    bool trust;
    const char* peer;
    bool want;
  } cases[] = {
      {true, "127.0.0.1:5000", true},   {true, "[::1]:5000", true},
      {true, "192.168.1.10:80", true},  {true, "10.20.30.40:1", true},
      {true, "192.168.1.11:80", false}, {true, "[2001:db8::1]:443", false},
      {false, "127.0.0.1:5000", false}, {true, "garbage", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(peerTrusted(c.trust, proxies, c.peer), c.want) << c.peer << " " << c.trust;
  }
}

// A client with its fill of requests running (here two login polls whose
// bodies come slowly) is answered 503 at once; another client, and one a
// trusted proxy speaks for, are not; a finished request frees its place.
TEST(ClientGateTest, RequestsOfOneClientAtOnceAreCapped) {
  TestServerOptions o;
  o.config = [](config::Config& c) { c.MaxRequestsPerClient = 2; };
  TestServer srv(std::move(o));
  std::vector<testing::TestClient> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(srv.Connect());
    ASSERT_TRUE(
        slow.back()
            .Send("POST", "/index.php/login/v2/poll",
                  {{"Content-Type", "application/x-www-form-urlencoded"}, {"Content-Length", "20"}},
                  "")
            .has_value());
    ASSERT_TRUE(slow.back().SendRaw("token=").has_value());
  }
  auto status = [&](const char* from, testing::Fields fields = {}) {
    Result<testing::TestClient> c = testing::TestClient::ConnectFrom(srv.Addr(), from);
    EXPECT_TRUE(c) << from;
    Result<testing::Reply> r = c->Do("GET", "/status.php", fields);
    return r ? *r : testing::Reply{};
  };
  for (int i = 0; i < 1000 && srv.srv().RunningRequests("127.0.0.1") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(srv.srv().RunningRequests("127.0.0.1"), 2u);
  const testing::Reply busy = status("127.0.0.1");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.headers.Get("Retry-After"), "5");
  EXPECT_EQ(status("127.0.0.2").status, 200);
  EXPECT_EQ(status("127.0.0.1", {{"X-Forwarded-For", "192.0.2.9"}}).status, 200);
  for (testing::TestClient& c : slow) {
    ASSERT_TRUE(c.SendRaw("00000000000000").has_value());
    Result<testing::Reply> r = c.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 404);  // no such flow
  }
  EXPECT_EQ(status("127.0.0.1").status, 200);
}

TEST(AccessLogTest, OneLinePerRequestWithTokensHidden) {
  EXPECT_EQ(redactedTarget("/remote.php/direct/AbC123/photo.jpg?x=1"),
            "/remote.php/direct/***/photo.jpg?x=1");
  EXPECT_EQ(redactedTarget("/index.php/login/v2/flow/tok123"), "/index.php/login/v2/flow/***");
  EXPECT_EQ(redactedTarget("/login/v2/poll?token=secret&a=b"), "/login/v2/poll?token=***&a=b");
  EXPECT_EQ(redactedTarget("/remote.php/dav/files/a%20b?x"), "/remote.php/dav/files/a%20b?x");
  EXPECT_EQ(redactedTarget("/login/v2/flow/tok?user=alice&password=s3cret&pass%77ord=x&PASSWORD=y"),
            "/login/v2/flow/***?user=alice&password=***&pass%77ord=***&PASSWORD=***");
  EXPECT_EQ(redactedTarget("/x?passwords=1&password"), "/x?passwords=1&password");

  std::mutex mu;
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  {
    TestServer ts(withConfig([](config::Config& c) { c.AccessLog = true; }));
    ts.Do("GET", "/remote.php/direct/sekrit", {{"User-Agent", "test agent"}});
  }
  SetLogSink(nullptr);
  std::lock_guard lock(mu);
  std::vector<std::string> req;
  for (const std::string& l : lines) {
    if (l.find(" INFO req ") != std::string::npos) req.push_back(l);
  }
  ASSERT_EQ(req.size(), 1u);
  EXPECT_TRUE(std::regex_search(
      req[0],
      std::regex(
          R"( INFO req m=GET path=/remote.php/direct/\*\*\* status=404 ms=\d+ ua="test agent"\n$)")))
      << req[0];
}

// A request that ends with the connection closed and no reply is logged as
// such, not as the 200 of a reply never made.
TEST(AccessLogTest, AnUploadCutOffIsLoggedAsClosedWithoutReply) {
  std::mutex mu;
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    if (l.find(" INFO req ") != std::string::npos) lines.emplace_back(l);
  });
  {
    TestServer ts(withConfig([](config::Config& c) { c.AccessLog = true; }));
    ts.AddUser("alice", "alice-password");
    auto alice = BasicAuth("alice", "alice-password");
    ASSERT_EQ(ts.Do("PUT", FilesURL("alice", "whole.txt"), {alice}, "12345").status, 201);
    auto c = ts.Connect();
    ASSERT_TRUE(c.Send("PUT", FilesURL("alice", "cut.txt"), {alice, {"Content-Length", "100"}},
                       "only ten.."));
    c.ShutdownWrite();  // gone after ten bytes of a hundred
    EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(5)));
  }
  SetLogSink(nullptr);
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("m=PUT path=/remote.php/dav/files/alice/whole.txt status=201 "),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("m=PUT path=/remote.php/dav/files/alice/cut.txt status=499 "),
            std::string::npos)
      << lines[1];
}

TEST(ServerNewTest, SettingsAreMadeOnceAndTheIndexIsUpgradedOnce) {
  TestServer ts;
  const std::string id = ts.srv().instanceID();
  EXPECT_TRUE(std::regex_match(id, std::regex("oc[0-9a-f]{10}"))) << id;
  EXPECT_EQ(ts.st().GetMeta("session_secret").size(), 64u);
  EXPECT_EQ(ts.st().GetMeta("index_fmt"), "3");
  EXPECT_EQ(ts.srv().fileID(42), "00000042" + id);

  // A database from an older version: no format mark, a malformed row, scan marks.
  ts.AddUser("alice", "alice-password");
  ASSERT_TRUE(ts.st().SetMeta("index_fmt", "2").has_value());
  ASSERT_TRUE(ts.st().SetMeta("lastscan:alice", "1700000000").has_value());
  {
    auto c = ts.st().Acquire();
    ASSERT_TRUE((*c)->Exec("INSERT INTO nodes(owner,path,dir,is_dir,size,mtime,etag) "
                           "VALUES('alice','/bad','',0,0,0,'e')")
                    .has_value());
  }
  auto again = Server::New(ts.cfg(), ts.st(), ts.fs(), ts.pv());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ((*again)->instanceID(), id);  // file ids stay the same across starts
  EXPECT_EQ(ts.st().GetMeta("index_fmt"), "3");
  EXPECT_EQ(ts.st().GetMeta("lastscan:alice"), "");
  EXPECT_FALSE(ts.st().NodeByPath("alice", "/bad")->has_value());
}

TEST(AdminHandlerTest, LandingPageLinksBothPrefixes) {
  TestServer ts(withConfig([](config::Config& c) {
    c.AdminListen = "127.0.0.1:1";
    c.ProductName = "Tom & <Jerry>";
  }));
  http::testing::TestServer admin(ts.srv().AdminHandler());
  auto client = http::testing::TestClient::Connect(admin.Addr());
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(client->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
  auto page = client->ReadReply();
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<title>Tom &amp; &lt;Jerry&gt;</title>"), std::string::npos);
  EXPECT_NE(page->body.find("href=\"/cloud/\""), std::string::npos);
  EXPECT_NE(page->body.find("href=\"/admin/\""), std::string::npos);
  ASSERT_TRUE(client->Send("GET /elsewhere HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
  EXPECT_EQ(client->ReadReply()->status, 404);
}

TEST(WriteJSONTest, EscapesMarkupCharactersInStrings) {
  http::testing::TestServer ts([](http::ResponseWriter& w, http::Request&) {
    writeJSON(w, 201, nlohmann::json{{"b", "<a href='x'>&</a>"}, {"a", 1}});
  });
  auto c = http::testing::TestClient::Connect(ts.Addr());
  ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
  auto r = c->ReadReply();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r->body, "{\"a\":1,\"b\":\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\"}\n");
}

}  // namespace
}  // namespace fh::server
