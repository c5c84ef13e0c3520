// File-system helpers over the system calls, with errors as Error values
// ("<op> <path>: <reason>", kind following errno).
#pragma once

#include <sys/types.h>

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace fh {

// Creates `path` and every missing parent with permission bits `mode` (less
// the umask). An existing folder is no error; an existing non-folder is.
[[nodiscard]] Status MkdirAll(const std::string& path, mode_t mode);

// Writes all `n` bytes of `data` to `fd`, retrying after signals and short
// writes; errors name `what` (the file's path).
[[nodiscard]] Status WriteAll(int fd, const char* data, size_t n, const std::string& what);

// Up to `n` bytes of `fd` into `buf`: with pread at `*offset` (moved on by
// what was read) when it is 0 or more, so the descriptor's own offset,
// shared with whoever handed it over, stays where it is; else with read.
// Retries after signals. 0 at the end; -1 with errno set on failure.
ssize_t ReadOn(int fd, void* buf, size_t n, off_t* offset);

// The folder part of a slash-separated path: everything before the last "/",
// cleaned; "." when there is no "/", "/" for a top-level entry.
std::string DirName(const std::string& path);

// An open file descriptor, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the error of close(2).
  Status Close(std::string_view what) {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return Fail(Error::FromErrno("close", what, errno));
    return Ok();
  }

 private:
  int fd_;
};

}  // namespace fh
