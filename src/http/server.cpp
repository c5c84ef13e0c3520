/*
 * Opens the listening socket, runs the event loops on it until told to stop, and stops them from
 * other threads. The calls go in order: Listen binds, Serve then blocks once per object, and
 * Shutdown or Close ends it. All of them work on one ServerCore, whose mutex guards the state
 * flags, the connection count and the bound address, and whose condition variable reports changes
 * to them. Stopping a running server is posted to the accepting loop, while a server that isn't
 * running is stopped on the caller's thread.
 */
#include "http/server.h"

#include <sys/resource.h>

#include <csignal>
#include <thread>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#pragma GCC diagnostic pop

#include "http/conn.h"
#include "util/log.h"
#include "util/strings.h"

namespace fh::http {

using boost::system::error_code;
using internal::asio::ip::tcp;
namespace asio = boost::asio;

namespace {

// Many connections need many descriptors: take what the hard limit allows.
void RaiseOpenFileLimit() {
  rlimit rl{};
  // On failure the server simply goes on with the limit it already had.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

Error ListenError(std::string_view address, std::string_view step, const error_code& ec) {
  std::string op = "listen tcp " + std::string(address) + ": " + std::string(step);
  return Error::FromErrno(op, "", ec.value());
}

}  // namespace

Server::Server(Options options)
    : core_(std::make_unique<internal::ServerCore>(std::move(options))) {}

// Close only posts its work when Serve is running, so the wait keeps the core alive until the
// loops and threads that refer to it have ended.
Server::~Server() {
  Close();
  std::unique_lock lock(core_->mu);
  core_->cv.wait(lock, [&] { return !core_->serving; });
}

Status Server::Listen() {
  internal::ServerCore& c = *core_;
  {
    std::lock_guard lock(c.mu);
    if (c.listening) return Fail("http: Listen called twice");
  }
  const std::string& address = c.opts.address;
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8085"
  // gives "[::1]" and "8085", and the brackets come off below.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Fail("listen tcp " + address + ": address " + address + ": missing port in address");
  }
  std::string host = address.substr(0, colon);
  std::string portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto port = ParseInt64(portText);
  // The sign check refuses spellings such as "+80" or "-0", whose values lie within the range.
  if (!port || *port < 0 || *port > 65535 || portText.front() == '+' || portText.front() == '-') {
    return Fail("listen tcp " + address + ": invalid port " + Quote(portText));
  }
  tcp::endpoint ep;
  bool dualStack = false;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(*port));
    dualStack = true;
  } else {
    error_code ec;
    // Names are not resolved: apart from "localhost", which means IPv4 loopback only, the host
    // must be a literal address.
    auto addr = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    if (ec) return Fail("listen tcp " + address + ": lookup " + host + ": no such host");
    ep = tcp::endpoint(addr, static_cast<uint16_t>(*port));
  }

  error_code ec;
  c.acceptor.open(ep.protocol(), ec);
  if (ec && dualStack) {
    // No IPv6 here: all IPv4 addresses then.
    ep = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(*port));
    dualStack = false;
    c.acceptor.open(ep.protocol(), ec);
  }
  if (ec) return Fail(ListenError(address, "socket", ec));
  c.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // Must come before bind; with the option off, the one IPv6 socket takes IPv4 clients too.
  if (dualStack) c.acceptor.set_option(asio::ip::v6_only(false), ec);
  c.acceptor.bind(ep, ec);
  if (ec) {
    // Closing gets its own error code so that the bind error survives for the message; the closed
    // acceptor can be opened again by another Listen.
    error_code ignored;
    c.acceptor.close(ignored);
    return Fail(ListenError(address, "bind", ec));
  }
  c.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    c.acceptor.close(ignored);
    return Fail(ListenError(address, "listen", ec));
  }
  // Asks the socket rather than reusing ep, because port 0 becomes a real port only at bind.
  tcp::endpoint local = c.acceptor.local_endpoint(ec);
  RaiseOpenFileLimit();
  // Otherwise writing to a connection the client has closed could kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::lock_guard lock(c.mu);
  c.bound = internal::FormatEndpoint(local);
  // Set only after every step succeeded, so a failed Listen can be retried.
  c.listening = true;
  return Ok();
}

size_t Server::ConnectionCount() const {
  std::lock_guard lock(core_->mu);
  return core_->conn_count;
}

uint64_t Server::RefusedCount() const { return core_->refused.load(std::memory_order_relaxed); }

std::string Server::Addr() const {
  std::lock_guard lock(core_->mu);
  return core_->bound;
}

Status Server::Serve() {
  internal::ServerCore& c = *core_;
  {
    std::lock_guard lock(c.mu);
    if (!c.listening) return Fail("http: Serve called before Listen");
    if (c.serving || c.served) return Fail("http: Serve called twice");
    // A stop that came before Serve counts as a normal end, and no loop is started.
    if (c.shutdown_begun) return Ok();
    c.serving = true;
  }
  if (!c.opts.handler) LogWarn("http: server has no handler; every request gets 404");
  // The guards keep a loop from running out of work and returning while no connection is pending.
  for (auto& l : c.loops) l->work.emplace(asio::make_work_guard(l->ioc));
  c.DoAccept();
  {
    std::lock_guard lock(c.mu);
    c.watching = true;
  }
  std::thread watchdog([&c] { c.WatchInline(); });
  // The first loop runs here, the others on threads of their own.
  std::vector<std::thread> others;
  for (size_t i = 1; i < c.loops.size(); ++i) {
    others.emplace_back([loop = c.loops[i].get()] { loop->Run(); });
  }
  c.loops.front()->Run();
  // The watchdog is stopped only after every loop has returned, so it covers them to the end.
  for (std::thread& t : others) t.join();
  c.StopWatching();
  watchdog.join();
  {
    std::lock_guard lock(c.mu);
    c.serving = false;
    c.served = true;
  }
  c.cv.notify_all();
  if (c.serve_error) return Fail(*c.serve_error);
  return Ok();
}

namespace {

// When no event loop runs, nothing is connected: stopping is just closing
// the listening socket. Returns whether that was the case.
bool StopIfNotServing(internal::ServerCore& c) {
  {
    std::lock_guard lock(c.mu);
    // Tested under the same lock in which Serve sets the flag: either Serve is seen running here,
    // or Serve later finds shutdown_begun and returns at once.
    if (c.serving) return false;
    c.shutdown_begun = true;
    c.shutting_down = true;
  }
  error_code ec;
  c.acceptor.close(ec);
  return true;
}

}  // namespace

Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  internal::ServerCore& c = *core_;
  if (StopIfNotServing(c)) return Ok();
  asio::post(c.AcceptContext(), [&c] { c.BeginShutdown(); });
  std::unique_lock lock(c.mu);
  // The count alone isn't enough: it may be zero before the posted BeginShutdown has run, while
  // connections are still being accepted.
  bool done =
      c.cv.wait_until(lock, deadline, [&] { return c.shutdown_begun && c.conn_count == 0; });
  if (!done) return Fail(Error(ErrorKind::kDeadline, "context deadline exceeded"));
  return Ok();
}

// Returns without waiting for the connections to end, unlike Shutdown.
void Server::Close() {
  internal::ServerCore& c = *core_;
  if (StopIfNotServing(c)) return;
  asio::post(c.AcceptContext(), [&c] { c.BeginClose(); });
}

}  // namespace fh::http
