// The file tree: every account's files are ordinary files below one data
// directory, and the index of the store mirrors them.
//
// Layout below the data directory, for an account named A (the name is used
// verbatim as a folder name):
//
//   A/files   the account's own tree; index path "" is this folder
//   A/tmp     working files of uploads in progress
//   A/trash   one entry per trashed item, named by its decimal trash id
//
// Path forms:
//   - a request path is what a client sends below its root; it may hold empty
//     segments, "." segments and a leading or trailing "/";
//   - a relative path (what CleanRel gives) has segments joined by single "/",
//     no leading or trailing "/", no "." or ".." segment and no NUL byte; the
//     root is the empty text;
//   - an index path is a relative path as the index spells it; on a disk that
//     ignores letter case, the spelling found on disk.
//
// One VFS exists per process and is shared by every task. Listings hold the
// tree lock shared while they read a folder and reconcile its rows; changes
// that create, move, rename or remove entries together with their rows run in
// Structural, which holds it exclusively.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/store.h"
#include "util/cancel.h"
#include "util/clock.h"
#include "util/error.h"
#include "vfs/content.h"

namespace fh::vfs {

// A request path with a ".." segment or a NUL byte.
inline const Error ErrBadPath{ErrorKind::kBadPath, "bad path"};
// An account has indexed files but no folder: the data disk is not mounted.
inline const Error ErrStorageUnavailable{ErrorKind::kStorageUnavailable,
                                         "storage unavailable: the data disk looks unmounted"};

// A folder of another account as it appears in an account's root.
struct Mount {
  std::string Name{};   // name of the mount folder in the target's root
  std::string Owner{};  // account that owns the shared folder
  std::string Path{};   // index path of the shared folder in the owner's tree
  bool ReadOnly = false;
};

// Where a path of an account leads.
struct Resolved {
  std::string Owner{};     // the account whose tree holds the path
  std::string Path{};      // the path in that tree (not yet canonicalised)
  bool ReadOnly = false;   // inside a read-only mount
  bool MountRoot = false;  // the path is a mount folder itself
  bool InMount = false;    // the path enters a mount
};

// Whether an account may reach a node, and how.
struct Access {
  bool ReadOnly = false;
  bool Allowed = false;
};

// A node as an account sees it.
struct Visible {
  std::string Path{};  // path below the account's root
  bool ReadOnly = false;
  bool Found = false;
};

// Called by Walk with a folder's path and its rows; false stops the walk.
using Visitor =
    std::function<bool(const std::string& folder, const std::vector<store::Node>& rows)>;

// A replacement of lstat(2): 0 and `*st` filled, or -1 with errno set.
using LstatFn = std::function<int(const char* path, struct stat* st)>;

// What tests may replace.
struct TestHooks {
  // Skips the letter-case probe and takes this answer instead.
  std::optional<bool> CaseInsensitive{};
  // Every look-up below the files folders that does not follow links: the
  // entries of a listing, the exists-on-disk check of reconciling, the
  // component checks of NodeFor and the disk check of realName. The entries
  // of a big folder are looked at by several threads at once, so it must be
  // safe to call concurrently.
  LstatFn Lstat{};
  // Source of the "lastscan:" times of Rescan; the real clock when null.
  const fh::Clock* UnixClock = nullptr;
  // Called by a thread that finds the tree lock held by another (a look-up or
  // listing behind a structural change, or a structural change behind them),
  // right before it waits for the lock.
  std::function<void()> TreeLockWait{};
  // Replaces the token's timed wait before each sub-folder of a walk. The
  // scan benchmark spends the pause awake, to tell the walk's own work apart
  // from what resuming after each sleep costs.
  std::function<Status(const CancelToken& token, std::chrono::milliseconds pause)> WalkPause{};
};

// The relative path of a request path, or ErrBadPath for a path with a NUL
// byte or a ".." segment. Empty and "." segments are dropped.
[[nodiscard]] Result<std::string> CleanRel(std::string_view path);

// The path with empty and "." segments dropped when it has a form the index
// refuses (leading or trailing "/", or "//"); any other path unchanged.
std::string cleanIdx(std::string_view path);

class VFS {
 public:
  using MountMap = std::map<std::string, std::vector<Mount>, std::less<>>;

