// The reply a handler writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.h"
#include "util/error.h"

namespace fh::http {

namespace internal {
class Exchange;
}

// Write or SendFile on a reply whose status (1xx, 204, 304) allows no body.
inline constexpr std::string_view kErrBodyNotAllowedText =
    "http: request method or response status code does not allow body";
// More body bytes than the Content-Length the handler set.
inline constexpr std::string_view kErrContentLengthText =
    "http: wrote more than the declared Content-Length";

// Writes the reply to one request. A handler gets it by reference; it is
// valid until the handler returns and is used by the handler's thread only.
//
// The reply is buffered: a handler whose whole output fits in kBufferSize
// and that returns gets a Content-Length computed for it. Longer output goes
// out as it is written: with the handler's own Content-Length when it set one,
// otherwise chunked (or, for an HTTP/1.0 client, delimited by closing the
// connection). For HEAD, body bytes are counted but not sent. A handler that
// writes nothing yields an empty 200 with "Content-Length: 0". Every reply
// carries a Date field unless the handler set one; the Content-Type is never
// guessed from the body.
//
// Read the request body before the reply goes out: once the header is sent
// (Flush, output beyond kBufferSize, or the handler returning), an unread body
// of up to 256 KiB that arrives within the server's drain_timeout is read and
// dropped so that the connection can carry the next request; a longer or
// slower one makes the server close the connection after the reply.
class ResponseWriter {
 public:
  static constexpr size_t kBufferSize = 32 * 1024;

  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // The reply's header fields. Changes after WriteHeader (or the first
  // write) have no effect on the reply.
  Headers& Header() { return header_; }

  // Sets the status. The first call wins; later ones are ignored. A 1xx code
  // (other than 101) sends an interim reply at once with the current fields
  // and does not count as the status. A code outside 100-999 becomes 500.
  void WriteHeader(int status);

  // Appends body bytes, with an implicit WriteHeader(200) first. Fails when
  // the status allows no body, when more than the declared Content-Length
  // would be written, or when the client is gone (then every later write
  // fails too and the connection is closed after the handler).
  [[nodiscard]] Status Write(std::string_view data);

  // Like Write, for bytes that outlive the handler: `data` from `offset`,
  // `length` bytes. While nothing else is buffered they are sent from where
  // they are, without a copy.
  [[nodiscard]] Status WriteShared(std::shared_ptr<const std::string> data, size_t offset,
                                   size_t length);

  // Sends `count` bytes of the open file `fd` from `offset` as body bytes,
  // like Write. Buffered bytes and the header go out first; the file is sent
  // with sendfile(2), or copied through a buffer when the kernel cannot.
  // The file must hold the bytes: if it ends early the connection is closed.
  [[nodiscard]] Status SendFile(int fd, int64_t offset, int64_t count);

  // Sends the header (fixing the framing: no Content-Length is computed
  // after this) and every buffered byte now.
  [[nodiscard]] Status Flush();

  // Ends the exchange by closing the connection: if nothing was sent yet,
  // the client gets no reply at all, not even an empty 200; otherwise the
  // reply is cut off. Later writes fail.
  void CloseWithoutReply();
  void Abort() { CloseWithoutReply(); }

  // The methods the requested resource allows ("GET, HEAD"): a 405 reply
  // carries them as its Allow field unless the handler set one itself, so
  // that every 405 says what would be allowed.
  void SetAllow(std::string methods) { allow_ = std::move(methods); }

  // The status of the reply: 0 until WriteHeader or the first write.
  int StatusCode() const { return status_; }
  // Whether CloseWithoutReply ended the exchange before any reply went out.
  bool ClosedWithoutReply() const { return aborted_ && !committed_; }
  // Body bytes the handler wrote (also those counted but not sent for HEAD).
  int64_t BytesWritten() const { return written_; }
  // Whether the status was set (by WriteHeader or a write).
  bool WroteHeader() const { return status_ != 0; }

 private:
  friend class internal::Exchange;
  // Room for the fields a reply usually has, so that setting them does not
  // grow the list field by field.
  explicit ResponseWriter(internal::Exchange& ex) : ex_(ex) { header_.Reserve(16); }

  // The header block to send now (marks the header as sent and fixes the
  // framing); `final` when the handler has returned and all its output is
  // buffered, so that its length is known.
  std::string BuildHeader(bool final);
  // Sends the header if it is not out yet, then the buffered bytes and
  // `extra` as body bytes; `final` adds the end of a chunked body.
  Status Emit(std::string_view extra, bool final, bool more = false);
  // Checks common to Write and SendFile before `n` more body bytes.
  Status Admit(int64_t n);
  // Called once the handler has returned: sends what is left.
  Status Finish();
  Status Broken(Error e);
  // Moves the shared bytes into buf_, for bytes that follow them; or drops them.
  void absorbShared();
  void dropShared();

  internal::Exchange& ex_;
  Headers header_;
  // Made by WriteHeader from header_ as it was then: the status line and the
  // fields, without the handler's Connection fields, which are kept apart
  // (with where they go) as they are left out when the connection closes.
  std::string head_;
  std::vector<std::pair<size_t, std::string>> connection_fields_;
  bool connection_close_ = false;  // the first Connection field says "close"
  bool has_date_ = false;
  int status_ = 0;
  bool committed_ = false;
  bool chunked_ = false;
  bool body_allowed_ = true;  // by status; HEAD is handled separately
  bool aborted_ = false;
  std::string allow_;
  int64_t declared_length_ = -1;
  int64_t written_ = 0;
  std::string buf_;
  // Body bytes after buf_, sent from where they are (see WriteShared).
  std::shared_ptr<const std::string> shared_;
  std::string_view shared_part_;
  std::optional<Error> error_;
};

}  // namespace fh::http
