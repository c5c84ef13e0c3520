/*
 * Runs real requests through a test server and checks the replies a ResponseWriter puts on the
 * wire: framing, header fields, body bytes and whether the connection survives. Tests start a
 * TestServer with a handler, then talk to it either with a one-off RoundTrip or through a
 * TestClient whose connection is reused. Reuse is a check in itself, since a badly framed reply
 * would spoil the parsing of the next one. Expectations inside handlers cover the writer's return
 * values, while those in the test body cover what the client saw.
 */
#include "http/response.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "http/date.h"
#include "http/request.h"
#include "http/status.h"
#include "http/test_client.h"

namespace fh::http {
namespace {

using testing::Reply;
using testing::RoundTrip;
using testing::TestClient;
using testing::TestServer;

// Repeats a to z, so bytes that are moved or lost usually show up in a comparison of bodies. The
// 1000-byte pieces used below do not line up with the 26-letter cycle (1000 % 26 is 12), so
// swapped neighbours would differ.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// A handler whose behaviour the path selects: "/write/<n>" writes n bytes,
// "/cl/<n>" sets Content-Length n and writes n bytes, "/status/<code>"
// answers that status and tries to write a body.
void Framing(ResponseWriter& w, Request& r) {
  std::string_view p = r.Path();
  auto arg = [&](std::string_view prefix) {
    return std::stoul(std::string(p.substr(prefix.size())));
  };
  // Returning without touching the writer leaves the status at 0; Finish then sets 200 and sends
  // the empty reply.
  if (p == "/empty") return;
  if (p.starts_with("/write/")) {
    std::string data = Pattern(arg("/write/"));
    // Written in pieces, as a generator of XML would.
    for (size_t at = 0; at < data.size(); at += 1000) {
      // substr shortens the last piece by itself: for 32769 bytes the pieces are 32 of 1000 and
      // one of 769. After a failed write there is no point in going on, as error_ makes the later
      // ones fail too.
      if (!w.Write(std::string_view(data).substr(at, 1000))) return;
    }
    return;
  }
  if (p.starts_with("/cl/")) {
    size_t n = arg("/cl/");
    // Declared before the first write, because that write calls WriteHeader, which reads the
    // length once into declared_length_.
    w.Header().Set("Content-Length", std::to_string(n));
    (void)w.Write(Pattern(n));
    return;
  }
  if (p.starts_with("/status/")) {
    w.WriteHeader(static_cast<int>(arg("/status/")));
    // Fails for 204 and 304, where Admit refuses a body, and succeeds for 404, so the result
    // cannot be asserted here.
    auto st = w.Write("body");
    // WriteHeader has already copied the fields into head_, so this one must not reach the client;
    // the test checks that for each reply.
    w.Header().Set("X-Late", "ignored");
    (void)st;
    return;
  }
}

TEST(ResponseTest, FramingByOutputSizeMethodAndStatus) {
  TestServer srv(Framing);
  struct Case {
    std::string method, path;
    int status;
    const char* content_length;  // nullptr: no Content-Length field
    bool chunked;
    size_t body_size;
  };
  const size_t kBuf = ResponseWriter::kBufferSize;
  // A named string, because the table keeps a bare pointer from c_str() that must stay valid while
  // the cases run.
  const std::string kBufText = std::to_string(kBuf);
  // The buffer limit is inclusive: 32768 bytes are held until Finish and get a length, while one
  // byte more forces Emit with the length unknown, hence chunked. HEAD on /empty has no length
  // because BuildHeader computes one for HEAD only when written_ is above 0. HEAD with 200000
  // bytes has none either, as the header goes out once the count passes the buffer size.
  const Case cases[] = {
      {"GET", "/empty", 200, "0", false, 0},
      {"GET", "/write/5", 200, "5", false, 5},
      {"GET", "/write/" + kBufText, 200, kBufText.c_str(), false, kBuf},
      {"GET", "/write/" + std::to_string(kBuf + 1), 200, nullptr, true, kBuf + 1},
      {"GET", "/write/200000", 200, nullptr, true, 200000},
      {"GET", "/cl/200000", 200, "200000", false, 200000},
      {"HEAD", "/write/5", 200, "5", false, 0},
      {"HEAD", "/empty", 200, nullptr, false, 0},
      {"HEAD", "/write/200000", 200, nullptr, false, 0},
      {"HEAD", "/cl/200000", 200, "200000", false, 0},
      {"GET", "/status/204", 204, nullptr, false, 0},
      {"GET", "/status/304", 304, nullptr, false, 0},
      {"GET", "/status/404", 404, "4", false, 4},
  };
  // All on one connection: the framing must also let the next reply parse.
  TestClient c = srv.Connect();
  for (const Case& k : cases) {
    std::string req = k.method + " " + k.path + " HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_TRUE(c.Send(req));
    // A HEAD reply can announce a length that no body follows, so the reader has to know the
    // method or it would wait for those bytes.
    auto r = c.ReadReply(k.method == "HEAD");
    ASSERT_TRUE(r) << k.method << " " << k.path << ": " << r.error().message();
    EXPECT_EQ(r->status, k.status) << k.path;
    if (k.content_length == nullptr) {
      EXPECT_FALSE(r->headers.Has("Content-Length")) << k.method << " " << k.path;
    } else {
      EXPECT_EQ(r->headers.Get("Content-Length"), k.content_length) << k.method << " " << k.path;
    }
    EXPECT_EQ(r->chunked, k.chunked) << k.method << " " << k.path;
    EXPECT_EQ(r->body.size(), k.body_size) << k.method << " " << k.path;
    // The 404 case carries the text "body" instead of the pattern, so only its size is compared.
    if (k.body_size > 0 && k.status == 200) {
      EXPECT_EQ(r->body, Pattern(k.body_size));
    }
    EXPECT_FALSE(r->headers.Has("X-Late"));
    auto date = ParseHTTPDate(r->headers.Get("Date"));
    ASSERT_TRUE(date.has_value()) << "Date: " << r->headers.Get("Date");
    // The field has whole seconds and is made slightly before it is checked, so an exact match
    // with the clock would fail now and then.
    EXPECT_LT(std::abs(*date - std::time(nullptr)), 5);
  }
}

TEST(ResponseTest, Http10RepliesAreNeverChunked) {
  TestServer srv(Framing);
  // Unknown length: the end of the body is the end of the connection.
  TestClient c = srv.Connect();
  // 100000 bytes overflow the buffer before the handler returns. With no declared length and no
  // chunking in HTTP/1.0, BuildHeader marks the connection to be closed.
  ASSERT_TRUE(c.Send("GET /write/100000 HTTP/1.0\r\n\r\n"));
  auto big = c.ReadReply();
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_FALSE(big->chunked);
  EXPECT_FALSE(big->headers.Has("Content-Length"));
  EXPECT_EQ(big->body, Pattern(100000));

  // A known length with keep-alive keeps the connection.
  TestClient k = srv.Connect();
  // The second round on the same connection is what proves that the first reply left it open.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(k.Send("GET /write/10 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto r = k.ReadReply();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->headers.Get("Connection"), "keep-alive");
    EXPECT_EQ(r->body, Pattern(10));
  }
  // Without keep-alive the server closes after the reply.
  TestClient once = srv.Connect();
  ASSERT_TRUE(once.Send("GET /write/10 HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(once.ReadReply());
  EXPECT_TRUE(once.WaitClosed(std::chrono::seconds(5)));
}

TEST(ResponseTest, StatusAndContentLengthRules) {
  // Carries the message from the handler to the test body. It can be set once only, so /over must
  // be requested just once; it is declared before the server because the handler refers to it.
  std::promise<std::string> errors;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/twice") {
      w.WriteHeader(201);
      // Ignored, since status_ is already 201.
      w.WriteHeader(500);
      EXPECT_EQ(w.StatusCode(), 201);
      (void)w.Write("x");
    } else if (r.Path() == "/over") {
      w.Header().Set("Content-Length", "3");
      auto a = w.Write("abc");
      // Admit sees 3 + 1 > 3 and refuses before anything is buffered, so the client still gets
      // exactly "abc".
      auto b = w.Write("d");
      errors.set_value(a ? (b ? "none" : b.error().message()) : "first failed");
    } else if (r.Path() == "/short") {
      // Finish finds 3 bytes written against 10 declared and marks the connection to be closed.
      w.Header().Set("Content-Length", "10");
      (void)w.Write("abc");
    } else if (r.Path() == "/inject") {
      // AppendValue turns the CR and the LF into one blank each, which is why two blanks are
      // expected in the value below.
      w.Header().Set("X-Name", "a\r\nSet-Cookie: evil=1");
    } else if (r.Path() == "/close") {
      w.Header().Set("Connection", "close");
    } else if (r.Path() == "/late") {
      // The fields as they were at WriteHeader make the reply.
      w.Header().Set("X-Early", "1");
      // Set between two other fields on purpose: WriteHeader keeps Connection fields apart with
      // their offset in head_, and BuildHeader must put this one back at the same place.
      w.Header().Set("Connection", "x-hop");
      w.Header().Set("X-After", "1");
      w.WriteHeader(202);
      w.Header().Set("X-Early", "2");
      w.Header().Set("X-Late", "1");
      // Comes too late to matter, as the line was already saved in connection_fields_.
      w.Header().Del("Connection");
      (void)w.Write("x");
    }
  });
  auto twice = RoundTrip(srv.Addr(), "GET /twice HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 201);

  auto over = RoundTrip(srv.Addr(), "GET /over HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->body, "abc");
  EXPECT_EQ(errors.get_future().get(), kErrContentLengthText);

  // Fewer bytes than announced: the connection is closed, so the client
  // sees the body cut short rather than waiting for the rest forever.
  TestClient s = srv.Connect();
  ASSERT_TRUE(s.Send("GET /short HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto shortReply = s.ReadReply();
  EXPECT_FALSE(shortReply.has_value());

  auto inject = RoundTrip(srv.Addr(), "GET /inject HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(inject);
  EXPECT_EQ(inject->headers.Get("X-Name"), "a  Set-Cookie: evil=1");
  EXPECT_FALSE(inject->headers.Has("Set-Cookie"));

  TestClient lt = srv.Connect();
  ASSERT_TRUE(lt.Send("GET /late HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto late = lt.ReadReply();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 202);
  EXPECT_EQ(late->headers.Get("X-Early"), "1");
  EXPECT_FALSE(late->headers.Has("X-Late"));
  EXPECT_EQ(late->headers.Get("Connection"), "x-hop");
  std::string order;
  // Compares the order of the fields as received; the filter leaves out those the writer adds
  // itself, such as Date and Content-Length.
  for (const auto& [name, value] : late->headers) {
    if (name.starts_with("X-") || name == "Connection") order += name + " ";
  }
  EXPECT_EQ(order, "X-Early Connection X-After ");
  EXPECT_EQ(late->body, "x");
  // A Connection field that does not say "close" keeps the connection open.
  ASSERT_TRUE(lt.Send("GET /late HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(lt.ReadReply());

  TestClient cl = srv.Connect();
  ASSERT_TRUE(cl.Send("GET /close HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto closed = cl.ReadReply();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->headers.Get("Connection"), "close");
  EXPECT_TRUE(cl.WaitClosed(std::chrono::seconds(5)));
}

TEST(ResponseTest, FlushCommitsToChunkedEvenForSmallOutput) {
  TestServer srv([](ResponseWriter& w, Request&) {
    (void)w.Write("first ");
    // Sends the header before the total is known, so BuildHeader picks chunked. "first " leaves as
    // one chunk, and "second" follows from Finish with the closing zero chunk.
    ASSERT_TRUE(w.Flush());
    (void)w.Write("second");
  });
  auto r = RoundTrip(srv.Addr(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->chunked);
  EXPECT_EQ(r->body, "first second");
}

TEST(ResponseTest, WriteToAGoneClientFailsWithoutHarm) {
  std::promise<int> result;  // writes that succeeded before the first failure
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.Path() != "/stream") return;
    // Twice the buffer size, so each Write goes straight to the connection instead of being held,
    // and a lost client can be noticed.
    std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 100000; ++i) {
      if (!w.Write(chunk)) {
        EXPECT_FALSE(w.Write("more"));  // and every later write fails as well
        result.set_value(i);
        return;
      }
    }
    // Reached only if about 6.5 GB were accepted without an error; -1 then fails the check below.
    result.set_value(-1);
  });
  {
    TestClient c = srv.Connect();
    ASSERT_TRUE(c.Send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"));
  }  // closed without reading
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // How many writes succeed first depends on timing and socket buffers, so even 0 is accepted.
  EXPECT_GE(f.get(), 0);
  // The server is still fine.
  auto r = RoundTrip(srv.Addr(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n", true);
  EXPECT_TRUE(r.has_value());
}

TEST(ResponseTest, CloseWithoutReplySendsNothing) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    // Reads at most 100 of the 1000 announced bytes, so the request body is still unfinished when
    // the handler closes.
    char buf[100];
    (void)r.ReadBody(buf, sizeof buf);
    w.Header().Set("X-Never", "sent");
    w.CloseWithoutReply();
    // aborted_ makes Admit fail before an implicit 200 could be set.
    EXPECT_FALSE(w.Write("late"));
  });
  TestClient c = srv.Connect();
  ASSERT_TRUE(c.Send("PUT /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n"));
  ASSERT_TRUE(c.Send(std::string(500, 'u')));
  // Closing a socket that holds unread input may reset the connection, so a failed read is
  // accepted as well as an empty one.
  auto all = c.ReadToEnd();
  // Nothing at all, not even an empty 200; the connection is just gone.
  if (all) {
    EXPECT_EQ(*all, "");
  }
}

TEST(ResponseTest, SendFileBodies) {
  char path[] = "/tmp/fh_http_sendfile_XXXXXX";
  // The name is unlinked once the content is written; the data stays readable through fd until it
  // is closed at the end.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string content = Pattern(300000);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::unlink(path);
  TestServer srv([&](ResponseWriter& w, Request& r) {
    int64_t off = std::stoll(std::string(r.Query("off")));
    int64_t n = std::stoll(std::string(r.Query("n")));
    // The 2 extra bytes are the "<" and ">" written around the file.
    if (r.Query("cl") == "1") w.Header().Set("Content-Length", std::to_string(n + 2));
    (void)w.Write("<");
    // The offset is explicit, so it does not matter that writing the content left the file
    // position at the end.
    ASSERT_TRUE(w.SendFile(fd, off, n));
    (void)w.Write(">");
  });
  struct Case {
    int64_t off, n;
    bool cl;
    bool want_chunked;
  };
  const Case cases[] = {
      {0, 100, false, false},        // small: buffered, gets a length
      {7, 300000 - 7, false, true},  // large, no length: chunked around sendfile
      {1000, 250000, true, false},   // large with a length: sent as it is
  };
  TestClient c = srv.Connect();
  for (const Case& k : cases) {
    std::string req = "GET /f?off=" + std::to_string(k.off) + "&n=" + std::to_string(k.n) +
                      "&cl=" + (k.cl ? "1" : "0") + " HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_TRUE(c.Send(req));
    auto r = c.ReadReply();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->chunked, k.want_chunked) << k.off;
    EXPECT_EQ(r->body,
              "<" + content.substr(static_cast<size_t>(k.off), static_cast<size_t>(k.n)) + ">");
  }
  ::close(fd);
}

// Bytes sent from where they are keep their place among the other writes,
// get a length while the reply is small, and are not sent for HEAD.
TEST(ResponseTest, SharedBytesKeepTheirPlace) {
  // The 10 spare bytes leave room for the largest request below, which starts at offset 1 and
  // takes kBufferSize + 5.
  auto shared = std::make_shared<const std::string>(Pattern(ResponseWriter::kBufferSize + 10));
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.Query("mixed") == "1") {
      // Nothing is buffered yet, so these bytes are kept by reference. The Write that follows has
      // to move them into buf_ ahead of its own "-", or the order would change.
      ASSERT_TRUE(w.WriteShared(shared, 0, 3));
      ASSERT_TRUE(w.Write("-"));
      // Copied this time, because buf_ is no longer empty.
      ASSERT_TRUE(w.WriteShared(shared, 3, 3));
      // A count of 0 returns before the descriptor is used, so -1 does no harm; shared bytes are
      // still absorbed first.
      ASSERT_TRUE(w.SendFile(-1, 0, 0));
      ASSERT_TRUE(w.WriteShared(shared, 6, 2));
      return;
    }
    const size_t n = std::stoul(std::string(r.Query("n")));
    // Starts at 1 rather than 0 so that an ignored offset would show in the body.
    ASSERT_TRUE(w.WriteShared(shared, 1, n));
  });
  TestClient c = srv.Connect();
  auto get = [&](std::string_view method, std::string_view query) {
    EXPECT_TRUE(
        c.Send(std::string(method) + " /s?" + std::string(query) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    return c.ReadReply(method == "HEAD");
  };
  auto r = get("GET", "mixed=1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "abc-defgh");
  // 3 + 1 + 3 + 0 + 2 bytes, all still buffered when the handler returns.
  EXPECT_EQ(r->headers.Get("Content-Length"), "9");

  r = get("GET", "n=100");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, shared->substr(1, 100));
  EXPECT_EQ(r->headers.Get("Content-Length"), "100");

  r = get("HEAD", "n=100");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "");
  // For HEAD, WriteShared falls back to Write, which counts the bytes without keeping them; the
  // length comes from that count.
  EXPECT_EQ(r->headers.Get("Content-Length"), "100");

  // More than the buffer holds: copied and sent as any large write.
  r = get("GET", "n=" + std::to_string(ResponseWriter::kBufferSize + 5));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, shared->substr(1, ResponseWriter::kBufferSize + 5));
}
TEST(ResponseTest, AHandlerThatThrowsGets500OrACutConnection) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/late") {
      (void)w.Write(std::string(100000, 'x'));
    }
    // On /early nothing has been sent, so a 500 can still replace the reply. On /late the 100000
    // bytes overflowed the buffer, so the 200 header is already out and the status can no longer
    // change.
    throw std::runtime_error("boom");
  });
  auto early = RoundTrip(srv.Addr(), "GET /early HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(early) << early.error().message();
  EXPECT_EQ(early->status, 500);
  EXPECT_EQ(early->body, "500 Internal Server Error");

  auto late = RoundTrip(srv.Addr(), "GET /late HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_FALSE(late.has_value());  // the chunked body never ends properly
}

}  // namespace
}  // namespace fh::http
