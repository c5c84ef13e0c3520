// The HTTP/1.1 server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "util/error.h"

namespace fh::http {

namespace internal {
struct ServerCore;
}

// Time a body read or a reply write may go without any byte moving before
// the connection is given up.
inline constexpr std::chrono::milliseconds kDefaultIoTimeout{30000};
// Time an unread request body (of at most 256 KiB) has to arrive once the
// reply is due, so that the connection can carry the next request; a body
// that takes longer closes the connection after the reply instead.
inline constexpr std::chrono::milliseconds kDefaultDrainTimeout{500};
// The stretch of waiting for the client over which a transfer's minimum
// rate is measured (Options::min_rate).
inline constexpr std::chrono::milliseconds kDefaultRateWindow{10000};

// Serves HTTP/1.1 (and 1.0) on one listening socket.
//
// Event-loop threads (the first is the one that calls Serve) hold every
// connection that waits: for the first request header, or idle between
// keep-alive requests. Once a request header has arrived, the handler runs
// as plain blocking code (body reads and reply writes block, up to
// `io_timeout` without progress): a request with a body on a worker thread,
// one without on the loop's thread itself, which saves the trip between
// threads. Such a request that is about to wait for its client, or runs
// longer than a few milliseconds, gives the loop to another thread first, so
// the loop's other connections never wait behind it. Workers are made on
// demand up to `max_workers` and retire when idle; beyond that, requests wait
// in order. An idle connection costs a socket and a small buffer, not a
// thread.
//
// Listen raises the soft limit of open files to the hard limit and makes
// SIGPIPE ignored for the process.
class Server {
 public:
  struct Options {
    // "host:port": "127.0.0.1:8085", "[::1]:8085", "localhost:8085", or
    // ":8085" for every address (IPv6 and IPv4). Port 0 picks a free port.
    std::string address = "127.0.0.1:8085";
    Handler handler;
    // Time a new connection has to send its request header, and time an
    // idle keep-alive connection has to start its next request (which then
    // has the header time to complete).
    std::chrono::milliseconds header_timeout{15000};
    std::chrono::milliseconds idle_timeout{120000};
    // A body read or reply write that moves no byte for this long fails and
    // the connection is closed; a slow transfer that keeps moving goes on.
    std::chrono::milliseconds io_timeout = kDefaultIoTimeout;
    // See kDefaultDrainTimeout.
    std::chrono::milliseconds drain_timeout = kDefaultDrainTimeout;
    // The minimum rate, in bytes a second, of a request body and of a
    // reply, each on its own: in every stretch of `rate_window` spent
    // waiting for the client, at least that rate of it must move. A body
    // below it is answered 408, a reply below it is cut off, and the
    // connection closes. A phone uploading at 20 KiB/s on a weak link keeps
    // far above any sensible rate; a client that sends or takes a few bytes
    // now and then to hold a thread does not. 0: no minimum (only
    // io_timeout).
    int64_t min_rate = 0;
    std::chrono::milliseconds rate_window = kDefaultRateWindow;
    // Size limit of the request line and header fields; beyond it the reply
    // is 431 and the connection is closed.
    size_t max_header_bytes = 1 << 20;
    size_t max_workers = 256;
    size_t worker_stack_size = 256 * 1024;
    // Workers idle for this long exit.
    std::chrono::milliseconds worker_idle_timeout{30000};
    // Connections held at once; at the cap, new ones wait in the kernel's
    // backlog until one closes.
    size_t max_connections = 16384;
    // Connections one peer address (an IPv6 one by its /64 network) may hold
    // at once; a new connection past it is closed as soon as it is accepted,
    // so that one client cannot take the connections of all. 0: no cap.
    size_t max_connections_per_address = 0;
    // Peer addresses ("192.0.2.1", "2001:db8::1") left out of that cap, such
    // as a reverse proxy speaking for many clients; null: none.
    std::function<bool(std::string_view host)> uncapped;
    // Event-loop threads holding the waiting connections and serving the
    // requests without a body; 0 means one per CPU the process may use, at
    // most eight.
    size_t event_loops = 0;
  };

  explicit Server(Options options);
  // Closes everything (as Close does) and waits for Serve to return. A handler
  // that never returns keeps the destructor waiting.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens at once, so that an address in use fails here with the
  // system's message ("listen tcp 127.0.0.1:8085: bind: Address already in use").
  [[nodiscard]] Status Listen();
  // The bound address ("127.0.0.1:43125"; "[::]:8085" for all addresses),
  // "" before Listen.
  std::string Addr() const;

  // Runs the event loop on the calling thread until Shutdown or Close, once
  // every connection has ended. Returns nothing after Shutdown or Close, or
  // the error that stopped the server.
  [[nodiscard]] Status Serve();

  // Stops accepting, closes idle connections, lets requests in progress
  // finish (their replies say "Connection: close") and waits for their
  // connections to close. When `deadline` passes first, returns a kDeadline
  // error "context deadline exceeded" and leaves the rest running (Close
  // ends them). Safe from any thread.
  [[nodiscard]] Status Shutdown(std::chrono::steady_clock::time_point deadline);

  // Stops accepting and closes every connection now; requests in progress see
  // their reads and writes fail. Safe from any thread.
  void Close();

  // Connections accepted and not yet closed (each holds a socket and a read
  // buffer). Safe from any thread.
  size_t ConnectionCount() const;
  // Connections closed on arrival because their address held its fill.
  // Safe from any thread.
  uint64_t RefusedCount() const;

 private:
  std::unique_ptr<internal::ServerCore> core_;
};

}  // namespace fh::http
