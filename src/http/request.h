// The request a handler serves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.h"
#include "http/url.h"
#include "util/error.h"

namespace fh::http {

namespace internal {
class Exchange;
}

// The body ended before the announced length, its chunked framing was cut
// off, or the client went away while it was being read. A handler that gets
// it should stop: the connection will be closed whatever it answers.
inline constexpr std::string_view kErrBodyIncompleteText = "unexpected EOF";
// Reading went past the limit set with SetBodyLimit; the usual answer is 413.
inline constexpr std::string_view kErrBodyTooLargeText = "http: request body too large";

// Whether `e` (or an error it wraps) is the incomplete-body error.
bool IsBodyIncomplete(const Error& e);
// Whether `e` (or an error it wraps) is the body-limit error.
bool IsBodyTooLarge(const Error& e);

struct BasicCredentials {
  std::string user;
  std::string password;
};

// One request as the server read it. A handler gets it by reference; it is
// valid until the handler returns and is used by the handler's thread only.
class Request {
 public:
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The method exactly as sent: "GET", "PROPFIND", "MKCOL", ...
  std::string_view Method() const { return method_; }
  // The request-target exactly as sent: "/remote.php/dav/files/a%20b?x=1".
  std::string_view Target() const { return target_; }
  // The percent-decoded path: "/remote.php/dav/files/a b". "%2F" decodes to
  // "/" here; EscapedPath keeps it. For "OPTIONS *" the path is "*".
  std::string_view Path() const { return path_; }
  // The path part of the target as sent, still percent-encoded.
  std::string_view EscapedPath() const { return escaped_path_; }
  // The text after "?" as sent (without the "?"), "" when there is none.
  std::string_view RawQuery() const { return raw_query_; }
  // The first decoded value of a query parameter, "" when absent.
  std::string Query(std::string_view name) const { return QueryValues().Get(name); }
  // Every query parameter in order (malformed pairs left out).
  const Values& QueryValues() const;

  const Headers& Header() const { return header_; }
  Headers& Header() { return header_; }
  // The host the request was sent to: from an absolute target, else the Host
  // field; with its port when one was given.
  std::string_view Host() const { return host_; }
  // The client's address: "127.0.0.1:54321" or "[::1]:5555".
  std::string_view RemoteAddr() const { return remote_addr_; }
  // The announced body length; -1 when unknown (a chunked body), 0 when the
  // request has no body.
  int64_t ContentLength() const { return content_length_; }
  // "HTTP/1.1" or "HTTP/1.0".
  std::string_view Proto() const {
    return proto_major_ == 1 && proto_minor_ == 0 ? "HTTP/1.0" : "HTTP/1.1";
  }
  int ProtoMajor() const { return proto_major_; }
  int ProtoMinor() const { return proto_minor_; }

  // Reads up to `n` body bytes into `buf` (chunked bodies arrive decoded);
  // 0 at the end of the body. Errors are the incomplete-body error (client
  // gone or fewer bytes than announced), the body-limit error, or a malformed
  // chunked framing; any error repeats on later calls. When the client asked
  // "Expect: 100-continue", the first call sends "100 Continue" (a handler
  // that answers without reading never invites the body). Blocks until data
  // arrives, up to the server's io_timeout without any byte (then the
  // incomplete-body error).
  [[nodiscard]] Result<size_t> ReadBody(char* buf, size_t n);
  // The whole body, failing with the body-limit error when it is longer than
  // `max_bytes` (the limit of SetBodyLimit applies as well).
  [[nodiscard]] Result<std::string> ReadAllBody(int64_t max_bytes);
  // Caps the number of body bytes this request may deliver: a read beyond it
  // fails with the body-limit error (at once when the announced length is
  // larger), and the connection is closed after the reply. Negative: no cap.
  void SetBodyLimit(int64_t max_bytes) { body_limit_ = max_bytes; }

  // Parses the query, and for POST, PUT and PATCH with the type
  // application/x-www-form-urlencoded also the body (at most `max_bytes` of
  // it; more is the body-limit error). Done once: later calls return the
  // first result. FormValue and PostFormValue call it with 10 MiB when it was
  // not called before.
  [[nodiscard]] Status ParseForm(int64_t max_bytes = kDefaultMaxFormBytes);
  // The first value of a form field: from the body first, then from the query.
  std::string FormValue(std::string_view name);
  // The first value of a field of the body only.
  std::string PostFormValue(std::string_view name);
  // Body fields followed by query fields, and body fields alone (after ParseForm).
  const Values& Form() const { return form_; }
  const Values& PostForm() const { return post_form_; }

  // The value of the first cookie of that name, from every Cookie field.
  std::optional<std::string> Cookie(std::string_view name) const;
  // The credentials of "Authorization: Basic <base64 of user:password>": the
  // scheme word in any letter case, standard padded base64, split at the first
  // colon. Nothing when the field is absent or not of that form.
  std::optional<BasicCredentials> BasicAuth() const;

  static constexpr int64_t kDefaultMaxFormBytes = 10 << 20;

 private:
  friend class internal::Exchange;
  Request() = default;

  std::string method_;
  std::string target_;
  std::string path_;
  std::string escaped_path_;
  std::string raw_query_;
  std::string host_;
  std::string remote_addr_;
  Headers header_;
  int64_t content_length_ = 0;
  int proto_major_ = 1;
  int proto_minor_ = 1;
  int64_t body_limit_ = -1;
  mutable std::optional<Values> query_;
  std::optional<Status> form_status_;
  Values form_;
  Values post_form_;
  internal::Exchange* exchange_ = nullptr;
};

}  // namespace fh::http
