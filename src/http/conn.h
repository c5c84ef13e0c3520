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
#include <unordered_map>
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

// The host of `ep`: "127.0.0.1" or "::1"; IPv4 addresses seen through an
// IPv6 socket are written as IPv4.
std::string HostText(const tcp::endpoint& ep);
// "127.0.0.1:80" or "[::1]:80", the host as HostText writes it.
std::string FormatEndpoint(const tcp::endpoint& ep);
// The address of host `host` (as HostText writes it) as the per-address cap
// counts it: an IPv4 address as it is, an IPv6 one as its /64 network
// ("2001:db8:1:2::/64"), since one client commonly holds a whole /64.
std::string AddressKey(const std::string& host);

struct ServerCore;
struct Loop;

// A request served by the thread that leads its loop (see Loop).
struct InlineRun {
  Loop* loop = nullptr;
  std::chrono::steady_clock::time_point since;
  bool over = false;  // guarded by the loop's hand_mu: the loop went to another thread
};

// One event loop and the connections it holds. Members marked "loop" are used
// by the thread that leads the loop only; a connection stays on the loop it
// was given.
//
// One thread at a time leads a loop: runs its handlers, one at a time. A
// request without a body is served by the leader itself, saving the trip to
// a worker and back; when such a request is about to wait for its client, or
// has run longer than kInlineLimit, the loop is handed over: another thread
// leads it from then on, and the request ends on the thread it began on,
// which no longer touches the loop's state. The loop's own thread, handed
// over, waits until it is wanted again; other leaders come from the pool.
struct Loop {
  explicit Loop(ServerCore& c) : core(c) {}

  enum class LeadEnd { kFinished, kHandedOver };

  // Loop: registry of connections.
  void Register(const std::shared_ptr<Conn>& c);
  void Unregister(const std::shared_ptr<Conn>& c);
  // Loop: graceful and forced ends of this loop's connections.
  void BeginShutdown();
  void ForceCloseAll();
  // Loop: lets the loop's thread return once nothing is left to serve.
  void StopIfDone();
  // The loop's own thread: leads until the loop stops, and after handing the
  // loop over waits to be asked to lead it again.
  void Run();
  // Runs handlers until the loop stops or this thread hands it over.
  LeadEnd Lead();
  // Another thread takes the lead: the loop's own if it waits, else one
  // from the pool.
  void StartLeader();
  // Takes the lead asked for by StartLeader unless another thread did.
  bool ClaimLead();

  // Leader: `run` begins and ends on the leading thread. End says whether
  // the loop was handed over meanwhile.
  void BeginInline(InlineRun* run);
  bool EndInline(InlineRun* run);
  // Hands the loop over unless `run` already did. Any thread.
  void HandOver(InlineRun* run);
  // Hands the loop over when its current inline request began before
  // `started_before`. Any thread.
  void HandOverIfSince(std::chrono::steady_clock::time_point started_before);

  ServerCore& core;
  // More than one thread may be inside it during a hand-over (the new leader
  // running handlers, the old one finishing its request), so it is not told
  // that a single thread runs it.
  asio::io_context ioc{2};
  // Made with the loop so that its reactor (and the descriptors that takes)
  // exists from the start rather than from the loop's first connection, when
  // the process may be out of descriptors.
  asio::steady_timer reactor_anchor{ioc};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unordered_set<std::shared_ptr<Conn>> conns;  // loop
  std::array<char, 16384> discard{};                // loop: lingering reads land here

  std::mutex hand_mu;
  std::condition_variable hand_cv;
  InlineRun* current = nullptr;  // guarded by hand_mu: the inline request running
  bool parked = false;           // guarded by hand_mu: the loop's thread waits to lead
  bool lead_wanted = false;      // guarded by hand_mu: ... and is asked to
  bool need_leader = false;      // guarded by hand_mu: a leader is asked of the pool
  bool finished = false;         // guarded by hand_mu: the loop has stopped
};

// How long a request may hold the loop it is served on before the loop goes
// to another thread, and how often that is looked at.
inline constexpr std::chrono::milliseconds kInlineLimit{10};
inline constexpr std::chrono::milliseconds kInlineCheck{5};
// How often it is looked at while no request was served inline lately.
inline constexpr std::chrono::milliseconds kInlineCheckIdle{50};

