/*
 * Drives Request through real connections: raw request text goes to a TestServer, and the handler
 * reports what it saw. Describe, together with the form, cookie and credential handler, writes
 * "key=value" lines that Fields turns back into a map for the checks. BodyProbe instead passes the
 * outcome of reading through a promise, because a client that has gone away cannot receive a
 * reply. Several tests send many requests over one connection, so each reply must be read in full
 * before the next request is sent.
 */
#include "http/request.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "http/response.h"
#include "http/status.h"
#include "http/test_client.h"
#include "util/crypto.h"

namespace fh::http {
namespace {

using testing::RoundTrip;
using testing::TestClient;
using testing::TestServer;

// The reply body is "key=value" lines describing the request.
std::map<std::string, std::string> Fields(const std::string& body) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at < body.size()) {
    size_t nl = body.find('\n', at);
    std::string line = body.substr(at, nl - at);
    size_t eq = line.find('=');
    // Only the first "=" splits the line, so "query=x=1&y=2" keeps "x=1&y=2" as its value. A
    // repeated key keeps its last value.
    out[line.substr(0, eq)] = line.substr(eq + 1);
    at = nl + 1;
  }
  return out;
}

void Describe(ResponseWriter& w, Request& r) {
  std::string out;
  auto add = [&](std::string_view k, std::string_view v) {
    out += k;
    out += '=';
    out += v;
    out += '\n';
  };
  add("method", r.Method());
  add("target", r.Target());
  add("path", r.Path());
  add("escaped", r.EscapedPath());
  add("query", r.RawQuery());
  add("q.x", r.Query("x"));
  add("q.all", std::to_string(r.QueryValues().size()));
  add("host", r.Host());
  add("remote", r.RemoteAddr());
  add("length", std::to_string(r.ContentLength()));
  add("proto", r.Proto());
  add("x-multi", std::to_string(r.Header().Values("x-multi").size()));
  // A failed read is reported as text in the same field, so a comparison of "body" shows the error
  // message when it does not match.
  auto body = r.ReadAllBody(1 << 20);
  add("body", body ? *body : "error: " + body.error().message());
  (void)w.Write(out);
}

TEST(RequestTest, TargetPartsAndFields) {
  TestServer srv(Describe);
  struct Case {
    std::string_view target;
    std::string_view path, escaped, query, x, host;
  };
  // A plus sign is literal in a path but a space in a query: "/a%2Fb+c?x=a+b%2B" gives the path
  // "/a/b+c" and x as "a b+". In the absolute target the host and port come from the target and
  // override the Host field, which is example.org in each request.
  const Case cases[] = {
      {"/remote.php/dav/files/a%20b?x=1&y=%C3%A4", "/remote.php/dav/files/a b",
       "/remote.php/dav/files/a%20b", "x=1&y=%C3%A4", "1", "example.org"},
      {"/a%2Fb+c?x=a+b%2B", "/a/b+c", "/a%2Fb+c", "x=a+b%2B", "a b+", "example.org"},
      {"/plain", "/plain", "/plain", "", "", "example.org"},
      {"/q?", "/q", "/q", "", "", "example.org"},
      {"http://other.example:8080/p?x=abs", "/p", "/p", "x=abs", "abs", "other.example:8080"},
      {"*", "*", "*", "", "", "example.org"},
  };
  TestClient c = srv.Connect();
  for (const Case& k : cases) {
    // The target "*" is only meaningful with OPTIONS, so that case needs its own method.
    std::string method = k.target == "*" ? "OPTIONS" : "PROPFIND";
    ASSERT_TRUE(c.Send(method + " " + std::string(k.target) +
                       " HTTP/1.1\r\nHost: example.org\r\nX-Multi: 1\r\nx-multi: 2\r\n\r\n"));
    auto r = c.ReadReply();
    ASSERT_TRUE(r) << k.target << ": " << r.error().message();
    if (k.target == "*") {
      // "OPTIONS *" is answered by the server itself.
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "");
      continue;
    }
    auto f = Fields(r->body);
    EXPECT_EQ(f["method"], "PROPFIND");
    EXPECT_EQ(f["target"], k.target);
    EXPECT_EQ(f["path"], k.path) << k.target;
    EXPECT_EQ(f["escaped"], k.escaped) << k.target;
    EXPECT_EQ(f["query"], k.query) << k.target;
    EXPECT_EQ(f["q.x"], k.x) << k.target;
    EXPECT_EQ(f["host"], k.host) << k.target;
    EXPECT_EQ(f["length"], "0");
    EXPECT_EQ(f["proto"], "HTTP/1.1");
    // The two fields differ in letter case but count as one name with two values.
    EXPECT_EQ(f["x-multi"], "2");
  }
}

