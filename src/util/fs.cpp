/*
 * Creates folder trees, reads and writes descriptors across signal interruptions, and takes the
 * folder part of a path. MkdirAll calls itself on the parent until it meets an existing folder,
 * then makes the missing ones on the way back. Failed system calls become Error values, except in
 * ReadOn, which leaves errno to its caller.
 */
#include "util/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/strings.h"

namespace fh {

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno("mkdir", path, ENOTDIR));
  }
  // Make the parents first, then this folder.
  std::string clean = CleanPath(path);
  size_t slash = clean.find_last_of('/');
  // A slash at position 0 means the parent is the root, which is not made.
  if (slash != std::string::npos && slash > 0) {
    FH_RETURN_IF_ERROR(MkdirAll(clean.substr(0, slash), mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first, because the stat() below may overwrite errno.
    int err = errno;
    // Another process may have made it in the meantime.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno("mkdir", path, err));
  }
  return Ok();
}

ssize_t ReadOn(int fd, void* buf, size_t n, off_t* offset) {
  ssize_t k;
  do {
    k = *offset >= 0 ? ::pread(fd, buf, n, *offset) : ::read(fd, buf, n);
  } while (k < 0 && errno == EINTR);
  if (k > 0 && *offset >= 0) *offset += k;
  return k;
}

Status WriteAll(int fd, const char* data, size_t n, const std::string& what) {
  while (n > 0) {
    const ssize_t k = ::write(fd, data, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", what, errno));
    }
    // A write of nothing sets no errno and would repeat forever, so it counts as EIO.
    if (k == 0) return Fail(Error::FromErrno("write", what, EIO));
    data += k;
    n -= static_cast<size_t>(k);
  }
  return Ok();
}

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return CleanPath(path.substr(0, slash));
}

}  // namespace fh
