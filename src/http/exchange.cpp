/*
 * Carries one request and its reply over a connection. Prepare must run first: it fills the
 * request from the parsed header and picks the body framing, or returns a refusal. Run then calls
 * the handler, whose body reads go through ReadBody to RawRead or ReadChunked and whose reply goes
 * out through Send and SendFile, and settles the unread body. These steps record the outcome in
 * flags such as body_eof_, close_after_ and broken_, from which Reusable decides whether another
 * request may follow.
 */
#include "http/exchange.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include "http/io.h"
#include "http/status.h"
#include "http/url.h"
#include "util/strings.h"

namespace fh::http::internal {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::string_view kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr size_t kCopyBufferSize = 256 * 1024;
// How long a refusal sent in the middle of a request may take to leave.
constexpr std::chrono::milliseconds kRefusalTimeout{1000};

// Without a cause the peer closed the connection early; with one, the receive itself failed and
// its error is wrapped.
Error BodyIncomplete(const Error* cause = nullptr) {
  if (cause == nullptr) return Error::Msg(std::string(kErrBodyIncompleteText));
  return Error::Wrap(kErrBodyIncompleteText, *cause);
}

Error BodyTooLarge() { return Error::Msg(std::string(kErrBodyTooLargeText)); }

struct Target {
  std::string path;
  std::string escaped_path;
  std::string raw_query;
  std::string host;  // from an absolute target only
};

// The parts of a request-target: origin form "/p?q", absolute form
// "http://host/p?q", or "*". Nothing for anything else or a path with an
// invalid escape.
std::optional<Target> ParseTarget(std::string_view target) {
  Target t;
  if (target == "*") {
    t.path = t.escaped_path = "*";
    return t;
  }
  std::string_view rest = target;
  if (!rest.starts_with('/')) {
    size_t colon = rest.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    std::string scheme = AsciiLower(rest.substr(0, colon));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    rest.remove_prefix(colon + 3);
    size_t end = rest.find_first_of("/?");
    t.host = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  size_t q = rest.find('?');
  t.escaped_path = rest.substr(0, q);
  if (q != std::string_view::npos) t.raw_query = rest.substr(q + 1);
  auto path = PathUnescape(t.escaped_path);
  if (!path) return std::nullopt;
  t.path = std::move(*path);
  return t;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The cap leaves room for the 65536 that HeaderBufferLimit adds, so the sum stays within 32 bits
// and the cast in SetUpParser cuts nothing off.
size_t HeaderLimit(size_t max_header_bytes) {
  return std::min<size_t>(max_header_bytes, UINT32_MAX - 65536);
}

}  // namespace

size_t HeaderBufferLimit(size_t max_header_bytes) { return HeaderLimit(max_header_bytes) + 65536; }

bool HeadWithinLimit(size_t head_bytes, size_t max_header_bytes) {
  return head_bytes <= HeaderLimit(max_header_bytes);
}

void SetUpParser(RequestParser& p, size_t max_header_bytes) {
  p.header_limit(static_cast<uint32_t>(HeaderLimit(max_header_bytes)));
  // Beast 1.74 compares the length with an empty optional as always larger,
  // so "no limit" is the largest value rather than none.
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
}

size_t PutGuarded(RequestParser& p, beast::flat_buffer& buffer, beast::error_code& ec) {
  // Stays 0 when put throws, so the consume below then leaves the buffer as it was.
  size_t used = 0;
  try {
    used = p.put(buffer.data(), ec);
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;
  } catch (const std::bad_alloc&) {
    ec = bhttp::error::bad_alloc;
  } catch (const std::exception&) {
    ec = bhttp::error::bad_value;
  }
  buffer.consume(used);
  return used;
}

std::string CannedReply(int status, std::string_view detail) {
  // The body is built first because Content-Length needs its size; "400 Bad Request" without
  // detail gives 15.
  std::string body = std::to_string(status);
  body += ' ';
  body += StatusText(status);
  if (!detail.empty()) {
    body += ": ";
    body += detail;
  }
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status));
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// The request keeps a pointer to this object, and the writer a reference. They stay valid because
// an Exchange can be neither copied nor moved.
Exchange::Exchange(Io io) : io_(std::move(io)), w_(*this) { req_.exchange_ = this; }

std::optional<std::string> Exchange::Prepare() {
  auto& msg = io_.parser->get();
  unsigned version = msg.version();
  // Beast packs the version as major * 10 + minor, so 11 is HTTP/1.1.
  req_.proto_major_ = static_cast<int>(version / 10);
  req_.proto_minor_ = static_cast<int>(version % 10);
  if (req_.proto_major_ != 1) {
    return CannedReply(kStatusHTTPVersionNotSupported, "unsupported protocol version");
  }
  req_.method_.assign(msg.method_string().data(), msg.method_string().size());
  req_.target_.assign(msg.target().data(), msg.target().size());
  req_.header_.Reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
  for (const auto& field : msg) {
    req_.header_.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                     std::string_view(field.value().data(), field.value().size()));
  }
  req_.remote_addr_ = io_.remote_addr;

