// One request/reply exchange on a connection, as the worker thread that serves
// it sees it (internal to the module): the request body decoded from the
// connection's buffer and socket, the reply bytes written to the socket, and
// the decision whether the connection can carry another request afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#pragma GCC diagnostic pop

#include "http/handler.h"
#include "http/io.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "util/error.h"

namespace fh::http::internal {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Unread request body up to this size is read and dropped after the handler,
// so the connection can be used again; a larger rest closes it instead.
inline constexpr size_t kMaxDrainBytes = 256 * 1024;

// The read buffer of a connection holds a header of up to `max_header_bytes`
// and one more read; a larger header is refused (431).
size_t HeaderBufferLimit(size_t max_header_bytes);

// Sets a fresh parser up for the next request of a connection: the header
// limit, and no body limit (handlers set their own).
void SetUpParser(RequestParser& p, size_t max_header_bytes);

// Whether a request head of `head_bytes` (up to and including the blank
// line) is within the limit. Beast checks its limit on the start line and on
// the fields apart when both arrive in one read, so that a head of nearly
// twice the limit could pass; the connection measures the whole head too.
bool HeadWithinLimit(size_t head_bytes, size_t max_header_bytes);

// parser.put on what `buffer` holds, consuming what it used. Beast throws
// std::length_error for a field name or value of 64 KiB or more, which its
// fields cannot store, however large the header limit; that comes back as
// the header-limit error here (and anything else thrown as an error code),
// so that no parse leaves its caller through an exception.
size_t PutGuarded(RequestParser& p, boost::beast::flat_buffer& buffer,
                  boost::beast::error_code& ec);

// A complete reply for a request that is refused before any handler runs:
// "HTTP/1.1 400 Bad Request" with the text "400 Bad Request[: detail]", and
// "Connection: close".
std::string CannedReply(int status, std::string_view detail = {});

class Exchange {
 public:
  struct Io {
    int fd = -1;
    boost::beast::flat_buffer* buffer = nullptr;  // bytes read but not yet parsed
    RequestParser* parser = nullptr;              // holds the parsed header
    std::string remote_addr;
    const std::atomic<bool>* shutting_down = nullptr;
  };

  explicit Exchange(Io io);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Fills the request from the parsed header. When the request must be
  // refused, gives the complete reply to send before closing.
  std::optional<std::string> Prepare();

  // The limits of waiting on the client (Server::Options io_timeout and
  // drain_timeout); the defaults until set.
  void SetTimeouts(std::chrono::milliseconds io, std::chrono::milliseconds drain) {
    io_timeout_ = io;
    drain_timeout_ = drain;
  }
  // The minimum rate of the body and of the reply, each on its own
  // (Server::Options min_rate and rate_window); none until set.
  void SetMinRate(int64_t bytes_per_second, std::chrono::milliseconds window) {
    read_pace_.min_rate = write_pace_.min_rate = bytes_per_second;
    read_pace_.window = write_pace_.window = window;
  }

  // Runs the handler, then sends what is left of the reply and settles the
  // unread body.
  void Run(const Handler& handler);

  // Whether the connection can carry another request.
  bool Reusable() const;
  // Whether the handler asked to close without a reply.
  bool Aborted() const { return aborted_; }
  // Whether any reply byte went out.
  bool AnythingSent() const { return bytes_sent_ > 0; }
  const Request& request() const { return req_; }
  ResponseWriter& writer() { return w_; }

  // --- for Request ---
  Result<size_t> ReadBody(char* buf, size_t n, int64_t limit);

  // --- for ResponseWriter ---
  // Reads and drops a small unread body, or decides to close after the reply.
  void SettleBody();
  Status Send(std::initializer_list<std::string_view> parts, bool more = false);
  Status SendFile(int fd, int64_t offset, int64_t count);
  void SetCloseAfter() { close_after_ = true; }
  bool CloseAfter() const { return close_after_; }
  void MarkFinalHeaderSent() { final_header_sent_ = true; }
  void MarkAborted() {
    aborted_ = true;
    close_after_ = true;
  }
  bool ShuttingDown() const { return io_.shutting_down != nullptr && io_.shutting_down->load(); }
  bool IsHead() const { return req_.Method() == "HEAD"; }
  int ProtoMinor() const { return req_.ProtoMinor(); }
  bool Http10KeepAlive() const { return http10_keep_alive_; }

 private:
  enum class BodyMode { kNone, kLength, kChunked };

  // Body bytes; each wait for the client is limited by `timeout`.
  // The refusal of a request whose Transfer-Encoding does not end in one
  // chunked coding (400), or holds codings below it (501).
  std::optional<std::string> CheckTransferEncoding() const;
  Result<size_t> RawRead(char* buf, size_t n, std::chrono::milliseconds timeout);
  Result<size_t> ReadChunked(char* buf, size_t n, std::chrono::milliseconds timeout);
  // Reads and drops the rest of the body; false when it is longer than
  // `max` bytes, is not all here within `time`, or reading fails.
  bool Discard(size_t max, std::chrono::milliseconds time);

  Io io_;
  std::chrono::milliseconds io_timeout_ = kDefaultIoTimeout;
  std::chrono::milliseconds drain_timeout_ = kDefaultDrainTimeout;
  Pace read_pace_;
  Pace write_pace_;
  Request req_;
  ResponseWriter w_;
  BodyMode mode_ = BodyMode::kNone;
  uint64_t remaining_ = 0;  // kLength: bytes still to come
  int64_t delivered_ = 0;   // body bytes given to the handler
  bool body_eof_ = true;
  std::optional<Error> body_error_;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool final_header_sent_ = false;
  bool close_after_ = false;
  bool broken_ = false;
  bool aborted_ = false;
  bool http10_keep_alive_ = false;
  uint64_t bytes_sent_ = 0;
};

}  // namespace fh::http::internal
