// The metadata database: settings, accounts and app passwords, the index of
// every file and folder, and the small records that refer to them (favorites,
// trash, direct links, albums, shares).
//
// One Store exists per process and is shared by every task without a lock of
// its own: each operation borrows a connection from a pool of at most four,
// and every operation that writes more than one statement runs in one
// BEGIN IMMEDIATE transaction that applies completely or not at all. Errors of
// the database are returned unchanged unless an operation says otherwise.
// The few operations that return a plain value (CountUsers, whose answer
// start-up only logs, GetMeta, PathNoCase, NodeExists) hide errors behind 0,
// "" or false; every other look-up, counts and totals among them, returns its
// error.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/db.h"
#include "store/types.h"
#include "util/error.h"
#include "util/fileinfo.h"

namespace fh::store {

// Not-found error of the store.
inline const Error ErrNoRow{ErrorKind::kNoRow, "sql: no rows in result set"};
// The index refuses a path that is not canonical.
inline const Error ErrNonCanonical{ErrorKind::kNonCanonical,
                                   "refusing to index a non-canonical path"};
// A folder changed kind or vanished between reading the disk and indexing it.
inline const Error ErrStaleSnapshot{ErrorKind::kStaleSnapshot, "stale directory snapshot"};
// A record of that name exists already.
inline const Error ErrAlreadyExists{ErrorKind::kAlreadyExists, "already exists"};

// 2n lower-case hexadecimal digits made from n bytes of the system's
// cryptographic random source. Aborts the process if that source fails.
std::string randHex(size_t n);

// Whether `e` is a uniqueness violation of the database.
bool isUnique(const Error& e);
// Whether `e` says that the database was locked by another writer (busy or
// locked): a passing state, worth a retry.
bool isBusy(const Error& e);
// Whether `e` says that the database could not grow ("database or disk is
// full"): the disk that holds it is out of space.
bool isFull(const Error& e);

// Whether a path is refused by the index: not empty and beginning with "/",
// ending with "/" or containing "//".
bool badPath(std::string_view path);

// Tells whether a path of the folder being reconciled exists on disk now.
using ExistsFn = std::function<bool(const std::string& path)>;

// The rows directly inside one folder, read ahead of ReconcileDir (see
// Store::ReadDirRows) on a connection kept for it. Moving it is fine; the
// connection goes back to the pool when it is destroyed or used.
class [[nodiscard]] DirRows {
 public:
  DirRows(DirRows&&) noexcept = default;
  DirRows& operator=(DirRows&&) = delete;

 private:
  friend class Store;
  DirRows(Lease lease, int64_t version, std::string owner, std::string folder,
          std::vector<Node> rows, std::optional<Node> self)
      : lease_(std::move(lease)),
        version_(version),
        owner_(std::move(owner)),
        folder_(std::move(folder)),
        rows_(std::move(rows)),
        self_(std::move(self)) {}
  std::optional<Lease> lease_;
  int64_t version_;  // the database's change counter on that connection before the rows were read
  std::string owner_;
  std::string folder_;
  std::vector<Node> rows_;
  std::optional<Node> self_;  // the folder's own row, read with the rows
};

class Store;

// Several changes of the index in one transaction: either all of them apply,
// at Commit, or none does (Commit not reached, or failing). The transaction
// holds the database's write lock from Begin on, so a batch is kept short: a
// tree operation opens it, makes its index changes, does its renames and
// commits. Look-ups through the batch see its own changes. Each method is
// the one of Store with the same name.
class [[nodiscard]] Batch {
 public:
  Batch(Batch&&) noexcept = default;
  Batch& operator=(Batch&&) = delete;

  [[nodiscard]] Result<Node> SyncPath(std::string_view owner, std::string_view path,
                                      const FileInfo& fi, bool rewritten = false);
  // Rows for a whole new tree at `path`: `entries` holds the tree's paths
  // relative to `path` ("" for its top, "a", "a/b", ...) with their
  // information, every folder before what it holds. Whatever was indexed at
  // `path` goes first; the folders above get one new tag. Gives the top row.
  [[nodiscard]] Result<Node> AddTree(std::string_view owner, std::string_view path,
                                     const std::vector<std::pair<std::string, FileInfo>>& entries);
  [[nodiscard]] Status MovePath(std::string_view owner, std::string_view from, std::string_view to);
  [[nodiscard]] Status RekeyTree(std::string_view old_owner, std::string_view old_path,
                                 std::string_view new_owner, std::string_view new_path);
  [[nodiscard]] Status DeletePath(std::string_view owner, std::string_view path);
  [[nodiscard]] Status PurgeTree(std::string_view owner, std::string_view path);
  [[nodiscard]] Result<std::optional<Node>> NodeByPath(std::string_view owner,
                                                       std::string_view path);
  [[nodiscard]] Result<int64_t> DirSize(std::string_view owner, std::string_view path);
  [[nodiscard]] Result<TrashItem> TrashAdd(std::string_view owner, std::string_view name,
                                           std::string_view orig_dir, bool is_dir, int64_t size);
  // A record under the id `item.ID`, for content found in the trash folder
  // under that name without a record; fails when a record has that id.
  [[nodiscard]] Status TrashAdopt(const TrashItem& item);
  [[nodiscard]] Status TrashDelete(int64_t id);