  // The file tree of `dataDir`, and the error of its first share load; the
  // object is usable even when that error is set. Probes whether the disk
  // ignores letter case with a short-lived file ".Fernhold-CaseProbe-<pid>".
  static std::pair<std::unique_ptr<VFS>, Status> New(std::string dataDir, store::Store& st);
  // Like New, with the parts that tests replace.
  static std::pair<std::unique_ptr<VFS>, Status> NewForTest(std::string dataDir, store::Store& st,
                                                            TestHooks hooks);

  VFS(const VFS&) = delete;
  VFS& operator=(const VFS&) = delete;

  // ---- layout and canonical paths ----

  // Whether the data disk ignores letter case. Accounts whose names differ
  // only in letter case would then share one folder.
  bool CaseInsensitive() const { return ci_; }

  // The index path of a path of `account`. On a disk that ignores letter case
  // every segment takes the spelling stored in the index or, for entries not
  // yet indexed, the one on disk; the first segment found nowhere and all
  // after it keep the spelling given. Otherwise the path is only cleaned.
  std::string Canon(std::string_view account, std::string_view path);
  // The path with its parent in index spelling and its last element as given,
  // for names about to be created (a new folder, the target of a move).
  std::string CanonParent(std::string_view account, std::string_view path);
  // The stored spelling of `name` inside `folder` (an index path), or nothing
  // when it exists neither in the index nor on disk. Used by Canon.
  std::optional<std::string> realName(std::string_view account, std::string_view folder,
                                      std::string_view name);

  const std::string& DataDir() const { return dataDir_; }
  // The real path of `path` in the files folder of `account`.
  std::string Real(std::string_view account, std::string_view path) const;
  std::string FilesRoot(std::string_view account) const;
  std::string TmpDir(std::string_view account) const;
  std::string TrashPath(std::string_view account, int64_t trashID) const;

  // Creates the account's files, tmp and trash folders. Refuses with
  // ErrStorageUnavailable, creating nothing, when the account's files folder
  // (or the account's folder) is missing while the index holds files or
  // folders of it.
  [[nodiscard]] Status EnsureUser(std::string_view account);
  // ErrStorageUnavailable when the account's files folder is missing while
  // the index holds files or folders of it: the data disk is not mounted, and
  // a "not found" would read to a sync client as "deleted". Ok when the
  // folder is there, when it cannot be looked at for another reason, and for
  // an account without rows. One stat(2); meant for paths that already failed.
  [[nodiscard]] Status CheckMounted(std::string_view account) const;

  // Runs `action` while no listing runs, and returns its result. The action
  // must not call NodeFor, ListDir, listOnce or Walk, which wait for it.
  [[nodiscard]] Status Structural(const std::function<Status()>& action);

  // ---- shares and mounts ----

  // Rebuilds the mounts from the share records. On error the old mounts stay.
  [[nodiscard]] Status ReloadShares();
  // The mounts of `account` in the order of the share ids; never null. The
  // list is shared and stays valid, unchanged, after later reloads.
  std::shared_ptr<const std::vector<Mount>> Mounts(std::string_view account) const;
  // Where `path` (a relative path) of `account` leads: into a mount when its
  // first segment is a mount's name, spelled exactly; otherwise the account's
  // own tree.
  Resolved Resolve(std::string_view account, std::string_view path) const;
  // Whether `account` may reach `node`: its own, or inside one of its mounts.
  Access CanAccess(std::string_view account, const store::Node& node) const;
  // The path under which `account` sees `node`.
  Visible VisiblePath(std::string_view account, const store::Node& node) const;

  // ---- listing, walking and rescan ----

