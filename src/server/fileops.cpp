#include "server/fileops.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http/status.h"
#include "server/dav.h"
#include "server/text.h"
#include "server/trash.h"
#include "util/bufpool.h"
#include "util/cancel.h"
#include "util/fileinfo.h"
#include "util/fs.h"
#include "util/random.h"
#include "util/strings.h"
#include "util/test_hook.h"
#include "vfs/casefold.h"
#include "vfs/vfs.h"

namespace fh::server {

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr size_t kMaxNameBytes = 255;
constexpr int kTempAttempts = 16;

Error forbidden(std::string msg) {
  return Error::WithStatus(http::kStatusForbidden, std::move(msg));
}

TestHook moveRenameHook;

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

// Copies everything from `in` to `out` through a pooled buffer.
Status copyBuf(int in, int out, const std::string& from, const std::string& to) {
  BufferPool::Lease buf = BufferPool::Shared().Get();
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", from, errno));
    }
    if (n == 0) return Ok();
    FH_RETURN_IF_ERROR(WriteAll(out, buf.data(), static_cast<size_t>(n), to));
  }
}

int mkdirRetry(const std::string& path) {
  int rc;
  do {
    rc = ::mkdir(path.c_str(), kDirMode);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Copies one regular file: written to a temporary name in the destination's
// folder, renamed into place (never over an existing entry) when complete.
Status copyFile(const std::string& src, const std::string& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return Fail(Error::FromErrno("open", src, errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int e = errno;
    ::close(in);
    return Fail(Error::FromErrno("fstat", src, e));
  }
  const std::string dir(parentOf(dst));
  std::string tmp;
  int out = -1;
  for (int attempt = 0; attempt < kTempAttempts && out < 0; ++attempt) {
    tmp = dir + "/.fh-copy-" + HexEncode(RandomBytes(8));
    out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return Fail(Error::FromErrno("create", tmp, e));
  }
  Status s = copyBuf(in, out, src, tmp);
  ::close(in);
  if (s && ::fchmod(out, kFileMode) != 0) s = Fail(Error::FromErrno("chmod", tmp, errno));
  if (s) {
    const timespec times[2] = {st.st_mtim, st.st_mtim};
    if (::futimens(out, times) != 0) s = Fail(Error::FromErrno("utimes", tmp, errno));
  }
  if (::close(out) != 0 && s) s = Fail(Error::FromErrno("close", tmp, errno));
  if (s && renameNoReplace(tmp, dst) != 0) s = Fail(Error::FromErrno("rename", dst, errno));
  if (!s) ::unlink(tmp.c_str());
  return s;
}

// Copies one entry, a folder with everything in it unless `shallow`; `made`
// is set once the folder `dst` was created by it.
Status copyEntry(const std::string& src, const std::string& dst, const struct stat& st,
                 bool shallow, bool* made) {
  if (S_ISREG(st.st_mode)) return copyFile(src, dst);
  if (!S_ISDIR(st.st_mode)) return Ok();  // links, devices, pipes, sockets
  if (mkdirRetry(dst) != 0) return Fail(Error::FromErrno("mkdir", dst, errno));
  *made = true;
  const timespec times[2] = {st.st_mtim, st.st_mtim};
  if (shallow) {
    if (::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0) {
      return Fail(Error::FromErrno("utimes", dst, errno));
    }
    return Ok();
  }
  // Opened without following a link: the entry may have been replaced by
  // one since it was examined.
  const int fd = ::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", src, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno("fdopendir", src, e));
  }
  std::vector<std::string> names;
  for (errno = 0; dirent* e = ::readdir(d); errno = 0) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Error::FromErrno("readdir", src, err));
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string from = src + "/" + n;
    struct stat est {};
    // Entries are examined as they are: a link is skipped, never followed.
    if (::lstat(from.c_str(), &est) != 0) return Fail(Error::FromErrno("lstat", from, errno));
    bool inner = false;
    FH_RETURN_IF_ERROR(copyEntry(from, dst + "/" + n, est, false, &inner));
  }
  if (::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0) {
    return Fail(Error::FromErrno("utimes", dst, errno));
  }
  return Ok();
}

// Flushes the file system that holds `path` to the disk.
Status syncFilesystem(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  const int rc = ::syncfs(fd);
  const int e = errno;
  ::close(fd);
  if (rc != 0) return Fail(Error::FromErrno("syncfs", path, e));
  return Ok();
}

// A copy whose top entry appeared at the destination meanwhile, or that
// reached a depth where a path is longer than the system takes: the copy
// asks for what cannot be made, and a retry cannot succeed either.
Status copyTo(const std::string& src, const std::string& dst, bool shallow) {
  Status s = copyTree(src, dst, shallow);
  if (!s && s.error().Is(ErrorKind::kExist)) {
    return Fail(Error::WithStatus(http::kStatusPreconditionFailed, "Destination already exists"));
  }
  if (!s && s.error().Is(ErrorKind::kNameTooLong)) return Fail(nameTooLongError());
  return s;
}

