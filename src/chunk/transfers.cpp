#include "chunk/transfers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "http/status.h"
#include "util/bufpool.h"
#include "util/fs.h"
#include "util/log.h"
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
// The chunks joined so far: "~" is in no chunk's name.
constexpr const char* kJoinedName = "~joined";
// The chunks of an assembled or removed transfer, set aside for removal: "~"
// is in no transfer's name.
constexpr std::string_view kUsedPrefix = "~used-";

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

namespace {

// Sorts `v` into the order of joining by the names `name` gives (see
// SortChunks).
template <typename T, typename NameOf>
void sortForJoining(std::vector<T>& v, NameOf name) {
  const bool numeric =
      std::all_of(v.begin(), v.end(), [&](const T& x) { return ParseInt64(name(x)); });
  if (numeric) {
    std::stable_sort(v.begin(), v.end(), [&](const T& a, const T& b) {
      return *ParseInt64(name(a)) < *ParseInt64(name(b));
    });
  } else {
    std::sort(v.begin(), v.end(), [&](const T& a, const T& b) { return name(a) < name(b); });
  }
}

// A file as it was seen: a chunk replaced by a retry is another file, one
// changed in place has other times.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  int64_t mtime = 0;  // nanoseconds
  int64_t ctime = 0;  // nanoseconds

  static FileId Of(const struct stat& st) {
    auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    return FileId{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
  }
  bool operator==(const FileId&) const = default;
};

}  // namespace

void SortChunks(std::vector<std::string>& names) {
  sortForJoining(names, [](const std::string& n) -> const std::string& { return n; });
}

// A chunk found in a transfer folder.
struct Transfers::Found {
  std::string name;
  FileId id;
};

// What the process knows of one transfer's joined file, and who works on it.
struct Transfers::Joined {
  struct Piece {
    std::string name;
    int64_t number = 0;
    FileId id;  // of the chunk as it was copied
  };

  std::string key;  // "user/transfer"
  std::string user;
  std::string transfer;

  // Held by the one joiner at work, and by an assembly or a removal.
  std::mutex work;
  std::mutex flagsMu;
  bool running = false;              // guarded by flagsMu: a request is joining
  std::vector<std::string> arrived;  // guarded by flagsMu: chunks stored since it last looked
  int waiting = 0;  // guarded by flagsMu: assemblies and removals waiting for `work`

  // Guarded by work:
  std::vector<Piece> pieces;  // the chunks the joined file holds, in order
  FileId file;                // the joined file as last written
  bool failed = false;        // not joined early any more: a join failed, or a name is no number
};

// Holds a transfer's work lock for an assembly or a removal: a join in
// progress finishes its pass first, and none starts while it is held.
class Transfers::Held {
 public:
  explicit Held(Joined& j) : j_(j) {
    {
      std::lock_guard f(j_.flagsMu);
      ++j_.waiting;
    }
    j_.work.lock();
    std::lock_guard f(j_.flagsMu);
    --j_.waiting;
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { j_.work.unlock(); }

 private:
  Joined& j_;
};

Transfers::Transfers(vfs::VFS& fs, tree::Tree& tree, tree::Disk& disk)
    : fs_(fs), tree_(tree), d_(disk) {}

Transfers::~Transfers() {
  {
    std::lock_guard lock(removeMu_);
    stopping_ = true;
  }
  removeCv_.notify_all();
  if (remover_.joinable()) remover_.join();
}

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
  if (!s) {
    (void)d_.Unlink(at.get(), part.c_str(), 0);
    return s;
  }
  join(user, transfer, chunk);
  return Ok();
}

