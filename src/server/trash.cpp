/*
 * Moves items between an owner's files and the trash by rename and keeps the index rows in step
 * with each move. Removal writes the trash record first, because its id names both the trash path
 * and the rows' new key; restore and purge drop the record last, so work that stops early can
 * still be found by it. Renames and rekeying run inside fs.Structural, while a purge deletes the
 * content after leaving it.
 */
#include "server/trash.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "server/text.h"
#include "util/random.h"
#include "util/strings.h"
#include "vfs/vfs.h"

namespace fh::server {

namespace {

constexpr int kMaxCandidates = 10000;
constexpr int64_t kSecondsPerDay = 86400;

// An empty `dir` stands for the files root, so the name comes back without a leading slash.
std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  out += '/';
  out.append(name);
  return out;
}

// Removes the entry `name` of the open folder `dirfd` with everything below
// it. Folders are opened with O_NOFOLLOW, so a link is unlinked itself.
Status removeAt(int dirfd, const std::string& name, const std::string& shown) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0) return Ok();
  int err = errno;
  if (err == ENOENT) return Ok();
  // Linux answers EISDIR for a folder, POSIX names EPERM. EPERM can also mean a file that may not
  // be removed; the openat below tells the two apart.
  if (err != EISDIR && err != EPERM) return Fail(Error::FromErrno("unlink", shown, err));
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int openErr = errno;
    if (openErr == ENOENT) return Ok();
    // Not a folder after all: the unlink's own refusal is the error.
    if (openErr == ENOTDIR || openErr == ELOOP) return Fail(Error::FromErrno("unlink", shown, err));
    return Fail(Error::FromErrno("open", shown, openErr));
  }
  // From here the stream owns fd and closedir closes it; only a failed fdopendir leaves it to be
  // closed by hand.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    err = errno;
    ::close(fd);
    return Fail(Error::FromErrno("opendir", shown, err));
  }
  // The names are gathered before any is removed, so the folder does not change while readdir
  // walks it.
  std::vector<std::string> names;
  // readdir gives null both at the end and on an error. Clearing errno before each call makes a
  // value left after the loop mean an error.
  for (errno = 0; dirent* e = ::readdir(d); errno = 0) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  err = errno;
  Status s = Ok();
  if (err != 0) s = Fail(Error::FromErrno("readdir", shown, err));
  for (const std::string& n : names) {
    if (!s) break;
    // The lookup starts from the open folder, not from a path, so renaming a parent meanwhile
    // cannot redirect it; `shown` only serves the messages.
    s = removeAt(::dirfd(d), n, shown + "/" + n);
  }
  ::closedir(d);
  if (!s) return s;
  // The folder has to be empty by now: an entry added since the listing makes this fail.
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Fail(Error::FromErrno("rmdir", shown, errno));
  }
  return Ok();
}

}  // namespace

std::string trashOwner(std::string_view owner) { return "~trash:" + std::string(owner); }

Status removeTree(const std::string& path) {
  const std::string clean = CleanPath(path);
  const size_t slash = clean.rfind('/');
  // Splits off the last segment: "/a/b" gives "/a" and "b", "/a" gives "/" and "a", and "a" gives
  // "." and "a".
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : clean.substr(0, slash));
  const std::string name = slash == std::string::npos ? clean : clean.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return Fail("refusing to remove " + clean);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    // Without its parent the path is absent too, which counts as done.
    if (errno == ENOENT || errno == ENOTDIR) return Ok();
    return Fail(Error::FromErrno("open", dir, errno));
  }
  Status s = removeAt(dfd, name, clean);
  ::close(dfd);
  return s;
}

