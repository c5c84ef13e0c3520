/*
 * Keeps accounts and their app passwords in the database. An operation of one statement borrows a
 * connection from the pool, while those whose steps must hold together, the case-insensitive
 * creation and the removal of an account, run in a transaction. The FH_ macros leave a method at
 * the first error. Absence is reported in different ways: lookups give an empty optional,
 * SetPassword gives ErrNoRow, and deletions simply succeed.
 */
#include "store/store.h"

#include <string>

namespace fh::store {

namespace {

// The owner name of an account's trashed index rows.
std::string trashOwner(std::string_view name) { return "~trash:" + std::string(name); }

// Reads a row of "name,display,pass_hash,is_admin,created".
User readUser(const Stmt& q) {
  // Columns are read by position, so the SELECT lists in GetUser and ListUsers must keep this
  // order.
  User u;
  u.Name = q.Text(0);
  u.Display = q.Text(1);
  u.PassHash = q.Text(2);
  u.Admin = q.Bool(3);
  u.Created = q.Int(4);
  return u;
}

}  // namespace

// The limit counts bytes, and bytes outside ASCII are refused. Since "~", ":" and "/" are not
// allowed either, a name that passes can neither equal an owner made by trashOwner nor hold a path
// separator. A leading dot is fine: ".a" passes, while "." and ".." do not.
bool ValidUserName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '@' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Status Store::CreateUser(std::string_view name, std::string_view pass_hash, bool admin,
                         bool unique_ignoring_case) {
  constexpr std::string_view kInsert =
      "INSERT INTO users(name,display,pass_hash,is_admin,created) VALUES(?,?,?,?,?)";
  // The display name starts out as the account name.
  if (!unique_ignoring_case) {
    FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
    // A single insert needs no transaction; the unique constraint on the name refuses an exact
    // duplicate.
    FH_RETURN_IF_ERROR(c->Exec(kInsert, name, name, pass_hash, admin ? 1 : 0, now()));
    return Ok();
  }
  // On a data disk that ignores letter case two such names would share one
  // folder; the check and the insert are one transaction, so two creators
  // cannot both pass the check.
  FH_ASSIGN_OR_RETURN(Tx tx, Tx::Begin(pool_));
  {
    // For "alice", a stored "Alice" meets both conditions and is a clash, while a stored "alice"
    // is excluded by name<>?, which compares exactly. NOCASE folds only the letters A to Z.
    FH_ASSIGN_OR_RETURN(
        Stmt q, tx->Query("SELECT name FROM users WHERE name=? COLLATE NOCASE AND name<>? LIMIT 1",
                          name, name));
    FH_ASSIGN_OR_RETURN(bool row, q.Step());
    // The exact name is left to the insert, which fails with the usual error.
    if (row) {
      return Fail(Error(ErrorKind::kAlreadyExists,
                        "user " + q.Text(0) +
                            " already exists; on this data disk names that differ only in "
                            "letter case would share one folder"));
    }
  }
  FH_RETURN_IF_ERROR(tx->Exec(kInsert, name, name, pass_hash, admin ? 1 : 0, now()));
  return tx.Commit();
}

// A failed query is an error of the Result; an unknown name is a success holding an empty
// optional. The match is exact, letter case included.
Result<std::optional<User>> Store::GetUser(std::string_view name) {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  FH_ASSIGN_OR_RETURN(
      Stmt q,
      c->Query("SELECT name,display,pass_hash,is_admin,created FROM users WHERE name=?", name));
  FH_ASSIGN_OR_RETURN(bool row, q.Step());
  if (!row) return std::optional<User>();
  return std::optional<User>(readUser(q));
}

Result<std::vector<User>> Store::ListUsers() {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  // The default collation compares bytes, so "Zed" comes before "anna".
  FH_ASSIGN_OR_RETURN(
      Stmt q, c->Query("SELECT name,display,pass_hash,is_admin,created FROM users ORDER BY name"));
  std::vector<User> users;
  while (true) {
    FH_ASSIGN_OR_RETURN(bool row, q.Step());
    if (!row) break;
    users.push_back(readUser(q));
  }
  return users;
}

// Returns a plain number, so a result of 0 means either no accounts or a failing database.
// CountAppPasswords reports the error instead.
int64_t Store::CountUsers() {
  auto c = pool_.Acquire();
  if (!c) return 0;
  auto q = (*c)->Query("SELECT COUNT(*) FROM users");
  if (!q) return 0;
  auto row = q->Step();
  if (!row || !*row) return 0;
  return q->Int(0);
}

Status Store::SetPassword(std::string_view name, std::string_view pass_hash) {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  FH_ASSIGN_OR_RETURN(int64_t changed,
                      c->Exec("UPDATE users SET pass_hash=? WHERE name=?", pass_hash, name));
  // SQLite counts the rows an UPDATE matches even when the value stays the same, so zero means
  // that the account does not exist.
  if (changed == 0) return Fail(ErrNoRow);
  return Ok();
}

Status Store::DeleteUser(std::string_view name) {
  const std::string trash = trashOwner(name);
  // One transaction, so a failure at any step leaves the account whole. An unknown name matches no
  // rows and still succeeds. Owners are compared for equality: "alice" covers "alice" and
  // "~trash:alice" but not "alice2".
  FH_ASSIGN_OR_RETURN(Tx tx, Tx::Begin(pool_));
  // Everything that refers to the account's nodes goes before the nodes
  // themselves: album items and favorites of other accounts that point into
  // the deleted trees, then shares in both directions.
  FH_RETURN_IF_ERROR(
      tx->Exec("DELETE FROM album_items WHERE album_id IN (SELECT id FROM albums WHERE owner=?) "
               "OR node_id IN (SELECT id FROM nodes WHERE owner=? OR owner=?)",
               name, name, trash));
  // Must follow the album_items statement, whose subquery finds the account's albums in this
  // table.
  FH_RETURN_IF_ERROR(tx->Exec("DELETE FROM albums WHERE owner=?", name));
  FH_RETURN_IF_ERROR(
      tx->Exec("DELETE FROM favorites WHERE user=? OR node_id IN (SELECT id FROM nodes WHERE "
               "owner=? OR owner=?)",
               name, name, trash));
  FH_RETURN_IF_ERROR(tx->Exec("DELETE FROM shares WHERE owner=? OR target=?", name, name));
  FH_RETURN_IF_ERROR(tx->Exec("DELETE FROM nodes WHERE owner=? OR owner=?", name, trash));
  FH_RETURN_IF_ERROR(tx->Exec("DELETE FROM trash WHERE owner=?", name));
  FH_RETURN_IF_ERROR(tx->Exec("DELETE FROM direct WHERE user=?", name));
  FH_RETURN_IF_ERROR(tx->Exec("DELETE FROM app_passwords WHERE user=?", name));
  FH_RETURN_IF_ERROR(tx->Exec("DELETE FROM users WHERE name=?", name));
  FH_RETURN_IF_ERROR(tx.Commit());
  return Ok();
}

// The database refuses a hash that is already stored, whichever account holds it, and a user
// without an account.
Status Store::AddAppPassword(std::string_view user, std::string_view hash, std::string_view label) {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  FH_RETURN_IF_ERROR(c->Exec("INSERT INTO app_passwords(user,hash,label,created) VALUES(?,?,?,?)",
                             user, hash, label, now()));
  return Ok();
}

Result<std::optional<std::string>> Store::UserByAppHash(std::string_view hash) {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  // Hashes are unique across accounts, so at most one row can match.
  FH_ASSIGN_OR_RETURN(Stmt q, c->Query("SELECT user FROM app_passwords WHERE hash=?", hash));
  FH_ASSIGN_OR_RETURN(bool row, q.Step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(q.Text(0));
}

Status Store::DeleteAppPassword(std::string_view hash) {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  // The number of deleted rows is ignored, so deleting an unknown hash succeeds.
  FH_RETURN_IF_ERROR(c->Exec("DELETE FROM app_passwords WHERE hash=?", hash));
  return Ok();
}

Status Store::DeleteAppPasswordsOf(std::string_view user) {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  FH_RETURN_IF_ERROR(c->Exec("DELETE FROM app_passwords WHERE user=?", user));
  return Ok();
}

Result<int64_t> Store::CountAppPasswords(std::string_view user) {
  FH_ASSIGN_OR_RETURN(Lease c, pool_.Acquire());
  FH_ASSIGN_OR_RETURN(Stmt q, c->Query("SELECT COUNT(*) FROM app_passwords WHERE user=?", user));
  FH_ASSIGN_OR_RETURN(bool row, q.Step());
  // COUNT(*) gives one row even for an unknown user, so this is only a guard.
  if (!row) return int64_t{0};
  return q.Int(0);
}

}  // namespace fh::store
