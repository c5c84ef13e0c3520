// Test support: a raw-socket HTTP client that writes exact bytes and parses
// what comes back, and a Server running in-process on a loopback port.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/headers.h"
#include "http/server.h"
#include "util/error.h"

namespace fh::http::testing {

// One reply as it came over the wire.
struct Reply {
  std::string proto;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;  // decoded when it was chunked
  bool chunked = false;
};

class TestClient {
 public:
  // Connects to "127.0.0.1:port" or "[::1]:port". Reads give up after
  // `read_timeout` without data, so that a test cannot hang.
  static Result<TestClient> Connect(
      std::string_view addr, std::chrono::milliseconds read_timeout = std::chrono::seconds(10));
  // Connect from the IPv4 address `from` (any of 127.0.0.0/8 is loopback),
  // as another client would.
  static Result<TestClient> ConnectFrom(
      std::string_view addr, std::string_view from,
      std::chrono::milliseconds read_timeout = std::chrono::seconds(10));
  TestClient(TestClient&& other) noexcept;
  TestClient& operator=(TestClient&& other) noexcept;
  ~TestClient();

  Status Send(std::string_view bytes);
  // The next reply (a 1xx interim reply counts as one). `head_request`
  // tells that it answers HEAD, so no body follows.
  Result<Reply> ReadReply(bool head_request = false);
  // Every byte until the server closes the connection.
  Result<std::string> ReadToEnd();
  // Whether the server closes the connection within `timeout` without
  // sending anything more.
  bool WaitClosed(std::chrono::milliseconds timeout);
  void ShutdownWrite();
  void Close();
  int fd() const { return fd_; }

 private:
  explicit TestClient(int fd) : fd_(fd) {}
  // Reads more bytes into buf_; false at the end of the stream.
  Result<bool> Fill();
  Result<std::string> ReadLine();
  Result<std::string> ReadExactly(size_t n);

  int fd_ = -1;
  std::string buf_;
};

// A Server on 127.0.0.1 with a free port, serving on its own thread.
class TestServer {
 public:
  explicit TestServer(Handler handler, std::function<void(Server::Options&)> tweak = {});
  // Shuts the server down (Close when it does not finish in 5 s) and joins.
  ~TestServer();

  const std::string& Addr() const { return addr_; }
  Server& server() { return *server_; }
  // A connection to the server (the test fails at once when it cannot connect).
  TestClient Connect();
  // Shuts down with `timeout` and waits for Serve; gives Shutdown's result.
  Status Stop(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // What Serve returned (after Stop).
  const Status& ServeResult() const { return serve_result_; }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::string addr_;
  Status serve_result_;
  bool stopped_ = false;
};

// Sends `raw` on a new connection and reads one reply.
Result<Reply> RoundTrip(const std::string& addr, std::string_view raw, bool head_request = false);

// The parts of a multipart body with the given boundary.
struct Part {
  Headers headers;
  std::string body;
};
Result<std::vector<Part>> ParseMultipart(std::string_view body, std::string_view boundary);

// Open file descriptors of this process.
int CountOpenFds();

}  // namespace fh::http::testing