  // A Host field is required from HTTP/1.1 on; 1.0 may omit it. More than one is refused for
  // either, as they could name different hosts.
  const size_t hosts = req_.header_.Count("Host");
  if (hosts > 1) return CannedReply(kStatusBadRequest, "too many Host headers");
  if (hosts == 0 && req_.proto_minor_ >= 1) {
    return CannedReply(kStatusBadRequest, "missing required Host header");
  }
  auto target = ParseTarget(req_.target_);
  if (!target) return CannedReply(kStatusBadRequest);
  req_.path_ = std::move(target->path);
  req_.escaped_path_ = std::move(target->escaped_path);
  req_.raw_query_ = std::move(target->raw_query);
  // The host of an absolute target takes precedence over the Host field.
  if (!target->host.empty()) {
    req_.host_ = std::move(target->host);
  } else if (const std::string* host = req_.header_.Find("Host")) {
    req_.host_ = *host;
  }

  // Must come before the framing is chosen below, so that a body whose end is uncertain is refused
  // before any of it is read.
  if (auto refusal = CheckTransferEncoding()) return refusal;

  RequestParser& p = *io_.parser;
  if (p.is_done()) {
    mode_ = BodyMode::kNone;
    req_.content_length_ = 0;
  } else if (p.chunked()) {
    // The length of a chunked body is not known ahead, which -1 stands for. Eager parsing lets one
    // put go on through several chunks instead of stopping after each element.
    mode_ = BodyMode::kChunked;
    req_.content_length_ = -1;
    p.eager(true);
  } else if (auto cl = p.content_length()) {
    mode_ = BodyMode::kLength;
    remaining_ = *cl;
    req_.content_length_ = static_cast<int64_t>(*cl);
  }
  body_eof_ = mode_ == BodyMode::kNone;
  close_after_ = !p.keep_alive();
  http10_keep_alive_ = req_.proto_minor_ == 0 && p.keep_alive();

  const std::string* expect = req_.header_.Find("Expect");
  if (expect != nullptr && !expect->empty()) {
    if (!EqualsIgnoreAsciiCase(TrimBlanks(*expect), "100-continue")) {
      return CannedReply(kStatusExpectationFailed);
    }
    // An HTTP/1.0 client does not know the interim reply, and without a body there is nothing to
    // wait for. A chunked body has length -1 and so counts as one.
    expect_continue_ = req_.proto_minor_ >= 1 && req_.content_length_ != 0;
  }
  return std::nullopt;
}

std::optional<std::string> Exchange::CheckTransferEncoding() const {
  if (!req_.header_.Has("Transfer-Encoding")) return std::nullopt;
  std::vector<std::string> fields = req_.header_.Values("Transfer-Encoding");
  // An HTTP/1.0 peer knows no transfer codings: its framing cannot be trusted.
  if (req_.proto_minor_ == 0) return CannedReply(kStatusBadRequest);
  // Gathers the codings of all fields into one list, in order. "chunked" alone passes, "gzip,
  // chunked" gets 501, and "chunked, gzip" or "chunked, chunked" gets 400.
  std::vector<std::string> codings;
  for (const std::string& f : fields) {
    std::string_view rest = f;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      // Parameters after ';' are cut off, and empty list items such as those in "chunked,," are
      // skipped.
      item = TrimBlanks(item.substr(0, item.find(';')));
      if (!item.empty()) codings.push_back(AsciiLower(item));
    }
  }
  // Unless chunked comes last, the body's end cannot be known: the bytes
  // that follow must not be read as another request, nor the body be framed
  // by a Content-Length beside it.
  if (codings.empty() || codings.back() != "chunked") return CannedReply(kStatusBadRequest);
  codings.pop_back();
  if (codings.empty()) return std::nullopt;
  if (std::find(codings.begin(), codings.end(), "chunked") != codings.end()) {
    return CannedReply(kStatusBadRequest);
  }
  // Codings under chunked (gzip, ...) are not decoded here.
  return CannedReply(kStatusNotImplemented, "unsupported transfer coding");
}

void Exchange::Run(const Handler& handler) {
  handler(w_, req_);
  (void)w_.Finish();
  if (!aborted_) SettleBody();
}

bool Exchange::Reusable() const {
  // The body must be read to its end, since the next byte on the connection has to be the start of
  // a request.
  return !close_after_ && !broken_ && !aborted_ && body_eof_ && !body_error_ && !ShuttingDown();
}

