#include "http/response.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "http/date.h"
#include "http/exchange.h"
#include "http/status.h"
#include "util/log.h"
#include "util/strings.h"

namespace fh::http {

namespace {

// A header value on one line: line breaks become blanks, so that no value
// can start a field of its own.
void AppendValue(std::string& out, std::string_view value) {
  const size_t at = out.size();
  out += value;
  if (value.find('\r') == std::string_view::npos && value.find('\n') == std::string_view::npos) {
    return;
  }
  for (size_t i = at; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

void AppendStatusLine(std::string& out, int status) {
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  std::string_view text = StatusText(status);
  if (text.empty()) {
    out += "status code " + std::to_string(status);
  } else {
    out += text;
  }
  out += "\r\n";
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  AppendValue(out, value);
  out += "\r\n";
}

// The Date field's value for now; formatted once a second per thread.
const std::string& CurrentDate() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    text = FormatHTTPDate(now);
    last = now;
  }
  return text;
}

std::string Hex(uint64_t n) {
  char buf[20];
  int len = std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(n));
  return std::string(buf, static_cast<size_t>(len));
}

}  // namespace

void ResponseWriter::WriteHeader(int status) {
  if (aborted_ || status_ != 0) return;
  if (status < 100 || status > 999) {
    LogError("http: invalid status code", {{"code", status}});
    status = kStatusInternalServerError;
  }
  if (status < 200 && status != 101) {
    // An interim reply goes out at once; the final status is still to come.
    if (committed_ || error_) return;
    std::string out;
    AppendStatusLine(out, status);
    for (const auto& [name, value] : header_) {
      if (ValidFieldName(name)) AppendField(out, name, value);
    }
    out += "\r\n";
    if (auto st = ex_.Send({out}); !st) (void)Broken(st.error());
    return;
  }
  status_ = status;
  body_allowed_ = BodyAllowedForStatus(status);
  if (status == kStatusMethodNotAllowed && !allow_.empty() && !header_.Has("Allow")) {
    header_.Set("Allow", allow_);
  }
  if (const std::string* cl = header_.Find("Content-Length"); cl != nullptr && !cl->empty()) {
    auto v = ParseInt64(*cl);
    if (v && *v >= 0 && cl->front() != '+') {
      declared_length_ = *v;
    } else {
      LogWarn("http: invalid Content-Length set by handler", {{"value", *cl}});
      header_.Del("Content-Length");
    }
  }
  // The fields as they are now make the reply's header; only what depends on
  // the framing, decided when the header goes out, is left for BuildHeader.
  head_.reserve(512);
  AppendStatusLine(head_, status_);
  bool first_connection = true;
  for (const auto& [name, value] : header_) {
    if (!ValidFieldName(name)) continue;
    if (EqualsIgnoreAsciiCase(name, "Transfer-Encoding")) continue;
    if (EqualsIgnoreAsciiCase(name, "Content-Length")) {
      if (!body_allowed_ || declared_length_ < 0) continue;
      AppendField(head_, name, std::to_string(declared_length_));
      continue;
    }
    if (status_ == kStatusNotModified && EqualsIgnoreAsciiCase(name, "Content-Type")) continue;
    if (EqualsIgnoreAsciiCase(name, "Connection")) {
      if (first_connection && HasToken(value, "close")) connection_close_ = true;
      first_connection = false;
      std::string line;
      AppendField(line, name, value);
      connection_fields_.emplace_back(head_.size(), std::move(line));
      continue;
    }
    if (EqualsIgnoreAsciiCase(name, "Date")) has_date_ = true;
    AppendField(head_, name, value);
  }
}

Status ResponseWriter::Admit(int64_t n) {
  if (aborted_) return Fail("http: connection closed by the handler");
  if (status_ == 0) WriteHeader(kStatusOK);
  if (!body_allowed_) return Fail(std::string(kErrBodyNotAllowedText));
  if (error_) return Fail(*error_);
  if (declared_length_ >= 0 && written_ + n > declared_length_) {
    return Fail(std::string(kErrContentLengthText));
  }
  return Ok();
}

Status ResponseWriter::Write(std::string_view data) {
  FH_RETURN_IF_ERROR(Admit(static_cast<int64_t>(data.size())));
  absorbShared();  // keeps the order of the bytes
  written_ += static_cast<int64_t>(data.size());
  if (ex_.IsHead()) {
    // Counted, not sent; past the buffer the length is as unknown as for GET.
    if (!committed_ && written_ > static_cast<int64_t>(kBufferSize)) return Emit({}, false);
    return Ok();
  }
  if (buf_.size() + data.size() <= kBufferSize) {
    if (buf_.capacity() < kBufferSize) buf_.reserve(kBufferSize);
    buf_.append(data);
    return Ok();
  }
  return Emit(data, false);
}

Status ResponseWriter::WriteShared(std::shared_ptr<const std::string> data, size_t offset,
                                   size_t length) {
  const std::string_view part = std::string_view(*data).substr(offset, length);
  if (committed_ || ex_.IsHead() || !buf_.empty() || shared_ || part.size() > kBufferSize) {
    return Write(part);
  }
  FH_RETURN_IF_ERROR(Admit(static_cast<int64_t>(part.size())));
  written_ += static_cast<int64_t>(part.size());
  shared_part_ = part;
  shared_ = std::move(data);
  return Ok();
}

void ResponseWriter::absorbShared() {
  if (!shared_) return;
  buf_.append(shared_part_);
  dropShared();
}

void ResponseWriter::dropShared() {
  shared_.reset();
  shared_part_ = {};
}

