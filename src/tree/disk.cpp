/*
 * Runs the file system calls of the tree operations, either straight against the kernel or through
 * a layer that can make chosen calls fail, and builds recursive removal and whole-file copying on
 * top. Results travel as a return value plus errno, so errno is saved wherever a further call
 * could change it. The failing layer counts a call, asks its rule and then passes it on,
 * remembering the path of a descriptor from open to close so that the rule can be told it. The
 * helpers work on whichever layer they are given.
 */
#include "tree/disk.h"

#include <dirent.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/bufpool.h"
#include "util/strings.h"

namespace fh::tree {

namespace {

int retried(const std::function<int()>& call) {
  int rc;
  do {
    rc = call();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

class System final : public Disk {
 public:
  int Open(int dir, const char* path, int flags, mode_t mode) override {
    return retried([&] { return ::openat(dir, path, flags | O_CLOEXEC, mode); });
  }
  // Has its own loop because `retried` returns int, which would narrow a byte count; Write and
  // CopyRange do the same.
  ssize_t Read(int fd, void* buf, size_t n) override {
    ssize_t r;
    do {
      r = ::read(fd, buf, n);
    } while (r < 0 && errno == EINTR);
    return r;
  }
  ssize_t Write(int fd, const void* buf, size_t n) override {
    ssize_t r;
    do {
      r = ::write(fd, buf, n);
    } while (r < 0 && errno == EINTR);
    return r;
  }
  int Fsync(int fd) override {
    return retried([&] { return ::fsync(fd); });
  }
  int StartWriteback(int fd) override {
    // Offset 0 with length 0 covers the file from its start to its end.
    return retried([&] { return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); });
  }
  // Not retried: after EINTR the descriptor is gone all the same.
  int Close(int fd) override { return ::close(fd); }
  int Lstat(int dir, const char* path, struct stat* st) override {
    // Without AT_EMPTY_PATH an empty path fails with ENOENT instead of naming `dir` itself.
    const int flags = *path == '\0' ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
    return ::fstatat(dir, path, st, flags);
  }
  int Mkdir(int dir, const char* path, mode_t mode) override {
    return retried([&] { return ::mkdirat(dir, path, mode); });
  }
  int Unlink(int dir, const char* path, int flags) override { return ::unlinkat(dir, path, flags); }
  int Rename(int fromDir, const char* from, int toDir, const char* to, unsigned flags) override {
    return ::renameat2(fromDir, from, toDir, to, flags);
  }
  int SetTimes(int dir, const char* path, const struct timespec times[2]) override {
    if (*path == '\0') return ::futimens(dir, times);
    return ::utimensat(dir, path, times, AT_SYMLINK_NOFOLLOW);
  }
  ssize_t CopyRange(int in, int out, size_t n) override {
    ssize_t r;
    do {
      // Null offsets make the kernel use and advance both descriptors' own offsets; CopyAll relies
      // on this to go on from where a call stopped.
      r = ::copy_file_range(in, nullptr, out, nullptr, n, 0);
    } while (r < 0 && errno == EINTR);
    return r;
  }
  off_t SeekEnd(int fd) override { return ::lseek(fd, 0, SEEK_END); }
  int Chmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int Syncfs(int fd) override { return ::syncfs(fd); }
  int ReadDir(int fd, std::vector<std::string>* names) override {
    // A second descriptor of the folder: closedir closes the one it reads.
    const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return -1;
    // Opening "." gives a separate read position starting at the first entry, where a dup would
    // share that of `fd`; the same `fd` can thus be listed again.
    DIR* d = ::fdopendir(own);
    if (d == nullptr) {
      const int e = errno;
      ::close(own);
      errno = e;
      return -1;
    }
    names->clear();
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call. After an error `names` may hold part of the list.
    for (errno = 0; dirent* e = ::readdir(d); errno = 0) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names->emplace_back(n);
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) {
      errno = err;
      return -1;
    }
    return 0;
  }
};

}  // namespace

Disk& SystemDisk() {
  static System sys;
  return sys;
}

// ---- FaultDisk ----

void FaultDisk::SetRule(Rule rule) {
  std::lock_guard lock(mu_);
  rule_ = std::move(rule);
}

int FaultDisk::Count(Call c) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(static_cast<int>(c));
  return it == counts_.end() ? 0 : it->second;
}

