/*
 * Serves small files from memory while the caller's stat matches the kept entry, and reads the
 * disk otherwise. A caller tries Find first and calls Load on a miss; Load reads without holding
 * mu_ and passes settled content to keep. The list, the index and the byte total change together
 * under mu_, and the least recently used entries go first when the total would pass its limit.
 */
#include "vfs/content.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iterator>

namespace fh::vfs {

namespace {

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

int64_t Nanos(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Up to `size` bytes from the start of `fd`: fewer when the file shrank.
Result<std::string> ReadUpTo(int fd, int64_t size, const std::string& what) {
  std::string out;
  int err = 0;
  // The callback can return only the new length, so a read error leaves through err.
  out.resize_and_overwrite(static_cast<size_t>(size), [&](char* p, size_t n) {
    size_t done = 0;
    while (done < n) {
      const ssize_t r = ::pread(fd, p + done, n - done, static_cast<off_t>(done));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) err = errno;
      if (r <= 0) break;
      done += static_cast<size_t>(r);
    }
    return done;
  });
  if (err != 0) return Fail(Error::FromErrno("read", what, err));
  return out;
}

}  // namespace

bool ContentCache::Same(const Entry& e, const struct stat& st) {
  return e.size == st.st_size && SameTime(e.mtime, st.st_mtim) && SameTime(e.ctime, st.st_ctim);
}

std::shared_ptr<const std::string> ContentCache::Find(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) return nullptr;
  std::lock_guard lock(mu_);
  auto it = byId_.find(Identity{st.st_dev, st.st_ino});
  if (it == byId_.end()) return nullptr;
  Order::iterator e = it->second;
  if (!Same(*e, st)) {
    forget(e);
    return nullptr;
  }
  // Splicing moves the node without invalidating iterators, so the one in byId_ stays good.
  order_.splice(order_.begin(), order_, e);
  return e->bytes;
}

void ContentCache::keep(const struct stat& st, std::shared_ptr<const std::string> bytes) {
  std::lock_guard lock(mu_);
  const Identity id{st.st_dev, st.st_ino};
  // Another thread may have loaded the same file meanwhile; its entry goes first, so that no
  // identity has two entries or counts twice.
  if (auto it = byId_.find(id); it != byId_.end()) forget(it->second);
  while (!order_.empty() && bytes_ + st.st_size > kMaxBytes) forget(std::prev(order_.end()));
  order_.push_front(Entry{id, st.st_size, st.st_mtim, st.st_ctim, std::move(bytes)});
  byId_.emplace(id, order_.begin());
  bytes_ += st.st_size;
}

void ContentCache::forget(Order::iterator e) {
  bytes_ -= e->size;
  // The id is read from the list node, so the node itself must go last.
  byId_.erase(e->id);
  order_.erase(e);
}

Result<FileContent> ContentCache::Load(const std::string& real) {
  FileContent out;
  // Taken before the file is looked at: a write after this moment gives the
  // file a change time past the one read below, whatever the granularity of
  // its timestamps, as long as that lies kSettle before this moment.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  Fd fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Error::FromErrno("open", real, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno("fstat", real, errno));
  out.size = st.st_size;
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) {
    out.fd = std::move(fd);
    return out;
  }
  FH_ASSIGN_OR_RETURN(std::string data, ReadUpTo(fd.get(), st.st_size, real));
  // A file that shrank after fstat comes back short: it is served at the length read but not kept.
  const bool whole = static_cast<int64_t>(data.size()) == st.st_size;
  out.size = static_cast<int64_t>(data.size());
  auto bytes = std::make_shared<const std::string>(std::move(data));
  // With two seconds to settle, a change 1.5 s before now is not kept and one 2 s before is; a
  // change time in the future gives a negative age and is not kept either.
  if (whole && Nanos(now) - Nanos(st.st_ctim) >= settle_.count()) keep(st, bytes);
  out.bytes = std::move(bytes);
  return out;
}

size_t ContentCache::Entries() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

int64_t ContentCache::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace fh::vfs
