/*
 * Drives an HTTP server over real sockets and parses its replies. Send writes the given bytes
 * unaltered, while received bytes gather in buf_, from which ReadLine and ReadExactly cut what
 * they need and leave the rest for the next call. ReadReply builds on those two, so several
 * replies can be read in turn from one connection. TestServer binds before it starts its serving
 * thread, and Stop joins that thread. ParseMultipart works on a body that has already been read.
 */
#include "http/test_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "util/strings.h"

namespace fh::http::testing {

Result<TestClient> TestClient::Connect(std::string_view addr,
                                       std::chrono::milliseconds read_timeout) {
  return ConnectFrom(addr, "", read_timeout);
}

Result<TestClient> TestClient::ConnectFrom(std::string_view addr, std::string_view from,
                                           std::chrono::milliseconds read_timeout) {
  // The last colon is the port separator, since an IPv6 address has colons of its own:
  // "[::1]:8080" splits into "[::1]" and "8080", and the brackets are then cut to leave "::1".
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail("no port in " + std::string(addr));
  std::string host(addr.substr(0, colon));
  auto port = ParseInt64(addr.substr(colon + 1));
  if (!port) return Fail("bad port in " + std::string(addr));
  bool v6 = host.starts_with('[');
  if (v6) host = host.substr(1, host.size() - 2);
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::FromErrno("socket", "", errno));
  if (!from.empty()) {
    // The port stays 0, so the kernel picks a free one and only the source address is fixed.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    const std::string f(from);
    if (v6 || inet_pton(AF_INET, f.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno("bind", f, err));
    }
  }
  int rc;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(*port));
    inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(*port));
    inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno("connect", addr, err));
  }
  // Split into whole seconds and the remainder in microseconds: 1500 ms becomes 1 s and 500000 us.
  // A zero timeout would mean waiting without limit.
  timeval tv{};
  tv.tv_sec = read_timeout.count() / 1000;
  tv.tv_usec = (read_timeout.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Without this, Nagle's algorithm could hold back a small write until earlier data is
  // acknowledged, which would distort tests that send a request in pieces.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return TestClient(fd);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
TestClient::TestClient(TestClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buf_(std::move(other.buf_)) {}

TestClient& TestClient::operator=(TestClient&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    buf_ = std::move(other.buf_);
  }
  return *this;
}

TestClient::~TestClient() { Close(); }

// Resetting fd_ makes a second call harmless, so the destructor can run after an explicit Close.
void TestClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TestClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

Status TestClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // would by default end the whole test process. send may take only part of the data, hence the
    // loop.
    ssize_t r = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("send", "", errno));
    }
    bytes.remove_prefix(static_cast<size_t>(r));
  }
  return Ok();
}

Result<bool> TestClient::Fill() {
  char tmp[65536];
  for (;;) {
    ssize_t r = ::recv(fd_, tmp, sizeof tmp, 0);
    if (r > 0) {
      buf_.append(tmp, static_cast<size_t>(r));
      return true;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    // This is how an expired SO_RCVTIMEO shows up on a blocking socket.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail("read timed out");
    return Fail(Error::FromErrno("recv", "", errno));
  }
}

Result<std::string> TestClient::ReadLine() {
  for (;;) {
    // The search covers the whole buffer each time, so a CRLF split between two reads is still
    // found.
    size_t nl = buf_.find("\r\n");
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 2);
      return line;
    }
    FH_ASSIGN_OR_RETURN(bool more, Fill());
    if (!more) return Fail("connection closed in the middle of a line");
  }
}

