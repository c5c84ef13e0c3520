#include "chunk/transfers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "http/status.h"
#include "util/bufpool.h"
#include "util/fs.h"
#include "util/random.h"
#include "util/strings.h"

namespace fh::chunk {

namespace {

constexpr size_t kMaxTransferName = 128;
constexpr size_t kMaxChunkName = 64;
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kChunkMode = 0666;
constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kFileName = ".file";

bool validName(std::string_view name, size_t max) {
  if (name.empty() || name.size() > max) return false;
  bool dotsOnly = true;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
    if (c != '.') dotsOnly = false;
  }
  // "." and ".." would name the transfer's own folder or the one above it.
  return !dotsOnly;
}

Error notFound(std::string msg) { return Error::WithStatus(http::kStatusNotFound, std::move(msg)); }

}  // namespace

bool ValidTransfer(std::string_view name) { return validName(name, kMaxTransferName); }

bool ValidChunk(std::string_view name) {
  return validName(name, kMaxChunkName) && name != kFileName && !name.ends_with(kPartSuffix);
}

void SortChunks(std::vector<std::string>& names) {
  const bool numeric =
      std::all_of(names.begin(), names.end(), [](const std::string& n) { return ParseInt64(n); });
  if (numeric) {
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return *ParseInt64(a) < *ParseInt64(b);
    });
  } else {
    std::sort(names.begin(), names.end());
  }
}

Transfers::Transfers(vfs::VFS& fs, tree::Tree& tree, tree::Disk& disk)
    : fs_(fs), tree_(tree), d_(disk) {}

std::string Transfers::folder(std::string_view user, std::string_view transfer) const {
  return fs_.TmpDir(user) + "/chunks/" + std::string(transfer);
}

Status Transfers::Make(std::string_view user, std::string_view transfer) {
  FH_RETURN_IF_ERROR(fs_.EnsureUser(user));
  return MkdirAll(folder(user, transfer), kFolderMode);
}

