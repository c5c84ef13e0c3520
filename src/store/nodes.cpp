#include "store/store.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "util/random.h"
#include "util/strings.h"

namespace fh::store {

namespace {

// A new entity tag (16 hex digits). A tag must differ from every tag given
// before, by this process or any other on the same database; it need not be
// secret. So the process draws one random 64-bit base from the system's
// source once, and each tag is a fixed bijection of 64 bits applied to that
// base plus a counter: distinct within the process, and a clash with another
// process's tags as unlikely as between random draws. A draw from the system
// source for every folder cost as much as inserting two rows.
std::string newTag() {
  static const uint64_t base = [] {
    const std::string b = RandomBytes(sizeof(uint64_t));
    uint64_t v = 0;
    for (unsigned char ch : b) v = (v << 8) | ch;
    return v;
  }();
  static std::atomic<uint64_t> counter{0};
  uint64_t x = base + counter.fetch_add(1, std::memory_order_relaxed);
  // splitmix64's finaliser: each step (xor with a right shift, product with
  // an odd number) can be undone, so distinct inputs stay distinct.
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  x ^= x >> 31;
  char bytes[sizeof(uint64_t)];
  for (size_t i = sizeof bytes; i-- > 0; x >>= 8) bytes[i] = static_cast<char>(x & 0xff);
  return HexEncode(std::string_view(bytes, sizeof bytes));
}

// The parts of a file's information that the index keeps.
struct Attrs {
  bool IsDir = false;
  int64_t Size = 0;  // 0 for a folder: a folder's own size on disk means nothing here
  int64_t Mtime = 0;
};

Attrs fiAttrs(const FileInfo& fi) {
  return Attrs{.IsDir = fi.IsDir, .Size = fi.IsDir ? 0 : fi.Size, .Mtime = fi.Mtime};
}

// The part of a path before its last "/"; "" for a top-level path and the root.
std::string parentOf(std::string_view path) {
  const size_t at = path.rfind('/');
  return at == std::string_view::npos ? std::string() : std::string(path.substr(0, at));
}

// The folders above a path, nearest first, ending with the root; none for the root.
std::vector<std::string> ancestors(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  for (size_t at = path.rfind('/'); at != std::string_view::npos; at = path.rfind('/', at - 1)) {
    out.emplace_back(path.substr(0, at));
    if (at == 0) break;
  }
  out.emplace_back();
  return out;
}

// The lower (inclusive) and upper (exclusive) end of the subtree below a
// non-empty path; "0" is the byte after "/".
std::string rangeLow(std::string_view path) { return std::string(path) + "/"; }
std::string rangeHigh(std::string_view path) { return std::string(path) + "0"; }

constexpr const char* kChildRowsSql =
    "SELECT id,path,dir,is_dir,size,mtime,etag FROM nodes WHERE owner=? AND dir=? AND path<>''";
constexpr const char* kNodeAtSql =
    "SELECT id,path,dir,is_dir,size,mtime,etag FROM nodes WHERE owner=? AND path=?";
constexpr const char* kInsertSql =
    "INSERT INTO nodes(owner,path,dir,is_dir,size,mtime,etag) VALUES(?,?,?,?,?,?,?)";
constexpr const char* kUpdateSql = "UPDATE nodes SET is_dir=?,size=?,mtime=?,etag=? WHERE id=?";
constexpr const char* kUpdateMtimeSql = "UPDATE nodes SET mtime=? WHERE id=?";
constexpr const char* kTouchSql = "UPDATE nodes SET etag=? WHERE owner=? AND path=?";

// The statements that remove a row with everything that refers to it. Each
// comes in a form for the row itself and a form for the subtree range; the
// root has no range, so everything of the owner except the root row is below it.
struct DeleteSql {
  const char* self;
  const char* range;
  const char* allButRoot;
};
constexpr DeleteSql kDeleteFavorites{
    "DELETE FROM favorites WHERE node_id IN (SELECT id FROM nodes WHERE owner=? AND path=?)",
    "DELETE FROM favorites WHERE node_id IN "
    "(SELECT id FROM nodes WHERE owner=? AND path>=? AND path<?)",
    "DELETE FROM favorites WHERE node_id IN (SELECT id FROM nodes WHERE owner=? AND path<>'')"};
constexpr DeleteSql kDeleteAlbumItems{
    "DELETE FROM album_items WHERE node_id IN (SELECT id FROM nodes WHERE owner=? AND path=?)",
    "DELETE FROM album_items WHERE node_id IN "
    "(SELECT id FROM nodes WHERE owner=? AND path>=? AND path<?)",
    "DELETE FROM album_items WHERE node_id IN (SELECT id FROM nodes WHERE owner=? AND path<>'')"};
constexpr DeleteSql kDeleteNodes{"DELETE FROM nodes WHERE owner=? AND path=?",
                                 "DELETE FROM nodes WHERE owner=? AND path>=? AND path<?",
                                 "DELETE FROM nodes WHERE owner=? AND path<>''"};

// Fills `n` from the current row of "id,path,dir,is_dir,size,mtime,etag"; the
// caller sets the owner.
void readNode(const Stmt& q, Node& n) {
  n.ID = q.Int(0);
  n.Path = q.Text(1);
  n.Dir = q.Text(2);
  n.IsDir = q.Bool(3);
  n.Size = q.Int(4);
  n.Mtime = q.Int(5);
  n.ETag = q.Text(6);
}

// Reads the next row of "id,path,dir,is_dir,size,mtime,etag"; nothing when the
// rows are done. The caller sets the owner.
Result<std::optional<Node>> scanNode(Stmt& q) {
  FH_ASSIGN_OR_RETURN(bool row, q.Step());
  if (!row) return std::optional<Node>();
  Node n;
  readNode(q, n);
  return std::optional<Node>(std::move(n));
}

// The rows directly inside `dir` (the root row excepted), as the index gives them.
Status childRows(Conn& c, std::string_view owner, const std::string& dir, size_t expect,
                 std::vector<Node>& rows) {
  rows.clear();
  rows.reserve(expect);
  FH_ASSIGN_OR_RETURN(Stmt q, c.Query(kChildRowsSql, owner, dir));
  while (true) {
    FH_ASSIGN_OR_RETURN(bool row, q.Step());
    if (!row) break;
    Node& n = rows.emplace_back();
    readNode(q, n);
    n.Owner.assign(owner);
  }
  return Ok();
}

// The connection's count of changes committed by other connections.
Result<int64_t> dataVersion(Conn& c) {
  FH_ASSIGN_OR_RETURN(Stmt q, c.Query("PRAGMA data_version"));
  FH_ASSIGN_OR_RETURN(bool row, q.Step());
  if (!row) return Fail(Error::Msg("PRAGMA data_version gave no row"));
  return q.Int(0);
}

Result<std::optional<Node>> nodeAt(Conn& c, std::string_view owner, std::string_view path) {
  FH_ASSIGN_OR_RETURN(Stmt q, c.Query(kNodeAtSql, owner, path));
  FH_ASSIGN_OR_RETURN(std::optional<Node> n, scanNode(q));
  if (n) n->Owner = std::string(owner);
  return n;
}

// Gives every listed folder of the owner one new tag; paths without a row are
// passed over.
Status touch(Conn& c, std::string_view owner, const std::vector<std::string>& paths) {
  if (paths.empty()) return Ok();
  const std::string tag = newTag();
  for (const std::string& p : paths) FH_RETURN_IF_ERROR(c.Exec(kTouchSql, tag, owner, p));
  return Ok();
}

// Runs one of the delete statements for the rows strictly below `path`.
Status deleteBelowWith(Conn& c, const DeleteSql& sql, std::string_view owner,
                       std::string_view path) {
  if (path.empty()) {
    FH_RETURN_IF_ERROR(c.Exec(sql.allButRoot, owner));
  } else {
    FH_RETURN_IF_ERROR(c.Exec(sql.range, owner, rangeLow(path), rangeHigh(path)));
  }
  return Ok();
}

// Removes the row of `path` and every row below it, with their favorites and
// album entries. Never called for the root.
Status deleteTree(Conn& c, std::string_view owner, std::string_view path) {
  for (const DeleteSql* sql : {&kDeleteFavorites, &kDeleteAlbumItems}) {
    FH_RETURN_IF_ERROR(c.Exec(sql->self, owner, path));
    if (!path.empty()) FH_RETURN_IF_ERROR(deleteBelowWith(c, *sql, owner, path));
  }
  FH_RETURN_IF_ERROR(c.Exec(kDeleteNodes.self, owner, path));
  if (!path.empty()) FH_RETURN_IF_ERROR(deleteBelowWith(c, kDeleteNodes, owner, path));
  return Ok();
}

// Removes the rows strictly below `path` with their favorites and album
// entries, keeping the row itself: for a folder that became a file.
Status deleteBelow(Conn& c, std::string_view owner, std::string_view path) {
  FH_RETURN_IF_ERROR(deleteBelowWith(c, kDeleteFavorites, owner, path));
  FH_RETURN_IF_ERROR(deleteBelowWith(c, kDeleteAlbumItems, owner, path));
  return deleteBelowWith(c, kDeleteNodes, owner, path);
}

// Brings a stored row in line with what the disk reports and returns whether
// that counts as a change (one that the folders above must see in their tags).
// A new kind, or a file's new size or time, gives the row a new tag; a
// folder's new time alone is stored without one. A folder that is now a file
// loses the rows that were below it.
Result<bool> updateRow(Conn& c, Node& row, const Attrs& a, bool rewritten = false) {
  if (row.IsDir != a.IsDir ||
      (!a.IsDir && (rewritten || row.Size != a.Size || row.Mtime != a.Mtime))) {
    const bool wasDir = row.IsDir;
    row.IsDir = a.IsDir;
    row.Size = a.Size;
    row.Mtime = a.Mtime;
    row.ETag = newTag();
    FH_RETURN_IF_ERROR(c.Exec(kUpdateSql, row.IsDir, row.Size, row.Mtime, row.ETag, row.ID));
    if (wasDir && !row.IsDir) FH_RETURN_IF_ERROR(deleteBelow(c, row.Owner, row.Path));
    return true;
  }
  if (a.IsDir && row.Mtime != a.Mtime) {
    row.Mtime = a.Mtime;
    FH_RETURN_IF_ERROR(c.Exec(kUpdateMtimeSql, row.Mtime, row.ID));
  }
  return false;
}

Result<Node> insertRow(Conn& c, std::string_view owner, std::string path, std::string dir,
                       const Attrs& a) {
  Node n;
  n.Owner = std::string(owner);
  n.Path = std::move(path);
  n.Dir = std::move(dir);
  n.IsDir = a.IsDir;
  n.Size = a.Size;
  n.Mtime = a.Mtime;
  n.ETag = newTag();
  FH_RETURN_IF_ERROR(c.Exec(kInsertSql, owner, n.Path, n.Dir, n.IsDir, n.Size, n.Mtime, n.ETag));
  n.ID = c.LastInsertID();
  return n;
}

// Gives the rows of `from` and its subtree (under `old_owner`) the paths below
// `to` and the owner `new_owner`; ids, tags, sizes and times stay.
Status moveRows(Conn& c, std::string_view old_owner, std::string_view from,
                std::string_view new_owner, std::string_view to, bool rekey) {
  FH_RETURN_IF_ERROR(deleteTree(c, new_owner, to));
  std::vector<std::pair<int64_t, std::string>> rows;
  {
    // Two searches of the (owner, path) index: written with OR in one
    // condition, the planner walks every row of the owner instead, which
    // made each move and each deletion to the trash as slow as the account
    // is large.
    FH_ASSIGN_OR_RETURN(Stmt q,
                        c.Query("SELECT id,path FROM nodes WHERE owner=? AND path=? "
                                "UNION ALL "
                                "SELECT id,path FROM nodes WHERE owner=? AND path>=? AND "
                                "path<?",
                                old_owner, from, old_owner, rangeLow(from), rangeHigh(from)));
    while (true) {
      FH_ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) break;
      rows.emplace_back(q.Int(0), q.Text(1));
    }
  }
  for (const auto& [id, path] : rows) {
    std::string newPath = std::string(to) + path.substr(from.size());
    std::string newDir = parentOf(newPath);
    if (rekey) {
      FH_RETURN_IF_ERROR(c.Exec("UPDATE nodes SET owner=?,path=?,dir=? WHERE id=?", new_owner,
                                newPath, newDir, id));
    } else {
      FH_RETURN_IF_ERROR(c.Exec("UPDATE nodes SET path=?,dir=? WHERE id=?", newPath, newDir, id));
    }
  }
  FH_RETURN_IF_ERROR(touch(c, old_owner, ancestors(from)));
  return touch(c, new_owner, ancestors(to));
}

}  // namespace