// The kernel checks for `to` and renames in one atomic step; a stat before a plain rename would
// leave a gap in which `to` could appear.
int renameNoReplace(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

Status removeToTrash(Server& srv, std::string_view owner, std::string_view rel) {
  if (rel.empty() || rel == "." || rel == "/") {
    return Fail("refusing to remove a user's root folder");
  }
  vfs::VFS& fs = srv.fs();
  store::Store& db = srv.st();
  const std::string path(rel);
  const std::string real = fs.Real(owner, path);
  // Only below 0: with 0 the trash is still used and just purgeTrash does nothing.
  if (srv.cfg().TrashDays < 0) {
    return fs.Structural([&]() -> Status {
      FH_RETURN_IF_ERROR(removeTree(real));
      return db.DeletePath(owner, path);
    });
  }
  FH_ASSIGN_OR_RETURN(store::Node node, fs.NodeFor(owner, path));
  // The recorded size of a folder is its total from DirSize. It is read before the record is made,
  // so a failure here leaves nothing to undo.
  int64_t size = node.Size;
  if (node.IsDir) {
    FH_ASSIGN_OR_RETURN(size, db.DirSize(owner, path));
  }
  FH_RETURN_IF_ERROR(fs.EnsureUser(owner));
  std::string_view trimmed = rel;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  const std::string name(lastSegment(trimmed));
  const std::string origDir(parentOf(trimmed));
  // The new id becomes the rows' root key: for id 7, alice's "d/x.txt" turns into "7/x.txt" under
  // "~trash:alice" when "d" is trashed.
  FH_ASSIGN_OR_RETURN(store::TrashItem item, db.TrashAdd(owner, name, origDir, node.IsDir, size));
  const std::string dest = fs.TrashPath(owner, item.ID);
  Status moved = fs.Structural([&]() -> Status {
    if (renameNoReplace(real, dest) != 0) return Fail(Error::FromErrno("rename", real, errno));
    if (Status s = db.RekeyTree(owner, path, trashOwner(owner), std::to_string(item.ID)); !s) {
      // The rows stayed with the item's old path: so does the item.
      (void)renameNoReplace(dest, real);
      return s;
    }
    return Ok();
  });
  // Either failure above withdraws the record; the result of this delete is dropped in favour of
  // the error that led here.
  if (!moved) (void)db.TrashDelete(item.ID);
  return moved;
}

std::string restoreCandidate(std::string_view name, int k) {
  if (k == 0) return std::string(name);
  // A dot before the last slash belongs to a folder: "v1.2/README" has no extension and gives
  // "v1.2/README (restored)". Only the last dot counts, so "a.tar.gz" with k = 2 gives "a.tar
  // (restored 2).gz".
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

// Nothing is reserved: the name may be taken after the check, so a caller still has to create it
// without replacing.
Result<std::string> uniqueName(const std::string& dir, std::string_view name) {
  for (int k = 0; k < kMaxCandidates; ++k) {
    std::string candidate = restoreCandidate(name, k);
    struct stat st {};
    if (::lstat((dir + "/" + candidate).c_str(), &st) != 0 && errno == ENOENT) return candidate;
  }
  return Fail("no free name for " + Quote(name) + " in " + dir);
}

Result<std::string> trashRestore(Server& srv, const store::TrashItem& item) {
  vfs::VFS& fs = srv.fs();
  store::Store& db = srv.st();
  std::string target = item.OrigDir;
  if (!target.empty()) {
    struct stat st {};
    // A link is no folder here: what lies behind it is outside the files.
    if (::lstat(fs.Real(item.Owner, target).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      // Empty means the files root: "gone/keep.txt" then comes back as "keep.txt".
      target.clear();
    }
  }
  FH_RETURN_IF_ERROR(fs.EnsureUser(item.Owner));
  const std::string from = fs.TrashPath(item.Owner, item.ID);
  std::string restored;
  Status moved = fs.Structural([&]() -> Status {
    // The name is chosen and taken in one step: a candidate that exists, or
    // appears, is never replaced; the next one is tried.
    for (int k = 0; k < kMaxCandidates; ++k) {
      std::string path = joinPath(target, restoreCandidate(item.Name, k));
      const std::string real = fs.Real(item.Owner, path);
      if (renameNoReplace(from, real) != 0) {
        // Only a taken name is worth another candidate. Other errors, such as ENOENT for content
        // already purged, would not be cured by a new name.
        if (errno == EEXIST) continue;
        return Fail(Error::FromErrno("rename", from, errno));
      }
      // Undoes the rekey of removeToTrash. If it fails, the content is renamed back to join its
      // rows and record, so the restore can be tried again.
      if (Status s =
              db.RekeyTree(trashOwner(item.Owner), std::to_string(item.ID), item.Owner, path);
          !s) {
        (void)renameNoReplace(real, from);
        return s;
      }
      restored = std::move(path);
      return Ok();
    }
    return Fail("no free name to restore " + Quote(item.Name));
  });
  if (!moved) return Fail(moved.error());
  FH_RETURN_IF_ERROR(db.TrashDelete(item.ID));
  return restored;
}

Status trashPurge(Server& srv, const store::TrashItem& item) {
  vfs::VFS& fs = srv.fs();
  const std::string path = fs.TrashPath(item.Owner, item.ID);
  // The id lets a later purge find this name by its prefix, and the random part keeps it apart
  // from an earlier attempt's.
  const std::string hidden = std::string(parentOf(path)) + "/.purge-" + std::to_string(item.ID) +
                             "-" + HexEncode(RandomBytes(8));
  bool gone = false;
  FH_RETURN_IF_ERROR(fs.Structural([&]() -> Status {
    if (renameNoReplace(path, hidden) == 0) return Ok();
    if (errno == ENOENT) {
      gone = true;  // purged before: nothing left on disk
      return Ok();
    }
    return Fail(Error::FromErrno("rename", path, errno));
  }));
  if (gone) {
    // A purge of this item that stopped part-way may have left its hidden
    // copy behind: remove that now.
    const std::string prefix = ".purge-" + std::to_string(item.ID) + "-";
    const std::string dir(parentOf(path));
    std::vector<std::string> left;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        // The dash closing the prefix keeps item 1 from matching ".purge-12-...".
        if (std::string_view(e->d_name).starts_with(prefix)) left.emplace_back(e->d_name);
      }
      ::closedir(d);
    }
    for (const std::string& n : left) FH_RETURN_IF_ERROR(removeTree(dir + "/" + n));
  } else {
    FH_RETURN_IF_ERROR(removeTree(hidden));
  }
  // If the removal above fails, rows and record remain, and a repeated purge finishes the work
  // through the `gone` branch.
  FH_RETURN_IF_ERROR(srv.st().PurgeTree(trashOwner(item.Owner), std::to_string(item.ID)));
  return srv.st().TrashDelete(item.ID);
}

void purgeTrash(Server& srv) {
  const int64_t days = srv.cfg().TrashDays;
  if (days <= 0) return;
  // The limit is strict: with 30 days, an item deleted exactly 2592000 seconds ago equals the
  // cutoff and is kept.
  const int64_t cutoff = srv.clock().UnixNow() - days * kSecondsPerDay;
  Result<std::vector<store::TrashItem>> items =
      srv.st().trashQuery("WHERE deleted_at < ?", {cutoff});
  if (!items) return;
  for (const store::TrashItem& item : *items) (void)trashPurge(srv, item);
}

}  // namespace fh::server