TEST(RequestTest, RemoteAddrIsTheClientsAddressAndPort) {
  TestServer srv(Describe);
  TestClient c = srv.Connect();
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // The client socket's own address is what the server sees as its peer. The port is in network
  // byte order, hence ntohs below.
  ASSERT_EQ(::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&local), &len), 0);
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(Fields(r->body)["remote"], "127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
}

TEST(RequestTest, InvalidPathEscapeIsABadRequest) {
  TestServer srv(Describe);
  // "zz" is not a pair of hex digits, so the path cannot be decoded and the server answers before
  // Describe is reached.
  auto r = RoundTrip(srv.Addr(), "GET /a%zzb HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->headers.Get("Connection"), "close");
}

TEST(RequestTest, BodiesWithLengthAndChunked) {
  TestServer srv(Describe);
  TestClient c = srv.Connect();
  ASSERT_TRUE(c.Send("PUT /f HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world"));
  auto fixed = c.ReadReply();
  ASSERT_TRUE(fixed) << fixed.error().message();
  EXPECT_EQ(Fields(fixed->body)["body"], "hello world");
  EXPECT_EQ(Fields(fixed->body)["length"], "11");

  // Chunked, with an extension and a trailer, sent in awkward pieces.
  const std::string_view pieces[] = {
      "PUT /f HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r",
      "\nhello\r\n1;ext=1\r\n \r\n",
      "10\r\n0123456789abcdef\r\n0\r\nX-Trailer: t\r\n\r\n",
  };
  // The first piece stops between the CR and LF of a size line, so the reader has to resume in the
  // middle of it. Chunk sizes are hexadecimal: 5, 1 and 10 stand for 5 + 1 + 16 = 22 bytes, the
  // length of the body expected below.
  for (std::string_view p : pieces) ASSERT_TRUE(c.Send(p));
  auto chunked = c.ReadReply();
  ASSERT_TRUE(chunked) << chunked.error().message();
  EXPECT_EQ(Fields(chunked->body)["body"], "hello 0123456789abcdef");
  EXPECT_EQ(Fields(chunked->body)["length"], "-1");

  // The same connection still serves requests after both kinds of body.
  ASSERT_TRUE(c.Send("GET /after HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto after = c.ReadReply();
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(Fields(after->body)["path"], "/after");
}

TEST(RequestTest, ExpectContinueIsAnsweredOnlyWhenTheHandlerReads) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/read") {
      auto body = r.ReadAllBody(1000);
      (void)w.Write(body ? *body : "error");
    } else {
      w.WriteHeader(kStatusUnauthorized);
    }
  });
  // The handler reads: the client is invited with 100 Continue, then sends.
  TestClient c = srv.Connect();
  // Only the header section is sent. The four body bytes are held back until the interim reply has
  // arrived.
  ASSERT_TRUE(
      c.Send("PUT /read HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n"
             "Expect: 100-continue\r\n\r\n"));
  // ReadReply hands back the interim reply as a reply of its own, so a second call is needed for
  // the final one.
  auto interim = c.ReadReply();
  ASSERT_TRUE(interim) << interim.error().message();
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("data"));
  auto final = c.ReadReply();
  ASSERT_TRUE(final) << final.error().message();
  EXPECT_EQ(final->status, 200);
  EXPECT_EQ(final->body, "data");

  // The handler refuses without reading: no 100, the final reply at once,
  // and the connection closes since the body was never invited.
  TestClient d = srv.Connect();
  ASSERT_TRUE(
      d.Send("PUT /refuse HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n"
             "Expect: 100-continue\r\n\r\n"));
  auto refused = d.ReadReply();
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->headers.Get("Connection"), "close");
  EXPECT_TRUE(d.WaitClosed(std::chrono::seconds(5)));

  // An expectation other than 100-continue is refused with 417, although this path's handler would
  // have read the body.
  auto odd = RoundTrip(srv.Addr(), "PUT /read HTTP/1.1\r\nHost: h\r\nExpect: tea\r\n\r\n");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->status, 417);
}