Result<Node> Store::SyncPath(std::string_view owner, std::string_view path, const FileInfo& fi,
                             bool rewritten) {
  if (badPath(path)) return Fail(ErrNonCanonical);
  FH_ASSIGN_OR_RETURN(Batch b, Begin());
  FH_ASSIGN_OR_RETURN(Node n, b.SyncPath(owner, path, fi, rewritten));
  FH_RETURN_IF_ERROR(b.Commit());
  return n;
}

namespace {

// What a connection has seen of the database: its own row changes (counted
// by the library, rolled back ones too), the commits of every other
// connection in any process, and the schema's version (which its own
// changes of the schema move). While all three stay the same, nothing in
// the database has changed, as seen from that connection.
// In that order; the second is the one ReconcileDir compares.
using connState = std::array<int64_t, 3>;
constexpr size_t kOtherCommits = 1;

// Read within a ReadTx, where the two settings cost next to nothing beyond
// the transaction itself.
Result<connState> stateOf(Conn& c) {
  FH_ASSIGN_OR_RETURN(int64_t others, dataVersion(c));
  FH_ASSIGN_OR_RETURN(Stmt q, c.Query("PRAGMA schema_version"));
  FH_ASSIGN_OR_RETURN(bool row, q.Step());
  if (!row) return Fail(Error::Msg("PRAGMA schema_version gave no row"));
  return connState{c.TotalChanges(), others, q.Int(0)};
}

// The rows of a few recently listed folders are kept, so that relisting an
// unchanged folder copies them instead of reading them from the database.
// At most this many folders, of at most this many rows in all.
constexpr size_t kCachedFolders = 16;
constexpr size_t kCachedRows = 20000;
// The child folder totals of ChildDirSizes are kept the same way, for up to
// kCachedFolders folders of at most this many child folders each.
constexpr size_t kCachedTotals = 4096;

}  // namespace