Error preconditionFailed() {
  return Error::WithStatus(http::kStatusPreconditionFailed, "Precondition Failed");
}

}  // namespace

void SetMoveRenameHookForTest(std::function<void()> hook) { moveRenameHook.Set(std::move(hook)); }

bool validName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxNameBytes) return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '/' || c == '\\') return false;
  }
  return true;
}

Result<store::Node> doMkdir(Server& srv, std::string_view user, std::string_view path) {
  vfs::VFS& fs = srv.fs();
  const vfs::Resolved where = fs.Resolve(user, path);
  const std::string p = fs.Canon(where.Owner, where.Path);
  if (where.ReadOnly) return Fail(forbidden("Forbidden"));
  if (p.empty()) {
    return Fail(Error::WithStatus(http::kStatusMethodNotAllowed, "Method Not Allowed"));
  }
  // With the data disk unmounted every parent is missing: say so, not 409.
  FH_RETURN_IF_ERROR(fs.EnsureUser(where.Owner));
  const std::string real = fs.Real(where.Owner, p);
  if (nameTooLong(real)) return Fail(nameTooLongError());
  if (!parentIsDir(srv, where.Owner, p)) {
    return Fail(Error::WithStatus(http::kStatusConflict, "Parent folder does not exist"));
  }
  store::Node node;
  Status made = fs.Structural([&]() -> Status {
    if (mkdirRetry(real) != 0) {
      if (errno == EEXIST) {
        return Fail(Error::WithStatus(http::kStatusMethodNotAllowed, "Already exists"));
      }
      return Fail(Error::FromErrno("mkdir", real, errno));
    }
    struct stat st {};
    if (::lstat(real.c_str(), &st) != 0) return Fail(Error::FromErrno("lstat", real, errno));
    FH_ASSIGN_OR_RETURN(
        node,
        srv.st().SyncPath(where.Owner, p, FileInfo::FromStat(std::string(lastSegment(p)), st)));
    return Ok();
  });
  if (!made) return Fail(made.error());
  return node;
}

Status doDelete(Server& srv, std::string_view user, std::string_view path,
                const SourceCheck& check) {
  vfs::VFS& fs = srv.fs();
  const vfs::Resolved where = fs.Resolve(user, path);
  const std::string p = fs.Canon(where.Owner, where.Path);
  if (where.ReadOnly || where.MountRoot || p.empty()) return Fail(forbidden("Forbidden"));
  // Looked up as GET does: an item reached through a symbolic link is not
  // the owner's to delete.
  FH_ASSIGN_OR_RETURN(store::Node node, fs.NodeFor(where.Owner, p));
  if (check && !check(node)) return Fail(preconditionFailed());
  return removeToTrash(srv, where.Owner, p);
}

Status copyTree(const std::string& src, const std::string& dst, bool shallow) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return Fail(Error::FromErrno("lstat", src, errno));
  // A link, even at the top, is never followed: what it points to is not
  // the account's to copy.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return Fail(Error::FromErrno("lstat", src, ENOENT));
  }
  bool made = false;
  Status s = copyEntry(src, dst, st, shallow, &made);
  // Everything below a folder this copy made is the copy's own.
  if (!s && made) (void)removeTree(dst);
  return s;
}

Result<store::Node> indexCopy(Server& srv, std::string_view owner, std::string_view path) {
  Result<store::Node> node = srv.fs().NodeFor(owner, path);
  if (!node || !node->IsDir) return node;
  CancelToken never;
  FH_RETURN_IF_ERROR(srv.fs().Walk(never, owner, path, {}));
  return srv.fs().NodeFor(owner, path);
}

