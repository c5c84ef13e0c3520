#include "tree/tree.h"

#include <limits.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/status.h"
#include "tree/copy.h"
#include "util/fileinfo.h"
#include "util/log.h"
#include "util/random.h"
#include "util/strings.h"
#include "vfs/casefold.h"

namespace fh::tree {

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr size_t kMaxNameBytes = 255;
// Attempts at a fresh random name for a working file before giving up.
constexpr int kTempAttempts = 16;
// Restore candidates tried before a restore gives up.
constexpr int kMaxCandidates = 10000;
constexpr int64_t kSecondsPerDay = 86400;

// The prefixes of working files in an owner's tmp folder (see tree.h).
constexpr std::string_view kUploadPrefix = "put-";
constexpr std::string_view kAssemblyPrefix = "asm-";
constexpr std::string_view kCopyPrefix = "copy-";
constexpr std::string_view kDeletePrefix = "del-";
constexpr std::string_view kPurgePrefix = "purge-";
// Left in the trash folder by purges of an earlier version.
constexpr std::string_view kOldPurgePrefix = ".purge-";

Error forbidden(std::string msg) {
  return Error::WithStatus(http::kStatusForbidden, std::move(msg));
}
Error notAllowed(std::string msg = "Method Not Allowed") {
  return Error::WithStatus(http::kStatusMethodNotAllowed, std::move(msg));
}
Error conflict(std::string msg = "Conflict") {
  return Error::WithStatus(http::kStatusConflict, std::move(msg));
}
Error preconditionFailed() {
  return Error::WithStatus(http::kStatusPreconditionFailed, "Precondition Failed");
}
Error destinationTaken() {
  return Error::WithStatus(http::kStatusPreconditionFailed, "Destination already exists");
}
// A name the system cannot hold: no retry can make it, so not a 5xx.
Error nameTooLongError() { return Error::WithStatus(http::kStatusBadRequest, "Name too long"); }

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  out += '/';
  out.append(name);
  return out;
}

std::string workName(std::string_view prefix) {
  std::string out(prefix);
  out += HexEncode(RandomBytes(8));
  return out;
}

// Whether `path` lies strictly below `folder`, comparing whole segments and,
// on a disk that ignores letter case, without regard to case.
bool strictlyBelow(std::string_view path, std::string_view folder, bool ci) {
  if (folder.empty()) return !path.empty();
  const std::vector<std::string_view> p = Split(path, '/');
  const std::vector<std::string_view> f = Split(folder, '/');
  if (p.size() <= f.size()) return false;
  for (size_t i = 0; i < f.size(); ++i) {
    if (ci ? !vfs::FoldEqual(p[i], f[i]) : p[i] != f[i]) return false;
  }
  return true;
}

// Renames made by one operation, undone in the opposite order unless the
// operation keeps them: when a later step or the index update fails, the disk
// goes back to how it was.
class Renames {
 public:
  explicit Renames(Disk& d) : d_(d) {}
  Renames(const Renames&) = delete;
  Renames& operator=(const Renames&) = delete;
  ~Renames() {
    if (kept_) return;
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
      if (d_.Rename(it->toDir, it->to.c_str(), it->fromDir, it->from.c_str(), it->flags) != 0) {
        LogError("could not undo a rename", {{"from", it->to},
                                             {"to", it->from},
                                             {"err", Error::FromErrno("rename", it->to, errno)}});
      }
    }
  }

  // Renames and remembers; 0 or -1 with errno set. `flags` is
  // RENAME_NOREPLACE (undone by renaming back, never replacing) or
  // RENAME_EXCHANGE (undone by exchanging again); 0 renames over the target,
  // for a change of letter case on a disk that ignores it.
  int Do(const std::string& from, const std::string& to, unsigned flags = RENAME_NOREPLACE) {
    return DoAt(AT_FDCWD, from, AT_FDCWD, to, flags);
  }
  int DoAt(int fromDir, const std::string& from, int toDir, const std::string& to, unsigned flags) {
    if (d_.Rename(fromDir, from.c_str(), toDir, to.c_str(), flags) != 0) return -1;
    done_.push_back(Step{fromDir, from, toDir, to, flags == 0 ? 0u : flags});
    return 0;
  }
  void Keep() { kept_ = true; }

 private:
  struct Step {
    int fromDir;
    std::string from;
    int toDir;
    std::string to;
    unsigned flags;
  };
  Disk& d_;
  std::vector<Step> done_;
  bool kept_ = false;
};

// The entries of the folder `path`, or nothing when it cannot be opened or read.
std::optional<std::vector<std::string>> listNames(Disk& d, const std::string& path) {
  DirFd dir(d, AT_FDCWD, path);
  if (!dir.ok()) return std::nullopt;
  std::vector<std::string> names;
  if (d.ReadDir(dir.get(), &names) != 0) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

// Bytes of the regular files at and below `path`, never following a link.
int64_t treeBytes(Disk& d, const std::string& path) {
  struct stat st {};
  if (d.Lstat(AT_FDCWD, path.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return st.st_size;
  if (!S_ISDIR(st.st_mode)) return 0;
  int64_t sum = 0;
  if (std::optional<std::vector<std::string>> names = listNames(d, path)) {
    for (const std::string& n : *names) sum += treeBytes(d, path + "/" + n);
  }
  return sum;
}

}  // namespace

std::string TrashOwner(std::string_view owner) { return "~trash:" + std::string(owner); }

std::string RestoreCandidate(std::string_view name, int k) {
  if (k == 0) return std::string(name);
  const size_t slash = name.rfind('/');
  const size_t from = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = name.rfind('.');
  const size_t cut = (dot == std::string_view::npos || dot < from) ? name.size() : dot;
  const std::string_view base = name.substr(0, cut);
  const std::string_view ext = name.substr(cut);
  std::string out(base);
  out += k == 1 ? " (restored)" : " (restored " + std::to_string(k) + ")";
  out.append(ext);
  return out;
}

bool ValidName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxNameBytes) return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '/' || c == '\\') return false;
  }
  return true;
}