Status Transfers::Put(std::string_view user, std::string_view transfer, std::string_view chunk,
                      http::Request& r) {
  const std::string dir = folder(user, transfer);
  tree::DirFd at(d_, AT_FDCWD, dir);
  // A chunk cannot make its transfer.
  if (!at.ok()) {
    if (at.err() == ENOENT || at.err() == ENOTDIR || at.err() == ELOOP) {
      return Fail(notFound("Not Found"));
    }
    return Fail(Error::FromErrno("open", dir, at.err()));
  }
  // A name of this request's own: a retry of the chunk arriving beside it
  // writes another file, and the last complete one wins.
  const std::string part =
      std::string(chunk) + "." + HexEncode(RandomBytes(6)) + std::string(kPartSuffix);
  const int fd = d_.Open(at.get(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL, kChunkMode);
  if (fd < 0) return Fail(Error::FromErrno("create", dir + "/" + part, errno));
  Status s = [&]() -> Status {
    BufferPool::Lease buf = BufferPool::Shared().Get();
    for (;;) {
      FH_ASSIGN_OR_RETURN(size_t n, r.ReadBody(buf.data(), buf.size()));
      if (n == 0) return Ok();
      for (size_t off = 0; off < n;) {
        const ssize_t w = d_.Write(fd, buf.data() + off, n - off);
        if (w < 0) return Fail(Error::FromErrno("write", dir + "/" + part, errno));
        off += static_cast<size_t>(w);
      }
    }
  }();
  if (d_.Close(fd) != 0 && s) s = Fail(Error::FromErrno("close", dir + "/" + part, errno));
  if (s && d_.Rename(at.get(), part.c_str(), at.get(), std::string(chunk).c_str(), 0) != 0) {
    s = Fail(Error::FromErrno("rename", dir + "/" + part, errno));
  }
  if (!s) (void)d_.Unlink(at.get(), part.c_str(), 0);
  return s;
}

Status Transfers::Remove(std::string_view user, std::string_view transfer) {
  return tree::RemoveTree(d_, folder(user, transfer));
}

Result<std::vector<Chunk>> Transfers::List(std::string_view user, std::string_view transfer) {
  const std::string dir = folder(user, transfer);
  tree::DirFd at(d_, AT_FDCWD, dir);
  if (!at.ok()) return Fail(notFound("404 page not found"));
  std::vector<std::string> names;
  if (d_.ReadDir(at.get(), &names) != 0) return Fail(Error::FromErrno("readdir", dir, errno));
  std::sort(names.begin(), names.end());
  std::vector<Chunk> out;
  for (const std::string& n : names) {
    if (n == kFileName || n.ends_with(kPartSuffix)) continue;
    struct stat st {};
    if (d_.Lstat(at.get(), n.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(Chunk{n, st.st_size});
  }
  return out;
}

std::shared_ptr<std::mutex> Transfers::lockOf(const std::string& key) {
  std::lock_guard lock(mu_);
  std::shared_ptr<std::mutex> m = assembling_[key].lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    assembling_[key] = m;
  }
  // Entries of finished assemblies go as new ones come.
  for (auto it = assembling_.begin(); it != assembling_.end();) {
    it = it->second.expired() ? assembling_.erase(it) : std::next(it);
  }
  return m;
}

Result<tree::Written> Transfers::Assemble(std::string_view user, std::string_view transfer,
                                          std::string_view target, const Finish& finish) {
  const std::shared_ptr<std::mutex> m = lockOf(std::string(user) + "/" + std::string(transfer));
  std::lock_guard held(*m);
  const std::string dir = folder(user, transfer);
  FH_ASSIGN_OR_RETURN(std::vector<Chunk> chunks, List(user, transfer));
  if (chunks.empty()) {
    return Fail(Error::WithStatus(http::kStatusConflict, "Conflict: no chunks"));
  }
  std::vector<std::string> names;
  names.reserve(chunks.size());
  for (const Chunk& c : chunks) names.push_back(c.name);
  SortChunks(names);
  FH_ASSIGN_OR_RETURN(std::unique_ptr<tree::Upload> up,
                      tree_.StartAssembly(user, target, dir + "/" + names[0], finish.check));
  for (size_t i = 1; i < names.size(); ++i) {
    const std::string path = dir + "/" + names[i];
    FH_RETURN_IF_ERROR(up->AppendFile(path));
    // Each piece goes as soon as it is in: the disk never holds the upload
    // twice over.
    if (d_.Unlink(AT_FDCWD, path.c_str(), 0) != 0) {
      return Fail(Error::FromErrno("unlink", path, errno));
    }
  }
  if (finish.totalLength) {
    FH_ASSIGN_OR_RETURN(int64_t got, up->Size());
    if (got != *finish.totalLength) {
      return Fail(Error::WithStatus(http::kStatusBadRequest,
                                    "size mismatch: got " + std::to_string(got) + ", expected " +
                                        std::to_string(*finish.totalLength)));
    }
  }
  FH_ASSIGN_OR_RETURN(tree::Written done, tree_.CommitUpload(*up, finish.mtime, finish.check));
  (void)Remove(user, transfer);
  return done;
}

size_t Transfers::Sweep(const std::vector<std::string>& users, int64_t before) {
  size_t removed = 0;
  for (const std::string& u : users) {
    const std::string dir = fs_.TmpDir(u) + "/chunks";
    tree::DirFd at(d_, AT_FDCWD, dir);
    if (!at.ok()) continue;
    std::vector<std::string> names;
    if (d_.ReadDir(at.get(), &names) != 0) continue;
    for (const std::string& n : names) {
      struct stat st {};
      if (d_.Lstat(at.get(), n.c_str(), &st) != 0 || st.st_mtim.tv_sec >= before) continue;
      if (tree::RemoveTree(d_, at.get(), n, dir + "/" + n)) ++removed;
    }
  }
  return removed;
}

}  // namespace fh::chunk
