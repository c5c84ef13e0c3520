// The server's connections and the state they share (internal to the module).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#pragma GCC diagnostic pop

#include "http/exchange.h"
#include "http/server.h"
#include "http/worker_pool.h"

namespace fh::http::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Conn;

// "127.0.0.1:80" or "[::1]:80"; IPv4 addresses seen through an IPv6 socket
// are written as IPv4.
std::string FormatEndpoint(const tcp::endpoint& ep);

struct ServerCore;

// One event loop and the connections it holds. Members marked "loop" are used
// by this loop's thread only; a connection stays on the loop it was given.
struct Loop {
  explicit Loop(ServerCore& c) : core(c) {}

  // Loop: registry of connections.
  void Register(const std::shared_ptr<Conn>& c);
  void Unregister(const std::shared_ptr<Conn>& c);
  // Loop: graceful and forced ends of this loop's connections.
  void BeginShutdown();
  void ForceCloseAll();
  // Loop: lets the loop's thread return once nothing is left to serve.
  void StopIfDone();
  // The loop's thread: runs handlers until the loop stops.
  void Run();

  ServerCore& core;
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unordered_set<std::shared_ptr<Conn>> conns;  // loop
  std::array<char, 16384> discard{};                // loop: lingering reads land here
};

// Everything a Server owns. The first loop also accepts; members marked
// "accept" are used by its thread only.
struct ServerCore {
  explicit ServerCore(Server::Options options);

  // Accept: accepting, each new connection going to the next loop in turn.
  void DoAccept();
  void OnAccept(Loop& loop, const boost::system::error_code& ec, tcp::socket socket);
  // Any loop: a connection has gone; accepting resumes if it was paused.
  void ConnectionGone();
  // Accept: graceful and forced ends.
  void BeginShutdown();
  void BeginClose();

  asio::io_context& AcceptContext() { return loops.front()->ioc; }

  const Server::Options opts;
  std::vector<std::unique_ptr<Loop>> loops;
  tcp::acceptor acceptor;
  asio::steady_timer accept_timer;
  std::string bound;  // the address Listen bound

  std::atomic<bool> shutting_down{false};
  std::atomic<bool> closing{false};
  std::atomic<bool> accept_paused{false};
  size_t next_loop = 0;                         // accept
  std::chrono::milliseconds accept_backoff{0};  // accept
  std::optional<Error> serve_error;             // accept, read after Serve

  // Shared with Shutdown, Close and the destructor.
  std::mutex mu;
  std::condition_variable cv;
  size_t conn_count = 0;        // guarded by mu: accepted and not yet gone
  bool shutdown_begun = false;  // guarded by mu
  bool listening = false;       // guarded by mu
  bool serving = false;         // guarded by mu
  bool served = false;          // guarded by mu

  // Declared last so that it goes first: its threads hold connections.
  WorkerPool pool;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Loop& loop, tcp::socket socket, std::string remote);

  // Loop: starts reading the first request.
  void Start();
  // Loop: closes the connection if it waits between requests.
  void OnShutdown();
  // Loop: closes the connection now; one that a worker holds has its socket
  // shut down so that the worker's reads and writes fail.
  void ForceClose();

 private:
  enum class State { kIdle, kHeader, kWorker, kClosing, kClosed };

  void ArmTimer(std::chrono::milliseconds d);
  void CancelTimer();
  void WaitIdle();
  void ReadHeader();
  // Parses what the buffer holds and reads more until the head is complete.
  void ParseHeader();
  void OnHeaderRead(const boost::system::error_code& ec, size_t n);
  void OnHeader(const boost::system::error_code& ec, size_t head_bytes);
  // Whether the request line that failed names an HTTP version other than
  // 1.0 and 1.1 (rather than being malformed).
  bool IsOtherHttpVersion() const;
  void ServeInWorker();
  void AfterRequest(bool keep, bool abort);
  void ReplyAndClose(std::string reply);
  void Linger();
  void LingerRead();
  void CloseNow();
  // Runs a completion handler of this connection; whatever it throws is
  // logged and closes the connection, which would otherwise be left with
  // nothing to call it again.
  template <class F>
  void Guarded(F&& f);

  Loop& loop_;
  ServerCore& core_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string remote_;
  std::string reply_;      // a refusal being written by the loop
  size_t head_bytes_ = 0;  // of the request head parsed so far
  State state_ = State::kHeader;
  uint64_t timer_gen_ = 0;
  bool timed_out_ = false;
};

}  // namespace fh::http::internal
