#include "wire.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#pragma GCC diagnostic pop

#include "fuzz.h"
#include "http/exchange.h"
#include "http/io.h"

namespace fh::fuzz {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using http::internal::Exchange;
using http::internal::RequestParser;

namespace {

// Both ends of a connection: the server's and the client's, which has sent
// the whole input and shut its sending side.
class Socket {
 public:
  explicit Socket(std::string_view wire) {
    FH_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd_) == 0);
    int big = 1 << 20;
    ::setsockopt(fd_[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(fd_[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    size_t sent = 0;
    while (sent < wire.size()) {
      ssize_t n = ::send(fd_[1], wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
      FH_FUZZ_CHECK(n > 0);
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd_[1], SHUT_WR);
    ::fcntl(fd_[1], F_SETFL, O_NONBLOCK);
  }
  ~Socket() {
    ::close(fd_[0]);
    ::close(fd_[1]);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int server() const { return fd_[0]; }

  // Everything the server has written so far.
  std::string Replies() const {
    std::string out;
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd_[1], buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_[2] = {-1, -1};
};

// Reads one request header as the connection's async_read_header does: the
// parser gets what the buffer holds, and reads of at most `read_size` bytes
// follow until the header is complete, the buffer is full or the client has
// stopped. Then, as the connection does, the whole head is held against the
// limit.
beast::error_code ReadHeader(int fd, beast::flat_buffer& buffer, RequestParser& parser,
                             size_t read_size, size_t max_header_bytes) {
  size_t head = 0;
  for (;;) {
    if (buffer.size() > 0) {
      beast::error_code ec;
      size_t used = http::internal::PutGuarded(parser, buffer, ec);
      head += used;
      if (!ec && parser.is_header_done()) {
        if (!http::internal::HeadWithinLimit(head, max_header_bytes)) {
          return bhttp::error::header_limit;
        }
        return {};
      }
      if (ec && ec != bhttp::error::need_more) return ec;
      if (!ec && used > 0) continue;
    }
    size_t room = std::min(buffer.max_size() - buffer.size(), read_size);
    if (room == 0) return bhttp::error::buffer_overflow;
    auto space = buffer.prepare(room);
    ssize_t n = ::recv(fd, space.data(), space.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    FH_FUZZ_CHECK(n >= 0);
    if (n == 0) {
      return parser.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
    }
    buffer.commit(static_cast<size_t>(n));
  }
}

std::string FirstLine(std::string_view s) { return std::string(s.substr(0, s.find("\r\n"))); }

// Parses the replies of the requests in order (`head[i]`: the request was a
// HEAD) and gives their status codes; interim 1xx replies are skipped.
std::string CheckReplies(std::string_view bytes, const std::vector<bool>& head) {
  std::string statuses;
  for (bool isHead : head) {
    for (;;) {
      bhttp::response_parser<bhttp::string_body> p;
      p.header_limit(1 << 20);
      p.body_limit(1 << 24);
      p.eager(true);
      if (isHead) p.skip(true);
      beast::error_code ec;
      size_t used = p.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
      bytes.remove_prefix(used);
      if (ec == bhttp::error::need_more || (!ec && !p.is_done())) {
        // Only a body delimited by the end of the connection may end here.
        p.put_eof(ec);
      }
      if (ec || !p.is_done()) {
        std::fprintf(stderr, "reply does not parse (%s) at: %s\n", ec.message().c_str(),
                     std::string(bytes.substr(0, 200)).c_str());
      }
      FH_FUZZ_CHECK(!ec && p.is_done());
      unsigned code = p.get().result_int();
      if (code >= 100 && code < 200) continue;
      statuses += std::to_string(code);
      statuses += ' ';
      break;
    }
  }
  FH_FUZZ_CHECK(bytes.empty());
  return statuses;
}

}  // namespace

bool CleanFieldValue(std::string_view v) {
  if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  return v.empty() ||
         (v.front() != ' ' && v.front() != '\t' && v.back() != ' ' && v.back() != '\t');
}

std::string ServeWire(std::string_view wire, const Wire& opts, const WireHandler& handler) {
  if (wire.size() > kMaxWireBytes) return {};
  Socket sock(wire);
  beast::flat_buffer buffer(http::internal::HeaderBufferLimit(opts.max_header_bytes));
  std::string transcript;
  std::vector<bool> answered;  // per reply sent: whether its request was a HEAD
  for (size_t n = 0; n < opts.max_requests; ++n) {
    RequestParser parser;
    http::internal::SetUpParser(parser, opts.max_header_bytes);
    beast::error_code ec =
        ReadHeader(sock.server(), buffer, parser, opts.read_size, opts.max_header_bytes);
    if (ec) {
      transcript += "header: " + ec.message() + "\n";
      break;
    }
    Exchange ex(Exchange::Io{sock.server(), &buffer, &parser, "127.0.0.1:40000", nullptr});
    if (auto refusal = ex.Prepare()) {
      FH_FUZZ_CHECK(http::internal::SendAll(sock.server(), {*refusal}));
      answered.push_back(false);
      transcript += "refused: " + FirstLine(*refusal) + "\n";
      break;
    }
    transcript += "served\n";
    ex.Run([&](http::ResponseWriter& w, http::Request& r) { handler(w, r, &transcript); });
    if (!ex.Aborted()) answered.push_back(ex.request().Method() == "HEAD");
    if (!ex.Reusable()) break;
  }
  transcript += "replies: " + CheckReplies(sock.Replies(), answered) + "\n";
  return transcript;
}

}  // namespace fh::fuzz