Result<DirRows> Store::ReadDirRows(std::string_view owner, std::string_view folder, bool keep) {
  if (badPath(folder)) return Fail(ErrNonCanonical);
  FH_ASSIGN_OR_RETURN(Lease lease, pool_.Acquire());
  const Conn* conn = &*lease;
  connState seen{};
  std::vector<Node> rows;
  std::optional<Node> self;
  bool kept = false;
  {
    // The state, the rows and the folder's own row from one snapshot.
    FH_ASSIGN_OR_RETURN(ReadTx rtx, ReadTx::Begin(*lease));
    // The connection's state first: a change committed after it, even one
    // the rows already show, makes ReconcileDir read them again and the kept
    // copy of them stale.
    FH_ASSIGN_OR_RETURN(seen, stateOf(*lease));
    {
      std::lock_guard lock(rowsCacheMu_);
      for (CachedRows& c : rowsCache_) {
        if (c.conn == conn && c.seen == seen && c.owner == owner && c.folder == folder) {
          c.used = ++rowsCacheUse_;
          rows = c.rows;
          kept = true;
          break;
        }
      }
    }
    if (!kept) FH_RETURN_IF_ERROR(childRows(*lease, owner, std::string(folder), 0, rows));
    FH_ASSIGN_OR_RETURN(self, nodeAt(*lease, owner, folder));
  }
  auto result = [&] {
    return DirRows(std::move(lease), seen[kOtherCommits], std::string(owner), std::string(folder),
                   std::move(rows), std::move(self));
  };
  if (kept) return result();
  // In path order, as ReconcileDir wants them, so that a kept copy is sorted
  // once (the index gives them in the order they were inserted).
  auto byPath = [](const Node& a, const Node& b) { return a.Path < b.Path; };
  if (!std::is_sorted(rows.begin(), rows.end(), byPath)) {
    std::sort(rows.begin(), rows.end(), byPath);
  }
  if (keep && rows.size() <= kCachedRows / 2) {
    std::lock_guard lock(rowsCacheMu_);
    // What this connection kept before is stale now (or of this folder).
    std::erase_if(rowsCache_, [&](const CachedRows& c) {
      return c.conn == conn && (c.seen != seen || (c.owner == owner && c.folder == folder));
    });
    size_t total = rows.size();
    for (const CachedRows& c : rowsCache_) total += c.rows.size();
    while (!rowsCache_.empty() && (rowsCache_.size() >= kCachedFolders || total > kCachedRows)) {
      auto oldest = std::min_element(
          rowsCache_.begin(), rowsCache_.end(),
          [](const CachedRows& a, const CachedRows& b) { return a.used < b.used; });
      total -= oldest->rows.size();
      rowsCache_.erase(oldest);
    }
    rowsCache_.push_back(CachedRows{.conn = conn,
                                    .owner = std::string(owner),
                                    .folder = std::string(folder),
                                    .seen = seen,
                                    .used = ++rowsCacheUse_,
                                    .rows = rows});
  }
  return result();
}