// A handler that reads the whole body and reports how reading ended.
struct BodyProbe {
  // A promise can be set once and gives out its future once, so a probe serves one request and one
  // call of Wait.
  std::promise<std::string> outcome;
  int64_t limit = -1;
  // Atomic because the handler's thread writes it while the test's thread polls it.
  std::atomic<int64_t> taken{0};  // body bytes read so far

  // The handler holds a pointer to the probe, so the probe has to be declared before the server
  // that uses it.
  Handler AsHandler() {
    return [this](ResponseWriter& w, Request& r) {
      r.SetBodyLimit(limit);
      char buf[4096];
      int64_t total = 0;
      for (;;) {
        auto n = r.ReadBody(buf, sizeof buf);
        if (!n) {
          std::string kind = IsBodyIncomplete(n.error()) ? "incomplete"
                             : IsBodyTooLarge(n.error()) ? "too large"
                                                         : "other: " + n.error().message();
          // The error repeats on a later read.
          auto again = r.ReadBody(buf, sizeof buf);
          // A second read that succeeds changes the reported text, which makes the comparison with
          // the expected outcome fail.
          if (again) kind += " (not repeated)";
          outcome.set_value(kind + " after " + std::to_string(total));
          // Only the limit error gets an explicit status; after an incomplete body the handler
          // just stops.
          if (IsBodyTooLarge(n.error())) w.WriteHeader(kStatusRequestEntityTooLarge);
          return;
        }
        if (*n == 0) break;
        total += static_cast<int64_t>(*n);
        taken = total;
      }
      outcome.set_value("complete " + std::to_string(total));
    };
  }
  std::string Wait() {
    auto f = outcome.get_future();
    // The wait is bounded, so a handler stuck in a read shows up as "timeout" in the comparison
    // rather than hanging here.
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "timeout";
    return f.get();
  }
};

