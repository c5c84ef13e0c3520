#include "http/server.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/test_client.h"
#include "util/strings.h"

namespace fh::http {
namespace {

using namespace std::chrono_literals;
using testing::CountOpenFds;
using testing::Reply;
using testing::RoundTrip;
using testing::TestClient;
using testing::TestServer;

void Hello(ResponseWriter& w, Request& r) { (void)w.Write("hello " + std::string(r.Path())); }

// A one-shot gate a handler can wait on; opening it again does nothing.
struct Gate {
  std::promise<void> opened;
  std::shared_future<void> future = opened.get_future().share();
  std::once_flag once;
  void Open() {
    std::call_once(once, [&] { opened.set_value(); });
  }
  void Wait() { future.wait(); }
};

// Opens a gate when it goes, so that a failed check does not leave a handler
// waiting at the gate for ever.
struct OpenAtExit {
  Gate& gate;
  ~OpenAtExit() { gate.Open(); }
};

TEST(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer srv(Hello);
  TestClient c = srv.Connect();
  for (const char* path : {"/one", "/two", "/three"}) {
    ASSERT_TRUE(c.Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = c.ReadReply();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "hello " + std::string(path));
    EXPECT_FALSE(r->headers.Has("Connection"));
  }
  // "Connection: close" from the client ends it after the reply.
  ASSERT_TRUE(c.Send("GET /last HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  auto r = c.ReadReply();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed(5s));
}

// An address past its fill of connections has its newest one closed at
// once; its older ones, other addresses and an uncapped address go on.
TEST(ServerTest, ConnectionsOfOneAddressAreCapped) {
  TestServer srv(Hello, [](Server::Options& o) {
    o.max_connections_per_address = 3;
    o.uncapped = [](std::string_view host) { return host == "127.0.0.3"; };
  });
  auto connect = [&](const char* from) {
    Result<TestClient> c = TestClient::ConnectFrom(srv.Addr(), from, 5s);
    EXPECT_TRUE(c) << from;
    return std::move(*c);
  };
  auto answers = [](TestClient& c) {
    if (!c.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n")) return false;
    Result<Reply> r = c.ReadReply();
    return r && r->status == 200;
  };
  std::vector<TestClient> first;
  for (int i = 0; i < 3; ++i) {
    first.push_back(connect("127.0.0.1"));
    ASSERT_TRUE(answers(first.back())) << i;
  }
  TestClient extra = connect("127.0.0.1");
  EXPECT_TRUE(extra.WaitClosed(5s)) << "the fourth connection of 127.0.0.1 stays open";
  for (TestClient& c : first) EXPECT_TRUE(answers(c));
  TestClient other = connect("127.0.0.2");
  EXPECT_TRUE(answers(other));
  std::vector<TestClient> proxy;
  for (int i = 0; i < 5; ++i) {
    proxy.push_back(connect("127.0.0.3"));
    EXPECT_TRUE(answers(proxy.back())) << "uncapped " << i;
  }
  EXPECT_EQ(srv.server().RefusedCount(), 1u);
  // A closed connection frees its place.
  first.front().Close();
  bool again = false;
  for (int i = 0; i < 100 && !again; ++i) {
    TestClient c = connect("127.0.0.1");
    again = answers(c);
    if (!again) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(again);
}

// A body that falls below the minimum rate over a stretch of waiting ends
// the request with 408, while a slow but steady body goes through.
TEST(ServerTest, TransfersBelowTheMinimumRateAreCutOff) {
  auto readAll = [](ResponseWriter& w, Request& r) {
    Result<std::string> body = r.ReadAllBody(1 << 20);
    (void)w.Write(body ? "got " + std::to_string(body->size()) : "failed");
  };
  TestServer srv(readAll, [](Server::Options& o) {
    o.min_rate = 4000;
    o.rate_window = 300ms;
  });
  // 10 bytes every 100 ms: 100 bytes/s.
  {
    TestClient c = srv.Connect();
    ASSERT_TRUE(c.Send("PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n"));
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> done{false};
    std::thread drip([&] {
      while (!done && std::chrono::steady_clock::now() - start < 5s) {
        if (!c.Send(std::string(10, 'x'))) break;
        std::this_thread::sleep_for(100ms);
      }
    });
    Result<Reply> r = c.ReadReply();
    done = true;
    drip.join();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 408);
    EXPECT_EQ(r->headers.Get("Connection"), "close");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  // 2,000 bytes every 100 ms: 20,000 bytes/s, for a second and a half.
  {
    TestClient c = srv.Connect();
    ASSERT_TRUE(c.Send("PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 30000\r\n\r\n"));
    for (int i = 0; i < 15; ++i) {
      ASSERT_TRUE(c.Send(std::string(2000, 'x')));
      std::this_thread::sleep_for(100ms);
    }
    Result<Reply> r = c.ReadReply();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "got 30000");
  }
}

// A reader that stops taking the reply is cut off one stretch of waiting
// after the kernel's buffers have filled, however much they took at once.
TEST(ServerTest, AReaderBelowTheMinimumRateIsCutOff) {
  constexpr size_t kReply = 64u << 20;
  std::atomic<bool> failed{false};
  TestServer srv(
      [&](ResponseWriter& w, Request&) {
        const std::string block(1 << 16, 'x');
        for (size_t sent = 0; sent < kReply; sent += block.size()) {
          if (!w.Write(block)) {
            failed = true;
            return;
          }
        }
      },
      [](Server::Options& o) {
        o.min_rate = 100000;
        o.rate_window = 300ms;
      });
  TestClient c = srv.Connect();
  ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Takes nothing for a while, then everything there is.
  std::this_thread::sleep_for(1500ms);
  Result<std::string> got = c.ReadToEnd();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_LT(got->size(), kReply);
  EXPECT_TRUE(failed);
}

TEST(ServerTest, PipelinedRequestsInOneWrite) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    auto body = r.ReadAllBody(1000);
    (void)w.Write(std::string(r.Path()) + ":" + (body ? *body : "?"));
  });
  TestClient c = srv.Connect();
  ASSERT_TRUE(
      c.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n"
             "PUT /b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz"
             "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"
             "GET /d HTTP/1.1\r\nHost: h\r\n\r\n"));
  for (const char* want : {"/a:", "/b:xyz", "/c:ok", "/d:"}) {
    auto r = c.ReadReply();
    ASSERT_TRUE(r) << want << ": " << r.error().message();
    EXPECT_EQ(r->body, want);
  }
}

TEST(ServerTest, MalformedRequestsAreRefusedAndClosed) {
  TestServer srv(Hello, [](Server::Options& o) { o.max_header_bytes = 4096; });
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400, "400 Bad Request"},
      {"bad header line", "GET / HTTP/1.1\r\nHost: h\r\nNo colon here\r\n\r\n", 400,
       "400 Bad Request"},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400, "400 Bad Request: missing required Host header"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400,
       "400 Bad Request: too many Host headers"},
      {"bad content length", "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n", 400,
       "400 Bad Request"},
      {"unsupported version", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505,
       "505 HTTP Version Not Supported: unsupported protocol version"},
      {"header too large",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(8000, 'b') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large"},
  };
  for (const Case& k : cases) {
    TestClient c = srv.Connect();
    ASSERT_TRUE(c.Send(k.request));
    auto r = c.ReadReply();
    ASSERT_TRUE(r) << k.name << ": " << r.error().message();
    EXPECT_EQ(r->status, k.status) << k.name;
    EXPECT_EQ(r->body, k.body) << k.name;
    EXPECT_EQ(r->headers.Get("Connection"), "close") << k.name;
    EXPECT_TRUE(c.WaitClosed(5s)) << k.name;
  }
  // HTTP/1.0 needs no Host.
  auto old = RoundTrip(srv.Addr(), "GET /old HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->body, "hello /old");
}