namespace {

// Whether rows sorted by path are a sorted listing exactly, each as
// updateRow would leave it: the same names, kinds, file sizes and times.
bool rowsMatch(const std::vector<Node>& rows, const std::vector<FileInfo>& entries,
               std::string_view prefix) {
  if (rows.size() != entries.size()) return false;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Node& r = rows[i];
    const FileInfo& fi = entries[i];
    const std::string_view p = r.Path;
    if (p.size() != prefix.size() + fi.Name.size() || !p.starts_with(prefix) ||
        p.substr(prefix.size()) != fi.Name) {
      return false;
    }
    const Attrs a = fiAttrs(fi);
    if (r.IsDir != a.IsDir || r.Mtime != a.Mtime || (!a.IsDir && r.Size != a.Size)) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<Node>> Store::ReconcileDir(std::string_view owner, std::string_view folder,
                                              const std::vector<FileInfo>& entries,
                                              const ExistsFn& exists, DirRows* ahead,
                                              Node* folderRow) {
  if (badPath(folder)) return Fail(ErrNonCanonical);
  // An entry's name is one path segment; anything else would make a row whose
  // path is not canonical or whose dir is not its parent.
  for (const FileInfo& fi : entries) {
    if (fi.Name.empty() || fi.Name.find('/') != std::string::npos) return Fail(ErrNonCanonical);
  }
  const bool useAhead = ahead != nullptr && ahead->lease_.has_value() && ahead->owner_ == owner &&
                        ahead->folder_ == folder;
  const std::string dir(folder);
  const std::string prefix = dir.empty() ? std::string() : dir + "/";
  auto byPath = [](const Node& a, const Node& b) { return a.Path < b.Path; };
  auto byName = [](const FileInfo& a, const FileInfo& b) { return a.Name < b.Name; };

  // An unchanged folder, the common case, needs no write: when the rows read
  // ahead already are the sorted listing, the folder's own row is read on the
  // same connection, and no other connection has committed since before the
  // rows were read, then rows and folder row are the index as it stands, and
  // no transaction (with its write lock, for which every other listing
  // would wait) is taken.
  if (useAhead && std::is_sorted(entries.begin(), entries.end(), byName)) {
    std::vector<Node>& rows = ahead->rows_;
    if (!std::is_sorted(rows.begin(), rows.end(), byPath)) {
      std::sort(rows.begin(), rows.end(), byPath);
    }
    if (rowsMatch(rows, entries, prefix)) {
      Conn& c = **ahead->lease_;
      // The folder's row read with the rows is as good as they are. The root
      // is listed without a row of its own unless one is asked for.
      std::optional<Node> self = std::move(ahead->self_);
      if (!dir.empty() || folderRow != nullptr) {
        if (!self || !self->IsDir || (!dir.empty() && exists && !exists(dir))) {
          return Fail(ErrStaleSnapshot);
        }
      }
      FH_ASSIGN_OR_RETURN(int64_t version, dataVersion(c));
      if (version == ahead->version_) {
        if (folderRow != nullptr) *folderRow = std::move(*self);
        ahead->lease_.reset();
        return std::move(rows);
      }
    }
  }

  auto begin = [&]() -> Result<Tx> {
    if (!useAhead) return Tx::Begin(pool_);
    Lease lease = std::move(*ahead->lease_);
    ahead->lease_.reset();
    return Tx::Begin(std::move(lease));
  };
  FH_ASSIGN_OR_RETURN(Tx tx, begin());
  Conn& c = tx.conn();
  if (!dir.empty()) {
    FH_ASSIGN_OR_RETURN(std::optional<Node> self, nodeAt(c, owner, dir));
    if (!self || !self->IsDir || (exists && !exists(dir))) return Fail(ErrStaleSnapshot);
  }

  // The rows directly inside the folder, sorted by path, followed by the rows
  // inserted for new entries. All share the folder's prefix, so path order is
  // the order of their names. Rows read ahead on this connection are what the
  // index holds now when no other connection has committed since; this
  // transaction holds the write lock, so none can until it ends.
  std::vector<Node> rows;
  bool fresh = false;
  if (useAhead) {
    FH_ASSIGN_OR_RETURN(int64_t version, dataVersion(c));
    if (version == ahead->version_) {
      rows = std::move(ahead->rows_);
      rows.reserve(entries.size());
      fresh = true;
    }
  }
  if (!fresh) FH_RETURN_IF_ERROR(childRows(c, owner, dir, entries.size(), rows));
  // The index often gives them in that order already (rows made by one
  // listing are inserted in name order).
  if (!std::is_sorted(rows.begin(), rows.end(), byPath)) {
    std::sort(rows.begin(), rows.end(), byPath);
  }
  const size_t storedRows = rows.size();

  // The entries are walked in name order too (the listing of the file tree
  // comes sorted), so that rows and entries meet in one pass.
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto byIndex = [&](size_t a, size_t b) { return entries[a].Name < entries[b].Name; };
  if (!std::is_sorted(order.begin(), order.end(), byIndex)) {
    std::stable_sort(order.begin(), order.end(), byIndex);
  }

  constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<size_t> picked(entries.size(), kNone);  // the row of each entry, by entry
  std::vector<uint32_t> picks(storedRows, 0);         // how many entries are each row
  bool changed = false;
  std::string path;
  size_t next = 0;  // the first stored row not below the current entry
  for (size_t k : order) {
    const FileInfo& fi = entries[k];
    path.assign(prefix).append(fi.Name);
    while (next < storedRows && rows[next].Path < path) ++next;
    const Attrs a = fiAttrs(fi);
    if (next < storedRows && rows[next].Path == path) {
      ++picks[next];
      FH_ASSIGN_OR_RETURN(bool rowChanged, updateRow(c, rows[next], a));
      changed = changed || rowChanged;
      picked[k] = next;
      continue;
    }
    // A name listed twice comes right after itself: the row just inserted.
    if (rows.size() > storedRows && rows.back().Path == path) {
      ++picks.back();
      picked[k] = rows.size() - 1;
      continue;
    }
    // Gone again since the folder was read: neither stored nor returned.
    if (exists && !exists(path)) continue;
    FH_ASSIGN_OR_RETURN(Node n, insertRow(c, owner, path, dir, a));
    changed = true;
    rows.push_back(std::move(n));
    picks.push_back(1);
    picked[k] = rows.size() - 1;
  }

  for (size_t i = 0; i < storedRows; ++i) {
    if (picks[i] > 0) continue;
    // Appeared on disk since the folder was read: its row stays.
    if (exists && exists(rows[i].Path)) continue;
    FH_RETURN_IF_ERROR(deleteTree(c, owner, rows[i].Path));
    changed = true;
  }

  if (changed) {
    std::vector<std::string> up = ancestors(dir);
    up.insert(up.begin(), dir);
    FH_RETURN_IF_ERROR(touch(c, owner, up));
  }
  // The folder's own row as this transaction leaves it (a change above gave
  // it a new tag).
  if (folderRow != nullptr) {
    FH_ASSIGN_OR_RETURN(std::optional<Node> self, nodeAt(c, owner, dir));
    if (!self) return Fail(ErrStaleSnapshot);
    *folderRow = std::move(*self);
  }
  FH_RETURN_IF_ERROR(tx.Commit());

  // The common case of an unchanged folder listed in order: the rows are the
  // answer as they stand.
  bool asStored = rows.size() == picked.size();
  for (size_t k = 0; asStored && k < picked.size(); ++k) asStored = picked[k] == k;
  if (asStored) return rows;

  // Each row moves out with its last pick.
  std::vector<Node> out;
  out.reserve(entries.size());
  for (size_t i : picked) {
    if (i == kNone) continue;
    if (--picks[i] == 0) {
      out.push_back(std::move(rows[i]));
    } else {
      out.push_back(rows[i]);
    }
  }
  return out;
}

Status Store::MovePath(std::string_view owner, std::string_view from, std::string_view to) {
  if (badPath(from) || badPath(to)) return Fail(ErrNonCanonical);
  // Dropping the destination first would drop the source itself.
  if (from == to) return Ok();
  FH_ASSIGN_OR_RETURN(Batch b, Begin());
  FH_RETURN_IF_ERROR(b.MovePath(owner, from, to));
  return b.Commit();
}

Status Store::RekeyTree(std::string_view old_owner, std::string_view old_path,
                        std::string_view new_owner, std::string_view new_path) {
  if (badPath(old_path) || badPath(new_path)) return Fail(ErrNonCanonical);
  if (old_owner == new_owner && old_path == new_path) return Ok();
  FH_ASSIGN_OR_RETURN(Batch b, Begin());
  FH_RETURN_IF_ERROR(b.RekeyTree(old_owner, old_path, new_owner, new_path));
  return b.Commit();
}

Status Store::DeletePath(std::string_view owner, std::string_view path) {
  if (badPath(path)) return Fail(ErrNonCanonical);
  FH_ASSIGN_OR_RETURN(Batch b, Begin());
  FH_RETURN_IF_ERROR(b.DeletePath(owner, path));
  return b.Commit();
}

Status Store::PurgeTree(std::string_view owner, std::string_view path) {
  if (badPath(path)) return Fail(ErrNonCanonical);
  FH_ASSIGN_OR_RETURN(Batch b, Begin());
  FH_RETURN_IF_ERROR(b.PurgeTree(owner, path));
  return b.Commit();
}

Result<std::optional<Node>> Store::NodeByPath(std::string_view owner, std::string_view path) {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  return nodeAt(*c, owner, path);
}

Result<std::optional<Node>> Store::NodeByID(int64_t id) {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  FH_ASSIGN_OR_RETURN(
      Stmt q,
      c->Query("SELECT id,path,dir,is_dir,size,mtime,etag,owner FROM nodes WHERE id=?", id));
  FH_ASSIGN_OR_RETURN(std::optional<Node> n, scanNode(q));
  if (n) n->Owner = q.Text(7);
  return n;
}

// A search's read of the index: the rows narrowed by what the index answers
// itself (modification times, an id, an account's favorites).
Status Store::FindNodes(const NodeFind& f, const std::function<bool(const Node&)>& visit) {
  // Only fixed fragments go into the text; every value is bound.
  std::string sql = "SELECT n.id,n.path,n.dir,n.is_dir,n.size,n.mtime,n.etag FROM ";
  std::vector<SqlValue> args;
  if (!f.FavoritesOf.empty()) {
    // An account has a few favorites among many rows: CROSS JOIN makes
    // SQLite walk the favorites and look each row up, not the other way.
    sql += "favorites f CROSS JOIN nodes n ON n.id=f.node_id WHERE f.user=? AND";
    args.emplace_back(f.FavoritesOf);
  } else {
    sql += "nodes n WHERE";
  }
  sql += " n.owner=?";
  args.emplace_back(f.Owner);
  if (f.ChildrenOnly) {
    sql += " AND n.dir=? AND n.path<>''";
    args.emplace_back(f.Folder);
  } else if (f.Folder.empty()) {
    sql += " AND n.path<>''";
  } else {
    // Everything below "a/b" lies between "a/b/" and "a/b0" ('0' follows '/').
    sql += " AND n.path>? AND n.path<?";
    args.emplace_back(f.Folder + "/");
    args.emplace_back(f.Folder + "0");
  }
  if (f.MtimeMin) {
    sql += " AND n.mtime>=?";
    args.emplace_back(*f.MtimeMin);
  }
  if (f.MtimeMax) {
    sql += " AND n.mtime<=?";
    args.emplace_back(*f.MtimeMax);
  }
  if (f.ID) {
    sql += " AND n.id=?";
    args.emplace_back(*f.ID);
  }
  for (const std::string& like : f.PathLike) {
    sql += " AND n.path LIKE ? ESCAPE '\\'";
    args.emplace_back(like);
  }
  switch (f.By) {
    case NodeFind::Order::kPath:
      sql += " ORDER BY n.path";
      break;
    case NodeFind::Order::kNewest:
      sql += " ORDER BY n.mtime DESC, n.path";
      break;
    case NodeFind::Order::kOldest:
      sql += " ORDER BY n.mtime, n.path";
      break;
  }
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  FH_ASSIGN_OR_RETURN(Stmt q, c->Prepare(sql));
  FH_RETURN_IF_ERROR(q.BindValues(args));
  Node n;
  n.Owner = f.Owner;
  while (true) {
    FH_ASSIGN_OR_RETURN(bool row, q.Step());
    if (!row) return {};
    readNode(q, n);
    if (!visit(n)) return {};
  }
}

bool Store::NodeExists(int64_t id) {
  auto c = pool_.Acquire();
  if (!c) return false;
  auto q = (*c)->Query("SELECT 1 FROM nodes WHERE id=?", id);
  if (!q) return false;
  auto row = q->Step();
  return row.has_value() && *row;
}

std::string Store::PathNoCase(std::string_view owner, std::string_view folder,
                              std::string_view name) {
  std::string full = folder.empty() ? std::string(name)
                     : name.empty() ? std::string(folder)
                                    : std::string(folder) + "/" + std::string(name);
  auto c = pool_.Acquire();
  if (!c) return {};
  // NOCASE folds A-Z only, so "É" and "é" stay different.
  auto q = (*c)->Query(
      "SELECT path FROM nodes WHERE owner=? AND dir=? AND path=? COLLATE NOCASE LIMIT 1", owner,
      folder, full);
  if (!q) return {};
  auto row = q->Step();
  if (!row || !*row) return {};
  return q->Text(0);
}

Result<std::vector<Node>> Store::ChildDirs(std::string_view owner, std::string_view folder) {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  FH_ASSIGN_OR_RETURN(Stmt q, c->Query("SELECT id,path,dir,is_dir,size,mtime,etag FROM nodes "
                                       "WHERE owner=? AND dir=? AND is_dir=1 AND path<>'' "
                                       "ORDER BY path COLLATE NOCASE",
                                       owner, folder));
  std::vector<Node> dirs;
  while (true) {
    FH_ASSIGN_OR_RETURN(std::optional<Node> n, scanNode(q));
    if (!n) break;
    n->Owner = std::string(owner);
    dirs.push_back(std::move(*n));
  }
  return dirs;
}

namespace {

Result<int64_t> dirSize(Conn& c, std::string_view owner, std::string_view path) {
  FH_ASSIGN_OR_RETURN(
      Stmt q,
      path.empty()
          ? c.Query("SELECT COALESCE(SUM(size),0) FROM nodes WHERE owner=? AND is_dir=0", owner)
          : c.Query("SELECT COALESCE(SUM(size),0) FROM nodes WHERE owner=? AND is_dir=0 "
                    "AND path>=? AND path<?",
                    owner, rangeLow(path), rangeHigh(path)));
  FH_ASSIGN_OR_RETURN(bool row, q.Step());
  if (!row) return 0;
  return q.Int(0);
}

}  // namespace

Result<int64_t> Store::DirSize(std::string_view owner, std::string_view path) {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  return dirSize(*c, owner, path);
}

Result<std::unordered_map<std::string, int64_t>> Store::ChildDirSizes(std::string_view owner,
                                                                      std::string_view folder) {
  // The files two or more levels below `folder`, summed by the name of the
  // child folder they lie in: the rest of their path after "folder/", up to
  // its first "/". The grouping is done here rather than by the database,
  // which would sort the computed names; the index gives the paths in order,
  // so the rows of one child folder come together and the last name found
  // is nearly always the one wanted.
  // Totals computed before on the same connection are given again while the
  // connection has seen no change since (see ReadDirRows).
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  FH_ASSIGN_OR_RETURN(ReadTx rtx, ReadTx::Begin(*c));
  FH_ASSIGN_OR_RETURN(connState seen, stateOf(*c));
  const Conn* conn = &*c;
  {
    std::lock_guard lock(rowsCacheMu_);
    for (CachedSizes& k : sizesCache_) {
      if (k.conn == conn && k.seen == seen && k.owner == owner && k.folder == folder) {
        k.used = ++rowsCacheUse_;
        return k.sizes;
      }
    }
  }
  const std::string low = folder.empty() ? std::string() : rangeLow(folder);
  FH_ASSIGN_OR_RETURN(
      Stmt q, folder.empty()
                  ? c->Query("SELECT path,size FROM nodes WHERE owner=? AND is_dir=0", owner)
                  : c->Query("SELECT path,size FROM nodes WHERE owner=? AND is_dir=0 "
                             "AND path>=? AND path<?",
                             owner, low, rangeHigh(folder)));
  std::unordered_map<std::string, int64_t> out;
  int64_t* last = nullptr;
  std::string lastName;
  while (true) {
    FH_ASSIGN_OR_RETURN(bool row, q.Step());
    if (!row) break;
    const std::string path = q.Text(0);
    const std::string_view rest = std::string_view(path).substr(low.size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;  // directly inside `folder`
    const std::string_view name = rest.substr(0, slash);
    if (last == nullptr || name != lastName) {
      lastName.assign(name);
      last = &out.try_emplace(lastName, 0).first->second;
    }
    // A total past what it can hold is an error, as the database's own sum
    // would be, never a wrapped-around size.
    if (__builtin_add_overflow(*last, q.Int(1), last)) {
      return Fail(
          Error::Msg("integer overflow in the total of " + std::string(folder) + "/" + lastName));
    }
  }
  if (out.size() <= kCachedTotals) {
    std::lock_guard lock(rowsCacheMu_);
    std::erase_if(sizesCache_, [&](const CachedSizes& k) {
      return k.conn == conn && (k.seen != seen || (k.owner == owner && k.folder == folder));
    });
    if (sizesCache_.size() >= kCachedFolders) {
      sizesCache_.erase(std::min_element(
          sizesCache_.begin(), sizesCache_.end(),
          [](const CachedSizes& a, const CachedSizes& b) { return a.used < b.used; }));
    }
    sizesCache_.push_back(CachedSizes{.conn = conn,
                                      .owner = std::string(owner),
                                      .folder = std::string(folder),
                                      .seen = seen,
                                      .used = ++rowsCacheUse_,
                                      .sizes = out});
  }
  return out;
}

Result<Usage> Store::UserUsage(std::string_view owner) {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  FH_ASSIGN_OR_RETURN(
      Stmt q, c->Query("SELECT COALESCE(SUM(CASE WHEN is_dir=0 THEN 1 ELSE 0 END),0), "
                       "COALESCE(SUM(CASE WHEN is_dir=1 THEN 1 ELSE 0 END),0), "
                       "COALESCE(SUM(CASE WHEN is_dir=0 THEN size ELSE 0 END),0) FROM nodes WHERE "
                       "owner=? AND path<>''",
                       owner));
  FH_ASSIGN_OR_RETURN(bool row, q.Step());
  if (!row) return Usage{};
  return Usage{.Files = q.Int(0), .Folders = q.Int(1), .Bytes = q.Int(2)};
}

Result<std::map<std::string, Usage>> Store::UsageByOwner() {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  FH_ASSIGN_OR_RETURN(
      Stmt q, c->Query("SELECT owner, COALESCE(SUM(CASE WHEN is_dir=0 THEN 1 ELSE 0 END),0), "
                       "COALESCE(SUM(CASE WHEN is_dir=1 AND path<>'' THEN 1 ELSE 0 END),0), "
                       "COALESCE(SUM(CASE WHEN is_dir=0 THEN size ELSE 0 END),0) FROM nodes "
                       "GROUP BY owner"));
  std::map<std::string, Usage> out;
  while (true) {
    FH_ASSIGN_OR_RETURN(bool row, q.Step());
    if (!row) break;
    out[q.Text(0)] = Usage{.Files = q.Int(1), .Folders = q.Int(2), .Bytes = q.Int(3)};
  }
  return out;
}

// ---- batches ----

Result<Batch> Store::Begin() {
  FH_ASSIGN_OR_RETURN(Tx tx, Tx::Begin(pool_));
  return Batch(std::move(tx), this);
}

Result<Node> Batch::SyncPath(std::string_view owner, std::string_view path, const FileInfo& fi,
                             bool rewritten) {
  if (badPath(path)) return Fail(ErrNonCanonical);
  Conn& c = tx_.conn();
  FH_ASSIGN_OR_RETURN(std::optional<Node> row, nodeAt(c, owner, path));
  const Attrs a = fiAttrs(fi);
  Node n;
  bool changed = true;
  if (row) {
    n = std::move(*row);
    FH_ASSIGN_OR_RETURN(changed, updateRow(c, n, a, rewritten));
  } else {
    FH_ASSIGN_OR_RETURN(n, insertRow(c, owner, std::string(path), parentOf(path), a));
  }
  if (changed) FH_RETURN_IF_ERROR(touch(c, owner, ancestors(path)));
  return n;
}

Result<Node> Batch::AddTree(std::string_view owner, std::string_view path,
                            const std::vector<std::pair<std::string, FileInfo>>& entries) {
  if (badPath(path) || path.empty()) return Fail(ErrNonCanonical);
  if (entries.empty() || !entries.front().first.empty()) {
    return Fail(Error::Msg("a tree to index starts with its top"));
  }
  Conn& c = tx_.conn();
  FH_RETURN_IF_ERROR(deleteTree(c, owner, path));
  Node top;
  for (const auto& [rel, fi] : entries) {
    std::string full = rel.empty() ? std::string(path) : std::string(path) + "/" + rel;
    if (badPath(full)) return Fail(ErrNonCanonical);
    std::string dir = parentOf(full);
    FH_ASSIGN_OR_RETURN(Node n, insertRow(c, owner, std::move(full), std::move(dir), fiAttrs(fi)));
    if (rel.empty()) top = std::move(n);
  }
  FH_RETURN_IF_ERROR(touch(c, owner, ancestors(path)));
  return top;
}

Status Batch::MovePath(std::string_view owner, std::string_view from, std::string_view to) {
  if (badPath(from) || badPath(to)) return Fail(ErrNonCanonical);
  if (from == to) return Ok();
  return moveRows(tx_.conn(), owner, from, owner, to, false);
}

Status Batch::RekeyTree(std::string_view old_owner, std::string_view old_path,
                        std::string_view new_owner, std::string_view new_path) {
  if (badPath(old_path) || badPath(new_path)) return Fail(ErrNonCanonical);
  if (old_owner == new_owner && old_path == new_path) return Ok();
  return moveRows(tx_.conn(), old_owner, old_path, new_owner, new_path, true);
}

Status Batch::DeletePath(std::string_view owner, std::string_view path) {
  if (badPath(path)) return Fail(ErrNonCanonical);
  FH_RETURN_IF_ERROR(deleteTree(tx_.conn(), owner, path));
  return touch(tx_.conn(), owner, ancestors(path));
}

Status Batch::PurgeTree(std::string_view owner, std::string_view path) {
  if (badPath(path)) return Fail(ErrNonCanonical);
  return deleteTree(tx_.conn(), owner, path);
}

Result<std::optional<Node>> Batch::NodeByPath(std::string_view owner, std::string_view path) {
  return nodeAt(tx_.conn(), owner, path);
}

Result<int64_t> Batch::DirSize(std::string_view owner, std::string_view path) {
  return dirSize(tx_.conn(), owner, path);
}

}  // namespace fh::store