TEST(RequestTest, ShortBodiesAndVanishingClientsAreIncomplete) {
  struct Case {
    std::string name;
    std::string request;
    // Close the socket once the handler has taken this many body bytes; -1:
    // only end the sending side, at once.
    int64_t close_after;
    std::string want;
  };
  // In the cut-off chunked body, "hello" gives 5 bytes, then a chunk of hex 10 (16 bytes) is
  // announced but only "abc" arrives, so reading fails after 5 + 3 = 8.
  const Case cases[] = {
      {"fewer bytes than announced",
       "PUT /f HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + std::string(40, 'a'), -1,
       "incomplete after 40"},
      {"client gone mid-upload",
       "PUT /f HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n" + std::string(5000, 'a'),
       5000, "incomplete after 5000"},
      {"chunked body cut off",
       "PUT /f HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n10\r\nabc",
       -1, "incomplete after 8"},
  };
  for (const Case& k : cases) {
    BodyProbe probe;
    TestServer srv(probe.AsHandler());
    TestClient c = srv.Connect();
    ASSERT_TRUE(c.Send(k.request));
    if (k.close_after >= 0) {
      // The handler takes what was sent before the connection goes.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // Closing earlier could cut the count short. The deadline keeps a server that never delivers
      // the bytes from blocking the test.
      while (probe.taken < k.close_after && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_EQ(probe.taken, k.close_after) << k.name;
      c.Close();
    } else {
      // Ending only the sending side lets the server see the end of input while the client can
      // still receive.
      c.ShutdownWrite();
    }
    EXPECT_EQ(probe.Wait(), k.want) << k.name;
  }
}

TEST(RequestTest, BodyLimit) {
  struct Case {
    std::string name;
    int64_t limit;
    std::string request;
    std::string want;
  };
  // An announced length of 11 over a limit of 10 fails before a byte is delivered, hence "after
  // 0". A chunked body has no length to judge by, so with a limit of 8 it delivers "hello" and
  // three bytes of "world" first. A body of exactly the limit completes, since reading its end is
  // not counted as going past it.
  const Case cases[] = {
      {"announced length over the limit", 10,
       "PUT /f HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n01234567890", "too large after 0"},
      {"announced length at the limit", 11,
       "PUT /f HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n01234567890", "complete 11"},
      {"chunked body over the limit", 8,
       "PUT /f HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n",
       "too large after 8"},
      {"chunked body at the limit", 10,
       "PUT /f HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n",
       "complete 10"},
  };
  for (const Case& k : cases) {
    BodyProbe probe;
    probe.limit = k.limit;
    TestServer srv(probe.AsHandler());
    TestClient c = srv.Connect();
    ASSERT_TRUE(c.Send(k.request));
    auto r = c.ReadReply();
    ASSERT_TRUE(r) << k.name << ": " << r.error().message();
    EXPECT_EQ(probe.Wait(), k.want) << k.name;
    // The expected text also selects the status to check: 413 with a closing connection, or a
    // plain 200.
    if (k.want.starts_with("too large")) {
      EXPECT_EQ(r->status, 413) << k.name;
      EXPECT_EQ(r->headers.Get("Connection"), "close") << k.name;
    } else {
      EXPECT_EQ(r->status, 200) << k.name;
    }
  }
}

TEST(RequestTest, UnreadBodiesAreDrainedWhenSmallElseTheConnectionCloses) {
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("ignored the body"); });
  TestClient c = srv.Connect();
  // The second request follows the body directly. Were the 10000 unread bytes not skipped, they
  // would be taken for the start of that request and the second reply would not match.
  ASSERT_TRUE(c.Send("PUT /a HTTP/1.1\r\nHost: h\r\nContent-Length: 10000\r\n\r\n" +
                     std::string(10000, 'x') + "GET /b HTTP/1.1\r\nHost: h\r\n\r\n"));
  for (int i = 0; i < 2; ++i) {
    auto r = c.ReadReply();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "ignored the body");
    // No Connection field means that the server intends to keep the connection open.
    EXPECT_FALSE(r->headers.Has("Connection"));
  }

  TestClient big = srv.Connect();
  // Ten million bytes are announced but only 1000 sent, so the reply can arrive only if the server
  // does not wait for the rest.
  ASSERT_TRUE(big.Send("PUT /a HTTP/1.1\r\nHost: h\r\nContent-Length: 10000000\r\n\r\n" +
                       std::string(1000, 'x')));
  auto r = big.ReadReply();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  EXPECT_TRUE(big.WaitClosed(std::chrono::seconds(5)));
}

