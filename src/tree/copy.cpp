#include "tree/copy.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace fh::tree {

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

using Entries = std::vector<std::pair<std::string, FileInfo>>;

std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A descriptor opened through a Disk, closed when it goes.
class OpenFile {
 public:
  OpenFile(Disk& d, int fd) : d_(d), fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) (void)d_.Close(fd_);
  }
  int get() const { return fd_; }
  // Closes now; 0 or -1 with errno set.
  int Close() { return d_.Close(std::exchange(fd_, -1)); }

 private:
  Disk& d_;
  int fd_;
};

Status copyFile(Disk& d, const std::string& src, const std::string& dst, FileInfo* fi) {
  OpenFile in(d, d.Open(AT_FDCWD, src.c_str(), O_RDONLY | O_NOFOLLOW, 0));
  if (in.get() < 0) return Fail(Error::FromErrno("open", src, errno));
  struct stat st {};
  if (d.Lstat(in.get(), "", &st) != 0) return Fail(Error::FromErrno("fstat", src, errno));
  OpenFile out(d, d.Open(AT_FDCWD, dst.c_str(), O_WRONLY | O_CREAT | O_EXCL, kFileMode));
  if (out.get() < 0) return Fail(Error::FromErrno("create", dst, errno));
  if (!CopyAll(d, in.get(), out.get())) return Fail(Error::FromErrno("copy", src, errno));
  if (d.Chmod(out.get(), kFileMode) != 0) return Fail(Error::FromErrno("chmod", dst, errno));
  const timespec times[2] = {st.st_mtim, st.st_mtim};
  if (d.SetTimes(out.get(), "", times) != 0) return Fail(Error::FromErrno("utimes", dst, errno));
  struct stat made {};
  if (d.Lstat(out.get(), "", &made) != 0) return Fail(Error::FromErrno("fstat", dst, errno));
  if (out.Close() != 0) return Fail(Error::FromErrno("close", dst, errno));
  *fi = FileInfo::FromStat(nameOf(dst), made);
  return Ok();
}

Status copyEntry(Disk& d, const std::string& src, const std::string& dst, const std::string& rel,
                 const struct stat& st, bool shallow, Entries* entries) {
  if (S_ISREG(st.st_mode)) {
    FileInfo fi;
    FH_RETURN_IF_ERROR(copyFile(d, src, dst, &fi));
    entries->emplace_back(rel, std::move(fi));
    return Ok();
  }
  if (!S_ISDIR(st.st_mode)) return Ok();  // links, devices, pipes, sockets
  if (d.Mkdir(AT_FDCWD, dst.c_str(), kDirMode) != 0) {
    return Fail(Error::FromErrno("mkdir", dst, errno));
  }
  // The folder's row comes before its entries'; its information once they
  // are made, with its time set last.
  const size_t self = entries->size();
  entries->emplace_back(rel, FileInfo{});
  if (!shallow) {
    // Opened without following a link: the entry may have been replaced by
    // one since it was examined.
    DirFd dir(d, AT_FDCWD, src);
    if (!dir.ok()) return Fail(Error::FromErrno("open", src, dir.err()));
    std::vector<std::string> names;
    if (d.ReadDir(dir.get(), &names) != 0) return Fail(Error::FromErrno("readdir", src, errno));
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      struct stat est {};
      // Entries are examined as they are: a link is skipped, never followed.
      if (d.Lstat(dir.get(), n.c_str(), &est) != 0) {
        return Fail(Error::FromErrno("lstat", src + "/" + n, errno));
      }
      FH_RETURN_IF_ERROR(copyEntry(d, src + "/" + n, dst + "/" + n, rel.empty() ? n : rel + "/" + n,
                                   est, false, entries));
    }
  }
  const timespec times[2] = {st.st_mtim, st.st_mtim};
  if (d.SetTimes(AT_FDCWD, dst.c_str(), times) != 0) {
    return Fail(Error::FromErrno("utimes", dst, errno));
  }
  struct stat made {};
  if (d.Lstat(AT_FDCWD, dst.c_str(), &made) != 0) {
    return Fail(Error::FromErrno("lstat", dst, errno));
  }
  (*entries)[self].second = FileInfo::FromStat(nameOf(dst), made);
  return Ok();
}

}  // namespace

Status CopyTree(Disk& d, const std::string& src, const std::string& dst, bool shallow,
                Entries* entries) {
  entries->clear();
  struct stat st {};
  if (d.Lstat(AT_FDCWD, src.c_str(), &st) != 0) return Fail(Error::FromErrno("lstat", src, errno));
  // A link, even at the top, is never followed: what it points to is not
  // the account's to copy.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return Fail(Error::FromErrno("lstat", src, ENOENT));
  }
  return copyEntry(d, src, dst, "", st, shallow, entries);
}

}  // namespace fh::tree