  [[nodiscard]] Status Commit() { return tx_.Commit(); }

 private:
  friend class Store;
  Batch(Tx tx, const Store* st) : tx_(std::move(tx)), st_(st) {}
  Tx tx_;
  const Store* st_;
};

// Account names become folder names below the data directory, so only these
// are accepted: 1 to 64 of letters, digits, ".", "_", "@", "-", and never "."
// or "..".
bool ValidUserName(std::string_view name);

class Store {
 public:
  // Opens or creates the database file and its schema.
  [[nodiscard]] static Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the pool; later operations fail.
  void Close();

  // A transaction for several index changes at once (see Batch).
  [[nodiscard]] Result<Batch> Begin();

  // ---- settings ----

  // The stored value of `key`; when missing, stores what `generate` makes and
  // returns the value that ends up stored (the first one, if two race).
  [[nodiscard]] Result<std::string> Meta(std::string_view key,
                                         const std::function<std::string()>& generate);
  // The value of `key`, or "" when it is missing or cannot be read.
  std::string GetMeta(std::string_view key);
  [[nodiscard]] Status SetMeta(std::string_view key, std::string_view value);
  // Adds one to the decimal counter stored under `key` (a missing or
  // non-numeric value counts as 0), in one statement, so that two processes
  // adding at once both count.
  [[nodiscard]] Status IncrementMeta(std::string_view key);
  // Deletes the index rows (and their favorites) whose path is not canonical;
  // returns how many node rows went.
  [[nodiscard]] Result<int64_t> PurgeBadPaths();

  // ---- accounts and app passwords ----

  // An existing name fails with the database's uniqueness error. With
  // `unique_ignoring_case`, a name equal to an existing one without regard to
  // ASCII letter case fails too (kAlreadyExists), checked in the same
  // transaction as the insert.
  [[nodiscard]] Status CreateUser(std::string_view name, std::string_view pass_hash, bool admin,
                                  bool unique_ignoring_case = false);
  // The account, or nothing when there is none.
  [[nodiscard]] Result<std::optional<User>> GetUser(std::string_view name);
  // Every account in byte order of the names.
  [[nodiscard]] Result<std::vector<User>> ListUsers();
  int64_t CountUsers();
  // ErrNoRow when there is no such account.
  [[nodiscard]] Status SetPassword(std::string_view name, std::string_view pass_hash);
  // Removes the account and every record that belongs to it or points into its
  // trees (albums, favorites, shares both ways, index rows, trash, links, app
  // passwords). Files on disk are not touched.
  [[nodiscard]] Status DeleteUser(std::string_view name);
  [[nodiscard]] Status AddAppPassword(std::string_view user, std::string_view hash,
                                      std::string_view label);
  // The account of an app password hash, or nothing when no app password
  // has that hash.
  [[nodiscard]] Result<std::optional<std::string>> UserByAppHash(std::string_view hash);
  [[nodiscard]] Status DeleteAppPassword(std::string_view hash);
  [[nodiscard]] Status DeleteAppPasswordsOf(std::string_view user);
  [[nodiscard]] Result<int64_t> CountAppPasswords(std::string_view user);

  // ---- node index ----