// Bytes beyond n stay in buf_ for the next read.
Result<std::string> TestClient::ReadExactly(size_t n) {
  while (buf_.size() < n) {
    FH_ASSIGN_OR_RETURN(bool more, Fill());
    if (!more)
      return Fail("connection closed after " + std::to_string(buf_.size()) + " of " +
                  std::to_string(n) + " bytes");
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

Result<Reply> TestClient::ReadReply(bool head_request) {
  Reply reply;
  FH_ASSIGN_OR_RETURN(std::string status, ReadLine());
  auto parts = Split(status, ' ');
  if (parts.size() < 2) return Fail("bad status line " + Quote(status));
  reply.proto = parts[0];
  auto code = ParseInt64(parts[1]);
  if (!code) return Fail("bad status line " + Quote(status));
  reply.status = static_cast<int>(*code);
  // The reason may contain spaces, so it is taken by position rather than from parts. In "HTTP/1.1
  // 404 Not Found" the second space is at 12, and the reason starts at 13.
  size_t reasonAt = status.find(' ', status.find(' ') + 1);
  if (reasonAt != std::string::npos) reply.reason = status.substr(reasonAt + 1);
  for (;;) {
    FH_ASSIGN_OR_RETURN(std::string line, ReadLine());
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos) return Fail("bad header line " + Quote(line));
    std::string_view value = std::string_view(line).substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    reply.headers.Add(line.substr(0, colon), value);
  }
  // These replies end at the blank line even if they carry a Content-Length, as a reply to HEAD
  // may; waiting for a body would run into the timeout.
  bool noBody = head_request || (reply.status >= 100 && reply.status < 200) ||
                reply.status == 204 || reply.status == 304;
  if (noBody) return reply;
  // Chunked framing is checked before Content-Length because it takes precedence in HTTP.
  if (HasToken(reply.headers.Get("Transfer-Encoding"), "chunked")) {
    reply.chunked = true;
    for (;;) {
      FH_ASSIGN_OR_RETURN(std::string sizeLine, ReadLine());
      // The size is hexadecimal, and parsing stops at the first other character, so "1a;x=y" gives
      // 26.
      size_t n = std::stoul(sizeLine, nullptr, 16);
      if (n == 0) break;
      FH_ASSIGN_OR_RETURN(std::string data, ReadExactly(n));
      reply.body += data;
      FH_ASSIGN_OR_RETURN(std::string crlf, ReadExactly(2));
      if (crlf != "\r\n") return Fail("chunk not followed by CRLF");
    }
    for (;;) {  // trailer fields up to the empty line
      FH_ASSIGN_OR_RETURN(std::string line, ReadLine());
      if (line.empty()) break;
    }
    return reply;
  }
  if (reply.headers.Has("Content-Length")) {
    auto n = ParseInt64(reply.headers.Get("Content-Length"));
    if (!n || *n < 0) return Fail("bad Content-Length");
    FH_ASSIGN_OR_RETURN(reply.body, ReadExactly(static_cast<size_t>(*n)));
    return reply;
  }
  // With neither framing header, the body runs until the server closes.
  FH_ASSIGN_OR_RETURN(reply.body, ReadToEnd());
  return reply;
}

Result<std::string> TestClient::ReadToEnd() {
  for (;;) {
    FH_ASSIGN_OR_RETURN(bool more, Fill());
    if (!more) break;
  }
  return std::exchange(buf_, {});
}

bool TestClient::WaitClosed(std::chrono::milliseconds timeout) {
  // Bytes already buffered mean the server has sent something more.
  if (!buf_.empty()) return false;
  pollfd p{};
  p.fd = fd_;
  p.events = POLLIN;
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  // End of stream also makes the socket readable, so one recv tells a close (0) from data (1). A
  // reset counts as closed too.
  ssize_t r = ::recv(fd_, &c, 1, MSG_DONTWAIT);
  return r == 0 || (r < 0 && errno == ECONNRESET);
}

TestServer::TestServer(Handler handler, std::function<void(Server::Options&)> tweak) {
  Server::Options opts;
  opts.address = "127.0.0.1:0";
  opts.handler = std::move(handler);
  // Runs after the defaults are set, so it can override them.
  if (tweak) tweak(opts);
  server_ = std::make_unique<Server>(std::move(opts));
  auto st = server_->Listen();
  if (!st) {
    ADD_FAILURE() << "Listen: " << st.error().message();
    stopped_ = true;
    return;
  }
  addr_ = server_->Addr();
  // Listening already succeeded, so clients can connect before Serve gets going. The thread writes
  // serve_result_, which may be read only after the join in Stop.
  thread_ = std::thread([this] { serve_result_ = server_->Serve(); });
}

TestServer::~TestServer() {
  if (!stopped_) (void)Stop();
}

TestClient TestServer::Connect() {
  auto c = TestClient::Connect(addr_);
  if (!c) {
    ADD_FAILURE() << "connect: " << c.error().message();
    std::abort();
  }
  return std::move(*c);
}

Status TestServer::Stop(std::chrono::milliseconds timeout) {
  // Set up front so that the destructor does not stop the server again.
  stopped_ = true;
  Status st = server_->Shutdown(std::chrono::steady_clock::now() + timeout);
  // Shutdown ran out of time or failed, so Close forces the end before the join waits for Serve.
  if (!st) server_->Close();
  if (thread_.joinable()) thread_.join();
  return st;
}

Result<Reply> RoundTrip(const std::string& addr, std::string_view raw, bool head_request) {
  FH_ASSIGN_OR_RETURN(TestClient c, TestClient::Connect(addr));
  FH_RETURN_IF_ERROR(c.Send(raw));
  return c.ReadReply(head_request);
}

Result<std::vector<Part>> ParseMultipart(std::string_view body, std::string_view boundary) {
  std::vector<Part> parts;
  std::string delim = "--" + std::string(boundary);
  size_t at = body.find(delim);
  if (at != 0) return Fail("body does not start with the boundary");
  // Each pass starts with `at` on a delimiter. With boundary "b", "--b" is followed by CRLF for
  // another part or by "--" for the end.
  for (;;) {
    at += delim.size();
    if (body.substr(at, 2) == "--") {
      if (body.substr(at + 2) != "\r\n") return Fail("junk after the closing boundary");
      return parts;
    }
    if (body.substr(at, 2) != "\r\n") return Fail("boundary not followed by CRLF");
    at += 2;
    size_t headEnd = body.find("\r\n\r\n", at);
    if (headEnd == std::string_view::npos) return Fail("part without a header end");
    Part p;
    for (std::string_view line : Split(body.substr(at, headEnd - at), '\n')) {
      // Splitting at '\n' leaves a '\r' on every line but the last, whose CRLF lies outside the
      // slice.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return Fail("bad part header");
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      p.headers.Add(line.substr(0, colon), v);
    }
    size_t dataAt = headEnd + 4;
    // The CRLF before a delimiter belongs to the delimiter, so it is kept out of the body.
    size_t next = body.find("\r\n" + delim, dataAt);
    if (next == std::string_view::npos) return Fail("part without an end");
    p.body = body.substr(dataAt, next - dataAt);
    parts.push_back(std::move(p));
    // Skips that CRLF to land on the dashes again.
    at = next + 2;
  }
}

int CountOpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    // Skips the "." and ".." entries.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory stream itself
}

}  // namespace fh::http::testing