// The limit is on the whole head, also when the start line and the fields,
// each within it, arrive together in one read.
TEST(ServerTest, HeaderLimitCountsTheWholeHead) {
  constexpr size_t kLimit = 4096;
  TestServer srv(Hello, [](Server::Options& o) { o.max_header_bytes = kLimit; });
  // A head of `size` bytes, half of it in the target and half in a field.
  auto head = [](size_t size) {
    const std::string fixed = "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: \r\n\r\n";
    const size_t pad = size - fixed.size();
    return "GET /" + std::string(pad / 2, 'a') +
           " HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(pad - pad / 2, 'b') + "\r\n\r\n";
  };
  const std::pair<size_t, int> cases[] = {{kLimit, 200}, {kLimit + 1, 431}, {kLimit * 3 / 2, 431}};
  for (const auto& [size, status] : cases) {
    ASSERT_EQ(head(size).size(), size);
    auto r = RoundTrip(srv.Addr(), head(size));
    ASSERT_TRUE(r) << size << ": " << r.error().message();
    EXPECT_EQ(r->status, status) << size;
  }
}

// One GET of `path` on `c`, answered 200.
void ExpectServed(TestClient& c, std::string_view path = "/") {
  ASSERT_TRUE(c.Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.ReadReply();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

TEST(ServerTest, HeaderAndIdleTimeoutsCloseConnections) {
  TestServer srv(Hello, [](Server::Options& o) {
    o.header_timeout = 300ms;
    o.idle_timeout = 300ms;
  });
  // A client that stops in the middle of its header.
  TestClient slow = srv.Connect();
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost:"));
  EXPECT_TRUE(slow.WaitClosed(5s));

  // A client that connects and says nothing.
  TestClient silent = srv.Connect();
  EXPECT_TRUE(silent.WaitClosed(5s));

  // An idle keep-alive connection after its request.
  TestClient idle = srv.Connect();
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle.ReadReply());
  EXPECT_TRUE(idle.WaitClosed(5s));
}

TEST(ServerTest, IdleTimeoutDoesNotCutARequestThatFollowsIdleTime) {
  // One event loop holds both connections, so their timers fire in the order
  // they were armed: once the later connection's idle timer has closed it,
  // the earlier one's idle or header timer would have cut the request in
  // progress had it stayed armed.
  Gate started, gate;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/slow") {
          started.Open();
          gate.Wait();
        }
        (void)w.Write("done");
      },
      [](Server::Options& o) {
        o.header_timeout = 300ms;
        o.idle_timeout = 300ms;
        o.event_loops = 1;
      });
  TestClient active = srv.Connect();
  ExpectServed(active, "/fast");  // now idle, its idle timer armed
  ASSERT_TRUE(active.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  started.Wait();
  TestClient control = srv.Connect();
  ExpectServed(control, "/fast");
  EXPECT_TRUE(control.WaitClosed(5s));  // its idle time has passed
  gate.Open();
  auto r = active.ReadReply();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "done");
}

