/*
 * Moves bytes between non-blocking sockets and memory or files, trying the system call first and
 * waiting in poll only when the kernel reports that it would block. The receive and send loops
 * share WaitReady, which applies both the idle timeout and the optional minimum rate. Callers that
 * pass a Pace must keep the same one across the calls of a transfer, since the bytes moved and the
 * time waited add up in it.
 */
#include "http/io.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace fh::http::internal {

namespace {

// Both limits fail with kDeadline, and the two tests below tell them apart by comparing the
// message with these texts, so the texts must stay different from each other.
constexpr std::string_view kIoTimeoutText = "i/o timeout";
constexpr std::string_view kTooSlowText = "transfer below the minimum rate";

using Clock = std::chrono::steady_clock;

// Waits until the socket is ready for `events`, at most `timeout`, and no
// longer than `pace` allows; errors and hang-ups count as ready, so the next
// call reports them.
Status WaitReady(int sock, short events, std::chrono::milliseconds timeout, Pace* pace) {
  const Clock::time_point start = Clock::now();
  Clock::time_point deadline = start + timeout;
  bool by_pace = false;
  if (pace != nullptr && pace->min_rate > 0) {
    // With min_rate 1000 and a window of 5000 ms the share is 1000 * 5000 / 1000 = 5000 bytes.
    if (pace->bytes >= pace->min_rate * pace->window.count() / 1000) {
      // This stretch moved its share: a new one begins.
      pace->bytes = 0;
      pace->waited = Clock::duration::zero();
    }
    // Time left over from earlier waits in this stretch, which may have been spent in other calls.
    const Clock::duration left = pace->window - pace->waited;
    if (left <= Clock::duration::zero()) {
      return Fail(Error(ErrorKind::kDeadline, std::string(kTooSlowText)));
    }
    // The nearer limit ends the wait, and by_pace remembers which one it was for the error text.
    if (start + left < deadline) {
      deadline = start + left;
      by_pace = true;
    }
  }
  pollfd p{};
  p.fd = sock;
  p.events = events;
  BeforeClientWait();
  // Its destructor books the waiting time on every way out of the loop below, failures included.
  struct Count {
    Pace* pace;
    Clock::time_point start;
    ~Count() {
      if (pace != nullptr) pace->waited += Clock::now() - start;
    }
  } count{pace, start};
  for (;;) {
    // Worked out anew on each turn, so interrupted polls do not extend the wait. Rounding up turns
    // 0.4 ms into 1, where rounding down would make poll return at once and the loop spin until
    // the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return Fail(
          Error(ErrorKind::kDeadline, std::string(by_pace ? kTooSlowText : kIoTimeoutText)));
    }
    int wait = static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
    int r = ::poll(&p, 1, wait);
    if (r > 0) return Ok();
    // An interrupted poll and one that ran out (0) both go round again, and the check at the top
    // decides whether time is up.
    if (r < 0 && errno != EINTR) return Fail(Error::FromErrno("poll", "", errno));
  }
}

void moved(Pace* pace, int64_t n) {
  if (pace != nullptr) pace->bytes += n;
}

}  // namespace

bool IsIoTimeout(const Error& e) {
  // Callers may have wrapped the error, so the whole chain of causes is searched.
  for (const Error* c = &e; c != nullptr; c = c->cause()) {
    if (c->kind() == ErrorKind::kDeadline && c->message() == kIoTimeoutText) return true;
  }
  return false;
}

bool IsTooSlow(const Error& e) {
  for (const Error* c = &e; c != nullptr; c = c->cause()) {
    if (c->kind() == ErrorKind::kDeadline && c->message() == kTooSlowText) return true;
  }
  return false;
}

Result<size_t> RecvSome(int sock, char* buf, size_t n, std::chrono::milliseconds timeout,
                        Pace* pace) {
  for (;;) {
    ssize_t r = ::recv(sock, buf, n, 0);
    if (r >= 0) {
      moved(pace, r);
      return static_cast<size_t>(r);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Acknowledge what came so far before waiting: a client that sends the
      // header and the body in separate writes without TCP_NODELAY (the
      // desktop client does) holds the body back until the header is
      // acknowledged, and a delayed acknowledgement would cost it 40 ms per
      // request. Not a socket option that matters on other descriptors.
      const int one = 1;
      (void)::setsockopt(sock, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      FH_RETURN_IF_ERROR(WaitReady(sock, POLLIN, timeout, pace));
      continue;
    }
    return Fail(Error::FromErrno("read", "", errno));
  }
}

Status SendAll(int sock, std::initializer_list<std::string_view> parts, bool more,
               std::chrono::milliseconds timeout, Pace* pace) {
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  for (std::string_view p : parts) {
    // Empty parts are left out, so if all are empty nothing is sent and the call succeeds. The
    // const_cast is needed because iovec has no const form; sendmsg only reads the bytes.
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  }
  size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = iov.size() - first;
    ssize_t r = ::sendmsg(sock, &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        FH_RETURN_IF_ERROR(WaitReady(sock, POLLOUT, timeout, pace));
        continue;
      }
      return Fail(Error::FromErrno("write", "", errno));
    }
    moved(pace, r);
    auto left = static_cast<size_t>(r);
    // Steps past what was sent in full, then trims the part that was cut. With parts of 10 and 20
    // bytes and 15 sent, the first is passed, left is 5, and the second resumes 5 bytes in with 15
    // to go.
    while (first < iov.size() && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return Ok();
}

Status SendFileAll(int sock, int fd, int64_t offset, int64_t count, bool* unsupported,
                   std::chrono::milliseconds timeout, Pace* pace) {
  *unsupported = false;
  off_t off = offset;
  int64_t left = count;
  bool sentAny = false;
  while (left > 0) {
    // One call is asked for at most 1 GiB, so 2.5 GiB takes at least three calls.
    size_t chunk = left > (int64_t{1} << 30) ? size_t{1} << 30 : static_cast<size_t>(left);
    // The kernel advances `off` by what it sent, so a retry goes on from the right place and the
    // descriptor's own file position is not used.
    ssize_t r = ::sendfile(sock, fd, &off, chunk);
    if (r > 0) {
      left -= r;
      sentAny = true;
      moved(pace, r);
      continue;
    }
    // Without this a file that was cut short would keep the loop running forever.
    if (r == 0) return Fail("sendfile: file ended before the expected size");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      FH_RETURN_IF_ERROR(WaitReady(sock, POLLOUT, timeout, pace));
      continue;
    }
    // Allowed only before the first byte: a caller that then copies from `offset` would otherwise
    // send the beginning twice. The status is Ok in this case, so callers must look at
    // `*unsupported` before they take the bytes as sent.
    if (!sentAny && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      *unsupported = true;
      return Ok();
    }
    return Fail(Error::FromErrno("sendfile", "", errno));
  }
  return Ok();
}

}  // namespace fh::http::internal