Result<MoveCopyResult> doMoveCopy(Server& srv, std::string_view user, std::string_view source,
                                  std::string_view dest, bool move, bool overwrite,
                                  const MoveCopyExtra& extra) {
  vfs::VFS& fs = srv.fs();
  const vfs::Resolved s = fs.Resolve(user, source);
  const std::string sp = fs.Canon(s.Owner, s.Path);
  const vfs::Resolved d = fs.Resolve(user, dest);
  const std::string dp = fs.CanonParent(d.Owner, d.Path);
  const bool sameOwner = s.Owner == d.Owner;
  const bool ci = fs.CaseInsensitive();
  const bool sameByCase = sameOwner && ci && vfs::FoldEqual(dp, sp);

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

  const std::string sreal = fs.Real(s.Owner, sp);
  const std::string dreal = fs.Real(d.Owner, dp);
  // The source and every folder on the way to it are looked up as GET does:
  // a symbolic link there leads out of the owner's tree and is not followed.
  FH_ASSIGN_OR_RETURN(const store::Node snode, fs.NodeFor(s.Owner, sp));
  if (nameTooLong(dreal)) return Fail(nameTooLongError());
  if (!parentIsDir(srv, d.Owner, dp)) {
    // The destination may lie on another owner's disk, which may be gone.
    FH_RETURN_IF_ERROR(fs.CheckMounted(d.Owner));
    return Fail(Error::WithStatus(http::kStatusConflict, "Destination folder does not exist"));
  }
  if (extra.check && !extra.check(snode)) return Fail(preconditionFailed());
  // Only a copy can be shallow: a move takes the folder with everything in it.
  const bool shallow = extra.shallow && !move && snode.IsDir;
  struct stat dst {};
  MoveCopyResult out;
  out.existed = ::lstat(dreal.c_str(), &dst) == 0 && !sameByCase;
  if (out.existed) {
    // Two names of one item (a hard link, or letter case the index does not
    // know): replacing one would throw away the other.
    struct stat slst {};
    if (::lstat(sreal.c_str(), &slst) == 0 && slst.st_dev == dst.st_dev &&
        slst.st_ino == dst.st_ino) {
      return Fail(forbidden("Source and destination are the same"));
    }
    if (!overwrite) {
      return Fail(Error::WithStatus(http::kStatusPreconditionFailed, "Destination already exists"));
    }
    FH_RETURN_IF_ERROR(removeToTrash(srv, d.Owner, fs.Canon(d.Owner, dp)));
  }

  if (!sameOwner) {
    FH_RETURN_IF_ERROR(copyTo(sreal, dreal, shallow));
    FH_RETURN_IF_ERROR(syncFilesystem(std::string(parentOf(dreal))));
    FH_ASSIGN_OR_RETURN(out.node, indexCopy(srv, d.Owner, dp));
    if (move) FH_RETURN_IF_ERROR(removeToTrash(srv, s.Owner, sp));
    return out;
  }
  if (!move) {
    FH_RETURN_IF_ERROR(copyTo(sreal, dreal, shallow));
    FH_RETURN_IF_ERROR(syncFilesystem(std::string(parentOf(dreal))));
    FH_ASSIGN_OR_RETURN(out.node, indexCopy(srv, d.Owner, dp));
    return out;
  }
  FH_RETURN_IF_ERROR(fs.Structural([&]() -> Status {
    const Error taken =
        Error::WithStatus(http::kStatusPreconditionFailed, "Destination already exists");
    struct stat now {};
    // Checked again under the lock: something may have appeared meanwhile.
    if (!sameByCase && ::lstat(dreal.c_str(), &now) == 0) return Fail(taken);
    moveRenameHook.Run();
    // A pure change of letter case renames the item onto itself; anything
    // else must not replace what may have appeared since the check.
    const int rc =
        sameByCase ? ::rename(sreal.c_str(), dreal.c_str()) : renameNoReplace(sreal, dreal);
    if (rc != 0) {
      if (errno == EEXIST || errno == ENOTEMPTY) return Fail(taken);
      return Fail(Error::FromErrno("rename", sreal, errno));
    }
    if (Status m = srv.st().MovePath(s.Owner, sp, dp); !m) {
      // The rows stayed at the old path: so does the item.
      if (sameByCase) {
        (void)::rename(dreal.c_str(), sreal.c_str());
      } else {
        (void)renameNoReplace(dreal, sreal);
      }
      return m;
    }
    return Ok();
  }));
  FH_ASSIGN_OR_RETURN(out.node, fs.NodeFor(d.Owner, dp));
  return out;
}

void davReq::mkcol() {
  Result<store::Node> node = doMkdir(srv, user, rel);
  if (!node) return fail(node.error());
  fileHeaders(*node);
  status(http::kStatusCreated);
}

void davReq::del() {
  std::optional<SourceCheck> check = preconditions();
  if (!check) return http::Error(w, "Bad Request", http::kStatusBadRequest);
  if (Status s = doDelete(srv, user, rel, *check); !s) return fail(s.error());
  status(http::kStatusNoContent);
}

void davReq::moveCopy() {
  // Hook: a Destination inside the photos tree is an album operation, which
  // takes the request over here once albums are served; until then such a
  // Destination lies outside `base` and is refused below as a bad request.
  std::optional<std::string> target = destination();
  if (!target) return http::Error(w, "Bad Request", http::kStatusBadRequest);
  const bool move = r.Method() == "MOVE";
  const bool overwrite = !EqualsIgnoreAsciiCase(TrimBlanks(r.Header().Get("Overwrite")), "F");
  MoveCopyExtra extra;
  if (!move && r.Header().Has("Depth")) {
    // A copy of a folder is either the folder alone (0) or everything in it
    // (infinity); one level is not a copy the protocol knows.
    const std::string field = r.Header().Get("Depth");
    const std::string_view depth = TrimBlanks(field);
    if (depth == "0") {
      extra.shallow = true;
    } else if (!EqualsIgnoreAsciiCase(depth, "infinity")) {
      return http::Error(w, "Bad Request", http::kStatusBadRequest);
    }
  }
  std::optional<SourceCheck> check = preconditions();
  if (!check) return http::Error(w, "Bad Request", http::kStatusBadRequest);
  extra.check = std::move(*check);
  Result<MoveCopyResult> done = doMoveCopy(srv, user, rel, *target, move, overwrite, extra);
  if (!done) return fail(done.error());
  fileHeaders(done->node);
  status(done->existed ? http::kStatusNoContent : http::kStatusCreated);
}

}  // namespace fh::server