TEST(RequestTest, FormsCookiesAndBasicAuth) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    std::string out;
    if (r.Path() == "/form") {
      // This has to come before the FormValue calls, which would otherwise parse the form
      // themselves with the larger default limit.
      auto st = r.ParseForm(1000);
      out += "status=" + std::string(st ? "ok" : st.error().message()) + "\n";
      out += "user=" + r.FormValue("user") + "\n";
      out += "post.user=" + r.PostFormValue("user") + "\n";
      out += "q=" + r.FormValue("q") + "\n";
      out += "all.user=" + std::to_string(r.Form().GetAll("user").size()) + "\n";
    } else if (r.Path() == "/cookie") {
      for (const char* name : {"a", "b", "c"}) {
        auto v = r.Cookie(name);
        out += std::string(name) + "=" + (v ? *v : "(none)") + "\n";
      }
    } else {
      auto cred = r.BasicAuth();
      out = cred ? "user=" + cred->user + "\npass=" + cred->password + "\n" : "none=\n";
    }
    (void)w.Write(out);
  });
  TestClient c = srv.Connect();
  auto send = [&](const std::string& req) {
    EXPECT_TRUE(c.Send(req));
    auto r = c.ReadReply();
    EXPECT_TRUE(r) << r.error().message();
    // A failed reply gives an empty map, so later lookups yield "" and fail their checks instead
    // of reading a missing value.
    return r ? Fields(r->body) : std::map<std::string, std::string>{};
  };
  // The plus decodes to a space. The name "user" occurs twice here and once in the query, which
  // makes the three values counted below, with the body's first one in front.
  std::string body = "user=anna+b&pw=%21&user=second";
  auto form = send(
      "POST /form?user=fromquery&q=1 HTTP/1.1\r\nHost: h\r\n"
      "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(form["status"], "ok");
  EXPECT_EQ(form["user"], "anna b");
  EXPECT_EQ(form["post.user"], "anna b");
  EXPECT_EQ(form["q"], "1");
  EXPECT_EQ(form["all.user"], "3");

  // GET bodies are not forms; the query still is.
  auto get = send(
      "GET /form?user=q HTTP/1.1\r\nHost: h\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 6\r\n\r\nuser=b");
  // The method decides, not the Content-Type: the body's "user=b" is left out of both forms.
  EXPECT_EQ(get["user"], "q");
  EXPECT_EQ(get["post.user"], "");

  // 2000 bytes exceed the 1000 the handler passes to ParseForm, and the error's text comes back in
  // "status".
  std::string big(2000, 'x');
  auto tooBig = send(
      "POST /form HTTP/1.1\r\nHost: h\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 2000\r\n\r\n" +
      big);
  EXPECT_EQ(tooBig["status"], kErrBodyTooLargeText);

  // A new connection is needed, because the server closes the previous one after a body that went
  // over its limit.
  TestClient k = srv.Connect();
  ASSERT_TRUE(
      k.Send("GET /cookie HTTP/1.1\r\nHost: h\r\nCookie: a=1; b=\"two\"\r\n"
             "Cookie: a=ignored; c=3\r\n\r\n"));
  auto cookies = k.ReadReply();
  ASSERT_TRUE(cookies);
  auto cf = Fields(cookies->body);
  // The first Cookie field wins for a name that appears in both, while "c" is still found in the
  // second field. The quotes around the value of "b" are not part of it.
  EXPECT_EQ(cf["a"], "1");
  EXPECT_EQ(cf["b"], "two");
  EXPECT_EQ(cf["c"], "3");

  struct AuthCase {
    std::string header;      // "" sends none
    std::string user, pass;  // user "(none)": no credentials
  };
  // A lone ":" is valid and gives an empty user and password, which is different from having no
  // credentials. Only the first colon splits, so "a:b:c" survives as a password. Missing padding
  // and a stray "!" both make the base64 invalid, and nothing is returned.
  const AuthCase auths[] = {
      {"Basic " + Base64Encode("anna:secret"), "anna", "secret"},
      {"bAsIc " + Base64Encode("anna:a:b:c"), "anna", "a:b:c"},
      {"Basic " + Base64Encode(":"), "", ""},
      {"Basic " + Base64Encode("nocolon"), "(none)", ""},
      {"Basic " + Base64Encode("anna:secret") + "!", "(none)", ""},
      {"Basic YW5uYTpzZWNyZXQ", "(none)", ""},  // padding missing
      {"Bearer " + Base64Encode("anna:secret"), "(none)", ""},
      {"Basic", "(none)", ""},
      {"", "(none)", ""},
  };
  TestClient a = srv.Connect();
  for (const AuthCase& ac : auths) {
    std::string req = "GET /auth HTTP/1.1\r\nHost: h\r\n";
    if (!ac.header.empty()) req += "Authorization: " + ac.header + "\r\n";
    ASSERT_TRUE(a.Send(req + "\r\n"));
    auto r = a.ReadReply();
    ASSERT_TRUE(r);
    auto f = Fields(r->body);
    if (ac.user == "(none)") {
      // The key itself is tested, because a missing "user" would read as "" and look the same as
      // the empty user of the ":" case.
      EXPECT_TRUE(f.contains("none")) << ac.header;
    } else {
      EXPECT_EQ(f["user"], ac.user) << ac.header;
      EXPECT_EQ(f["pass"], ac.pass) << ac.header;
    }
  }
}

}  // namespace
}  // namespace fh::http