// A keep-alive connection that has carried a few requests reads its next
// one into the buffer it kept; idle for a while (here the header limit, the
// shortest), it gives the buffer up and waits without one, as a connection
// of a single request does from the start. Each way the next request is
// served, and each state's own limit holds: the header limit once a request
// has begun, the idle limit before, counted from the last reply whatever the
// wait.
TEST(ServerTest, KeepAliveWaitsKeepEachLimit) {
  using Clock = std::chrono::steady_clock;
  TestServer srv(Hello, [](Server::Options& o) {
    o.header_timeout = 1s;
    o.idle_timeout = 2s;
    o.event_loops = 1;
  });
  TestClient c = srv.Connect();
  ExpectServed(c);
  ExpectServed(c);  // after one request: the wait without a buffer
  ExpectServed(c);  // after two: the read into the kept buffer
  std::this_thread::sleep_for(1300ms);
  ExpectServed(c);  // past the header limit: the wait without a buffer
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHo"));
  const auto begun = Clock::now();
  EXPECT_TRUE(c.WaitClosed(5s));
  EXPECT_LT(Clock::now() - begun, 1800ms) << "the header limit was not applied";

  TestClient idle = srv.Connect();
  ExpectServed(idle);
  const auto idleSince = Clock::now();
  EXPECT_TRUE(idle.WaitClosed(10s));
  const auto idleFor = Clock::now() - idleSince;
  EXPECT_GE(idleFor, 1800ms) << "closed before its idle limit";
  EXPECT_LT(idleFor, 2700ms) << "the switch of waits gave it more than its idle limit";
}

