#include "store/store.h"

#include <string>

#include "util/strings.h"

namespace fh::store {

namespace {

// How many successive seconds TrashAdd tries before it gives up. Each try past
// the first means the owner already has an item of that name stored for that
// second; that many in a row only happen when the database drops every insert.
constexpr int kMaxTrashAttempts = 10000;

constexpr const char* kTrashColumns =
    "SELECT id,owner,name,orig_dir,deleted_at,is_dir,size FROM trash ";

// Reads a row of "id,owner,path,dir,is_dir,size,mtime,etag".
Node readNode(const Stmt& q) {
  Node n;
  n.ID = q.Int(0);
  n.Owner = q.Text(1);
  n.Path = q.Text(2);
  n.Dir = q.Text(3);
  n.IsDir = q.Bool(4);
  n.Size = q.Int(5);
  n.Mtime = q.Int(6);
  n.ETag = q.Text(7);
  return n;
}

// Reads a row of "id,owner,name,orig_dir,deleted_at,is_dir,size".
TrashItem readTrash(const Stmt& q) {
  TrashItem t;
  t.ID = q.Int(0);
  t.Owner = q.Text(1);
  t.Name = q.Text(2);
  t.OrigDir = q.Text(3);
  t.DeletedAt = q.Int(4);
  t.IsDir = q.Bool(5);
  t.Size = q.Int(6);
  return t;
}

// Reads a row of "id,owner,name,created".
Album readAlbum(const Stmt& q) {
  Album a;
  a.ID = q.Int(0);
  a.Owner = q.Text(1);
  a.Name = q.Text(2);
  a.Created = q.Int(3);
  return a;
}

// Every node row of a query that is already bound.
Result<std::vector<Node>> readNodes(Stmt& q) {
  std::vector<Node> nodes;
  while (true) {
    FH_ASSIGN_OR_RETURN(bool row, q.Step());
    if (!row) break;
    nodes.push_back(readNode(q));
  }
  return nodes;
}

// The albums' uniqueness violation (one owner, one name) becomes ErrAlreadyExists.
Error albumError(const Error& e) { return isUnique(e) ? ErrAlreadyExists : e; }

}  // namespace

// ---- favorites ----

Status Store::SetFavorite(std::string_view user, int64_t node_id, bool on) {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  if (on) {
    FH_RETURN_IF_ERROR(
        c->Exec("INSERT OR IGNORE INTO favorites(user,node_id) VALUES(?,?)", user, node_id));
  } else {
    FH_RETURN_IF_ERROR(c->Exec("DELETE FROM favorites WHERE user=? AND node_id=?", user, node_id));
  }
  return Ok();
}

Result<std::unordered_set<int64_t>> Store::FavoriteSet(std::string_view user) {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  FH_ASSIGN_OR_RETURN(Stmt q, c->Query("SELECT node_id FROM favorites WHERE user=?", user));
  std::unordered_set<int64_t> ids;
  while (true) {
    FH_ASSIGN_OR_RETURN(bool row, q.Step());
    if (!row) break;
    ids.insert(q.Int(0));
  }
  return ids;
}

Result<std::vector<Node>> Store::FavoriteNodes(std::string_view user) {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  // The join drops favorites whose node row is gone; the rows keep their real
  // owner, which differs from `user` for a favorite inside a share.
  FH_ASSIGN_OR_RETURN(
      Stmt q, c->Query("SELECT n.id,n.owner,n.path,n.dir,n.is_dir,n.size,n.mtime,n.etag FROM "
                       "favorites f JOIN nodes n ON n.id=f.node_id WHERE f.user=?",
                       user));
  return readNodes(q);
}

// ---- trash records ----

namespace {

// Adds a trash record stamped `t` or, when the owner already deleted an item
// of this name in that second, the first later second that is free:
// (owner, name, deleted_at) is unique, so every item keeps an item name of
// its own.
Result<TrashItem> trashAdd(Conn& c, int64_t t, std::string_view owner, std::string_view name,
                           std::string_view orig_dir, bool is_dir, int64_t size) {
  for (int attempt = 0; attempt < kMaxTrashAttempts; ++attempt, ++t) {
    FH_ASSIGN_OR_RETURN(
        int64_t added,
        c.Exec("INSERT OR IGNORE INTO trash(owner,name,orig_dir,deleted_at,is_dir,size) "
               "VALUES(?,?,?,?,?,?)",
               owner, name, orig_dir, t, is_dir ? 1 : 0, size));
    if (added == 1) {
      TrashItem item;
      item.ID = c.LastInsertID();
      item.Owner = std::string(owner);
      item.Name = std::string(name);
      item.OrigDir = std::string(orig_dir);
      item.DeletedAt = t;
      item.IsDir = is_dir;
      item.Size = size;
      return item;
    }
  }
  return Fail("trash: no free deletion time for " + Quote(name) + " after " +
              std::to_string(kMaxTrashAttempts) + " attempts");
}

}  // namespace

Result<TrashItem> Store::TrashAdd(std::string_view owner, std::string_view name,
                                  std::string_view orig_dir, bool is_dir, int64_t size) {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  return trashAdd(*c, now(), owner, name, orig_dir, is_dir, size);
}

Result<std::vector<TrashItem>> Store::trashQuery(std::string_view condition,
                                                 const std::vector<SqlValue>& args) {
  // `condition` is always one of the program's constant texts ("WHERE
  // owner=? ORDER BY ...", "WHERE deleted_at<?"), never text from a request;
  // every value from outside comes in through `args`. Constant texts also keep
  // the statement cache small.
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  FH_ASSIGN_OR_RETURN(Stmt q, c->Prepare(std::string(kTrashColumns) + std::string(condition)));
  FH_RETURN_IF_ERROR(q.BindValues(args));
  std::vector<TrashItem> items;
  while (true) {
    FH_ASSIGN_OR_RETURN(bool row, q.Step());
    if (!row) break;
    items.push_back(readTrash(q));
  }
  return items;
}

Result<std::optional<TrashItem>> Store::TrashByID(int64_t id) {
  FH_ASSIGN_OR_RETURN(std::vector<TrashItem> items, trashQuery("WHERE id=?", {id}));
  if (items.empty()) return std::optional<TrashItem>();
  return std::optional<TrashItem>(std::move(items.front()));
}

Result<std::optional<TrashItem>> Store::TrashByName(std::string_view owner,
                                                    std::string_view item_name) {
  // The item name is "<name>.d<seconds>"; the name itself may contain ".d",
  // so the split is at the last one.
  const size_t at = item_name.rfind(".d");
  if (at == std::string_view::npos || at == 0) return std::optional<TrashItem>();
  const std::optional<int64_t> deleted_at = ParseInt64(item_name.substr(at + 2));
  if (!deleted_at) return std::optional<TrashItem>();
  FH_ASSIGN_OR_RETURN(
      std::vector<TrashItem> items,
      trashQuery("WHERE owner=? AND name=? AND deleted_at=?",
                 {std::string(owner), std::string(item_name.substr(0, at)), *deleted_at}));
  if (items.empty()) return std::optional<TrashItem>();
  return std::optional<TrashItem>(std::move(items.front()));
}

Status Store::TrashDelete(int64_t id) {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  FH_RETURN_IF_ERROR(c->Exec("DELETE FROM trash WHERE id=?", id));
  return Ok();
}

Result<TrashTotals> Store::TrashStats(std::string_view owner) {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  FH_ASSIGN_OR_RETURN(
      Stmt q, c->Query("SELECT COUNT(*), COALESCE(SUM(size),0) FROM trash WHERE owner=?", owner));
  FH_ASSIGN_OR_RETURN(bool row, q.Step());
  if (!row) return TrashTotals{};
  return TrashTotals{.Count = q.Int(0), .Bytes = q.Int(1)};
}

// ---- direct links ----

Status Store::AddDirect(std::string_view token, std::string_view user, int64_t node_id,
                        int64_t expires) {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  FH_RETURN_IF_ERROR(c->Exec("INSERT INTO direct(token,user,node_id,expires) VALUES(?,?,?,?)",
                             token, user, node_id, expires));
  return Ok();
}

Result<std::optional<DirectLink>> Store::GetDirect(std::string_view token) {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  FH_ASSIGN_OR_RETURN(Stmt q,
                      c->Query("SELECT user,node_id,expires FROM direct WHERE token=?", token));
  FH_ASSIGN_OR_RETURN(bool row, q.Step());
  if (!row) return std::optional<DirectLink>();
  // A link expires at the start of its expiry second.
  return DirectLink{.User = q.Text(0), .NodeID = q.Int(1), .Valid = now() < q.Int(2)};
}

Status Store::GCDirect() {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  FH_RETURN_IF_ERROR(c->Exec("DELETE FROM direct WHERE expires<?", now()));
  return Ok();
}

// ---- albums ----

Result<Album> Store::CreateAlbum(std::string_view owner, std::string_view name) {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  const int64_t created = now();
  auto added =
      c->Exec("INSERT INTO albums(owner,name,created) VALUES(?,?,?)", owner, name, created);
  if (!added) return Fail(albumError(added.error()));
  return Album{.ID = c->LastInsertID(),
               .Owner = std::string(owner),
               .Name = std::string(name),
               .Created = created};
}

Result<std::vector<Album>> Store::ListAlbums(std::string_view owner) {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  // Letter case is ignored first; names equal without case go in byte order.
  FH_ASSIGN_OR_RETURN(Stmt q, c->Query("SELECT id,owner,name,created FROM albums WHERE owner=? "
                                       "ORDER BY name COLLATE NOCASE, name",
                                       owner));
  std::vector<Album> albums;
  while (true) {
    FH_ASSIGN_OR_RETURN(bool row, q.Step());
    if (!row) break;
    albums.push_back(readAlbum(q));
  }
  return albums;
}

Result<std::optional<Album>> Store::album(std::string_view query,
                                          const std::vector<SqlValue>& args) {
  // Like trashQuery, `query` is one of the program's constant texts.
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  FH_ASSIGN_OR_RETURN(Stmt q, c->Prepare(query));
  FH_RETURN_IF_ERROR(q.BindValues(args));
  FH_ASSIGN_OR_RETURN(bool row, q.Step());
  if (!row) return std::optional<Album>();
  return std::optional<Album>(readAlbum(q));
}

Status Store::RenameAlbum(int64_t id, std::string_view name) {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  auto renamed = c->Exec("UPDATE albums SET name=? WHERE id=?", name, id);
  if (!renamed) return Fail(albumError(renamed.error()));
  return Ok();
}

Status Store::DeleteAlbum(int64_t id) {
  FH_ASSIGN_OR_RETURN(Tx tx, Tx::Begin(pool_));
  FH_RETURN_IF_ERROR(tx->Exec("DELETE FROM album_items WHERE album_id=?", id));
  FH_RETURN_IF_ERROR(tx->Exec("DELETE FROM albums WHERE id=?", id));
  FH_RETURN_IF_ERROR(tx.Commit());
  return Ok();
}

Result<bool> Store::AlbumAdd(int64_t album_id, int64_t node_id) {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  // The new item goes after the album's last position (1 in an empty album).
  // Positions freed by removals stay free; a file already in the album keeps
  // its position and nothing is inserted.
  FH_ASSIGN_OR_RETURN(
      int64_t added,
      c->Exec("INSERT OR IGNORE INTO album_items(album_id,node_id,added,seq) VALUES(?,?,?, "
              "COALESCE((SELECT MAX(seq) FROM album_items WHERE album_id=?),0)+1)",
              album_id, node_id, now(), album_id));
  return added == 1;
}

Result<bool> Store::AlbumRemove(int64_t album_id, int64_t node_id) {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  FH_ASSIGN_OR_RETURN(
      int64_t removed,
      c->Exec("DELETE FROM album_items WHERE album_id=? AND node_id=?", album_id, node_id));
  return removed == 1;
}

Result<std::vector<Node>> Store::AlbumItems(int64_t album_id) {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  FH_ASSIGN_OR_RETURN(
      Stmt q, c->Query("SELECT n.id,n.owner,n.path,n.dir,n.is_dir,n.size,n.mtime,n.etag FROM "
                       "album_items i JOIN nodes n ON n.id=i.node_id WHERE i.album_id=? ORDER "
                       "BY i.seq",
                       album_id));
  return readNodes(q);
}

// ---- shares ----

Result<std::vector<Share>> Store::ListShares() {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  FH_ASSIGN_OR_RETURN(Stmt q,
                      c->Query("SELECT id,owner,path,target,readonly FROM shares ORDER BY id"));
  std::vector<Share> shares;
  while (true) {
    FH_ASSIGN_OR_RETURN(bool row, q.Step());
    if (!row) break;
    shares.push_back(Share{.ID = q.Int(0),
                           .Owner = q.Text(1),
                           .Path = q.Text(2),
                           .Target = q.Text(3),
                           .ReadOnly = q.Bool(4)});
  }
  return shares;
}

Status Store::AddShare(std::string_view owner, std::string_view path, std::string_view target,
                       bool read_only) {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  FH_RETURN_IF_ERROR(
      c->Exec("INSERT INTO shares(owner,path,target,readonly,created) VALUES(?,?,?,?,?)", owner,
              path, target, read_only ? 1 : 0, now()));
  return Ok();
}

Status Store::DeleteShare(int64_t id) {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  FH_RETURN_IF_ERROR(c->Exec("DELETE FROM shares WHERE id=?", id));
  return Ok();
}

// ---- batches ----

Result<TrashItem> Batch::TrashAdd(std::string_view owner, std::string_view name,
                                  std::string_view orig_dir, bool is_dir, int64_t size) {
  return trashAdd(tx_.conn(), st_->now(), owner, name, orig_dir, is_dir, size);
}

Status Batch::TrashAdopt(const TrashItem& item) {
  FH_RETURN_IF_ERROR(tx_.conn().Exec(
      "INSERT INTO trash(id,owner,name,orig_dir,deleted_at,is_dir,size) VALUES(?,?,?,?,?,?,?)",
      item.ID, item.Owner, item.Name, item.OrigDir, item.DeletedAt, item.IsDir ? 1 : 0, item.Size));
  return Ok();
}

Status Batch::TrashDelete(int64_t id) {
  FH_RETURN_IF_ERROR(tx_.conn().Exec("DELETE FROM trash WHERE id=?", id));
  return Ok();
}

}  // namespace fh::store