  // Brings the row of one path in line with `fi`; returns the row as stored.
  // `rewritten` says that the program itself just wrote new content to the
  // file: its row then gets a new tag (and its ancestors one) even when size
  // and time look unchanged, since a same-size rewrite within one second
  // would otherwise keep the old tag. The file id stays.
  [[nodiscard]] Result<Node> SyncPath(std::string_view owner, std::string_view path,
                                      const FileInfo& fi, bool rewritten = false);
  // Brings the rows directly inside `folder` in line with a listing of it and
  // returns the rows of the listed entries in their order. `exists` (may be
  // empty) tells whether a path exists on disk now; it covers entries that
  // appear or vanish between reading the folder and indexing it.
  // ErrStaleSnapshot when the folder is not indexed as a folder (or vanished).
  // `ahead`, when given, holds the rows read by ReadDirRows for the same
  // folder: they are used when no other connection has changed the database
  // since, and read again otherwise. Its connection is used (and given back).
  // `folderRow`, when given, receives the folder's own row as the index holds
  // it once the listing is in (with the new tag a change gave it).
  [[nodiscard]] Result<std::vector<Node>> ReconcileDir(
      std::string_view owner, std::string_view folder, const std::vector<FileInfo>& entries,
      const ExistsFn& exists, DirRows* ahead = nullptr, Node* folderRow = nullptr);
  // Reads the rows directly inside `folder` for a ReconcileDir to come, so
  // that the reading can overlap the look at the disk. Keeps one connection
  // of the pool until that ReconcileDir (or until dropped).
  // With `keep`, a copy of the rows is kept for the next read of the same
  // folder on the same connection while nothing changes (a client asking
  // for one folder again and again); a walk, which reads each folder once,
  // passes false: the copies cost it a sixth of an unchanged re-scan, and
  // they pushed out those of the folders clients do ask for again.
  [[nodiscard]] Result<DirRows> ReadDirRows(std::string_view owner, std::string_view folder,
                                            bool keep = true);
  // Moves a path and its subtree, keeping ids and tags; drops whatever was
  // indexed at the destination.
  [[nodiscard]] Status MovePath(std::string_view owner, std::string_view from, std::string_view to);
  // Like MovePath, but into another owner's namespace.
  [[nodiscard]] Status RekeyTree(std::string_view old_owner, std::string_view old_path,
                                 std::string_view new_owner, std::string_view new_path);
  // Removes a path with its subtree and gives its ancestors a new tag.
  [[nodiscard]] Status DeletePath(std::string_view owner, std::string_view path);
  // Removes a path with its subtree without touching any folder.
  [[nodiscard]] Status PurgeTree(std::string_view owner, std::string_view path);
  [[nodiscard]] Result<std::optional<Node>> NodeByPath(std::string_view owner,
                                                       std::string_view path);
  [[nodiscard]] Result<std::optional<Node>> NodeByID(int64_t id);
  bool NodeExists(int64_t id);
  // The stored path of `name` in `folder` matched without regard to ASCII
  // letter case, or "".
  std::string PathNoCase(std::string_view owner, std::string_view folder, std::string_view name);
  // The folder rows directly inside `folder`, ordered by path ignoring case.
  [[nodiscard]] Result<std::vector<Node>> ChildDirs(std::string_view owner,
                                                    std::string_view folder);
  // Total bytes of the indexed files below `path` (all of the owner's for "").
  [[nodiscard]] Result<int64_t> DirSize(std::string_view owner, std::string_view path);
  // DirSize of every folder directly inside `folder` at once, by name; a
  // folder with no indexed file below it is not in the map. One pass over
  // the rows below `folder` instead of one query per child folder.
  [[nodiscard]] Result<std::unordered_map<std::string, int64_t>> ChildDirSizes(
      std::string_view owner, std::string_view folder);
  // The rows of one owner below a folder, each handed to `visit` in the
  // order asked until it returns false, for a search that tests each row
  // further; `visit` runs while a connection is held and must not use the
  // store. See NodeFind for what the index narrows them to.
  [[nodiscard]] Status FindNodes(const NodeFind& find,
                                 const std::function<bool(const Node&)>& visit);
  // Files, folders (the root not counted) and bytes of an owner.
  [[nodiscard]] Result<Usage> UserUsage(std::string_view owner);
  // UserUsage of every owner that has rows, by owner name, from one grouped
  // pass over the index (a trashed tree counts under its "~trash:" owner).
  [[nodiscard]] Result<std::map<std::string, Usage>> UsageByOwner();

  // ---- favorites ----

  [[nodiscard]] Status SetFavorite(std::string_view user, int64_t node_id, bool on);
  // The ids of the account's favorites.
  [[nodiscard]] Result<std::unordered_set<int64_t>> FavoriteSet(std::string_view user);
  [[nodiscard]] Result<std::vector<Node>> FavoriteNodes(std::string_view user);

  // ---- trash records ----

