#include "vfs/vfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "util/fs.h"
#include "util/log.h"
#include "util/strings.h"
#include "vfs/casefold.h"

namespace fh::vfs {

namespace {

constexpr auto kWalkPause = std::chrono::milliseconds(2);
// The sub-folder rows of one listing that NodeFor is given to keep.
constexpr size_t kListedFolderRows = 256;
constexpr int kListAttempts = 3;
constexpr mode_t kFolderMode = 0755;

// The entries of a big folder are looked at by helper threads: an lstat each
// is most of a big listing's time, and the kernel answers them in parallel.
// Meanwhile the listing's own thread puts the names in order. One helper per
// this many entries, at most kMaxLookThreads per listing, and at most
// kMaxLookHelpers in the whole process whatever the number of listings.
constexpr size_t kEntriesPerLookThread = 500;
constexpr size_t kMaxLookThreads = 4;
constexpr int kMaxLookHelpers = 8;
std::atomic<int> lookHelpers{0};
// A folder this big on disk (on ext4 about 34 bytes per entry, so some 1,000
// entries) has its index rows read by one more helper from the start, while
// its names are read and looked at; a smaller one reads them after that, on
// the listing's own thread while the look helpers work (if there are any),
// or in the reconciling itself.
constexpr off_t kEarlyRowsDirBytes = 32 * 1024;

// Listings in progress in the process. Each keeps one CPU busy on its own
// thread; a helper only pays for its start where a CPU is left idle, so
// helpers and listings together stay within the CPUs the process may use
// (a loaded server, or one pinned to a few CPUs, lists on its own threads).
std::atomic<int> listingsNow{0};

// The key of a row in the RowCache.
std::string rowKey(std::string_view account, std::string_view path) {
  std::string key;
  key.reserve(account.size() + 1 + path.size());
  key.append(account).append(1, '\0').append(path);
  return key;
}

int usableCPUs() {
  static const int n = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
      return CPU_COUNT(&set);
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
  }();
  return n;
}

// Counts one listing in progress while it lives.
class listingCount {
 public:
  listingCount() { listingsNow.fetch_add(1, std::memory_order_relaxed); }
  listingCount(const listingCount&) = delete;
  listingCount& operator=(const listingCount&) = delete;
  ~listingCount() { listingsNow.fetch_sub(1, std::memory_order_relaxed); }
};

// Takes up to `want` helper threads from the process-wide allowance; gives
// back how many were granted.
size_t takeHelpers(size_t want) {
  const int cap =
      std::min(kMaxLookHelpers, usableCPUs() - listingsNow.load(std::memory_order_relaxed));
  int have = lookHelpers.load(std::memory_order_relaxed);
  while (true) {
    const int grant = std::min(static_cast<int>(want), cap - have);
    if (grant <= 0) return 0;
    if (lookHelpers.compare_exchange_weak(have, have + grant, std::memory_order_relaxed)) {
      return static_cast<size_t>(grant);
    }
  }
}

// Helpers taken from the allowance, given back when it goes.
class helperGrant {
 public:
  explicit helperGrant(size_t want) : n_(want > 0 ? takeHelpers(want) : 0) {}
  helperGrant(const helperGrant&) = delete;
  helperGrant& operator=(const helperGrant&) = delete;
  ~helperGrant() {
    if (n_ > 0) lookHelpers.fetch_sub(static_cast<int>(n_), std::memory_order_relaxed);
  }
  size_t size() const { return n_; }