// ---- the working state ----

// The working files of the operations running now, by path.
struct Upload::Registry {
  std::mutex mu;
  std::set<std::string> paths;  // guarded by mu

  void Add(const std::string& path) {
    std::lock_guard lock(mu);
    paths.insert(path);
  }
  void Drop(const std::string& path) {
    std::lock_guard lock(mu);
    paths.erase(path);
  }
  std::set<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(paths, {});
  }
};

// Keeps a working path in the registry while it lives.
class Registered {
 public:
  Registered(Upload::Registry& r, std::string path) : r_(r), path_(std::move(path)) {
    r_.Add(path_);
  }
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;
  ~Registered() { r_.Drop(path_); }

 private:
  Upload::Registry& r_;
  std::string path_;
};

struct Tree::Impl {
  Impl(vfs::VFS& f, store::Store& s, Options o, Disk& dk) : fs(f), st(s), opt(o), d(dk) {}

  vfs::VFS& fs;
  store::Store& st;
  const Options opt;
  Disk& d;
  Upload::Registry live;
  std::mutex hookMu;
  std::function<void(bool)> renameHook;  // guarded by hookMu

  void runHook(bool upload) {
    std::function<void(bool)> hook;
    {
      std::lock_guard lock(hookMu);
      hook = renameHook;
    }
    if (hook) hook(upload);
  }

  int lstat(const std::string& path, struct stat* st) const {
    return d.Lstat(AT_FDCWD, path.c_str(), st);
  }
  // Whether the system cannot hold the real path `real` (a name over the
  // file system's limit, or the whole path over the system's): nothing can
  // be made there, and its parent cannot exist either.
  bool nameTooLong(const std::string& real) const {
    struct stat st {};
    return lstat(real, &st) != 0 && errno == ENAMETOOLONG;
  }
  bool parentIsDir(std::string_view owner, std::string_view path) {
    Result<store::Node> parent = fs.NodeFor(owner, parentOf(path));
    return parent && parent->IsDir;
  }

  // Adds the trash record of the item at `path` (an index path of `owner`)
  // and moves its rows to the trash in `b`, then renames the item into the
  // trash folder (remembered in `done`). For a caller holding the tree lock.
  Status trashIn(store::Batch& b, Renames& done, std::string_view owner, const std::string& path);
  // Removes the item at `path` for good: its rows in `b`, and the item
  // renamed into the owner's tmp folder, whose name is given, to be removed
  // once the batch is committed. For a caller holding the tree lock.
  Result<std::string> destroyIn(store::Batch& b, Renames& done, std::string_view owner,
                                const std::string& path);
  // Takes the item at `path` out of the tree: to the trash, or for good
  // without one; gives the working name to remove afterwards ("" if none).
  Result<std::string> removeIn(store::Batch& b, Renames& done, std::string_view owner,
                               const std::string& path) {
    if (opt.TrashDays < 0) return destroyIn(b, done, owner, path);
    FH_RETURN_IF_ERROR(trashIn(b, done, owner, path));
    return std::string();
  }
  // Removes a working file or tree after its operation, logging a failure:
  // the next start sweeps it.
  void removeWork(const std::string& path) {
    if (path.empty()) return;
    if (Status s = RemoveTree(d, path); !s) {
      LogWarn("could not remove a working file", {{"path", path}, {"err", s.error()}});
    }
  }

  // The checks of an upload's target, then its working file: a new one, or
  // the file `first` moved (or copied) there when given.
  Result<std::unique_ptr<Upload>> startWrite(std::string_view user, std::string_view path,
                                             const TargetCheck& check, const std::string* first);
  // Copies the file `from` to the new file `name` in the folder `dir`, then
  // removes `from`; false with errno set when that fails (nothing made).
  bool copyAside(const std::string& from, int dir, const std::string& name);

  // The record a numbered item found in the trash folder without one gets:
  // named by its number, to be restored to the files root.
  store::TrashItem orphan(std::string_view owner, int64_t id);

  Result<Placed> moveWithin(const vfs::Resolved& s, const std::string& sp, const std::string& dp,
                            bool sameByCase, const MoveCopy& how);
  Result<Placed> copyOver(const vfs::Resolved& s, const std::string& sp, const vfs::Resolved& dst,
                          const std::string& dp, const MoveCopy& how, bool shallow);
};

Status Tree::Impl::trashIn(store::Batch& b, Renames& done, std::string_view owner,
                           const std::string& path) {
  const std::string real = fs.Real(owner, path);
  struct stat st {};
  if (lstat(real, &st) != 0) return Fail(Error::FromErrno("lstat", real, errno));
  const bool isDir = S_ISDIR(st.st_mode);
  int64_t size = st.st_size;
  if (isDir) {
    FH_ASSIGN_OR_RETURN(size, b.DirSize(owner, path));
  } else {
    FH_ASSIGN_OR_RETURN(std::optional<store::Node> row, b.NodeByPath(owner, path));
    if (row) size = row->Size;
  }
  for (int attempt = 0;; ++attempt) {
    FH_ASSIGN_OR_RETURN(store::TrashItem item,
                        b.TrashAdd(owner, lastSegment(path), parentOf(path), isDir, size));
    const std::string dest = fs.TrashPath(owner, item.ID);
    if (done.Do(real, dest) == 0) {
      return b.RekeyTree(owner, path, TrashOwner(owner), std::to_string(item.ID));
    }
    if (errno != EEXIST || attempt + 1 >= kTempAttempts) {
      return Fail(Error::FromErrno("rename", real, errno));
    }
    // Content under the id the record just got, without a record of its own:
    // a run ended between such a rename and its commit, and the start-up
    // repair has not seen it. It gets the record, as that repair would give
    // it, and the item the next id.
    FH_RETURN_IF_ERROR(b.TrashDelete(item.ID));
    FH_RETURN_IF_ERROR(b.TrashAdopt(orphan(owner, item.ID)));
  }
}