// Handlers at once: at most the workers, plus the one request each event
// loop's own thread may be serving; the rest wait.
TEST(ServerTest, RequestsQueueWhenEveryWorkerIsBusy) {
  std::atomic<int> running{0}, peak{0};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        (void)r.ReadAllBody(100);
        int now = ++running;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::sleep_for(50ms);
        --running;
        (void)w.Write("ok");
      },
      [](Server::Options& o) {
        o.max_workers = 2;
        o.event_loops = 1;
      });
  std::vector<TestClient> clients;
  for (int i = 0; i < 12; ++i) {
    clients.push_back(srv.Connect());
    // With and without a body: a worker serves the one, the loop's thread
    // may begin the other.
    ASSERT_TRUE(clients.back().Send(i % 2 == 0 ? "GET / HTTP/1.1\r\nHost: h\r\n\r\n"
                                               : "PUT / HTTP/1.1\r\nHost: h\r\n"
                                                 "Content-Length: 2\r\n\r\nok"));
  }
  for (TestClient& c : clients) {
    auto r = c.ReadReply();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_GE(peak, 2);
  EXPECT_LE(peak, 3);
}

// A request served on its event loop's thread that takes long (here: waits
// for a gate the test opens only after the other request was answered)
// leaves the loop to another thread, so the loop's other connections are
// served meanwhile.
TEST(ServerTest, ALongRequestDoesNotHoldUpItsLoop) {
  Gate entered, release;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/slow") {
          entered.Open();
          release.Wait();
        }
        (void)w.Write("done " + std::string(r.Path()));
      },
      [](Server::Options& o) { o.event_loops = 1; });
  TestClient slow = srv.Connect();
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  entered.Wait();
  const OpenAtExit guard{release};
  auto quick = TestClient::Connect(srv.Addr(), 5s);
  ASSERT_TRUE(quick);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(quick->Send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = quick->ReadReply();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "done /quick");
  }
  release.Open();
  auto r = slow.ReadReply();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "done /slow");
  // The connection whose request outlived its turn on the loop goes on as usual.
  ASSERT_TRUE(slow.Send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n"));
  r = slow.ReadReply();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "done /again");
}

// Requests that arrived together are served one after another, not each
// from inside the one before (which would take stack without end). A first
// request with a large head makes the connection's buffer large, so that
// one read takes in thousands of the small requests behind it; a slow
// request elsewhere has the loop led by a worker thread, whose stack is small.
TEST(ServerTest, ManyPipelinedRequestsAreServedInTurn) {
  constexpr int kRequests = 20000;
  Gate entered, release;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/slow") {
          entered.Open();
          release.Wait();
        }
        (void)w.Write("hello " + std::string(r.Path()));
      },
      [](Server::Options& o) { o.event_loops = 1; });
  TestClient slow = srv.Connect();
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  entered.Wait();
  const OpenAtExit guard{release};
  TestClient c = srv.Connect();
  std::string all = "GET /p HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; i < 14; ++i)
    all += "X-Pad-" + std::to_string(i) + ": " + std::string(60000, 'p') + "\r\n";
  all += "\r\n";
  for (int i = 1; i < kRequests; ++i) all += "GET /p HTTP/1.1\r\nHost: h\r\n\r\n";
  std::atomic<int> answered{0};
  std::thread reader([&] {
    for (int i = 0; i < kRequests; ++i) {
      auto r = c.ReadReply();
      if (!r || r->body != "hello /p") return;
      ++answered;
    }
  });
  ASSERT_TRUE(c.Send(all));
  reader.join();
  EXPECT_EQ(answered, kRequests);
  release.Open();
  auto r = slow.ReadReply();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "hello /slow");
}