int FaultDisk::fault(Call c, std::string_view path, unsigned flags) {
  Rule rule;
  {
    std::lock_guard lock(mu_);
    ++counts_[static_cast<int>(c)];
    // The rule is copied and then run without the lock, so it may itself call Count or SetRule
    // without deadlock. It can run in several threads at once, and a replaced rule may still be
    // finishing.
    rule = rule_;
  }
  return rule ? rule(CallInfo{c, path, flags}) : 0;
}

// Gives a copy, since another thread may close the descriptor meanwhile; empty for a descriptor
// not opened through this object.
std::string FaultDisk::pathOf(int fd) const {
  std::lock_guard lock(mu_);
  auto it = fds_.find(fd);
  return it == fds_.end() ? std::string() : it->second;
}

#define FH_FAULT(call, path)                 \
  if (const int e = fault((call), (path))) { \
    errno = e;                               \
    return -1;                               \
  }

int FaultDisk::Open(int dir, const char* path, int flags, mode_t mode) {
  FH_FAULT(Call::kOpen, path);
  const int fd = real_.Open(dir, path, flags, mode);
  if (fd >= 0) {
    std::lock_guard lock(mu_);
    // Kept as given, so a file opened relative to a folder is known by its bare name. A reused
    // descriptor number overwrites the old entry.
    fds_[fd] = path;
  }
  return fd;
}
ssize_t FaultDisk::Read(int fd, void* buf, size_t n) {
  FH_FAULT(Call::kRead, pathOf(fd));
  return real_.Read(fd, buf, n);
}
ssize_t FaultDisk::Write(int fd, const void* buf, size_t n) {
  FH_FAULT(Call::kWrite, pathOf(fd));
  return real_.Write(fd, buf, n);
}
int FaultDisk::Fsync(int fd) {
  FH_FAULT(Call::kFsync, pathOf(fd));
  return real_.Fsync(fd);
}
int FaultDisk::StartWriteback(int fd) {
  // Shares kFsync with Fsync: one Upload::AppendFile, then the file and parent flushes of
  // CommitUpload, make three such calls.
  FH_FAULT(Call::kFsync, pathOf(fd));
  return real_.StartWriteback(fd);
}
int FaultDisk::Close(int fd) {
  const std::string path = pathOf(fd);
  {
    std::lock_guard lock(mu_);
    // Forgotten before the real close: afterwards another thread's Open may get the same number,
    // and erasing then would drop its entry.
    fds_.erase(fd);
  }
  // A failed close still releases the descriptor, as close(2) does.
  if (const int e = fault(Call::kClose, path)) {
    (void)real_.Close(fd);
    // Set after the real close, which may change errno itself.
    errno = e;
    return -1;
  }
  return real_.Close(fd);
}
int FaultDisk::Lstat(int dir, const char* path, struct stat* st) {
  FH_FAULT(Call::kLstat, *path == '\0' ? pathOf(dir) : std::string(path));
  return real_.Lstat(dir, path, st);
}
int FaultDisk::Mkdir(int dir, const char* path, mode_t mode) {
  FH_FAULT(Call::kMkdir, path);
  return real_.Mkdir(dir, path, mode);
}
int FaultDisk::Unlink(int dir, const char* path, int flags) {
  FH_FAULT(Call::kUnlink, path);
  return real_.Unlink(dir, path, flags);
}
int FaultDisk::Rename(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  // Written out because FH_FAULT passes no flags. With them a rule can fail just RENAME_EXCHANGE
  // with EINVAL and send CommitUpload down its move-aside path.
  if (const int e = fault(Call::kRename, from, flags)) {
    errno = e;
    return -1;
  }
  return real_.Rename(fromDir, from, toDir, to, flags);
}
int FaultDisk::SetTimes(int dir, const char* path, const struct timespec times[2]) {
  FH_FAULT(Call::kSetTimes, *path == '\0' ? pathOf(dir) : std::string(path));
  return real_.SetTimes(dir, path, times);
}
ssize_t FaultDisk::CopyRange(int in, int out, size_t n) {
  // The rule sees only the path of `out`. EXDEV here makes CopyAll fall back to Read and Write,
  // and that Write is asked about as kWrite again.
  FH_FAULT(Call::kWrite, pathOf(out));
  return real_.CopyRange(in, out, n);
}
off_t FaultDisk::SeekEnd(int fd) {
  FH_FAULT(Call::kSeek, pathOf(fd));
  return real_.SeekEnd(fd);
}
int FaultDisk::Chmod(int fd, mode_t mode) {
  FH_FAULT(Call::kChmod, pathOf(fd));
  return real_.Chmod(fd, mode);
}
int FaultDisk::Syncfs(int fd) {
  FH_FAULT(Call::kSyncfs, pathOf(fd));
  return real_.Syncfs(fd);
}
int FaultDisk::ReadDir(int fd, std::vector<std::string>* names) {
  FH_FAULT(Call::kReadDir, pathOf(fd));
  return real_.ReadDir(fd, names);
}

