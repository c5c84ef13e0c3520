// The system calls the tree operations make, behind an interface that tests
// replace to make any one of them fail (a full disk, an I/O error, a disk
// taken away between two steps).
//
// Every call has the meaning and the result of the system call it is named
// after: a descriptor, a byte count or 0 on success, -1 with errno set on
// failure. Paths are taken relative to the folder descriptor `dir`, or to the
// working directory when it is AT_FDCWD. Implementations must be safe to call
// from several threads at once.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/error.h"

namespace fh::tree {

class Disk {
 public:
  virtual ~Disk() = default;

  virtual int Open(int dir, const char* path, int flags, mode_t mode) = 0;  // openat(2)
  virtual ssize_t Read(int fd, void* buf, size_t n) = 0;
  virtual ssize_t Write(int fd, const void* buf, size_t n) = 0;
  virtual int Fsync(int fd) = 0;
  // Starts writing the file's changed pages to the disk without waiting
  // (sync_file_range with SYNC_FILE_RANGE_WRITE), so that a later Fsync has
  // less to wait for.
  virtual int StartWriteback(int fd) = 0;
  virtual int Close(int fd) = 0;
  // fstatat(2) without following a link at the end of `path`; with an empty
  // `path`, the open file `dir` itself (AT_EMPTY_PATH).
  virtual int Lstat(int dir, const char* path, struct stat* st) = 0;
  virtual int Mkdir(int dir, const char* path, mode_t mode) = 0;  // mkdirat(2)
  virtual int Unlink(int dir, const char* path, int flags) = 0;   // unlinkat(2)
  // renameat2(2); `flags` is 0, RENAME_NOREPLACE or RENAME_EXCHANGE.
  virtual int Rename(int fromDir, const char* from, int toDir, const char* to, unsigned flags) = 0;
  // utimensat(2) without following a link; with an empty `path`, the open
  // file `dir` itself (futimens).
  virtual int SetTimes(int dir, const char* path, const struct timespec times[2]) = 0;
  // copy_file_range(2) from the current offsets of both files: the bytes
  // copied, 0 at the end of `in`.
  virtual ssize_t CopyRange(int in, int out, size_t n) = 0;
  virtual off_t SeekEnd(int fd) = 0;           // lseek(2) to the end
  virtual int Chmod(int fd, mode_t mode) = 0;  // fchmod(2)
  virtual int Syncfs(int fd) = 0;              // syncfs(2)
  // The names in the open folder `fd` but "." and "..", in no set order.
  // `fd` stays open and its own.
  virtual int ReadDir(int fd, std::vector<std::string>* names) = 0;
};

// The real system calls.
Disk& SystemDisk();

// The calls a FaultDisk tells apart.
enum class Call {
  kOpen,
  kRead,
  kWrite,  // also copy_file_range, which writes
  kFsync,
  kClose,
  kLstat,
  kMkdir,
  kUnlink,
  kRename,
  kSetTimes,
  kChmod,
  kSeek,
  kSyncfs,
  kReadDir,
};

// What a fault rule is asked about one call: the call and the path it acts
// on as given (for calls on a descriptor, the path it was opened with; for a
// rename, the source).
struct CallInfo {
  Call call;
  std::string_view path;
  unsigned flags = 0;  // of a rename: RENAME_NOREPLACE, RENAME_EXCHANGE or 0
};

// For tests: the system's calls, except those a rule fails. The rule is asked
// before every call and gives the errno to fail it with, or 0 to run it.
class FaultDisk : public Disk {
 public:
  using Rule = std::function<int(const CallInfo&)>;

  explicit FaultDisk(Disk& real = SystemDisk()) : real_(real) {}
  // Replaces the rule; an empty rule fails nothing.
  void SetRule(Rule rule);
  // How many calls of `c` ran or were failed since the start.
  int Count(Call c) const;

  int Open(int dir, const char* path, int flags, mode_t mode) override;
  ssize_t Read(int fd, void* buf, size_t n) override;
  ssize_t Write(int fd, const void* buf, size_t n) override;
  int Fsync(int fd) override;
  int StartWriteback(int fd) override;
  int Close(int fd) override;
  int Lstat(int dir, const char* path, struct stat* st) override;
  int Mkdir(int dir, const char* path, mode_t mode) override;
  int Unlink(int dir, const char* path, int flags) override;
  int Rename(int fromDir, const char* from, int toDir, const char* to, unsigned flags) override;
  int SetTimes(int dir, const char* path, const struct timespec times[2]) override;
  ssize_t CopyRange(int in, int out, size_t n) override;
  off_t SeekEnd(int fd) override;
  int Chmod(int fd, mode_t mode) override;
  int Syncfs(int fd) override;
  int ReadDir(int fd, std::vector<std::string>* names) override;

 private:
  // The errno the rule gives for the call, counting it.
  int fault(Call c, std::string_view path, unsigned flags = 0);
  std::string pathOf(int fd) const;

  Disk& real_;
  mutable std::mutex mu_;
  Rule rule_;                                 // guarded by mu_
  std::unordered_map<int, std::string> fds_;  // guarded by mu_: path each descriptor was opened as
  std::unordered_map<int, int> counts_;       // guarded by mu_
};

// ---- helpers over a Disk, with errors as Error values ----

// Removes `name` in the folder `dir` with everything below it, never
// following a link (a link is removed itself). An absent entry is no error.
[[nodiscard]] Status RemoveTree(Disk& d, int dir, const std::string& name,
                                const std::string& shown);
// The same for a path.
[[nodiscard]] Status RemoveTree(Disk& d, const std::string& path);

// Copies what is left to read of `in` to `out` from their offsets: in the
// kernel where the file system can, else through a pooled buffer; false with
// errno set when a read or write fails.
bool CopyAll(Disk& d, int in, int out);

// A folder descriptor opened through a Disk, closed when it goes.
class DirFd {
 public:
  DirFd(Disk& d, int dir, const std::string& path, int flags = O_RDONLY);
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd();
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int err() const { return err_; }

 private:
  Disk& d_;
  int fd_;
  int err_ = 0;
};

}  // namespace fh::tree
