// Blocking socket I/O for worker threads (internal to the module).
//
// The sockets are in non-blocking mode underneath (the event loop wants them
// so); these calls wait with poll(2) whenever the socket is not ready, so to
// their callers they behave like blocking calls. Each wait is limited by
// `timeout`: a client that neither sends nor takes a byte for that long makes
// the call fail with a kDeadline error ("i/o timeout"), while one that keeps
// moving, however slowly, is waited for. They also fail once the socket is
// shut down from another thread, which is how a server that closes unblocks
// its workers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "http/server.h"
#include "util/error.h"

namespace fh::http::internal {

// The minimum rate of one direction of a transfer (a request body, a
// reply): in every stretch of `window` spent waiting for the client, at
// least `min_rate` bytes a second of it must move, else the wait that ends
// the stretch fails. Only time spent waiting for the client counts, never
// the time the server takes to produce or take the bytes, and a stretch
// that moves its share early is over early, so bytes the kernel buffered at
// once buy no time later. min_rate 0: no minimum.
struct Pace {
  int64_t min_rate = 0;
  std::chrono::milliseconds window{0};
  int64_t bytes = 0;                              // moved in this stretch
  std::chrono::steady_clock::duration waited{0};  // waited for the client in it
};

// Up to `n` bytes into `buf`; 0 when the peer has closed its side. With
// `pace`, its rule holds too and the bytes count to it.
Result<size_t> RecvSome(int sock, char* buf, size_t n,
                        std::chrono::milliseconds timeout = kDefaultIoTimeout,
                        Pace* pace = nullptr);

// Every byte of every part, in order, as one gathered write where possible.
// `more` tells the kernel that more data follows at once (MSG_MORE), so that
// a header and the file after it leave in the same packets. Never raises
// SIGPIPE.
Status SendAll(int sock, std::initializer_list<std::string_view> parts, bool more = false,
               std::chrono::milliseconds timeout = kDefaultIoTimeout, Pace* pace = nullptr);

// `count` bytes of file `fd` from `offset` with sendfile(2). When the kernel
// cannot send from this file before any byte went out, `*unsupported` is set
// and nothing is sent, so that the caller can copy instead. A file that ends
// before `count` bytes is an error.
Status SendFileAll(int sock, int fd, int64_t offset, int64_t count, bool* unsupported,
                   std::chrono::milliseconds timeout = kDefaultIoTimeout, Pace* pace = nullptr);

// Whether `e` (or an error it wraps) is the time limit of these calls.
bool IsIoTimeout(const Error& e);
// Whether `e` (or an error it wraps) is a transfer that fell below its
// minimum rate.
bool IsTooSlow(const Error& e);

// Called by these calls before they wait for the client: a request served on
// its event loop's thread hands the loop to another thread first, so that the
// loop's other connections are not held up by this one (see Loop in conn.h).
void BeforeClientWait();

}  // namespace fh::http::internal