Status ResponseWriter::SendFile(int fd, int64_t offset, int64_t count) {
  if (count < 0 || offset < 0) return Fail("http: SendFile with a negative offset or count");
  FH_RETURN_IF_ERROR(Admit(count));
  absorbShared();  // keeps the order of the bytes
  if (count == 0) return Ok();
  if (ex_.IsHead()) {
    written_ += count;
    if (!committed_ && written_ > static_cast<int64_t>(kBufferSize)) return Emit({}, false);
    return Ok();
  }
  if (!committed_ && buf_.size() + static_cast<size_t>(count) <= kBufferSize) {
    // Small enough to buffer: the reply can still get a length, and head
    // and body leave in one write (one segment for a small file rather
    // than a header segment and a file segment).
    size_t at = buf_.size();
    buf_.resize(at + static_cast<size_t>(count));
    int64_t done = 0;
    while (done < count) {
      ssize_t r =
          ::pread(fd, buf_.data() + at + done, static_cast<size_t>(count - done), offset + done);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        buf_.resize(at);
        if (r == 0) return Fail("http: file ended before the expected size");
        return Fail(Error::FromErrno("read", "", errno));
      }
      done += r;
    }
    written_ += count;
    return Ok();
  }
  written_ += count;
  // Header and buffered bytes first; the file follows (as one chunk when chunked).
  FH_RETURN_IF_ERROR(Emit({}, false, true));
  if (chunked_) {
    if (auto st = ex_.Send({Hex(static_cast<uint64_t>(count)), "\r\n"}, true); !st) {
      return Broken(st.error());
    }
  }
  if (auto st = ex_.SendFile(fd, offset, count); !st) return Broken(st.error());
  if (chunked_) {
    if (auto st = ex_.Send({"\r\n"}, true); !st) return Broken(st.error());
  }
  return Ok();
}

Status ResponseWriter::Flush() {
  if (aborted_) return Fail("http: connection closed by the handler");
  if (status_ == 0) WriteHeader(kStatusOK);
  if (error_) return Fail(*error_);
  return Emit({}, false);
}

void ResponseWriter::CloseWithoutReply() {
  aborted_ = true;
  buf_.clear();
  dropShared();
  ex_.MarkAborted();
}

std::string ResponseWriter::BuildHeader(bool final) {
  committed_ = true;
  ex_.MarkFinalHeaderSent();
  // Unread request body is dealt with before the reply goes out: a client
  // that sends its whole body before reading must not be left blocked.
  ex_.SettleBody();

  const bool head = ex_.IsHead();
  const bool http11 = ex_.ProtoMinor() >= 1;
  int64_t length = declared_length_;
  if (final && body_allowed_ && length < 0 && (!head || written_ > 0)) length = written_;

  chunked_ = false;
  if (head || !body_allowed_) {
    // No body follows, so no framing either.
  } else if (length < 0) {
    if (http11) {
      chunked_ = true;
    } else {
      ex_.SetCloseAfter();  // the end of the body is the end of the connection
    }
  }
  if (connection_close_ || ex_.ShuttingDown()) ex_.SetCloseAfter();
  bool keepAlive10 = false;
  if (!http11 && ex_.Http10KeepAlive() && !ex_.CloseAfter()) keepAlive10 = true;

  std::string out = std::move(head_);
  head_.clear();
  if (!ex_.CloseAfter()) {
    // The handler's Connection fields, each where it stood among the others.
    for (auto it = connection_fields_.rbegin(); it != connection_fields_.rend(); ++it) {
      out.insert(it->first, it->second);
    }
  }
  if (!has_date_) AppendField(out, "Date", CurrentDate());
  if (declared_length_ < 0 && length >= 0 && body_allowed_) {
    AppendField(out, "Content-Length", std::to_string(length));
  }
  if (chunked_) AppendField(out, "Transfer-Encoding", "chunked");
  if (ex_.CloseAfter()) {
    if (http11) AppendField(out, "Connection", "close");
  } else if (keepAlive10 && connection_fields_.empty()) {
    AppendField(out, "Connection", "keep-alive");
  }
  out += "\r\n";
  return out;
}

Status ResponseWriter::Emit(std::string_view extra, bool final, bool more) {
  if (error_) return Fail(*error_);
  std::string head;
  if (!committed_) head = BuildHeader(final);
  if (ex_.IsHead() || !body_allowed_) {
    buf_.clear();
    dropShared();
    extra = {};
  }
  size_t len = buf_.size() + shared_part_.size() + extra.size();
  std::string chunkHead;
  std::string_view chunkTail;
  if (chunked_ && len > 0) {
    chunkHead = Hex(len) + "\r\n";
    chunkTail = "\r\n";
  }
  std::string_view end = final && chunked_ ? "0\r\n\r\n" : "";
  auto st = ex_.Send({head, chunkHead, buf_, shared_part_, extra, chunkTail, end}, more);
  buf_.clear();
  dropShared();
  if (!st) return Broken(st.error());
  return Ok();
}

Status ResponseWriter::Finish() {
  if (aborted_) return Ok();
  if (status_ == 0) WriteHeader(kStatusOK);
  if (error_) return Fail(*error_);
  FH_RETURN_IF_ERROR(Emit({}, true));
  if (declared_length_ >= 0 && !ex_.IsHead() && body_allowed_ && written_ != declared_length_) {
    // Fewer bytes than announced: the client would wait for the rest.
    ex_.SetCloseAfter();
  }
  return Ok();
}

Status ResponseWriter::Broken(Error e) {
  error_ = e;
  ex_.SetCloseAfter();
  return Fail(std::move(e));
}

}  // namespace fh::http