  [[nodiscard]] Result<TrashItem> TrashAdd(std::string_view owner, std::string_view name,
                                           std::string_view orig_dir, bool is_dir, int64_t size);
  // Trash rows selected by `condition` (text after "FROM trash ").
  [[nodiscard]] Result<std::vector<TrashItem>> trashQuery(std::string_view condition,
                                                          const std::vector<SqlValue>& args);
  [[nodiscard]] Result<std::optional<TrashItem>> TrashByID(int64_t id);
  // The record behind a client's item name "<name>.d<seconds>", or nothing.
  [[nodiscard]] Result<std::optional<TrashItem>> TrashByName(std::string_view owner,
                                                             std::string_view item_name);
  [[nodiscard]] Status TrashDelete(int64_t id);
  // How many trash records an owner has and their bytes.
  [[nodiscard]] Result<TrashTotals> TrashStats(std::string_view owner);

  // ---- direct links ----

  [[nodiscard]] Status AddDirect(std::string_view token, std::string_view user, int64_t node_id,
                                 int64_t expires);
  // The link of a token, or nothing when there is no such token.
  [[nodiscard]] Result<std::optional<DirectLink>> GetDirect(std::string_view token);
  // Deletes the links whose expiry time has passed.
  [[nodiscard]] Status GCDirect();

  // ---- albums ----

  // ErrAlreadyExists when the owner has an album of that name.
  [[nodiscard]] Result<Album> CreateAlbum(std::string_view owner, std::string_view name);
  [[nodiscard]] Result<std::vector<Album>> ListAlbums(std::string_view owner);
  // Runs a one-row query of id, owner, name, created; nothing when no row.
  [[nodiscard]] Result<std::optional<Album>> album(std::string_view query,
                                                   const std::vector<SqlValue>& args);
  [[nodiscard]] Status RenameAlbum(int64_t id, std::string_view name);
  [[nodiscard]] Status DeleteAlbum(int64_t id);
  // True when added, false when the file was in the album already.
  [[nodiscard]] Result<bool> AlbumAdd(int64_t album_id, int64_t node_id);
  [[nodiscard]] Result<bool> AlbumRemove(int64_t album_id, int64_t node_id);
  [[nodiscard]] Result<std::vector<Node>> AlbumItems(int64_t album_id);

  // ---- shares ----

  [[nodiscard]] Result<std::vector<Share>> ListShares();
  [[nodiscard]] Status AddShare(std::string_view owner, std::string_view path,
                                std::string_view target, bool read_only);
  [[nodiscard]] Status DeleteShare(int64_t id);

  // Unix seconds now, as the records are stamped and compared.
  int64_t now() const { return now_(); }

  // Counts the changes this process made visible in the database: a result
  // read after the count was read, with the count unchanged since, still
  // holds (for changes made through this process).
  int64_t CommitCount() const { return pool_.CommitCount(); }

  // ---- for tests and benchmarks ----

  // Replaces the clock that gives "now" in Unix seconds.
  void SetClock(std::function<int64_t()> now) { now_ = std::move(now); }
  // Number of writing statements run so far.
  int64_t WriteCount() const { return pool_.WriteCount(); }
  // Makes every transaction's commit fail with the error `fault` gives (see
  // Pool::SetCommitFault); empty: commits as usual.
  void SetCommitFaultForTest(std::function<Status()> fault) {
    pool_.SetCommitFault(std::move(fault));
  }
  // A connection of the pool, for tests that look at rows directly.
  [[nodiscard]] Result<Lease> Acquire() { return pool_.Acquire(); }

 private:
  explicit Store(const std::string& path);

  Pool pool_;
  std::function<int64_t()> now_;

  // The rows of folders read lately by ReadDirRows, each with the state of
  // the connection it was read on (see nodes.cpp).
  struct CachedRows {
    const Conn* conn = nullptr;
    std::string owner;
    std::string folder;
    // The connection's own row changes, its count of commits by other
    // connections and the schema version when they were read.
    std::array<int64_t, 3> seen{};
    uint64_t used = 0;
    std::vector<Node> rows;
  };
  // The same for the child folder totals of ChildDirSizes.
  struct CachedSizes {
    const Conn* conn = nullptr;
    std::string owner;
    std::string folder;
    std::array<int64_t, 3> seen{};
    uint64_t used = 0;
    std::unordered_map<std::string, int64_t> sizes;
  };
  std::mutex rowsCacheMu_;  // guards both
  std::vector<CachedRows> rowsCache_;
  std::vector<CachedSizes> sizesCache_;
  uint64_t rowsCacheUse_ = 0;
};

}  // namespace fh::store