store::TrashItem Tree::Impl::orphan(std::string_view owner, int64_t id) {
  const std::string path = fs.TrashPath(owner, id);
  struct stat st {};
  store::TrashItem item;
  item.ID = id;
  item.Owner = std::string(owner);
  item.Name = std::to_string(id);
  item.DeletedAt = this->st.now();
  item.IsDir = lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
  item.Size = treeBytes(d, path);
  return item;
}

Result<std::string> Tree::Impl::destroyIn(store::Batch& b, Renames& done, std::string_view owner,
                                          const std::string& path) {
  FH_RETURN_IF_ERROR(b.DeletePath(owner, path));
  const std::string real = fs.Real(owner, path);
  for (int attempt = 0;; ++attempt) {
    std::string work = fs.TmpDir(owner) + "/" + workName(kDeletePrefix);
    if (done.Do(real, work) == 0) return work;
    if (errno != EEXIST || attempt + 1 >= kTempAttempts) {
      return Fail(Error::FromErrno("rename", real, errno));
    }
  }
}

Tree::Tree(vfs::VFS& fs, store::Store& st, Options opt, Disk& disk)
    : impl_(std::make_unique<Impl>(fs, st, opt, disk)) {}

Tree::~Tree() = default;

void Tree::SetRenameHookForTest(std::function<void(bool)> hook) {
  std::lock_guard lock(impl_->hookMu);
  impl_->renameHook = std::move(hook);
}

// ---- uploads ----

Upload::Upload(Disk& d, Registry& live, int dir, std::string owner, std::string path)
    : d_(d), live_(live), dir_(dir), owner_(std::move(owner)), path_(std::move(path)) {}

Upload::~Upload() {
  Discard();
  if (dir_ >= 0) (void)d_.Close(dir_);
}