// Everything a Server owns. The first loop also accepts; members marked
// "accept" are used by its thread only.
struct ServerCore {
  explicit ServerCore(Server::Options options);

  // Accept: accepting, each new connection going to the next loop in turn.
  void DoAccept();
  void OnAccept(Loop& loop, const boost::system::error_code& ec, tcp::socket socket);
  // Any loop: a connection from `address` (its AddressKey) has gone;
  // accepting resumes if it was paused.
  void ConnectionGone(const std::string& address);
  // The watchdog's thread, while serving: hands over every loop whose inline
  // request has run longer than kInlineLimit.
  void WatchInline();
  void StopWatching();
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
  size_t conn_count = 0;  // guarded by mu: accepted and not yet gone
  // guarded by mu: the connections of each capped address (AddressKey)
  std::unordered_map<std::string, size_t> per_address;
  std::atomic<uint64_t> refused{0};        // closed on arrival: their address was full
  std::atomic<int64_t> refusal_logged{0};  // accept: when one was last logged, steady ns
  bool shutdown_begun = false;             // guarded by mu
  bool listening = false;                  // guarded by mu
  bool serving = false;                    // guarded by mu
  bool served = false;                     // guarded by mu
  bool watching = false;                   // guarded by mu: the watchdog runs
  std::condition_variable watch_cv;

  // Requests begun on the loop threads, for the watchdog that hands over a
  // loop held too long.
  std::atomic<uint64_t> inline_runs{0};

  // Declared last so that it goes first: its threads hold connections.
  WorkerPool pool;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // `address` is the connection's AddressKey when its address is capped,
  // "" when not.
  Conn(Loop& loop, tcp::socket socket, std::string remote, std::string address);

  // The AddressKey it counts under; "" when uncapped.
  const std::string& Address() const { return address_; }

  // Loop: starts reading the first request.
  void Start();
  // Loop: closes the connection if it waits between requests.
  void OnShutdown();
  // Loop: closes the connection now; one that a worker holds has its socket
  // shut down so that the worker's reads and writes fail.
  void ForceClose();

 private:
  enum class State { kIdle, kHeader, kWorker, kClosing, kClosed };

  // The connection's time limit: `d` from now for the state it enters.
  void SetDeadline(std::chrono::milliseconds d);
  // How far ahead of now the timer is ever armed: the shortest of the limits
  // and of the time an idle connection keeps its buffer.
  std::chrono::steady_clock::duration LookAhead() const;
  void ArmTimer(std::chrono::steady_clock::time_point at);
  void OnTimer();
  void CancelTimer();
  // Waits for the next request of a keep-alive connection, within the idle
  // limit from now.
  void WaitIdle();
  // The wait itself: a read into the kept buffer, or, without one, a wait
  // for the socket to become readable.
  void AwaitRequest();
  void OnIdleRead(const boost::system::error_code& ec, size_t n);
  void ReadHeader();
  // Parses what the buffer holds and reads more until the head is complete.
  void ParseHeader();
  void OnHeaderRead(const boost::system::error_code& ec, size_t n);
  void OnHeader(const boost::system::error_code& ec, size_t head_bytes);
  // Whether the request line that failed names an HTTP version other than
  // 1.0 and 1.1 (rather than being malformed).
  bool IsOtherHttpVersion() const;
  void ServeInWorker();
  // Serves the request on the loop's leading thread (see Loop).
  void ServeInline();
  // The request's exchange, from the head already parsed to the reply.
  struct Served {
    bool keep = false;
    bool abort = false;
  };
  Served Serve();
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
  std::string address_;
  std::string reply_;      // a refusal being written by the loop
  size_t head_bytes_ = 0;  // of the request head parsed so far
  State state_ = State::kHeader;
  // The time limit of the current state, and the timer that enforces it:
  // armed for no later than the deadline, it looks at the deadline when it
  // goes off and is armed again when that lies ahead, so moving the
  // deadline on for each request costs no timer operation.
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::steady_clock::time_point timer_at_;
  uint64_t timer_gen_ = 0;
  bool timer_armed_ = false;
  bool timed_out_ = false;
  bool idle_read_ = false;  // the idle wait is a read into the kept buffer
  bool shrinking_ = false;  // ... cancelled so that a wait without one replaces it
  uint32_t served_ = 0;     // requests carried, counted up to kServedToKeepBuffer
};

}  // namespace fh::http::internal