Status Transfers::Remove(std::string_view user, std::string_view transfer) {
  const std::shared_ptr<Joined> j = stateOf(user, transfer);
  Held held(*j);
  const std::string dir = folder(user, transfer);
  // Set aside first, so the transfer is gone for every request at once. A
  // chunk request that opened the folder before (a client cancelling beside
  // a chunk still on its way) may still land its file there after the
  // removal listed the folder; the folder then stays until the next sweep.
  const std::string aside = setAsideName(dir);
  const int moved = d_.Rename(AT_FDCWD, dir.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
  const int err = errno;
  drop(j);
  if (moved != 0) {
    if (err == ENOENT) return Ok();
    return Fail(Error::FromErrno("rename", dir, err));
  }
  if (Status s = tree::RemoveTree(d_, aside); !s) {
    // A chunk that landed late is expected; any other failure is the disk's.
    const bool late = s.error().errno_value() == ENOTEMPTY;
    Log(late ? LogLevel::kInfo : LogLevel::kWarn,
        "a removed upload's chunks are left for the next sweep", {{"err", s.error()}});
  }
  return Ok();
}

Result<std::vector<Transfers::Found>> Transfers::scan(int at, const std::string& dir) {
  std::vector<std::string> names;
  if (d_.ReadDir(at, &names) != 0) return Fail(Error::FromErrno("readdir", dir, errno));
  std::sort(names.begin(), names.end());
  std::vector<Found> out;
  for (std::string& n : names) {
    if (!ValidChunk(n)) continue;
    struct stat st {};
    if (d_.Lstat(at, n.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(Found{std::move(n), FileId::Of(st)});
  }
  return out;
}

Result<std::vector<Chunk>> Transfers::List(std::string_view user, std::string_view transfer) {
  const std::string dir = folder(user, transfer);
  tree::DirFd at(d_, AT_FDCWD, dir);
  if (!at.ok()) return Fail(notFound("404 page not found"));
  FH_ASSIGN_OR_RETURN(std::vector<Found> found, scan(at.get(), dir));
  std::vector<Chunk> out;
  out.reserve(found.size());
  for (Found& f : found) out.push_back(Chunk{std::move(f.name), f.id.size});
  return out;
}

std::shared_ptr<Transfers::Joined> Transfers::stateOf(std::string_view user,
                                                      std::string_view transfer) {
  std::string key = std::string(user) + "/" + std::string(transfer);
  std::lock_guard lock(mu_);
  std::shared_ptr<Joined>& j = joined_[key];
  if (!j) {
    j = std::make_shared<Joined>();
    j->key = std::move(key);
    j->user = std::string(user);
    j->transfer = std::string(transfer);
  }
  return j;
}

void Transfers::drop(const std::shared_ptr<Joined>& j) {
  // A transfer of that name made anew starts with nothing joined.
  j->pieces.clear();
  j->file = {};
  j->failed = false;
  std::lock_guard lock(mu_);
  auto it = joined_.find(j->key);
  // Another request waiting for this state keeps it: it must find the
  // transfer gone under the same lock, not race a new state's joiner.
  if (it != joined_.end() && it->second == j && j.use_count() == 2) joined_.erase(it);
}

void Transfers::join(std::string_view user, std::string_view transfer, std::string_view chunk) {
  const std::shared_ptr<Joined> j = stateOf(user, transfer);
  {
    std::lock_guard f(j->flagsMu);
    j->arrived.emplace_back(chunk);
    // The joiner at work looks again before it stops.
    if (j->running) return;
    j->running = true;
  }
  for (;;) {
    std::vector<std::string> arrived;
    {
      std::lock_guard f(j->flagsMu);
      // An assembly or removal waiting takes the chunks as they are.
      if (j->arrived.empty() || j->waiting > 0) {
        j->running = false;
        return;
      }
      arrived.swap(j->arrived);
    }
    std::unique_lock w(j->work, std::try_to_lock);
    if (!w.owns_lock()) {
      // Held by an assembly or removal, which needs no joining.
      std::lock_guard f(j->flagsMu);
      j->running = false;
      return;
    }
    extend(*j, arrived);
  }
}

bool Transfers::holds(const Joined& j, int at, const std::vector<const Found*>& order) {
  if (j.pieces.empty() || j.pieces.size() > order.size()) return false;
  for (size_t i = 0; i < j.pieces.size(); ++i) {
    if (order[i]->name != j.pieces[i].name || !(order[i]->id == j.pieces[i].id)) return false;
  }
  struct stat st {};
  return d_.Lstat(at, kJoinedName, &st) == 0 && S_ISREG(st.st_mode) && FileId::Of(st) == j.file;
}

void Transfers::discard(Joined& j, int at) {
  j.pieces.clear();
  j.file = {};
  if (d_.Unlink(at, kJoinedName, 0) != 0 && errno != ENOENT) {
    LogWarn("could not remove a joined upload",
            {{"transfer", j.key}, {"err", Error::FromErrno("unlink", kJoinedName, errno)}});
  }
}

void Transfers::extend(Joined& j, const std::vector<std::string>& arrived) {
  if (j.failed) return;
  const std::string dir = folder(j.user, j.transfer);
  tree::DirFd at(d_, AT_FDCWD, dir);
  if (!at.ok()) return;  // the transfer is gone
  for (const std::string& name : arrived) {
    const std::optional<int64_t> n = ParseInt64(name);
    if (!n || *n < 0 || std::to_string(*n) != name) {
      // The order is byte-wise, or chunks may share a number: the final
      // step joins them.
      discard(j, at.get());
      j.failed = true;
      return;
    }
    if (j.pieces.empty() || *n > j.pieces.back().number) continue;
    // A chunk the joiner took in before its own request came here is the
    // same file; one sent again, or one that goes before the joined ones,
    // makes the file be made again from the start.
    const int64_t first = j.pieces.front().number;
    struct stat st {};
    if (*n < first || d_.Lstat(at.get(), name.c_str(), &st) != 0 ||
        !(FileId::Of(st) == j.pieces[static_cast<size_t>(*n - first)].id)) {
      discard(j, at.get());
    }
  }
  // The file starts at the first chunk; clients count from 0 or from 1.
  struct stat zero {};
  int64_t next = 1;
  if (!j.pieces.empty()) {
    next = j.pieces.back().number + 1;
  } else if (d_.Lstat(at.get(), "0", &zero) == 0) {
    next = 0;
  }

  const std::string joined = dir + "/" + kJoinedName;
  int out = -1;
  Status s = [&]() -> Status {
    for (;; ++next) {
      const std::string name = std::to_string(next);
      const std::string path = dir + "/" + name;
      const int in = d_.Open(at.get(), name.c_str(), O_RDONLY | O_NOFOLLOW, 0);
      if (in < 0) {
        // Not there yet: the chunk that fills the gap goes on from here.
        if (errno == ENOENT) return Ok();
        return Fail(Error::FromErrno("open", path, errno));
      }
      struct stat st {};
      bool ok = d_.Lstat(in, "", &st) == 0;
      int e = errno;
      if (ok && !S_ISREG(st.st_mode)) {
        ok = false;
        e = EINVAL;
      }
      if (ok && out < 0) {
        if (j.pieces.empty()) {
          // One a former process left, or of a start since given up.
          (void)d_.Unlink(at.get(), kJoinedName, 0);
        }
        out = d_.Open(at.get(), kJoinedName,
                      j.pieces.empty() ? O_WRONLY | O_CREAT | O_EXCL : O_WRONLY, kChunkMode);
        // Not opened for appending, which the kernel's copy refuses:
        // written from its end on.
        ok = out >= 0 && d_.SeekEnd(out) == j.file.size;
        e = errno;
      }
      if (ok) {
        ok = CopyAll(d_, in, out);
        e = errno;
      }
      (void)d_.Close(in);
      if (!ok) return Fail(Error::FromErrno("append", path, e));
      // The disk writes what is in while the next chunks arrive: the flush
      // at the commit then waits for little.
      (void)d_.StartWriteback(out);
      struct stat now {};
      if (d_.Lstat(out, "", &now) != 0) return Fail(Error::FromErrno("fstat", joined, errno));
      if (now.st_size != j.file.size + st.st_size) {
        return Fail(Error::Msg(path + ": joined " + std::to_string(now.st_size - j.file.size) +
                               " bytes of " + std::to_string(st.st_size)));
      }
      // The file copied, which a retry may have replaced since.
      j.pieces.push_back(Joined::Piece{name, next, FileId::Of(st)});
      j.file = FileId::Of(now);
      if (next == INT64_MAX) return Ok();
    }
  }();
  if (out >= 0 && d_.Close(out) != 0 && s) s = Fail(Error::FromErrno("close", joined, errno));
  if (!s) {
    LogWarn("joining an upload's chunks failed", {{"transfer", j.key}, {"err", s.error()}});
    discard(j, at.get());
    j.failed = true;
  }
}

Result<tree::Written> Transfers::Assemble(std::string_view user, std::string_view transfer,
                                          std::string_view target, const Finish& finish) {
  const std::shared_ptr<Joined> j = stateOf(user, transfer);
  Held held(*j);
  const std::string dir = folder(user, transfer);
  tree::DirFd at(d_, AT_FDCWD, dir);
  if (!at.ok()) return Fail(notFound("404 page not found"));
  FH_ASSIGN_OR_RETURN(std::vector<Found> found, scan(at.get(), dir));
  if (found.empty()) {
    return Fail(Error::WithStatus(http::kStatusConflict, "Conflict: no chunks"));
  }
  std::vector<const Found*> order;
  order.reserve(found.size());
  for (const Found& f : found) order.push_back(&f);
  sortForJoining(order, [](const Found* f) -> const std::string& { return f->name; });
  // The joined file, when it holds the first chunks as they are now, is
  // the start of the upload; else it goes before the chunks are joined
  // anew, so the disk never holds it beside them twice over.
  const size_t joined = holds(*j, at.get(), order) ? j->pieces.size() : 0;
  if (joined == 0) discard(*j, at.get());
  const std::string first = dir + "/" + (joined > 0 ? std::string(kJoinedName) : order[0]->name);
  FH_ASSIGN_OR_RETURN(std::unique_ptr<tree::Upload> up,
                      tree_.StartAssembly(user, target, first, finish.check));
  j->pieces.clear();
  j->file = {};
  auto unlink = [&](const std::string& path) -> Status {
    if (d_.Unlink(AT_FDCWD, path.c_str(), 0) != 0) {
      return Fail(Error::FromErrno("unlink", path, errno));
    }
    return Ok();
  };
  Result<tree::Written> done = [&]() -> Result<tree::Written> {
    // Each piece appended goes at once: the disk never holds the upload
    // twice over.
    for (size_t i = std::max<size_t>(joined, 1); i < order.size(); ++i) {
      const std::string path = dir + "/" + order[i]->name;
      FH_RETURN_IF_ERROR(up->AppendFile(path));
      FH_RETURN_IF_ERROR(unlink(path));
    }
    if (finish.totalLength) {
      FH_ASSIGN_OR_RETURN(int64_t got, up->Size());
      if (got != *finish.totalLength) {
        return Fail(Error::WithStatus(http::kStatusBadRequest,
                                      "size mismatch: got " + std::to_string(got) + ", expected " +
                                          std::to_string(*finish.totalLength)));
      }
    }
    return tree_.CommitUpload(*up, finish.mtime, finish.check, finish.replaced);
  }();
  if (!done) {
    // The chunks in the joined file were used as well.
    for (size_t i = 0; i < joined; ++i) (void)unlink(dir + "/" + order[i]->name);
    return done;
  }
  if (joined > 0) {
    removeLater(dir);
  } else {
    (void)tree::RemoveTree(d_, dir);
  }
  drop(j);
  return done;
}

std::string Transfers::setAsideName(const std::string& dir) {
  return std::string(DirName(dir)) + "/" + std::string(kUsedPrefix) + HexEncode(RandomBytes(8));
}

void Transfers::removeLater(const std::string& dir) {
  const std::string used = setAsideName(dir);
  if (d_.Rename(AT_FDCWD, dir.c_str(), AT_FDCWD, used.c_str(), RENAME_NOREPLACE) != 0) {
    LogWarn("could not set aside an assembled upload's chunks",
            {{"err", Error::FromErrno("rename", dir, errno)}});
    (void)tree::RemoveTree(d_, dir);
    return;
  }
  std::lock_guard lock(removeMu_);
  removals_.push_back(used);
  if (!remover_.joinable()) remover_ = std::thread([this] { removeLoop(); });
  removeCv_.notify_one();
}

void Transfers::removeLoop() {
  std::unique_lock lock(removeMu_);
  for (;;) {
    removeCv_.wait(lock, [this] { return stopping_ || !removals_.empty(); });
    if (stopping_) return;
    const std::string path = std::move(removals_.front());
    removals_.pop_front();
    lock.unlock();
    if (Status s = tree::RemoveTree(d_, path); !s) {
      LogWarn("could not remove an assembled upload's chunks", {{"err", s.error()}});
    }
    lock.lock();
  }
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
      // A removal a process did not finish, or one in progress: removing
      // twice at once is no error.
      if (n.starts_with(kUsedPrefix)) {
        (void)tree::RemoveTree(d_, at.get(), n, dir + "/" + n);
        continue;
      }
      struct stat st {};
      if (d_.Lstat(at.get(), n.c_str(), &st) != 0 || st.st_mtim.tv_sec >= before) continue;
      const std::shared_ptr<Joined> j = stateOf(u, n);
      Held held(*j);
      if (tree::RemoveTree(d_, at.get(), n, dir + "/" + n)) ++removed;
      drop(j);
    }
  }
  // States whose transfer went some other way.
  std::vector<std::shared_ptr<Joined>> idle;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, j] : joined_) {
      if (j.use_count() == 1) idle.push_back(j);
    }
  }
  for (const std::shared_ptr<Joined>& j : idle) {
    Held held(*j);
    struct stat st {};
    if (d_.Lstat(AT_FDCWD, folder(j->user, j->transfer).c_str(), &st) != 0 && errno == ENOENT) {
      drop(j);
    }
  }
  return removed;
}

}  // namespace fh::chunk