Result<size_t> Exchange::ReadBody(char* buf, size_t n, int64_t limit) {
  // Errors stick: once a read has failed, later calls return the same error and do not touch the
  // connection. A result of 0 for a nonzero n means the end of the body, and a negative limit
  // means none.
  if (body_error_) return Fail(*body_error_);
  if (n == 0 || body_eof_) return 0;
  if (limit >= 0) {
    // With a known length, a body that is too long is refused before any more is read, and before
    // the client is told to continue. With limit 10 and 11 bytes to come, the first call already
    // fails.
    if (mode_ == BodyMode::kLength &&
        static_cast<uint64_t>(delivered_) + remaining_ > static_cast<uint64_t>(limit)) {
      body_error_ = BodyTooLarge();
      close_after_ = true;
      return Fail(*body_error_);
    }
    // One byte more than allowed tells whether the body goes past the limit.
    uint64_t allowed = limit > delivered_ ? static_cast<uint64_t>(limit - delivered_) : 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, allowed + 1));
  }
  if (expect_continue_ && !continue_sent_ && !final_header_sent_) {
    // The go-ahead waits for the first read, so a handler that ignores the body does not invite
    // it. The flag is set before sending, so it is tried once, and SettleBody uses it to tell
    // whether the client may still be holding the body back.
    continue_sent_ = true;
    if (auto st = Send({kContinueReply}); !st) {
      body_error_ = BodyIncomplete(&st.error());
      return Fail(*body_error_);
    }
  }
  auto got = RawRead(buf, n, io_timeout_);
  if (!got) {
    body_error_ = got.error();
    close_after_ = true;
    // A refusal fits only while no reply has started. It goes out through SendAll with its own
    // short timeout, and broken_ then makes later calls of Send fail.
    if (IsTooSlow(got.error()) && bytes_sent_ == 0 && !final_header_sent_) {
      // The client learns why the request ended; whatever the handler
      // answers after this is not sent.
      (void)SendAll(io_.fd, {CannedReply(kStatusRequestTimeout, "the body came too slowly")}, false,
                    kRefusalTimeout);
      broken_ = true;
    }
    return Fail(*body_error_);
  }
  // With limit 10 and 8 bytes delivered, up to 3 are asked for. If 3 arrive, the caller gets 2,
  // and the stored error comes back on the next call. If nothing was left of the limit, the error
  // is returned right away.
  if (limit >= 0 && delivered_ + static_cast<int64_t>(*got) > limit) {
    auto keep = static_cast<size_t>(limit - delivered_);
    delivered_ = limit;
    body_error_ = BodyTooLarge();
    close_after_ = true;
    if (keep > 0) return keep;
    return Fail(*body_error_);
  }
  delivered_ += static_cast<int64_t>(*got);
  return *got;
}

Result<size_t> Exchange::RawRead(char* buf, size_t n, std::chrono::milliseconds timeout) {
  if (body_eof_) return 0;
  if (mode_ == BodyMode::kChunked) return ReadChunked(buf, n, timeout);
  // Capped at what the body still holds, so a receive into buf cannot take bytes of the next
  // request.
  size_t want = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
  size_t got;
  beast::flat_buffer& buffer = *io_.buffer;
  // Buffered bytes arrived before anything still in the socket, so they have to be used up first.
  if (buffer.size() > 0) {
    got = std::min(want, buffer.size());
    std::memcpy(buf, buffer.data().data(), got);
    buffer.consume(got);
  } else {
    auto r = RecvSome(io_.fd, buf, want, timeout, &read_pace_);
    if (!r) return Fail(BodyIncomplete(&r.error()));
    // The peer closed while body bytes were still due.
    if (*r == 0) return Fail(BodyIncomplete());
    got = *r;
  }
  remaining_ -= got;
  if (remaining_ == 0) body_eof_ = true;
  return got;
}

