/*
 * Opens a SQLite database through a small connection pool, lays down its schema, and keeps a
 * key/value table of settings and counters beside the file tables. Open is the way in: it hands
 * out a Store once the schema has been committed. After that each method takes its own connection
 * or transaction from the shared pool and gives it back on return, so no state passes between
 * calls except through the database. The free functions classify database errors and check paths
 * for callers.
 */
#include "store/store.h"

#include <ctime>

#include "util/random.h"
#include "util/strings.h"

namespace fh::store {

namespace {

constexpr int kMaxConnections = 4;

// The schema is a file format: a database made by any version must open
// unchanged in every later one. Every statement is of the IF NOT EXISTS kind,
// so the script creates a new database and leaves an existing one alone.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (k TEXT PRIMARY KEY, v TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS users (
  name TEXT PRIMARY KEY,
  display TEXT NOT NULL,
  pass_hash TEXT NOT NULL,
  is_admin INTEGER NOT NULL DEFAULT 0,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS app_passwords (
  id INTEGER PRIMARY KEY,
  user TEXT NOT NULL REFERENCES users(name) ON DELETE CASCADE,
  hash TEXT NOT NULL UNIQUE,
  label TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS app_passwords_user ON app_passwords(user);
CREATE TABLE IF NOT EXISTS nodes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner TEXT NOT NULL,
  path TEXT NOT NULL,
  dir TEXT NOT NULL,
  is_dir INTEGER NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  etag TEXT NOT NULL,
  UNIQUE(owner, path)
);
CREATE INDEX IF NOT EXISTS nodes_dir ON nodes(owner, dir);
CREATE INDEX IF NOT EXISTS nodes_dir_nocase ON nodes(owner, dir, path COLLATE NOCASE);
-- The apps' photo timeline and recent files: an owner's rows newest first,
-- read until a page is full instead of sorted whole.
CREATE INDEX IF NOT EXISTS nodes_mtime ON nodes(owner, mtime);
CREATE TABLE IF NOT EXISTS favorites (
  user TEXT NOT NULL,
  node_id INTEGER NOT NULL,
  PRIMARY KEY(user, node_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS favorites_node ON favorites(node_id);
CREATE TABLE IF NOT EXISTS trash (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner TEXT NOT NULL,
  name TEXT NOT NULL,
  orig_dir TEXT NOT NULL,
  deleted_at INTEGER NOT NULL,
  is_dir INTEGER NOT NULL,
  size INTEGER NOT NULL,
  UNIQUE(owner, name, deleted_at)
);
CREATE TABLE IF NOT EXISTS direct (
  token TEXT PRIMARY KEY,
  user TEXT NOT NULL,
  node_id INTEGER NOT NULL,
  expires INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS albums (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner TEXT NOT NULL,
  name TEXT NOT NULL,
  created INTEGER NOT NULL,
  UNIQUE(owner, name)
);
CREATE TABLE IF NOT EXISTS album_items (
  album_id INTEGER NOT NULL,
  node_id INTEGER NOT NULL,
  added INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  PRIMARY KEY(album_id, node_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS album_items_node ON album_items(node_id);
CREATE TABLE IF NOT EXISTS shares (
  id INTEGER PRIMARY KEY,
  owner TEXT NOT NULL,
  path TEXT NOT NULL,
  target TEXT NOT NULL,
  readonly INTEGER NOT NULL DEFAULT 0,
  created INTEGER NOT NULL,
  UNIQUE(owner, path, target)
);
)sql";

// The same test as badPath, over a whole column.
constexpr const char* kBadPathCondition =
    "path<>'' AND (substr(path,1,1)='/' OR substr(path,-1)='/' OR instr(path,'//')>0)";

}  // namespace

// The result has two hex digits per byte, so randHex(16) is 32 characters long.
std::string randHex(size_t n) { return HexEncode(RandomBytes(n)); }

// Goes by the message text, so it depends on SQLite's wording, such as "UNIQUE constraint failed:
// nodes.owner, nodes.path", reaching the Error intact.
bool isUnique(const Error& e) {
  return AsciiUpper(e.message()).find("UNIQUE") != std::string::npos;
}

bool isBusy(const Error& e) { return e.Is(ErrorKind::kDatabaseBusy); }

bool isFull(const Error& e) { return e.Is(ErrorKind::kDatabaseFull); }

// An empty path passes, as does "a/b"; "/a", "a/" and "a//b" do not. Change kBadPathCondition
// together with this, or PurgeBadPaths will delete by a different rule.
bool badPath(std::string_view path) {
  return !path.empty() &&
         (path.front() == '/' || path.back() == '/' || path.find("//") != std::string_view::npos);
}

Store::Store(const std::string& path)
    : pool_(path, kMaxConnections), now_([] { return static_cast<int64_t>(std::time(nullptr)); }) {}

Store::~Store() { Close(); }

// When Open fails this runs twice, once by hand and again from the destructor, so closing the pool
// must stay repeatable.
void Store::Close() { pool_.Close(); }

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  // Declared before tx, which works on the pool inside it, so that tx is destroyed first.
  std::unique_ptr<Store> st(new Store(path));
  // The schema goes in as one transaction, so a failure (a file that is not a
  // database, a full disk) leaves no half-made schema behind.
  auto tx = Tx::Begin(st->pool_);
  if (!tx) {
    st->Close();
    return Fail(tx.error());
  }
  if (Status s = tx->conn().ExecScript(kSchema); !s) {
    st->Close();
    return Fail(s.error());
  }
  if (Status s = tx->Commit(); !s) {
    st->Close();
    return Fail(s.error());
  }
  return st;
}

// Returns the stored value, creating it on first use. If two callers both find the key missing,
// both call generate, but the first insert wins and the other is ignored. generate can therefore
// run for a value that is thrown away, and it runs while a pooled connection is held.
Result<std::string> Store::Meta(std::string_view key,
                                const std::function<std::string()>& generate) {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  auto read = [&]() -> Result<std::optional<std::string>> {
    FH_ASSIGN_OR_RETURN(Stmt q, c->Query("SELECT v FROM meta WHERE k=?", key));
    FH_ASSIGN_OR_RETURN(bool row, q.Step());
    if (!row) return std::optional<std::string>();
    return std::optional<std::string>(q.Text(0));
  };
  FH_ASSIGN_OR_RETURN(std::optional<std::string> v, read());
  if (v) return *v;
  FH_RETURN_IF_ERROR(c->Exec("INSERT OR IGNORE INTO meta(k,v) VALUES(?,?)", key, generate()));
  // Read back instead of returning the generated string, so that the loser of such a race gets the
  // stored value too.
  FH_ASSIGN_OR_RETURN(v, read());
  if (!v) return Fail(ErrNoRow);
  return *v;
}

// A missing key, a stored empty string and a database error all come back as an empty string; use
// it only where these may be treated alike.
std::string Store::GetMeta(std::string_view key) {
  auto c = pool_.Acquire();
  if (!c) return {};
  auto q = (*c)->Query("SELECT v FROM meta WHERE k=?", key);
  if (!q) return {};
  auto row = q->Step();
  if (!row || !*row) return {};
  return q->Text(0);
}

// Overwrites an existing value, where Meta keeps it.
Status Store::SetMeta(std::string_view key, std::string_view value) {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  FH_RETURN_IF_ERROR(c->Exec(
      "INSERT INTO meta(k,v) VALUES(?,?) ON CONFLICT(k) DO UPDATE SET v=excluded.v", key, value));
  return Ok();
}

Result<int64_t> Store::PurgeBadPaths() {
  FH_ASSIGN_OR_RETURN(Tx tx, Tx::Begin(pool_));
  // Favorites go first because they are found through the nodes rows; with those gone the subquery
  // would match nothing and the favorites would be left behind. The count returned is for nodes
  // alone.
  FH_RETURN_IF_ERROR(
      tx->Exec(std::string("DELETE FROM favorites WHERE node_id IN (SELECT id FROM nodes WHERE ") +
               kBadPathCondition + ")"));
  FH_ASSIGN_OR_RETURN(int64_t n,
                      tx->Exec(std::string("DELETE FROM nodes WHERE ") + kBadPathCondition));
  FH_RETURN_IF_ERROR(tx.Commit());
  return n;
}

// A missing key becomes '1' and '41' becomes '42'; text with no leading number casts to 0 and so
// becomes '1'. Adding inside one statement keeps concurrent increments from overwriting each
// other, as a GetMeta followed by SetMeta could.
Status Store::IncrementMeta(std::string_view key) {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  FH_RETURN_IF_ERROR(
      c->Exec("INSERT INTO meta(k,v) VALUES(?,'1') "
              "ON CONFLICT(k) DO UPDATE SET v=CAST(CAST(v AS INTEGER)+1 AS TEXT)",
              key));
  return Ok();
}

}  // namespace fh::store