  // The up-to-date row of one path, indexing it when the disk differs. An
  // entry that is missing, special, or reached through a symbolic link below
  // the files folder "does not exist". The root of an account first gets the
  // account's folders (EnsureUser).
  // `seen`, when given, receives what the disk said of the entry (its lstat,
  // or the stat of the files folder for the root).
  [[nodiscard]] Result<store::Node> NodeFor(std::string_view account, std::string_view path,
                                            struct stat* seen = nullptr);
  // The content of the file at `path` for a download, `seen` being what
  // NodeFor saw of it: a small file's from memory while it is unchanged (see
  // ContentCache), else read from the disk.
  [[nodiscard]] Result<FileContent> Content(std::string_view account, std::string_view path,
                                            const struct stat& seen);
  // The rows of a folder's entries sorted by path, after bringing the index
  // in line with the disk. Only files and folders are listed. `self`, when
  // given, receives the folder's own row as the listing left it (a change
  // among its entries gives it a new tag), read with the entries' rows.
  [[nodiscard]] Result<std::vector<store::Node>> ListDir(std::string_view account,
                                                         std::string_view path,
                                                         store::Node* self = nullptr);
  // One attempt of ListDir at a canonical index path: the folder's own row
  // brought up to date as NodeFor would, then its entries, under one hold of
  // the tree lock; ErrStaleSnapshot when the folder changed while it was
  // being read. `walking`: listed by a walk, which lists each folder once, so
  // the store keeps no copy of its rows for the next listing (see
  // Store::ReadDirRows).
  [[nodiscard]] Result<std::vector<store::Node>> listOnce(std::string_view account,
                                                          std::string_view path,
                                                          store::Node* self = nullptr,
                                                          bool walking = false);
  // Lists a folder and everything below it, depth first, a folder before its
  // sub-folders, pausing 2 ms before each sub-folder. A sub-folder that cannot
  // be listed is passed over. Stops with the token's error when cancelled and
  // with ErrCancelled when the visitor (may be empty) returns false.
  [[nodiscard]] Status Walk(const CancelToken& token, std::string_view account,
                            std::string_view path, const Visitor& visit);
  // Walks every account's tree in name order and records the time of each
  // complete walk as the setting "lastscan:<account>". With `onlyNew`,
  // accounts that have such a time are passed over.
  void Rescan(const CancelToken& token, bool onlyNew);
  // The time every Walk of this VFS has spent in its pauses between folders,
  // as measured around each pause: a scan's report (and its benchmark) tells
  // the deliberate waiting apart from the work, whatever the sleeps overshoot.
  std::chrono::nanoseconds WalkPaused() const {
    return std::chrono::nanoseconds(walkPausedNs_.load(std::memory_order_relaxed));
  }

 private:
  VFS(std::string dataDir, store::Store& st, TestHooks hooks);

  Result<std::vector<store::Node>> listDir(std::string_view account, std::string_view path,
                                           store::Node* self, bool walking);

  // Rows NodeFor read lately, each with the store's commit count read before
  // it: a row is handed out again only while that count is unchanged (no
  // change was committed since) and the disk still agrees with it, so a
  // repeated request for an unchanged file costs no database read.
  class RowCache {
   public:
    std::optional<store::Node> Find(const std::string& key, int64_t commits);
    void Put(std::string key, const store::Node& row, int64_t commits);

   private:
    static constexpr size_t kMaxRows = 2048;
    struct Entry {
      store::Node row;
      int64_t commits = 0;
    };
    std::mutex mu_;
    std::unordered_map<std::string, Entry> rows_;  // guarded by mu_
  };

  // NodeFor's work after the disk was read: the row of canonical path `p`
  // as `fi` says the disk has it, from the row cache, the index, or indexed
  // anew. For the holder of the tree lock.
  Result<store::Node> rowFor(std::string_view account, const std::string& p, const FileInfo& fi);
  // Information of an index path of `account` without following a symbolic
  // link below the files folder; "does not exist" for links and special files,
  // ErrStorageUnavailable when the files folder itself is missing (see
  // CheckMounted).
  Result<FileInfo> statNoLinks(std::string_view account, std::string_view path,
                               struct stat* seen = nullptr) const;
  // lstat(2) of a real path, or the test's replacement.
  int lstatPath(const std::string& path, struct stat* st) const;
  // Whether a path of `account` is there on disk, for reconciling: absent only
  // when the look-up says it is gone.
  bool existsOnDisk(std::string_view account, const std::string& path) const;
  // ErrStorageUnavailable when the index holds files or folders of `account`;
  // for a files folder known to be missing.
  Status refuseIfIndexed(std::string_view account) const;

  const std::string dataDir_;
  store::Store& st_;
  std::shared_mutex treeMu_;
  bool ci_ = false;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const MountMap> mounts_;    // guarded by mu_
  LstatFn lstat_;                             // empty: the system's
  std::function<void()> treeLockWait_;        // may be empty
  decltype(TestHooks::WalkPause) walkPause_;  // empty: the token's wait
  const Clock* clock_;
  RowCache rowCache_;
  ContentCache contents_;
  std::atomic<int64_t> walkPausedNs_{0};
};

}  // namespace fh::vfs