#undef FH_FAULT

// ---- helpers ----

DirFd::DirFd(Disk& d, int dir, const std::string& path, int flags)
    : d_(d), fd_(d.Open(dir, path.c_str(), flags | O_DIRECTORY | O_NOFOLLOW, 0)) {
  if (fd_ < 0) err_ = errno;
}

DirFd::~DirFd() {
  if (fd_ >= 0) (void)d_.Close(fd_);
}

// Tries a plain unlink first, which removes files and links without looking at their type. Only a
// refusal that a folder would give leads to opening and emptying it; EPERM can also be a real
// refusal, so the open decides. `shown` serves error messages only.
Status RemoveTree(Disk& d, int dir, const std::string& name, const std::string& shown) {
  if (d.Unlink(dir, name.c_str(), 0) == 0) return Ok();
  const int err = errno;
  if (err == ENOENT) return Ok();
  if (err != EISDIR && err != EPERM) return Fail(Error::FromErrno("unlink", shown, err));
  DirFd sub(d, dir, name);
  if (!sub.ok()) {
    if (sub.err() == ENOENT) return Ok();
    // Not a folder after all: the unlink's own refusal is the error.
    if (sub.err() == ENOTDIR || sub.err() == ELOOP) {
      return Fail(Error::FromErrno("unlink", shown, err));
    }
    return Fail(Error::FromErrno("open", shown, sub.err()));
  }
  std::vector<std::string> names;
  if (d.ReadDir(sub.get(), &names) != 0) return Fail(Error::FromErrno("readdir", shown, errno));
  // The list is complete before anything is removed, so removal cannot disturb the reading. Each
  // level keeps its folder open while it descends, and the first error stops the walk with the
  // rest left in place.
  for (const std::string& n : names) {
    FH_RETURN_IF_ERROR(RemoveTree(d, sub.get(), n, shown + "/" + n));
  }
  if (d.Unlink(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Fail(Error::FromErrno("rmdir", shown, errno));
  }
  return Ok();
}

namespace {

// The most copy_file_range is asked to copy at once.
constexpr size_t kCopyRangeStep = size_t{1} << 30;

}  // namespace

bool CopyAll(Disk& d, int in, int out) {
  for (;;) {
    // A short count is not the end, only 0 is: 2.5 GiB takes at least three calls that copy and
    // one that returns 0.
    const ssize_t n = d.CopyRange(in, out, kCopyRangeStep);
    if (n == 0) return true;
    if (n > 0) continue;
    // Only these errors lead to the buffer loop; others, such as ENOSPC, are final. EBADF, given
    // when `out` is open for appending, is final too.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    break;  // not offered for these files: by hand from where it stopped
  }
  BufferPool::Lease buf = BufferPool::Shared().Get();
  for (;;) {
    const ssize_t n = d.Read(in, buf.data(), buf.size());
    if (n < 0) return false;
    if (n == 0) return true;
    // A write may take less than asked: if 60 of 100 bytes go out, the next call offers the
    // remaining 40.
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = d.Write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) return false;
      off += w;
    }
  }
}

Status RemoveTree(Disk& d, const std::string& path) {
  const std::string clean = CleanPath(path);
  // "/a/b/c" splits into "/a/b" and "c", "/c" into "/" and "c", and a bare "c" into "." and "c".
  const size_t slash = clean.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : clean.substr(0, slash));
  const std::string name = slash == std::string::npos ? clean : clean.substr(slash + 1);
  // For "/" the part after the slash is empty, so the root is refused here, before anything is
  // opened.
  if (name.empty() || name == "." || name == "..") return Fail("refusing to remove " + clean);
  // The folder holding the entry may be reached through links (the data
  // directory may be one); only what lies below it is never followed.
  const int fd = d.Open(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) {
    // Without its folder the entry is absent too, which counts as removed.
    if (errno == ENOENT || errno == ENOTDIR) return Ok();
    return Fail(Error::FromErrno("open", dir, errno));
  }
  Status s = RemoveTree(d, fd, name, clean);
  (void)d.Close(fd);
  return s;
}

}  // namespace fh::tree