TEST(ServerTest, ShutdownWaitsForRequestsInFlight) {
  Gate entered, release;
  std::atomic<bool> finished{false};
  auto srv = std::make_unique<TestServer>([&](ResponseWriter& w, Request&) {
    entered.Open();
    release.Wait();
    (void)w.Write("finished");
    finished = true;
  });
  TestClient busy = srv->Connect();
  ASSERT_TRUE(busy.Send("GET /work HTTP/1.1\r\nHost: h\r\n\r\n"));
  entered.Wait();
  // An idle keep-alive connection and one that never sent anything.
  TestClient fresh = srv->Connect();
  // Seen when Shutdown returned, however late that was. Shutdown itself, not
  // TestServer::Stop, which also waits for Serve to end.
  bool finishedBeforeShutdown = false;
  auto shutdown = std::async(std::launch::async, [&] {
    Status st = srv->server().Shutdown(std::chrono::steady_clock::now() + 10s);
    finishedBeforeShutdown = finished;
    return st;
  });
  EXPECT_TRUE(fresh.WaitClosed(5s));
  EXPECT_FALSE(TestClient::Connect(srv->Addr()).has_value());  // no longer accepting
  release.Open();
  auto r = busy.ReadReply();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "finished");
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  auto st = shutdown.get();
  EXPECT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(finishedBeforeShutdown);
  EXPECT_TRUE(srv->Stop().has_value());
  EXPECT_TRUE(srv->ServeResult().has_value());
}

TEST(ServerTest, ShutdownClosesIdleKeepAliveConnectionsAtOnce) {
  TestServer srv(Hello);
  TestClient idle = srv.Connect();
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle.ReadReply());
  auto st = srv.Stop(5s);
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(idle.WaitClosed(1s));
}

TEST(ServerTest, ShutdownReportsAPassedDeadline) {
  Gate entered, release;
  TestServer srv([&](ResponseWriter& w, Request&) {
    entered.Open();
    release.Wait();
    (void)w.Write("late");
  });
  TestClient busy = srv.Connect();
  ASSERT_TRUE(busy.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  entered.Wait();
  auto st = srv.server().Shutdown(std::chrono::steady_clock::now() + 100ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrorKind::kDeadline));
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  release.Open();
  auto r = busy.ReadReply();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "late");
}

TEST(ServerTest, CloseUnblocksAHandlerWaitingForItsBody) {
  std::promise<bool> incomplete;
  Gate entered;
  TestServer srv([&](ResponseWriter&, Request& r) {
    entered.Open();
    char buf[100];
    auto n = r.ReadBody(buf, sizeof buf);
    incomplete.set_value(!n && IsBodyIncomplete(n.error()));
  });
  TestClient c = srv.Connect();
  ASSERT_TRUE(c.Send("PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n"));
  // The handler runs: it waits in its read or is about to; either way the
  // read must end with the body incomplete.
  entered.Wait();
  srv.server().Close();
  auto f = incomplete.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(ServerTest, ListenReportsAnAddressInUse) {
  TestServer first(Hello);
  Server::Options o;
  o.address = first.Addr();
  o.handler = Hello;
  Server second(o);
  auto st = second.Listen();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "listen tcp " + first.Addr() + ": bind: Address already in use");

  for (const char* bad : {"nohost", "127.0.0.1:http", "127.0.0.1:70000", "not-an-ip:80"}) {
    Server::Options b;
    b.address = bad;
    Server s(b);
    EXPECT_FALSE(s.Listen().has_value()) << bad;
  }
}