Result<size_t> Exchange::ReadChunked(char* buf, size_t n, std::chrono::milliseconds timeout) {
  RequestParser& p = *io_.parser;
  beast::flat_buffer& buffer = *io_.buffer;
  auto& body = p.get().body();
  // The parser decodes straight into the caller's buffer and lowers body.size as it fills it, so n
  // - body.size below is the number of bytes decoded in this call.
  body.data = buf;
  body.size = n;
  body.more = true;
  for (;;) {
    if (buffer.size() > 0) {
      beast::error_code ec;
      size_t used = PutGuarded(p, buffer, ec);
      size_t got = n - body.size;
      // The last chunk and the trailer have been read. This may come with no data, and the 0 then
      // tells the caller that the body has ended.
      if (p.is_done()) {
        body_eof_ = true;
        return got;
      }
      // need_buffer means that buf is full. Otherwise, whatever has been decoded is returned at
      // once rather than waiting for more input.
      if (ec == bhttp::error::need_buffer || (got > 0 && (!ec || ec == bhttp::error::need_more))) {
        return got;
      }
      if (ec && ec != bhttp::error::need_more) {
        return Fail("http: malformed chunked request body: " + ec.message());
      }
      if (used > 0 && buffer.size() > 0) continue;  // progress; parse the rest
    }
    // More input is needed.
    size_t room = std::min(buffer.max_size() - buffer.size(),
                           std::max<size_t>(4096, buffer.capacity() - buffer.size()));
    if (room == 0) return Fail("http: malformed chunked request body: chunk header too long");
    auto space = buffer.prepare(room);
    auto r = RecvSome(io_.fd, static_cast<char*>(space.data()), space.size(), timeout, &read_pace_);
    if (!r) return Fail(BodyIncomplete(&r.error()));
    if (*r == 0) return Fail(BodyIncomplete());
    // Input past the end of the body stays in the buffer, where the next request of the connection
    // is parsed from.
    buffer.commit(*r);
  }
}

bool Exchange::Discard(size_t max, std::chrono::milliseconds time) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers the whole drain. Each read gets just the time left, so a client that
  // trickles bytes cannot extend it.
  const Clock::time_point deadline = Clock::now() + time;
  char tmp[8192];
  size_t total = 0;
  while (!body_eof_) {
    if (total > max) return false;
    // Rounding up keeps a last fraction of a millisecond from becoming a timeout of 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    auto r = RawRead(tmp, sizeof tmp, left);
    if (!r) {
      body_error_ = r.error();
      return false;
    }
    total += *r;
  }
  return true;
}

void Exchange::SettleBody() {
  // A second call does nothing once the body has ended or closing is decided, so it may run both
  // before the reply and after the handler.
  if (body_eof_ || close_after_) return;
  if (body_error_ || (expect_continue_ && !continue_sent_)) {
    // The client may still be waiting for a go-ahead, or the body is broken:
    // whatever comes next on the wire is not a request.
    close_after_ = true;
    return;
  }
  // A large rest of known length closes the connection without reading any of it. A chunked body
  // has no known length, so there Discard has to find out by reading.
  if (mode_ == BodyMode::kLength && remaining_ >= kMaxDrainBytes) {
    close_after_ = true;
    return;
  }
  if (!Discard(kMaxDrainBytes, drain_timeout_)) close_after_ = true;
}

Status Exchange::Send(std::initializer_list<std::string_view> parts, bool more) {
  if (broken_) return Fail("http: connection is broken");
  auto st = SendAll(io_.fd, parts, more, io_timeout_, &write_pace_);
  // After a failure it is unknown how much went out, so nothing more may be sent on this
  // connection.
  if (!st) {
    broken_ = true;
    close_after_ = true;
    return st;
  }
  for (std::string_view p : parts) bytes_sent_ += p.size();
  return Ok();
}

Status Exchange::SendFile(int fd, int64_t offset, int64_t count) {
  if (broken_) return Fail("http: connection is broken");
  bool unsupported = false;
  auto st = SendFileAll(io_.fd, fd, offset, count, &unsupported, io_timeout_, &write_pace_);
  // Success with unsupported set means that the file still has to be copied by hand. Success
  // without it means all count bytes went out, and an error goes straight to the end, which marks
  // the connection broken.
  if (st && !unsupported) {
    bytes_sent_ += static_cast<uint64_t>(count);
    return Ok();
  }
  if (st) {
    // The kernel cannot send from this file: copy through a buffer.
    auto buf = std::make_unique<char[]>(kCopyBufferSize);
    int64_t done = 0;
    while (done < count) {
      size_t want = static_cast<size_t>(std::min<int64_t>(count - done, kCopyBufferSize));
      // pread takes the offset explicitly, so the descriptor's own position stays where it was. An
      // interrupted call is simply repeated.
      ssize_t r = ::pread(fd, buf.get(), want, offset + done);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        st = Fail(Error::FromErrno("read", "", errno));
        break;
      }
      // The file is shorter than count, so the bytes the caller asked for cannot be supplied.
      if (r == 0) {
        st = Fail("http: file ended before the expected size");
        break;
      }
      // Send adds each piece to bytes_sent_ itself, so this path must not add count again.
      st = Send({std::string_view(buf.get(), static_cast<size_t>(r))}, true);
      if (!st) break;
      done += r;
    }
    if (st) return Ok();
  }
  // Part of the body may be out: the framing is lost, so is the connection.
  broken_ = true;
  close_after_ = true;
  return st;
}

}  // namespace fh::http::internal