Status Upload::Append(const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = d_.Write(fd_, data, n);
    if (w < 0) return Fail(Error::FromErrno("write", shown_, errno));
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

void Upload::Discard() {
  if (fd_ >= 0) (void)d_.Close(std::exchange(fd_, -1));
  if (present_) {
    (void)d_.Unlink(dir_, name_.c_str(), 0);
    live_.Drop(shown_);
  }
  present_ = false;
}

Result<std::unique_ptr<Upload>> Tree::Impl::startWrite(std::string_view user, std::string_view path,
                                                       const TargetCheck& check,
                                                       const std::string* first) {
  const vfs::Resolved where = fs.Resolve(user, path);
  if (where.ReadOnly) return Fail(forbidden("Forbidden"));
  if (where.MountRoot) return Fail(notAllowed());
  const std::string p = fs.Canon(where.Owner, where.Path);
  if (p.empty()) return Fail(notAllowed());
  // Before anything looks at the tree: with the data disk unmounted every
  // folder is missing, and the client must hear "unavailable", not "conflict".
  FH_RETURN_IF_ERROR(fs.EnsureUser(where.Owner));
  const std::string real = fs.Real(where.Owner, p);
  // One look at the target: a name the system cannot hold is refused before
  // its parent is looked for, a folder there after.
  struct stat st {};
  const bool there = d.Lstat(AT_FDCWD, real.c_str(), &st) == 0;
  if (!there && errno == ENAMETOOLONG) return Fail(nameTooLongError());
  if (!parentIsDir(where.Owner, p)) return Fail(conflict());
  if (there && S_ISDIR(st.st_mode)) return Fail(notAllowed());
  // A precondition that fails now is answered before the content is read.
  if (check) {
    Result<store::Node> node = fs.NodeFor(where.Owner, p);
    if (!node && !node.error().Is(ErrorKind::kNotExist)) return Fail(node.error());
    const store::Node* current = node && !node->IsDir ? &*node : nullptr;
    if (!check(current)) return Fail(preconditionFailed());
  }

  const std::string dir = fs.TmpDir(where.Owner);
  // The file is reached through a descriptor of its folder: when the
  // account's folder is taken away while the body streams (the data disk
  // unmounted), the file is still renamed or removed wherever its folder now
  // is, so nothing is left behind that no path of the server names any more.
  const int dfd = d.Open(AT_FDCWD, dir.c_str(), O_PATH | O_DIRECTORY, 0);
  if (dfd < 0) return Fail(Error::FromErrno("open", dir, errno));
  std::unique_ptr<Upload> up(new Upload(d, live, dfd, where.Owner, p));
  for (int attempt = 0;; ++attempt) {
    up->name_ = workName(first == nullptr ? kUploadPrefix : kAssemblyPrefix);
    up->shown_ = dir + "/" + up->name_;
    int fd = -1;
    if (first == nullptr) {
      fd = d.Open(dfd, up->name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    } else if (d.Rename(AT_FDCWD, first->c_str(), dfd, up->name_.c_str(), RENAME_NOREPLACE) == 0 ||
               (errno == EXDEV && copyAside(*first, dfd, up->name_))) {
      // The first piece is moved, not copied, where the file systems allow.
      live.Add(up->shown_);
      up->present_ = true;
      // Not opened for appending, which the kernel's copy refuses: written
      // from its end on.
      fd = d.Open(dfd, up->name_.c_str(), O_WRONLY, 0);
      if (fd < 0) return Fail(Error::FromErrno("open", up->shown_, errno));
      if (d.SeekEnd(fd) < 0) {
        const int e = errno;
        (void)d.Close(fd);
        return Fail(Error::FromErrno("seek", up->shown_, e));
      }
    }
    if (fd >= 0) {
      up->fd_ = fd;
      if (!up->present_) live.Add(up->shown_);
      up->present_ = true;
      return up;
    }
    const int err = errno;
    if (err != EEXIST || attempt + 1 >= kTempAttempts) {
      return Fail(Error::FromErrno(first == nullptr ? "create" : "rename",
                                   first == nullptr ? up->shown_ : *first, err));
    }
  }
}

bool Tree::Impl::copyAside(const std::string& from, int dir, const std::string& name) {
  const int in = d.Open(AT_FDCWD, from.c_str(), O_RDONLY | O_NOFOLLOW, 0);
  if (in < 0) return false;
  const int out = d.Open(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (out < 0) {
    const int e = errno;
    (void)d.Close(in);
    errno = e;
    return false;
  }
  bool ok = CopyAll(d, in, out);
  ok = d.Close(out) == 0 && ok;
  (void)d.Close(in);
  if (ok) ok = d.Unlink(AT_FDCWD, from.c_str(), 0) == 0;
  if (!ok) {
    const int e = errno;
    (void)d.Unlink(dir, name.c_str(), 0);
    errno = e;
  }
  return ok;
}

Result<std::unique_ptr<Upload>> Tree::StartUpload(std::string_view user, std::string_view path,
                                                  const TargetCheck& check) {
  return impl_->startWrite(user, path, check, nullptr);
}

Result<std::unique_ptr<Upload>> Tree::StartAssembly(std::string_view user, std::string_view path,
                                                    const std::string& first,
                                                    const TargetCheck& check) {
  return impl_->startWrite(user, path, check, &first);
}

Status Upload::AppendFile(const std::string& path) {
  const int in = d_.Open(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW, 0);
  if (in < 0) return Fail(Error::FromErrno("open", path, errno));
  const bool ok = CopyAll(d_, in, fd_);
  const int e = errno;
  (void)d_.Close(in);
  if (!ok) return Fail(Error::FromErrno("append", path, e));
  // The disk writes what is in while the next piece is appended: the flush
  // at the commit then waits for the tail only. A refusal costs nothing but
  // that head start.
  (void)d_.StartWriteback(fd_);
  return Ok();
}

Result<int64_t> Upload::Size() const {
  struct stat st {};
  if (d_.Lstat(fd_, "", &st) != 0) return Fail(Error::FromErrno("fstat", shown_, errno));
  return static_cast<int64_t>(st.st_size);
}

Result<Written> Tree::CommitUpload(Upload& up, std::optional<int64_t> mtime,
                                   const TargetCheck& check, Replaced replaced) {
  Impl& m = *impl_;
  Disk& d = m.d;
  if (up.fd_ < 0 || !up.present_) return Fail("upload already ended");
  Written out;
  if (mtime) {
    const timespec times[2] = {{static_cast<time_t>(*mtime), 0}, {static_cast<time_t>(*mtime), 0}};
    out.mtimeApplied = d.SetTimes(up.fd_, "", times) == 0;
  }
  if (d.Chmod(up.fd_, kFileMode) != 0) return Fail(Error::FromErrno("chmod", up.shown_, errno));
  // The content is on the disk before the name points at it.
  if (d.Fsync(up.fd_) != 0) return Fail(Error::FromErrno("fsync", up.shown_, errno));
  if (d.Close(std::exchange(up.fd_, -1)) != 0) {
    return Fail(Error::FromErrno("close", up.shown_, errno));
  }

  const std::string& owner = up.owner_;
  const std::string& path = up.path_;
  const std::string real = m.fs.Real(owner, path);
  const std::string name(lastSegment(path));
  out.real = real;
  std::string destroyed;  // a replaced file destroyed for good, without a trash
  Status done = m.fs.Structural([&]() -> Status {
    struct stat st {};
    bool existed = false;
    if (m.lstat(real, &st) == 0) {
      if (S_ISDIR(st.st_mode)) return Fail(notAllowed());
      existed = true;
    } else if (errno == ENOTDIR) {
      return Fail(conflict());  // a folder on the way became a file
    } else if (errno != ENOENT) {
      return Fail(Error::FromErrno("lstat", real, errno));
    }
    FH_ASSIGN_OR_RETURN(store::Batch b, m.st.Begin());
    const bool toTrash = existed && replaced == Replaced::kTrashed;
    if (check || toTrash) {
      // The tag the target has now, as a look-up would report it: the row,
      // brought in line first when the file changed on the disk. A file
      // going to the trash takes that row with it.
      std::optional<store::Node> row;
      if (existed && S_ISREG(st.st_mode)) {
        FH_ASSIGN_OR_RETURN(row, b.NodeByPath(owner, path));
        if (!row || row->IsDir || row->Size != st.st_size || row->Mtime != st.st_mtim.tv_sec) {
          FH_ASSIGN_OR_RETURN(row, b.SyncPath(owner, path, FileInfo::FromStat(name, st)));
        }
      }
      if (check && !check(row ? &*row : nullptr)) return Fail(preconditionFailed());
    }
    m.runHook(true);
    if (toTrash) {
      // The old file leaves for the trash and the upload takes the free name,
      // both renames undone unless the batch commits.
      Renames renames(d);
      FH_ASSIGN_OR_RETURN(destroyed, m.removeIn(b, renames, owner, path));
      if (renames.DoAt(up.dir_, up.name_, AT_FDCWD, real, RENAME_NOREPLACE) != 0) {
        const int e = errno;
        if (e == EEXIST || e == ENOTEMPTY || e == EISDIR) return Fail(notAllowed());
        return Fail(Error::FromErrno("rename", real, e));
      }
      if (m.lstat(real, &st) != 0) return Fail(Error::FromErrno("lstat", real, errno));
      FH_ASSIGN_OR_RETURN(out.node, b.SyncPath(owner, path, FileInfo::FromStat(name, st), true));
      FH_RETURN_IF_ERROR(b.Commit());
      renames.Keep();
      out.replaced = true;
      up.live_.Drop(up.shown_);
      up.present_ = false;
      return Ok();
    }
    // A file there is exchanged with the upload, not replaced: its content
    // stays under the upload's working name until the index has the new
    // file, and comes back if indexing fails.
    Renames renames(d);
    std::string aside;  // where the old file went on a disk that cannot exchange
    int rc = renames.DoAt(up.dir_, up.name_, AT_FDCWD, real,
                          existed ? RENAME_EXCHANGE : RENAME_NOREPLACE);
    if (rc != 0 && existed && errno == EINVAL) {
      // A file system without exchange (FAT, say): the old file is moved
      // aside first, and back if anything fails.
      aside = workName(kUploadPrefix);
      rc = renames.DoAt(AT_FDCWD, real, up.dir_, aside, RENAME_NOREPLACE);
      if (rc == 0) rc = renames.DoAt(up.dir_, up.name_, AT_FDCWD, real, RENAME_NOREPLACE);
    }
    if (rc != 0) {
      const int e = errno;
      if (e == ENOENT || e == ENOTDIR) {
        // The parent went away, or the whole files folder did: the data disk
        // was unmounted while the body streamed.
        FH_RETURN_IF_ERROR(m.fs.CheckMounted(owner));
        return Fail(conflict());
      }
      // A folder or file took the name since the look above (made on the
      // disk, not through this server): it stays, and the upload is answered
      // as a PUT onto a folder is. File systems differ in which of these
      // they report.
      if (e == EISDIR || e == ENOTEMPTY || e == EEXIST) return Fail(notAllowed());
      return Fail(Error::FromErrno("rename", real, e));
    }
    const std::string& oldName = aside.empty() ? up.name_ : aside;
    if (existed) {
      // What was taken out must be the file looked at, not a folder that
      // took its place meanwhile.
      struct stat old {};
      if (d.Lstat(up.dir_, oldName.c_str(), &old) == 0 && S_ISDIR(old.st_mode)) {
        return Fail(notAllowed());
      }
    }
    if (m.lstat(real, &st) != 0) return Fail(Error::FromErrno("lstat", real, errno));
    // Written by the server: always a new tag, even for the same size and second.
    FH_ASSIGN_OR_RETURN(out.node, b.SyncPath(owner, path, FileInfo::FromStat(name, st), true));
    FH_RETURN_IF_ERROR(b.Commit());
    renames.Keep();
    out.replaced = existed;
    // The old content, if any, is left under a working name: removed now.
    if (!existed || !aside.empty()) up.live_.Drop(up.shown_);
    up.present_ = existed && aside.empty();
    if (!aside.empty()) (void)d.Unlink(up.dir_, aside.c_str(), 0);
    return Ok();
  });
  if (!done) return Fail(done.error());
  m.removeWork(destroyed);
  up.Discard();
  // The new name is on the disk before the client hears of it.
  DirFd parent(d, AT_FDCWD, std::string(parentOf(real)));
  if (!parent.ok()) return Fail(Error::FromErrno("open", parentOf(real), parent.err()));
  if (d.Fsync(parent.get()) != 0) return Fail(Error::FromErrno("fsync", parentOf(real), errno));
  return out;
}

// ---- folders ----

Result<store::Node> Tree::MakeFolder(std::string_view user, std::string_view path) {
  Impl& m = *impl_;
  const vfs::Resolved where = m.fs.Resolve(user, path);
  const std::string p = m.fs.Canon(where.Owner, where.Path);
  if (where.ReadOnly) return Fail(forbidden("Forbidden"));
  if (p.empty()) return Fail(notAllowed());
  // With the data disk unmounted every parent is missing: say so, not 409.
  FH_RETURN_IF_ERROR(m.fs.EnsureUser(where.Owner));
  const std::string real = m.fs.Real(where.Owner, p);
  if (m.nameTooLong(real)) return Fail(nameTooLongError());
  if (!m.parentIsDir(where.Owner, p)) return Fail(conflict("Parent folder does not exist"));
  store::Node node;
  Status made = m.fs.Structural([&]() -> Status {
    if (m.d.Mkdir(AT_FDCWD, real.c_str(), kDirMode) != 0) {
      if (errno == EEXIST) return Fail(notAllowed("Already exists"));
      return Fail(Error::FromErrno("mkdir", real, errno));
    }
    bool kept = false;
    Status s = [&]() -> Status {
      struct stat st {};
      if (m.lstat(real, &st) != 0) return Fail(Error::FromErrno("lstat", real, errno));
      FH_ASSIGN_OR_RETURN(store::Batch b, m.st.Begin());
      FH_ASSIGN_OR_RETURN(
          node, b.SyncPath(where.Owner, p, FileInfo::FromStat(std::string(lastSegment(p)), st)));
      FH_RETURN_IF_ERROR(b.Commit());
      kept = true;
      return Ok();
    }();
    if (!kept) (void)m.d.Unlink(AT_FDCWD, real.c_str(), AT_REMOVEDIR);
    return s;
  });
  if (!made) return Fail(made.error());
  return node;
}

// ---- deleting ----

Status Tree::Delete(std::string_view user, std::string_view path, const NodeCheck& check) {
  Impl& m = *impl_;
  const vfs::Resolved where = m.fs.Resolve(user, path);
  const std::string p = m.fs.Canon(where.Owner, where.Path);
  if (where.ReadOnly || where.MountRoot || p.empty()) return Fail(forbidden("Forbidden"));
  // Looked up as GET does: an item reached through a symbolic link is not
  // the owner's to delete.
  FH_ASSIGN_OR_RETURN(store::Node node, m.fs.NodeFor(where.Owner, p));
  if (check && !check(node)) return Fail(preconditionFailed());
  FH_RETURN_IF_ERROR(m.fs.EnsureUser(where.Owner));
  std::string work;
  FH_RETURN_IF_ERROR(m.fs.Structural([&]() -> Status {
    FH_ASSIGN_OR_RETURN(store::Batch b, m.st.Begin());
    Renames renames(m.d);
    FH_ASSIGN_OR_RETURN(work, m.removeIn(b, renames, where.Owner, p));
    FH_RETURN_IF_ERROR(b.Commit());
    renames.Keep();
    return Ok();
  }));
  m.removeWork(work);
  return Ok();
}

// ---- moving and copying ----

Result<Placed> Tree::MoveOrCopy(std::string_view user, std::string_view source,
                                std::string_view dest, const MoveCopy& how) {
  Impl& m = *impl_;
  vfs::VFS& fs = m.fs;
  const vfs::Resolved s = fs.Resolve(user, source);
  const std::string sp = fs.Canon(s.Owner, s.Path);
  const vfs::Resolved d = fs.Resolve(user, dest);
  const std::string dp = fs.CanonParent(d.Owner, d.Path);
  const bool sameOwner = s.Owner == d.Owner;
  const bool ci = fs.CaseInsensitive();
  const bool sameByCase = sameOwner && ci && vfs::FoldEqual(dp, sp);
  const bool move = how.move;

  if (sameByCase && !move) return Fail(forbidden("Source and destination are the same"));
  if (sp.empty() || dp.empty()) return Fail(forbidden("A top-level folder cannot be used here"));
  if (d.ReadOnly) return Fail(forbidden("The destination is read-only"));
  if (d.MountRoot) {
    return Fail(forbidden("Put the item inside the shared folder, not in its place"));
  }
  if (move && s.ReadOnly) {
    return Fail(forbidden("The source is read-only: copy it instead of moving"));
  }
  if (move && s.MountRoot) {
    return Fail(forbidden("A shared folder itself cannot be moved or renamed"));
  }
  if (sameOwner && dp == sp) return Fail(forbidden("Source and destination are the same"));
  if (sameOwner && (dp + "/").starts_with(sp + "/")) {
    return Fail(forbidden("A folder cannot be moved or copied into itself"));
  }
  // Replacing a folder that holds the source would trash the source with it.
  if (sameOwner && strictlyBelow(sp, dp, ci)) {
    return Fail(forbidden("An item cannot replace a folder it is in"));
  }

  // The source and every folder on the way to it are looked up as GET does:
  // a symbolic link there leads out of the owner's tree and is not followed.
  FH_ASSIGN_OR_RETURN(const store::Node snode, fs.NodeFor(s.Owner, sp));
  const std::string dreal = fs.Real(d.Owner, dp);
  if (m.nameTooLong(dreal)) return Fail(nameTooLongError());
  if (!m.parentIsDir(d.Owner, dp)) {
    // The destination may lie on another owner's disk, which may be gone.
    FH_RETURN_IF_ERROR(fs.CheckMounted(d.Owner));
    return Fail(conflict("Destination folder does not exist"));
  }
  if (how.check && !how.check(snode)) return Fail(preconditionFailed());
  FH_RETURN_IF_ERROR(fs.EnsureUser(d.Owner));
  if (!sameOwner) FH_RETURN_IF_ERROR(fs.EnsureUser(s.Owner));
  if (sameOwner && move) return m.moveWithin(s, sp, dp, sameByCase, how);
  // Only a copy can be shallow: a move takes the folder with everything in it.
  return m.copyOver(s, sp, d, dp, how, how.shallow && !move && snode.IsDir);
}

Result<Placed> Tree::Impl::moveWithin(const vfs::Resolved& s, const std::string& sp,
                                      const std::string& dp, bool sameByCase, const MoveCopy& how) {
  const std::string& owner = s.Owner;
  const std::string sreal = fs.Real(owner, sp);
  const std::string dreal = fs.Real(owner, dp);
  // The spelling the index has for an item already at the destination.
  const std::string dpCanon = fs.Canon(owner, dp);
  Placed out;
  std::string work;
  FH_RETURN_IF_ERROR(fs.Structural([&]() -> Status {
    struct stat dst {};
    const bool taken = !sameByCase && lstat(dreal, &dst) == 0;
    if (taken) {
      // Two names of one item (a hard link, or letter case the index does
      // not know): replacing one would throw away the other.
      struct stat src {};
      if (lstat(sreal, &src) == 0 && src.st_dev == dst.st_dev && src.st_ino == dst.st_ino) {
        return Fail(forbidden("Source and destination are the same"));
      }
      if (!how.overwrite) return Fail(destinationTaken());
    }
    FH_ASSIGN_OR_RETURN(store::Batch b, st.Begin());
    Renames renames(d);
    if (taken) {
      FH_ASSIGN_OR_RETURN(work, removeIn(b, renames, owner, dpCanon));
    }
    runHook(false);
    // A pure change of letter case renames the item onto itself; anything
    // else never replaces what may have appeared since the look.
    if (renames.Do(sreal, dreal, sameByCase ? 0 : RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST || errno == ENOTEMPTY) return Fail(destinationTaken());
      return Fail(Error::FromErrno("rename", sreal, errno));
    }
    FH_RETURN_IF_ERROR(b.MovePath(owner, sp, dp));
    FH_ASSIGN_OR_RETURN(std::optional<store::Node> row, b.NodeByPath(owner, dp));
    if (!row) return Fail(Error::Msg("moved item has no row"));
    FH_RETURN_IF_ERROR(b.Commit());
    renames.Keep();
    out.node = std::move(*row);
    out.replaced = taken;
    return Ok();
  }));
  removeWork(work);
  return out;
}

Result<Placed> Tree::Impl::copyOver(const vfs::Resolved& s, const std::string& sp,
                                    const vfs::Resolved& dst, const std::string& dp,
                                    const MoveCopy& how, bool shallow) {
  const std::string sreal = fs.Real(s.Owner, sp);
  const std::string dreal = fs.Real(dst.Owner, dp);
  const std::string dpCanon = fs.Canon(dst.Owner, dp);
  // Written where no listing looks, on the destination's file system, and
  // put in place whole.
  const std::string work = fs.TmpDir(dst.Owner) + "/" + workName(kCopyPrefix);
  const Registered registered(live, work);
  std::vector<std::pair<std::string, FileInfo>> entries;
  if (Status c = CopyTree(d, sreal, work, shallow, &entries); !c) {
    removeWork(work);
    if (c.error().Is(ErrorKind::kNameTooLong)) return Fail(nameTooLongError());
    return Fail(c.error());
  }
  // The working name may be shorter than the destination's: a path that
  // fits there may not fit once in place, where nothing could reach it.
  for (const auto& [rel, fi] : entries) {
    if (dreal.size() + 1 + rel.size() >= PATH_MAX) {
      removeWork(work);
      return Fail(nameTooLongError());
    }
  }
  // The copy is on the disk before it is put in place.
  {
    DirFd tmp(d, AT_FDCWD, fs.TmpDir(dst.Owner));
    if (!tmp.ok() || d.Syncfs(tmp.get()) != 0) {
      const int e = tmp.ok() ? errno : tmp.err();
      removeWork(work);
      return Fail(Error::FromErrno("syncfs", fs.TmpDir(dst.Owner), e));
    }
  }
  Placed out;
  std::string replacedWork;
  std::string sourceWork;
  bool placed = false;
  Status done = fs.Structural([&]() -> Status {
    struct stat there {};
    const bool taken = lstat(dreal, &there) == 0;
    if (taken) {
      struct stat src {};
      if (lstat(sreal, &src) == 0 && src.st_dev == there.st_dev && src.st_ino == there.st_ino) {
        return Fail(forbidden("Source and destination are the same"));
      }
      if (!how.overwrite) return Fail(destinationTaken());
    }
    FH_ASSIGN_OR_RETURN(store::Batch b, st.Begin());
    Renames renames(d);
    if (taken) {
      FH_ASSIGN_OR_RETURN(replacedWork, removeIn(b, renames, dst.Owner, dpCanon));
    }
    runHook(false);
    if (renames.Do(work, dreal) != 0) {
      if (errno == EEXIST || errno == ENOTEMPTY) return Fail(destinationTaken());
      return Fail(Error::FromErrno("rename", work, errno));
    }
    entries.front().second.Name = std::string(lastSegment(dp));
    FH_ASSIGN_OR_RETURN(out.node, b.AddTree(dst.Owner, dp, entries));
    // A move between owners: the source goes once its copy is in place.
    if (how.move) {
      FH_ASSIGN_OR_RETURN(sourceWork, removeIn(b, renames, s.Owner, sp));
    }
    FH_RETURN_IF_ERROR(b.Commit());
    renames.Keep();
    placed = true;
    out.replaced = taken;
    return Ok();
  });
  if (!placed) {
    removeWork(work);
    return Fail(done.error());
  }
  removeWork(replacedWork);
  removeWork(sourceWork);
  return out;
}

size_t Tree::RemoveWorkingFiles() {
  size_t removed = 0;
  for (const std::string& path : impl_->live.Take()) {
    if (RemoveTree(impl_->d, path)) ++removed;
  }
  return removed;
}

// ---- the trash ----

Result<std::string> Tree::Restore(const store::TrashItem& item) {
  Impl& m = *impl_;
  std::string target = item.OrigDir;
  if (!target.empty()) {
    struct stat st {};
    // A link is no folder here: what lies behind it is outside the files.
    if (m.lstat(m.fs.Real(item.Owner, target), &st) != 0 || !S_ISDIR(st.st_mode)) {
      target.clear();
    }
  }
  FH_RETURN_IF_ERROR(m.fs.EnsureUser(item.Owner));
  const std::string from = m.fs.TrashPath(item.Owner, item.ID);
  std::string restored;
  FH_RETURN_IF_ERROR(m.fs.Structural([&]() -> Status {
    FH_ASSIGN_OR_RETURN(store::Batch b, m.st.Begin());
    Renames renames(m.d);
    // The name is chosen and taken in one step: a candidate that exists, or
    // appears, is never replaced; the next one is tried.
    for (int k = 0; k < kMaxCandidates; ++k) {
      std::string path = joinPath(target, RestoreCandidate(item.Name, k));
      if (renames.Do(from, m.fs.Real(item.Owner, path)) != 0) {
        if (errno == EEXIST) continue;
        return Fail(Error::FromErrno("rename", from, errno));
      }
      FH_RETURN_IF_ERROR(
          b.RekeyTree(TrashOwner(item.Owner), std::to_string(item.ID), item.Owner, path));
      FH_RETURN_IF_ERROR(b.TrashDelete(item.ID));
      FH_RETURN_IF_ERROR(b.Commit());
      renames.Keep();
      restored = std::move(path);
      return Ok();
    }
    return Fail("no free name to restore " + Quote(item.Name));
  }));
  return restored;
}

Status Tree::Purge(const store::TrashItem& item) {
  Impl& m = *impl_;
  const std::string path = m.fs.TrashPath(item.Owner, item.ID);
  std::string work;
  FH_RETURN_IF_ERROR(m.fs.Structural([&]() -> Status {
    FH_ASSIGN_OR_RETURN(store::Batch b, m.st.Begin());
    FH_RETURN_IF_ERROR(b.PurgeTree(TrashOwner(item.Owner), std::to_string(item.ID)));
    FH_RETURN_IF_ERROR(b.TrashDelete(item.ID));
    Renames renames(m.d);
    // Out of the trash in one rename, removed once the records are gone: a
    // restore that comes later fails cleanly.
    const std::string to = m.fs.TmpDir(item.Owner) + "/" + std::string(kPurgePrefix) +
                           std::to_string(item.ID) + "-" + HexEncode(RandomBytes(8));
    if (renames.Do(path, to) == 0) {
      work = to;
    } else if (errno != ENOENT) {
      return Fail(Error::FromErrno("rename", path, errno));
    } else {
      // Nothing left on the disk. With the owner's folder gone as a whole
      // the data disk is missing: then nothing can be told, and the record
      // stays.
      FH_RETURN_IF_ERROR(m.fs.CheckMounted(item.Owner));
    }
    FH_RETURN_IF_ERROR(b.Commit());
    renames.Keep();
    return Ok();
  }));
  m.removeWork(work);
  return Ok();
}

Status Tree::EmptyTrash(std::string_view owner) {
  FH_ASSIGN_OR_RETURN(std::vector<store::TrashItem> items,
                      impl_->st.trashQuery("WHERE owner=? ORDER BY id", {std::string(owner)}));
  for (const store::TrashItem& item : items) FH_RETURN_IF_ERROR(Purge(item));
  return Ok();
}

void Tree::PurgeExpired(int64_t now) {
  const int64_t days = impl_->opt.TrashDays;
  if (days <= 0) return;
  const int64_t cutoff = now - days * kSecondsPerDay;
  Result<std::vector<store::TrashItem>> items =
      impl_->st.trashQuery("WHERE deleted_at < ?", {cutoff});
  if (!items) return;
  for (const store::TrashItem& item : *items) (void)Purge(item);
}

// ---- start-up ----

namespace {

bool isNumber(std::string_view s) {
  return !s.empty() && s.size() < 19 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

size_t Tree::SweepTmp(int64_t before) {
  Impl& m = *impl_;
  size_t removed = 0;
  std::optional<std::vector<std::string>> accounts = listNames(m.d, m.fs.DataDir());
  if (!accounts) return 0;
  for (const std::string& account : *accounts) {
    const std::string tmp = m.fs.TmpDir(account);
    // Not an account's folder, or one without a tmp folder: nothing to do.
    DirFd dir(m.d, AT_FDCWD, tmp);
    if (!dir.ok()) continue;
    std::vector<std::string> names;
    if (m.d.ReadDir(dir.get(), &names) != 0) continue;
    for (const std::string& n : names) {
      const bool file = n.starts_with(kUploadPrefix) || n.starts_with(kAssemblyPrefix);
      const bool tree =
          n.starts_with(kCopyPrefix) || n.starts_with(kDeletePrefix) || n.starts_with(kPurgePrefix);
      if (!file && !tree) continue;
      struct stat st {};
      if (m.d.Lstat(dir.get(), n.c_str(), &st) != 0) continue;
      if (!S_ISREG(st.st_mode) && !(tree && S_ISDIR(st.st_mode))) continue;
      if (st.st_mtim.tv_sec >= before) continue;
      if (RemoveTree(m.d, dir.get(), n, tmp + "/" + n)) ++removed;
    }
  }
  return removed;
}

Result<TrashRepair> Tree::RepairTrash() {
  Impl& m = *impl_;
  TrashRepair out;
  FH_ASSIGN_OR_RETURN(std::vector<store::TrashItem> items,
                      m.st.trashQuery("ORDER BY owner, id", {}));
  std::unordered_map<std::string, std::vector<store::TrashItem>> byOwner;
  for (store::TrashItem& item : items) byOwner[item.Owner].push_back(std::move(item));
  FH_ASSIGN_OR_RETURN(std::vector<store::User> users, m.st.ListUsers());
  for (const store::User& u : users) {
    const std::string& owner = u.Name;
    const std::string trash(parentOf(m.fs.TrashPath(owner, 0)));
    struct stat st {};
    // Without both folders there the disk may be missing, and every item
    // would look gone.
    if (m.lstat(m.fs.FilesRoot(owner), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::optional<std::vector<std::string>> names = listNames(m.d, trash);
    if (!names) continue;
    std::set<int64_t> present;
    for (const std::string& n : *names) {
      if (isNumber(n)) present.insert(std::stoll(n));
    }
    std::vector<int64_t> gone;  // records whose content is not there
    std::set<int64_t> recorded;
    for (const store::TrashItem& item : byOwner[owner]) {
      recorded.insert(item.ID);
      if (!present.contains(item.ID)) gone.push_back(item.ID);
    }
    std::vector<int64_t> orphans;  // numbered items without a record
    for (const int64_t id : present) {
      struct stat est {};
      if (!recorded.contains(id) && m.lstat(m.fs.TrashPath(owner, id), &est) == 0 &&
          (S_ISREG(est.st_mode) || S_ISDIR(est.st_mode))) {
        orphans.push_back(id);
      }
    }
    if (!gone.empty() || !orphans.empty()) {
      FH_RETURN_IF_ERROR(m.fs.Structural([&]() -> Status {
        FH_ASSIGN_OR_RETURN(store::Batch b, m.st.Begin());
        for (const int64_t id : gone) {
          FH_RETURN_IF_ERROR(b.PurgeTree(TrashOwner(owner), std::to_string(id)));
          FH_RETURN_IF_ERROR(b.TrashDelete(id));
        }
        for (const int64_t id : orphans) {
          const store::TrashItem item = m.orphan(owner, id);
          FH_RETURN_IF_ERROR(b.PurgeTree(TrashOwner(owner), item.Name));
          FH_RETURN_IF_ERROR(b.TrashAdopt(item));
        }
        return b.Commit();
      }));
      out.dropped += static_cast<int>(gone.size());
      out.adopted += static_cast<int>(orphans.size());
    }
    // Purges of an earlier version moved items aside inside the trash folder.
    for (const std::string& n : *names) {
      if (n.starts_with(kOldPurgePrefix)) m.removeWork(trash + "/" + n);
    }
  }
  return out;
}

}  // namespace fh::tree