TEST(ServerTest, ListensOnIPv6Loopback) {
  Server::Options o;
  o.address = "[::1]:0";
  o.handler = Hello;
  Server s(o);
  auto st = s.Listen();
  if (!st) GTEST_SKIP() << "no IPv6 loopback: " << st.error().message();
  ASSERT_TRUE(s.Addr().starts_with("[::1]:")) << s.Addr();
  std::thread t([&] { (void)s.Serve(); });
  auto r = RoundTrip(s.Addr(), "GET /six HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "hello /six");
  EXPECT_TRUE(s.Shutdown(std::chrono::steady_clock::now() + 5s).has_value());
  t.join();
}

TEST(ServerTest, NoDescriptorLeaksAfterManyConnections) {
  TestServer srv(Hello, [](Server::Options& o) {
    o.header_timeout = 2s;
    o.idle_timeout = 200ms;
  });
  // Warm up: worker threads and lazily opened files exist before counting.
  // The idle timeout closes this connection at once, without the lingering
  // read that a "Connection: close" reply would wait in for the client, so
  // the server's socket is gone once the client has seen the end.
  {
    TestClient c = srv.Connect();
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(c.ReadReply());
    ASSERT_TRUE(c.WaitClosed(5s));
  }
  int before = CountOpenFds();
  for (int i = 0; i < 60; ++i) {
    TestClient c = srv.Connect();
    switch (i % 4) {
      case 0:  // keep-alive, then the client goes
        ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
        ASSERT_TRUE(c.ReadReply());
        break;
      case 1:  // the server closes
        ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
        ASSERT_TRUE(c.ReadReply());
        EXPECT_TRUE(c.WaitClosed(5s));
        break;
      case 2:  // a malformed request
        ASSERT_TRUE(c.Send("BAD\r\n\r\n"));
        (void)c.ReadToEnd();
        break;
      case 3:  // half a header, then gone
        ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\n"));
        break;
    }
  }
  int after = CountOpenFds();
  for (int i = 0; i < 500 && after != before; ++i) {
    std::this_thread::sleep_for(10ms);
    after = CountOpenFds();
  }
  EXPECT_EQ(after, before);
}

// Resident memory of this process in KiB, from /proc/self/status.
long ResidentKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// Waits until `done` holds, up to ten seconds; the result is whether it did.
template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A single field of 64 KiB or more is beyond what the parser can store even
// when the header limit allows it: each such request gets 431 and its
// connection goes with its descriptor and buffer.
TEST(ServerTest, OversizedFieldsAnswer431AndFreeTheirConnections) {
  TestServer srv(Hello);
  const std::string requests[] = {
      "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic " + std::string(700000, 'A') + "\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: " + std::string(70000, 'h') + "\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\n" + std::string(70000, 'N') + ": v\r\n\r\n",
  };
  {
    auto warm = RoundTrip(srv.Addr(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(warm);
  }
  ASSERT_TRUE(Eventually([&] { return srv.server().ConnectionCount() == 0; }));
  const int fds_before = CountOpenFds();
  const long rss_before = ResidentKiB();
  for (int i = 0; i < 1000; ++i) {
    const std::string& req = requests[i % std::size(requests)];
    auto c = TestClient::Connect(srv.Addr(), 5s);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE(c->Send(req));
    auto r = c->ReadReply();
    ASSERT_TRUE(r) << "request " << i << ": " << r.error().message();
    ASSERT_EQ(r->status, 431) << "request " << i;
    EXPECT_EQ(r->headers.Get("Connection"), "close");
  }
  // Each connection held a buffer of up to a megabyte: none is left.
  EXPECT_TRUE(Eventually([&] { return srv.server().ConnectionCount() == 0; }))
      << srv.server().ConnectionCount() << " connections left";
  int fds_after = CountOpenFds();
  EXPECT_TRUE(Eventually([&] { return (fds_after = CountOpenFds()) <= fds_before; }))
      << fds_before << " descriptors before, " << fds_after << " after";
  // Under the sanitizers freed memory sits in quarantine, so the figure is
  // shown rather than checked.
  std::printf("descriptors %d -> %d, resident %ld KiB -> %ld KiB\n", fds_before, fds_after,
              rss_before, ResidentKiB());
  auto r = RoundTrip(srv.Addr(), "GET /still HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "hello /still");
}

// A client that announces a body and never sends it, and one that never
// reads its reply, each hold a worker only for the server's short limits:
// with many times more of them than workers, other requests are answered.
TEST(ServerTest, StalledBodiesAndUnreadRepliesDoNotHoldWorkers) {
  static const std::string kChunk(64 << 10, 'z');
  TestServer srv(
      [](ResponseWriter& w, Request& r) {
        if (r.Path() == "/big") {
          for (int i = 0; i < 800 && w.Write(kChunk); ++i) {  // 50 MiB
          }
          return;
        }
        (void)w.Write("ok");  // the body is not needed
      },
      [](Server::Options& o) {
        o.max_workers = 16;
        o.io_timeout = 100ms;
        o.drain_timeout = 50ms;
      });
  std::vector<TestClient> body_stalled, reply_stalled;
  for (int i = 0; i < 250; ++i) {
    TestClient c = srv.Connect();
    ASSERT_TRUE(c.Send("POST /status.php HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n"));
    body_stalled.push_back(std::move(c));
    // A small receive window, so that the reply stops moving soon.
    int small = 4096;
    TestClient d = srv.Connect();
    ::setsockopt(d.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(d.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
    reply_stalled.push_back(std::move(d));
  }
  for (int i = 0; i < 20; ++i) {
    auto c = TestClient::Connect(srv.Addr(), 60s);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("GET /ordinary HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = c->ReadReply();
    ASSERT_TRUE(r) << "request " << i << ": " << r.error().message();
    EXPECT_EQ(r->body, "ok");
  }
  // The handler that ignores the body was answered without it; the
  // connection then closed, as its body never came.
  for (TestClient& c : body_stalled) {
    auto r = c.ReadReply();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(r->headers.Get("Connection"), "close");
  }
}

// The time limit is on inactivity: an upload that keeps moving, more slowly
// than the limit in total, is read to its end.
TEST(ServerTest, SlowButMovingBodyIsNotCutOff) {
  TestServer srv(
      [](ResponseWriter& w, Request& r) {
        auto body = r.ReadAllBody(1000);
        (void)w.Write(body ? *body : "error: " + body.error().message());
      },
      [](Server::Options& o) { o.io_timeout = 300ms; });
  TestClient c = srv.Connect();
  ASSERT_TRUE(c.Send("PUT /f HTTP/1.1\r\nHost: h\r\nContent-Length: 8\r\n\r\n"));
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(c.Send("x"));
  }
  auto r = c.ReadReply();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "xxxxxxxx");
}

// Only a Transfer-Encoding that ends in chunked frames a body; with any other
// the request is refused and the connection closed, so that the bytes after
// the head are never served as a request of their own.
TEST(ServerTest, TransferEncodingThatDoesNotEndInChunkedIsRefused) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    auto body = r.ReadAllBody(1000);
    (void)w.Write(std::string(r.Path()) + ":" + (body ? *body : "?"));
  });
  const std::string kBody = "5\r\nhello\r\n0\r\n\r\n";
  const std::string kNext = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    std::string fields;  // the framing fields of the first request
    int status;          // 200: served, and the next request too
    std::string proto = "HTTP/1.1";
  };
  const Case cases[] = {
      {"Transfer-Encoding: chunked\r\n", 200},
      {"Transfer-Encoding: CHUNKED\r\n", 200},
      {"Transfer-Encoding: xchunked\r\n", 400},
      {"Transfer-Encoding: chunked, x\r\n", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: x\r\n", 400},
      {"Transfer-Encoding: identity\r\n", 400},
      {"Transfer-Encoding: \r\n", 400},
      {"Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n", 400},
      {"Transfer-Encoding: chunked, x\r\nContent-Length: 5\r\n", 400},
      {"Transfer-Encoding: chunked, chunked\r\n", 400},
      {"Transfer-Encoding: chunked\r\n", 400, "HTTP/1.0"},
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
  };
  for (const Case& k : cases) {
    TestClient c = srv.Connect();
    ASSERT_TRUE(
        c.Send("POST /first " + k.proto + "\r\nHost: h\r\n" + k.fields + "\r\n" + kBody + kNext));
    auto r = c.ReadReply();
    ASSERT_TRUE(r) << k.fields << ": " << r.error().message();
    EXPECT_EQ(r->status, k.status) << k.fields;
    if (k.status == 200) {
      EXPECT_EQ(r->body, "/first:hello") << k.fields;
      auto next = c.ReadReply();
      ASSERT_TRUE(next) << k.fields << ": " << next.error().message();
      EXPECT_EQ(next->body, "/next:") << k.fields;
    } else {
      EXPECT_EQ(r->headers.Get("Connection"), "close") << k.fields;
      EXPECT_TRUE(c.WaitClosed(5s)) << k.fields;  // nothing more: no second reply
    }
  }
}

}  // namespace
}  // namespace fh::http