 private:
  size_t n_;
};

// Two relative paths joined with "/"; an empty side adds nothing.
std::string joinRel(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string s;
  s.reserve(a.size() + 1 + b.size());
  s.append(a);
  s += '/';
  s.append(b);
  return s;
}

std::string_view lastElem(std::string_view p) {
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Whether a non-empty index path has a segment that the disk would not take
// as a plain name: empty, "." or ".." (which could leave the files folder), or
// one with a NUL byte (which a system call would cut short).
bool badSegments(std::string_view p) {
  if (p.find('\0') != std::string_view::npos) return true;
  for (std::string_view seg : Split(p, '/')) {
    if (seg.empty() || seg == "." || seg == "..") return true;
  }
  return false;
}

bool isFileOrFolder(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

// Whether the disk of `dataDir` ignores letter case: a file created under a
// name with capitals is looked up under the name in lower case. A probe file
// that cannot be created selects the case-sensitive answer.
bool probeIgnoresCase(const std::string& dataDir) {
  const std::string name = ".Fernhold-CaseProbe-" + std::to_string(::getpid());
  const std::string path = CleanPath(dataDir + "/" + name);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  struct stat st {};
  const bool found = ::lstat(CleanPath(dataDir + "/" + AsciiLower(name)).c_str(), &st) == 0;
  ::unlink(path.c_str());
  return found;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Opens a real folder for reading. With `noFollow`, a symbolic link in place
// of the folder fails.
Result<DirPtr> openDir(const std::string& dir, bool noFollow) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
  if (fd < 0) return Fail(Error::FromErrno("open", dir, errno));
  DirPtr d(::fdopendir(fd));
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno("fdopendir", dir, err));
  }
  return d;
}

// Whether the kernel lacks openat2 (before Linux 5.6) or a filter refuses it.
std::atomic<bool> noOpenat2{false};

// The folder at `path` below the files folder `root` opened for reading in
// one call that follows no link on the way down from `root` (the files folder
// itself may be reached through links, which an administrator may place);
// the files folder itself for an empty path. -1 when it cannot be opened so,
// for whatever reason: the caller then takes the way that checks each
// component and tells why.
int openFolderNoLinks(const std::string& root, std::string_view path) {
  if (path.empty()) return ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (noOpenat2.load(std::memory_order_relaxed)) return -1;
  const int top = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return -1;
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  const std::string rel(path);
  const long fd = ::syscall(SYS_openat2, top, rel.c_str(), &how, sizeof how);
  const int err = errno;
  ::close(top);
  if (fd < 0 && (err == ENOSYS || err == EPERM || err == E2BIG)) {
    noOpenat2.store(true, std::memory_order_relaxed);
  }
  return fd < 0 ? -1 : static_cast<int>(fd);
}

// The names in an open folder, without "." and "..", in byte order unless
// `sorted` is false (then in the order the folder gives them).
Result<std::vector<std::string>> readNames(DIR* d, const std::string& dir, bool sorted = true) {
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return Fail(Error::FromErrno("readdir", dir, errno));
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  if (sorted) std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// ---- path cleaning ----

Result<std::string> CleanRel(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Fail(ErrBadPath);
  std::string out;
  for (std::string_view seg : Split(path, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return Fail(ErrBadPath);
    if (!out.empty()) out += '/';
    out.append(seg);
  }
  return out;
}

std::string cleanIdx(std::string_view path) {
  if (path.empty() ||
      (path.front() != '/' && path.back() != '/' && path.find("//") == std::string_view::npos)) {
    return std::string(path);
  }
  std::string out;
  for (std::string_view seg : Split(path, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (!out.empty()) out += '/';
    out.append(seg);
  }
  return out;
}

// ---- construction ----

VFS::VFS(std::string dataDir, store::Store& st, TestHooks hooks)
    : dataDir_(std::move(dataDir)),
      st_(st),
      mounts_(std::make_shared<const MountMap>()),
      lstat_(std::move(hooks.Lstat)),
      treeLockWait_(std::move(hooks.TreeLockWait)),
      walkPause_(std::move(hooks.WalkPause)),
      clock_(hooks.UnixClock != nullptr ? hooks.UnixClock : &Clock::Real()) {
  ci_ = hooks.CaseInsensitive.has_value() ? *hooks.CaseInsensitive : probeIgnoresCase(dataDir_);
  if (ci_) {
    LogInfo("data disk ignores letter case: request paths are matched to the spelling on disk",
            {{"dir", dataDir_}});
  }
}

std::pair<std::unique_ptr<VFS>, Status> VFS::New(std::string dataDir, store::Store& st) {
  return NewForTest(std::move(dataDir), st, TestHooks{});
}

std::pair<std::unique_ptr<VFS>, Status> VFS::NewForTest(std::string dataDir, store::Store& st,
                                                        TestHooks hooks) {
  std::unique_ptr<VFS> v(new VFS(std::move(dataDir), st, std::move(hooks)));
  Status loaded = v->ReloadShares();
  return {std::move(v), std::move(loaded)};
}

// ---- layout ----

std::string VFS::Real(std::string_view account, std::string_view path) const {
  std::string p = dataDir_;
  p += '/';
  p.append(account);
  p += "/files";
  if (!path.empty()) {
    p += '/';
    p.append(path);
  }
  return CleanPath(p);
}

std::string VFS::FilesRoot(std::string_view account) const { return Real(account, ""); }

std::string VFS::TmpDir(std::string_view account) const {
  return CleanPath(dataDir_ + "/" + std::string(account) + "/tmp");
}

std::string VFS::TrashPath(std::string_view account, int64_t trashID) const {
  return CleanPath(dataDir_ + "/" + std::string(account) + "/trash/" + std::to_string(trashID));
}

Status VFS::refuseIfIndexed(std::string_view account) const {
  // When the index cannot be asked, that error is the answer: nothing may be
  // created and nothing reported as gone.
  FH_ASSIGN_OR_RETURN(store::Usage u, st_.UserUsage(account));
  if (u.Files + u.Folders > 0) return Fail(ErrStorageUnavailable);
  return Ok();
}

Status VFS::CheckMounted(std::string_view account) const {
  const std::string files = FilesRoot(account);
  struct stat st {};
  if (::stat(files.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return Ok();
  return refuseIfIndexed(account);
}

Status VFS::EnsureUser(std::string_view account) {
  const std::string home = CleanPath(dataDir_ + "/" + std::string(account));
  // Indexed files without a files folder: the data disk is not mounted (on
  // the data directory or on the account's folder), and anything created now
  // would land on the bare mount point.
  FH_RETURN_IF_ERROR(CheckMounted(account));
  for (const char* sub : {"/files", "/tmp", "/trash"}) {
    FH_RETURN_IF_ERROR(MkdirAll(home + sub, kFolderMode));
  }
  return Ok();
}

namespace {

// Takes either side of the tree lock; tells `onWait` first when it is held by
// another thread, so a test can see who waits for whom.
template <typename Lock>
void takeTree(Lock& lock, const std::function<void()>& onWait) {
  if (lock.try_lock()) return;
  if (onWait) onWait();
  lock.lock();
}

}  // namespace

Status VFS::Structural(const std::function<Status()>& action) {
  std::unique_lock lock(treeMu_, std::defer_lock);
  takeTree(lock, treeLockWait_);
  return action();
}

// ---- letter case ----

std::string VFS::Canon(std::string_view account, std::string_view path) {
  std::string p = cleanIdx(path);
  if (!ci_ || p.empty()) return p;
  if (auto row = st_.NodeByPath(account, p); row.has_value() && row->has_value()) return p;
  std::string prefix;
  std::vector<std::string_view> segs = Split(p, '/');
  for (size_t i = 0; i < segs.size(); ++i) {
    std::optional<std::string> stored = realName(account, prefix, segs[i]);
    if (stored.has_value()) {
      prefix = joinRel(prefix, *stored);
      continue;
    }
    // A new name: it and everything below it keep the spelling given.
    for (size_t k = i; k < segs.size(); ++k) prefix = joinRel(prefix, segs[k]);
    break;
  }
  return prefix;
}

std::string VFS::CanonParent(std::string_view account, std::string_view path) {
  if (!ci_ || path.empty()) return std::string(path);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return joinRel(Canon(account, path.substr(0, slash)), path.substr(slash + 1));
}

std::optional<std::string> VFS::realName(std::string_view account, std::string_view folder,
                                         std::string_view name) {
  const std::string full = joinRel(folder, name);
  if (auto row = st_.NodeByPath(account, full); row.has_value() && row->has_value()) {
    return std::string(name);
  }
  if (std::string stored = st_.PathNoCase(account, folder, name); !stored.empty()) {
    return std::string(lastElem(stored));
  }
  // Not indexed in any spelling the index can match (it folds only ASCII
  // letters). When the disk finds the name, its folder tells the spelling.
  struct stat st {};
  if (lstatPath(Real(account, full), &st) != 0) return std::nullopt;
  const std::string dir = Real(account, folder);
  auto d = openDir(dir, false);
  if (!d.has_value()) return std::nullopt;
  auto names = readNames(d->get(), dir);
  if (!names.has_value()) return std::nullopt;
  if (std::find(names->begin(), names->end(), name) != names->end()) return std::string(name);
  for (std::string& n : *names) {
    if (FoldEqual(n, name)) return std::move(n);
  }
  return std::nullopt;
}

// ---- shares and mounts ----

Status VFS::ReloadShares() {
  FH_ASSIGN_OR_RETURN(std::vector<store::Share> shares, st_.ListShares());
  auto next = std::make_shared<MountMap>();
  std::map<std::string, std::set<std::string>> given;  // mount names per target
  for (const store::Share& sh : shares) {
    std::string_view p = sh.Path;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    const std::string base = p.empty() ? std::string(".") : std::string(lastElem(p));
    std::set<std::string>& taken = given[sh.Target];
    // The older share keeps the plain name; later ones are numbered from 2.
    std::string name = base + " (" + sh.Owner + ")";
    for (int n = 2; taken.contains(name); ++n) {
      name = base + " (" + sh.Owner + " " + std::to_string(n) + ")";
    }
    taken.insert(name);
    (*next)[sh.Target].push_back(Mount{.Name = std::move(name),
                                       .Owner = sh.Owner,
                                       .Path = Canon(sh.Owner, sh.Path),
                                       .ReadOnly = sh.ReadOnly});
  }
  std::unique_lock lock(mu_);
  mounts_ = std::move(next);
  return Ok();
}

std::shared_ptr<const std::vector<Mount>> VFS::Mounts(std::string_view account) const {
  std::shared_ptr<const MountMap> all;
  {
    std::shared_lock lock(mu_);
    all = mounts_;
  }
  auto it = all->find(account);
  if (it == all->end()) {
    static const auto kNone = std::make_shared<const std::vector<Mount>>();
    return kNone;
  }
  // Shares ownership of the whole map, so the list outlives a reload.
  return std::shared_ptr<const std::vector<Mount>>(all, &it->second);
}

Resolved VFS::Resolve(std::string_view account, std::string_view path) const {
  if (path.empty()) return Resolved{std::string(account), "", false, false, false};
  size_t slash = path.find('/');
  std::string_view first = path.substr(0, slash);
  std::string_view rest = slash == std::string_view::npos ? "" : path.substr(slash + 1);
  for (const Mount& m : *Mounts(account)) {
    if (m.Name != first) continue;
    return Resolved{.Owner = m.Owner,
                    .Path = joinRel(m.Path, rest),
                    .ReadOnly = m.ReadOnly,
                    .MountRoot = rest.empty(),
                    .InMount = true};
  }
  return Resolved{std::string(account), std::string(path), false, false, false};
}

namespace {

// Whether `path` is the folder `top` or lies below it.
bool within(std::string_view path, std::string_view top) {
  return path.starts_with(top) && (path.size() == top.size() || path[top.size()] == '/');
}

}  // namespace

Access VFS::CanAccess(std::string_view account, const store::Node& node) const {
  if (node.Owner == account) return Access{.ReadOnly = false, .Allowed = true};
  for (const Mount& m : *Mounts(account)) {
    if (m.Owner == node.Owner && within(node.Path, m.Path)) {
      return Access{.ReadOnly = m.ReadOnly, .Allowed = true};
    }
  }
  return Access{};
}

Visible VFS::VisiblePath(std::string_view account, const store::Node& node) const {
  if (node.Owner == account) return Visible{.Path = node.Path, .ReadOnly = false, .Found = true};
  for (const Mount& m : *Mounts(account)) {
    if (m.Owner == node.Owner && within(node.Path, m.Path)) {
      return Visible{
          .Path = m.Name + node.Path.substr(m.Path.size()), .ReadOnly = m.ReadOnly, .Found = true};
    }
  }
  return Visible{};
}

// ---- listing, walking and rescan ----

Result<FileInfo> VFS::statNoLinks(std::string_view account, std::string_view path,
                                  struct stat* seen) const {
  std::string cur = FilesRoot(account);
  struct stat st {};
  if (path.empty()) {
    // The data directory, the account's folder and its files folder may be
    // links that an administrator placed.
    if (::stat(cur.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR) FH_RETURN_IF_ERROR(refuseIfIndexed(account));
      return Fail(Error::FromErrno("stat", cur, err));
    }
    if (seen != nullptr) *seen = st;
    return FileInfo::FromStat("", st);
  }
  if (badSegments(path)) return Fail(ErrBadPath);
  // Below the files folder, each component is looked up without following
  // links: a link placed there by other means must not let a download by
  // path read what it points to, as listings never show it either.
  std::vector<std::string_view> segs = Split(path, '/');
  for (size_t i = 0; i < segs.size(); ++i) {
    cur += '/';
    cur.append(segs[i]);
    if (lstatPath(cur, &st) != 0) {
      const int err = errno;
      // A first name that is not there may be a whole files folder that is
      // not there: only then is the folder itself looked at, so a look-up
      // that finds its path pays nothing for the check.
      if (i == 0 && (err == ENOENT || err == ENOTDIR)) FH_RETURN_IF_ERROR(CheckMounted(account));
      return Fail(Error::FromErrno("lstat", cur, err));
    }
    const bool last = i + 1 == segs.size();
    if (!isFileOrFolder(st)) return Fail(Error::FromErrno("lstat", cur, ENOENT));
    if (!last && !S_ISDIR(st.st_mode)) return Fail(Error::FromErrno("lstat", cur, ENOTDIR));
  }
  // The last component is no link, so its lstat is what stat would give.
  if (seen != nullptr) *seen = st;
  return FileInfo::FromStat(std::string(segs.back()), st);
}

int VFS::lstatPath(const std::string& path, struct stat* st) const {
  return lstat_ ? lstat_(path.c_str(), st) : ::lstat(path.c_str(), st);
}

bool VFS::existsOnDisk(std::string_view account, const std::string& path) const {
  const std::string real = Real(account, path);
  struct stat st {};
  if (lstatPath(real, &st) == 0) return isFileOrFolder(st);
  const int err = errno;
  // Only a look-up that says "gone" counts as gone; an I/O error or a folder
  // that cannot be searched must not cost the rows of what is behind it.
  return err != ENOENT && err != ENOTDIR;
}

Result<store::Node> VFS::NodeFor(std::string_view account, std::string_view path,
                                 struct stat* seen) {
  const std::string p = Canon(account, path);
  if (p.empty()) FH_RETURN_IF_ERROR(EnsureUser(account));
  // The disk is read and the row written under the tree lock: a structural
  // change in between could remove the entry and its row, and the row would
  // come back, with a new id, for a path that is gone.
  std::shared_lock lock(treeMu_, std::defer_lock);
  takeTree(lock, treeLockWait_);
  FH_ASSIGN_OR_RETURN(FileInfo fi, statNoLinks(account, p, seen));
  return rowFor(account, p, fi);
}

Result<store::Node> VFS::rowFor(std::string_view account, const std::string& p,
                                const FileInfo& fi) {
  auto current = [&](const store::Node& row) {
    return row.IsDir == fi.IsDir && (fi.IsDir || (row.Size == fi.Size && row.Mtime == fi.Mtime));
  };
  const int64_t commits = st_.CommitCount();
  std::string key = rowKey(account, p);
  if (std::optional<store::Node> row = rowCache_.Find(key, commits); row && current(*row)) {
    return std::move(*row);
  }
  FH_ASSIGN_OR_RETURN(std::optional<store::Node> row, st_.NodeByPath(account, p));
  if (row.has_value() && current(*row)) {
    rowCache_.Put(std::move(key), *row, commits);
    return std::move(*row);
  }
  return st_.SyncPath(account, p, fi);
}

Result<FileContent> VFS::Content(std::string_view account, std::string_view path,
                                 const struct stat& seen) {
  if (std::shared_ptr<const std::string> bytes = contents_.Find(seen)) {
    FileContent c;
    c.size = static_cast<int64_t>(bytes->size());
    c.bytes = std::move(bytes);
    return c;
  }
  return contents_.Load(Real(account, path));
}

std::optional<store::Node> VFS::RowCache::Find(const std::string& key, int64_t commits) {
  std::lock_guard lock(mu_);
  auto it = rows_.find(key);
  if (it == rows_.end() || it->second.commits != commits) return std::nullopt;
  return it->second.row;
}

void VFS::RowCache::Put(std::string key, const store::Node& row, int64_t commits) {
  std::lock_guard lock(mu_);
  // Rows of an older count are of no use any more; neither is a full cache
  // worth sorting out on a small machine.
  if (rows_.size() >= kMaxRows) rows_.clear();
  rows_.insert_or_assign(std::move(key), Entry{row, commits});
}

Result<std::vector<store::Node>> VFS::ListDir(std::string_view account, std::string_view path,
                                              store::Node* self) {
  return listDir(account, path, self, false);
}

Result<std::vector<store::Node>> VFS::listDir(std::string_view account, std::string_view path,
                                              store::Node* self, bool walking) {
  const std::string p = Canon(account, path);
  if (p.empty()) FH_RETURN_IF_ERROR(EnsureUser(account));
  for (int attempt = 0; attempt < kListAttempts; ++attempt) {
    auto rows = listOnce(account, p, self, walking);
    if (rows.has_value() || !rows.error().Is(store::ErrStaleSnapshot)) return rows;
  }
  // The folder keeps changing under the listing: as good as not there.
  return Fail(Error::FromErrno("readdir", Real(account, p), ENOENT));
}

Result<std::vector<store::Node>> VFS::listOnce(std::string_view account, std::string_view path,
                                               store::Node* self, bool walking) {
  std::shared_lock lock(treeMu_, std::defer_lock);
  takeTree(lock, treeLockWait_);
  if (!path.empty() && badSegments(path)) return Fail(ErrBadPath);
  const std::string dir = Real(account, path);
  // The folder is opened, and its own row brought up to date as NodeFor
  // would, under the same hold of the tree lock as the listing: no move can
  // come between the folder checked and the folder read.
  DirPtr d;
  struct stat dirSt {};
  // The quick way: one call, with the folder's status from the open folder.
  if (const int fd = lstat_ ? -1 : openFolderNoLinks(FilesRoot(account), path); fd >= 0) {
    d.reset(::fdopendir(fd));
    if (!d) {
      ::close(fd);
    } else if (::fstat(fd, &dirSt) != 0) {
      d.reset();
    }
  }
  if (d) {
    const size_t slash = path.rfind('/');
    const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    FH_RETURN_IF_ERROR(rowFor(account, std::string(path), FileInfo::FromStat(name, dirSt)));
  } else {
    // Component by component, which also tells why the quick way failed (a
    // link, a file, no files folder).
    FH_ASSIGN_OR_RETURN(FileInfo fi, statNoLinks(account, path));
    FH_RETURN_IF_ERROR(rowFor(account, std::string(path), fi));
    FH_ASSIGN_OR_RETURN(d, openDir(dir, !path.empty()));
    if (::fstat(::dirfd(d.get()), &dirSt) != 0) dirSt = {};
  }
  const int dirFd = ::dirfd(d.get());
  const listingCount counted;
  // Read before any row: see the end.
  const int64_t commits = st_.CommitCount();
  // Declared in this order so that the reader is joined before the grant and
  // the rows go, on every return.
  std::optional<store::DirRows> ahead;
  helperGrant rowsGrant(dirSt.st_size >= kEarlyRowsDirBytes ? 1 : 0);
  std::jthread rowsReader;
  if (rowsGrant.size() == 1) {
    try {
      rowsReader = std::jthread([&] {
        if (auto rows = st_.ReadDirRows(account, path, !walking); rows.has_value()) {
          ahead.emplace(std::move(*rows));
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: the rows are read later.
    }
  }
  FH_ASSIGN_OR_RETURN(std::vector<std::string> names, readNames(d.get(), dir, false));
  const size_t n = names.size();
  // In the order the folder gave them; helpers fill in all but the name.
  std::vector<FileInfo> looked(n);
  // Per entry: 0 looked at, kSkip not listed (a link or special file), else
  // the errno of its lstat.
  constexpr int kSkip = -1;
  std::vector<int> errs(n, 0);
  for (size_t i = 0; i < n; ++i) looked[i].Name = std::move(names[i]);
  auto lookAt = [&](int fd, size_t from, size_t to) {
    std::string full;
    size_t base = 0;
    if (lstat_) {
      full = dir + "/";
      base = full.size();
    }
    struct stat st {};
    for (size_t i = from; i < to; ++i) {
      FileInfo& fi = looked[i];
      int rc;
      if (lstat_) {
        full.resize(base);
        full += fi.Name;
        rc = lstat_(full.c_str(), &st);
      } else {
        // Relative to the open folder, which spares the kernel the walk
        // down the whole path for each entry.
        rc = ::fstatat(fd, fi.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
      }
      if (rc != 0) {
        errs[i] = errno != 0 ? errno : EIO;
      } else if (!isFileOrFolder(st)) {
        errs[i] = kSkip;
      } else {
        fi.SetStat(st);
      }
    }
  };
  const helperGrant lookGrant(std::min(kMaxLookThreads, n / kEntriesPerLookThread));
  const size_t helpers = lookGrant.size();
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  auto byName = [&](size_t a, size_t b) { return looked[a].Name < looked[b].Name; };
  // The rows are read on this thread unless a helper reads them: the same
  // connection then lets an unchanged folder be reconciled without a write.
  auto readRows = [&] {
    if (auto rows = st_.ReadDirRows(account, path, !walking); rows.has_value())
      ahead.emplace(std::move(*rows));
  };
  if (helpers == 0) {
    lookAt(dirFd, 0, n);
    std::sort(order.begin(), order.end(), byName);
    if (!rowsReader.joinable()) readRows();
  } else {
    std::vector<std::jthread> running;
    for (size_t h = 0; h < helpers; ++h) {
      const size_t from = n * h / helpers;
      const size_t to = n * (h + 1) / helpers;
      try {
        running.emplace_back([&, from, to] {
          // A descriptor of its own for the same folder: threads sharing one
          // would all count references on it.
          const int own = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          lookAt(own >= 0 ? own : dirFd, from, to);
          if (own >= 0) ::close(own);
        });
      } catch (const std::system_error&) {
        lookAt(dirFd, from, to);  // no thread to be had: done here
      }
    }
    // The names are only read here while the helpers write the other fields.
    if (!rowsReader.joinable()) readRows();
    std::sort(order.begin(), order.end(), byName);
    for (std::jthread& t : running) t.join();
  }
  if (rowsReader.joinable()) rowsReader.join();
  std::vector<FileInfo> entries;
  entries.reserve(n);
  for (size_t i : order) {
    const int err = errs[i];
    // Links, devices, pipes and sockets are never listed nor indexed.
    if (err == kSkip) continue;
    if (err != 0) {
      // Gone since the folder was read: nothing to list. Any other failure
      // fails the whole listing, as reconciling a listing with holes would
      // delete the rows of everything behind them.
      if (err == ENOENT) continue;
      return Fail(Error::FromErrno("lstat", dir + "/" + looked[i].Name, err));
    }
    entries.push_back(std::move(looked[i]));
  }
  const std::string owner(account);
  // Reconciling asks again about entries that are new or gone (and about the
  // folder itself). An entry of this folder is looked up relative to the
  // descriptor the folder was read through, as its listing was: a first
  // listing asks about every entry, and the walk down the whole path for each
  // cost as much again as the listing's own look.
  const std::string prefix = path.empty() ? std::string() : std::string(path) + "/";
  auto exists = [&](const std::string& p) {
    const bool entry = !lstat_ && p.size() > prefix.size() && p.starts_with(prefix) &&
                       p.find('/', prefix.size()) == std::string::npos;
    if (!entry) return existsOnDisk(owner, p);
    struct stat st {};
    if (::fstatat(dirFd, p.c_str() + prefix.size(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return isFileOrFolder(st);
    }
    const int err = errno;
    // As existsOnDisk: only "gone" counts as gone.
    return err != ENOENT && err != ENOTDIR;
  };
  FH_ASSIGN_OR_RETURN(std::vector<store::Node> rows,
                      st_.ReconcileDir(account, path, entries, exists,
                                       ahead.has_value() ? &*ahead : nullptr, self));
  // The entries went in sorted by name, which is path order within one
  // folder, and come back in that order; sort only should that ever change.
  auto byPath = [](const store::Node& a, const store::Node& b) { return a.Path < b.Path; };
  if (!std::is_sorted(rows.begin(), rows.end(), byPath)) {
    std::sort(rows.begin(), rows.end(), byPath);
  }
  // With no change made visible since the count was read, the rows of the
  // sub-folders are what NodeFor would read for them, and a walk or a client
  // going down the tree asks for those next. A few only, so that a folder of
  // thousands does not push out every other row.
  if (st_.CommitCount() == commits) {
    size_t kept = 0;
    for (const store::Node& r : rows) {
      if (!r.IsDir) continue;
      if (++kept > kListedFolderRows) break;
      rowCache_.Put(rowKey(account, r.Path), r, commits);
    }
  }
  return rows;
}

Status VFS::Walk(const CancelToken& token, std::string_view account, std::string_view path,
                 const Visitor& visit) {
  FH_ASSIGN_OR_RETURN(std::vector<store::Node> rows, listDir(account, path, nullptr, true));
  if (visit && !visit(std::string(path), rows)) return Fail(ErrCancelled);
  for (const store::Node& row : rows) {
    if (!row.IsDir) continue;
    const auto pauseStart = std::chrono::steady_clock::now();
    Status waited = walkPause_ ? walkPause_(token, kWalkPause) : token.Wait(kWalkPause);
    walkPausedNs_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - pauseStart)
                                .count(),
                            std::memory_order_relaxed);
    FH_RETURN_IF_ERROR(waited);
    Status sub = Walk(token, account, row.Path, visit);
    if (sub.has_value()) continue;
    if (token.Cancelled()) return token.Err();
    // A visitor that asked to stop ends the whole walk; a sub-folder that
    // cannot be listed (gone meanwhile, unreadable) is passed over.
    if (sub.error().Is(ErrCancelled)) return sub;
  }
  return Ok();
}

void VFS::Rescan(const CancelToken& token, bool onlyNew) {
  auto users = st_.ListUsers();
  if (!users.has_value()) return;
  for (const store::User& u : *users) {
    if (token.Cancelled()) return;
    const std::string key = "lastscan:" + u.Name;
    if (onlyNew && !st_.GetMeta(key).empty()) continue;
    Status walked = Walk(token, u.Name, "", Visitor());
    if (!walked.has_value() || token.Cancelled()) continue;
    if (Status s = st_.SetMeta(key, std::to_string(clock_->UnixNow())); !s.has_value()) {
      LogWarn("recording the rescan failed", {{"user", u.Name}, {"err", s.error()}});
    }
  }
}

}  // namespace fh::vfs
