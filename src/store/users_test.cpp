/*
 * Checks account and app password operations against a real SQLite file, including what its
 * constraints refuse. Tests act through the store and then often read the tables with plain SQL
 * through the helpers below, so a wrong write cannot hide behind a matching wrong read. The
 * account removal tests share a fixture that links three accounts in many ways; they compare text
 * snapshots of the tables taken before and after the call.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "store/test_util.h"

namespace fh::store {
namespace {

// Runs one writing statement on a connection of its own, failing the test on
// an error; returns the id of the row it inserted.
template <typename... A>
int64_t exec(Store& st, std::string_view sql, const A&... args) {
  auto c = st.Acquire();
  // EXPECT is used because ASSERT needs a void function. After a failed statement the test is
  // already marked failed, and the returned id means nothing; callers that run something other
  // than an INSERT ignore it.
  EXPECT_TRUE(c.has_value()) << c.error().message();
  if (!c) return 0;
  auto r = (*c)->Exec(sql, args...);
  EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  return (*c)->LastInsertID();
}

// The first column of every row of `sql`, as text.
std::vector<std::string> column(Store& st, std::string_view sql) {
  std::vector<std::string> out;
  auto c = st.Acquire();
  EXPECT_TRUE(c.has_value()) << c.error().message();
  if (!c) return out;
  auto q = (*c)->Query(sql);
  EXPECT_TRUE(q.has_value()) << sql << ": " << q.error().message();
  if (!q) return out;
  while (true) {
    auto row = q->Step();
    EXPECT_TRUE(row.has_value()) << row.error().message();
    // Stops both at the end and on an error; in the second case the rows read so far are returned
    // from a test already marked failed.
    if (!row || !*row) break;
    out.push_back(q->Text(0));
  }
  return out;
}

// An index row inserted directly, so these tests do not depend on the index code.
int64_t addNode(Store& st, std::string_view owner, std::string_view path, bool is_dir = false) {
  // "Docs/x.jpg" gives the parent "Docs"; "b.jpg" has no slash and so no parent folder.
  const size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? "" : path.substr(0, slash);
  // Size, time and ETag are fixed because no test here looks at them; only owner, path and id
  // matter.
  return exec(st, "INSERT INTO nodes(owner,path,dir,is_dir,size,mtime,etag) VALUES(?,?,?,?,?,?,?)",
              owner, path, dir, is_dir ? 1 : 0, is_dir ? 0 : 100, 1000, "0123456789abcdef");
}

// ---- accounts ----

using UsersTest = StoreTest;

// The clock moves between the two creations, so each record must carry the time of its own insert,
// not one shared by both.
TEST_F(UsersTest, CreateThenGetReturnsTheStoredRecord) {
  SetNow(1700000123);
  ASSERT_TRUE(st_->CreateUser("alice", "hash-a", true).has_value());
  SetNow(1700000456);
  ASSERT_TRUE(st_->CreateUser("bob", "hash-b", false).has_value());

  struct Want {
    const char* name;
    const char* hash;
    bool admin;
    int64_t created;
  };
  for (const Want& w :
       {Want{"alice", "hash-a", true, 1700000123}, Want{"bob", "hash-b", false, 1700000456}}) {
    auto u = st_->GetUser(w.name);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    ASSERT_TRUE(u->has_value()) << w.name;
    EXPECT_EQ((*u)->Name, w.name);
    EXPECT_EQ((*u)->Display, w.name);  // the display name starts as the account name
    EXPECT_EQ((*u)->PassHash, w.hash);
    EXPECT_EQ((*u)->Admin, w.admin);
    EXPECT_EQ((*u)->Created, w.created);
  }
  // Reads the raw column too, since GetUser shows only how the stored number is interpreted.
  EXPECT_EQ(column(*st_, "SELECT is_admin FROM users ORDER BY name"),
            (std::vector<std::string>{"1", "0"}));
}

TEST_F(UsersTest, AdminOnlyWhenStoredValueIsOne) {
  ASSERT_TRUE(st_->CreateUser("alice", "h", false).has_value());
  // CreateUser writes only 0 or 1, so the odd value has to be set by direct SQL.
  exec(*st_, "UPDATE users SET is_admin=2 WHERE name='alice'");
  auto u = st_->GetUser("alice");
  ASSERT_TRUE(u.has_value() && u->has_value());
  EXPECT_FALSE((*u)->Admin);
}

TEST_F(UsersTest, ExistingNameFailsWithTheDatabaseError) {
  ASSERT_TRUE(st_->CreateUser("alice", "first", false).has_value());
  // The second call differs in hash and admin flag, so the checks below would notice if it had
  // overwritten the first record.
  Status again = st_->CreateUser("alice", "second", true);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(isUnique(again.error()));
  EXPECT_EQ(again.error().message(), "UNIQUE constraint failed: users.name");
  auto u = st_->GetUser("alice");
  ASSERT_TRUE(u.has_value() && u->has_value());
  EXPECT_EQ((*u)->PassHash, "first");
  EXPECT_FALSE((*u)->Admin);
}

TEST_F(UsersTest, NamesDifferingOnlyInCaseAreRefusedWhenAsked) {
  ASSERT_TRUE(st_->CreateUser("Alice", "h", true).has_value());
  // Without the flag (a disk that tells letter case apart) both may exist.
  EXPECT_TRUE(st_->CreateUser("ALICE", "h", true).has_value());
  // Two stored names now differ from this one only in case, and either is enough to refuse it.
  Status s = st_->CreateUser("alice", "h", true, /*unique_ignoring_case=*/true);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), ErrorKind::kAlreadyExists);
  // GetUser matches exactly, so "Alice" and "ALICE" do not count here: nothing means that the
  // refused insert left no row.
  EXPECT_EQ(st_->GetUser("alice")->has_value(), false);
  EXPECT_TRUE(st_->CreateUser("bob", "h", true, /*unique_ignoring_case=*/true).has_value());
  // The exact name still fails with the database's own error.
  Status exact = st_->CreateUser("bob", "h", true, /*unique_ignoring_case=*/true);
  ASSERT_FALSE(exact.has_value());
  EXPECT_TRUE(isUnique(exact.error()));
  // "Alice", "ALICE" and "bob"; the refused "alice" and the second "bob" add nothing.
  EXPECT_EQ(st_->CountUsers(), 3);
}

TEST_F(UsersTest, UnknownNameIsNothingWithoutError) {
  ASSERT_TRUE(st_->CreateUser("alice", "h", false).has_value());
  // The near misses "Alice" and "alice " show that neither letter case nor a trailing space is
  // ignored in the lookup.
  for (const char* name : {"bob", "Alice", "alice ", ""}) {
    auto u = st_->GetUser(name);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_FALSE(u->has_value()) << '"' << name << '"';
  }
}

TEST_F(UsersTest, ListAndCountInByteOrderOfNames) {
  auto empty = st_->ListUsers();
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(st_->CountUsers(), 0);

  // Inserted out of order, so the list cannot come out right merely by following insertion.
  for (const char* name : {"anna", "bob", "Zed", "\xc3\x84rger", "Anna"}) {
    ASSERT_TRUE(st_->CreateUser(name, std::string("h-") + name, false).has_value()) << name;
  }
  auto users = st_->ListUsers();
  ASSERT_TRUE(users.has_value()) << users.error().message();
  std::vector<std::string> names;
  for (const User& u : *users) {
    names.push_back(u.Name);
    EXPECT_EQ(u.PassHash, "h-" + u.Name);  // each record is read from its own row
  }
  // Byte order puts capitals (from 0x41) before small letters (from 0x61), and the byte 0xC3 after
  // every ASCII letter.
  EXPECT_EQ(names, (std::vector<std::string>{"Anna", "Zed", "anna", "bob", "\xc3\x84rger"}));
  EXPECT_EQ(st_->CountUsers(), 5);
}

TEST_F(UsersTest, SetPasswordChangesOnlyThatAccount) {
  ASSERT_TRUE(st_->CreateUser("alice", "old-a", false).has_value());
  ASSERT_TRUE(st_->CreateUser("bob", "old-b", false).has_value());
  ASSERT_TRUE(st_->SetPassword("alice", "new-a").has_value());

  // An update that matches no row is an error, and the final check shows that it created no
  // account either.
  Status unknown = st_->SetPassword("carol", "new-c");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(ErrNoRow));
  EXPECT_EQ(unknown.error().message(), "sql: no rows in result set");

  EXPECT_EQ(column(*st_, "SELECT name||'='||pass_hash FROM users ORDER BY name"),
            (std::vector<std::string>{"alice=new-a", "bob=old-b"}));
}

// Operations that return a plain value hide a failing database behind 0 or "";
// the others report it.
TEST_F(UsersTest, ClosedStoreHidesErrorsOnlyInPlainValues) {
  // The rows exist before the store closes, so the 0 from CountUsers below is a hidden error and
  // not the true count, which is 1.
  ASSERT_TRUE(st_->CreateUser("alice", "h", false).has_value());
  ASSERT_TRUE(st_->AddAppPassword("alice", "app-hash", "Laptop").has_value());
  st_->Close();
  EXPECT_EQ(st_->CountUsers(), 0);
  EXPECT_FALSE(st_->CountAppPasswords("alice").has_value());
  EXPECT_FALSE(st_->UserByAppHash("app-hash").has_value());
  EXPECT_FALSE(st_->GetUser("alice").has_value());
  EXPECT_FALSE(st_->ListUsers().has_value());
  EXPECT_FALSE(st_->SetPassword("alice", "x").has_value());
  EXPECT_FALSE(st_->DeleteUser("alice").has_value());
}

// ---- app passwords ----

using AppPasswordsTest = StoreTest;

TEST_F(AppPasswordsTest, AddLookUpCountAndDelete) {
  ASSERT_TRUE(st_->CreateUser("alice", "h", false).has_value());
  ASSERT_TRUE(st_->CreateUser("bob", "h", false).has_value());
  // The clock is set after the accounts are made, so the time expected below can only come from
  // adding the app passwords.
  SetNow(1700000777);
  ASSERT_TRUE(st_->AddAppPassword("alice", "hash-1", "Laptop").has_value());
  ASSERT_TRUE(st_->AddAppPassword("alice", "hash-2", "Phone").has_value());
  ASSERT_TRUE(st_->AddAppPassword("bob", "hash-3", "").has_value());
  EXPECT_EQ(column(*st_,
                   "SELECT user||'|'||hash||'|'||label||'|'||created FROM app_passwords "
                   "ORDER BY hash"),
            (std::vector<std::string>{"alice|hash-1|Laptop|1700000777",
                                      "alice|hash-2|Phone|1700000777", "bob|hash-3||1700000777"}));

  EXPECT_EQ(st_->UserByAppHash("hash-1"), "alice");
  EXPECT_EQ(st_->UserByAppHash("hash-3"), "bob");
  EXPECT_EQ(st_->UserByAppHash("no-such-hash"), std::nullopt);
  EXPECT_EQ(st_->CountAppPasswords("alice"), 2);
  // "carol" has no account at all, which counts as zero and not as an error.
  EXPECT_EQ(st_->CountAppPasswords("carol"), 0);

  ASSERT_TRUE(st_->DeleteAppPassword("hash-1").has_value());
  EXPECT_EQ(st_->UserByAppHash("hash-1"), std::nullopt);
  EXPECT_EQ(st_->UserByAppHash("hash-2"), "alice");
  EXPECT_EQ(st_->CountAppPasswords("alice"), 1);
  EXPECT_TRUE(st_->DeleteAppPassword("hash-1").has_value());  // nothing left to delete

  ASSERT_TRUE(st_->DeleteAppPasswordsOf("alice").has_value());
  EXPECT_EQ(st_->CountAppPasswords("alice"), 0);
  EXPECT_EQ(st_->UserByAppHash("hash-2"), std::nullopt);
  // Deleting all of alice's app passwords must leave those of other accounts alone.
  EXPECT_EQ(st_->CountAppPasswords("bob"), 1);
}

TEST_F(AppPasswordsTest, RefusedRowsKeepTheStoredOnes) {
  ASSERT_TRUE(st_->CreateUser("alice", "h", false).has_value());
  ASSERT_TRUE(st_->CreateUser("bob", "h", false).has_value());
  ASSERT_TRUE(st_->AddAppPassword("alice", "hash-1", "Laptop").has_value());

  // The hash is unique over the whole table, not per account: lookup goes from hash to user, so a
  // second owner would make the answer ambiguous.
  Status dup = st_->AddAppPassword("bob", "hash-1", "Stolen");
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(isUnique(dup.error())) << dup.error().message();
  EXPECT_EQ(st_->UserByAppHash("hash-1"), "alice");

  // An app password cannot exist without its account.
  Status orphan = st_->AddAppPassword("ghost", "hash-2", "");
  ASSERT_FALSE(orphan.has_value());
  // The refusal must come from something other than the unique constraint, since "hash-2" was not
  // stored before.
  EXPECT_FALSE(isUnique(orphan.error())) << orphan.error().message();
  EXPECT_EQ(st_->UserByAppHash("hash-2"), std::nullopt);
}

TEST_F(AppPasswordsTest, DeletingTheAccountRowCascades) {
  ASSERT_TRUE(st_->CreateUser("alice", "h", false).has_value());
  ASSERT_TRUE(st_->CreateUser("bob", "h", false).has_value());
  ASSERT_TRUE(st_->AddAppPassword("alice", "hash-1", "").has_value());
  ASSERT_TRUE(st_->AddAppPassword("alice", "hash-2", "").has_value());
  ASSERT_TRUE(st_->AddAppPassword("bob", "hash-3", "").has_value());
  // Deletes the row directly because DeleteUser removes app passwords with a statement of its own;
  // here only the schema's cascade can do it.
  exec(*st_, "DELETE FROM users WHERE name='alice'");
  EXPECT_EQ(st_->CountAppPasswords("alice"), 0);
  EXPECT_EQ(st_->UserByAppHash("hash-1"), std::nullopt);
  EXPECT_EQ(st_->UserByAppHash("hash-3"), "bob");
}

// ---- removing an account ----

class DeleteUserTest : public StoreTest {
 protected:
  // Three accounts with rows of every kind that point at each other. alice
  // shares "Shared" with bob, bob shares "Docs" with alice and with carol.
  void SetUp() override {
    // A failed ASSERT in the base SetUp returns only from that function, so the check after it
    // keeps this one from using a store that was not opened.
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* name : {"alice", "bob", "carol"}) {
      ASSERT_TRUE(st_->CreateUser(name, "h", false).has_value());
      ASSERT_TRUE(st_->AddAppPassword(name, std::string("app-") + name, "").has_value());
      ASSERT_TRUE(st_->AddDirect(std::string("tok-") + name, name, 1, now_ + 60).has_value());
    }
    addNode(*st_, "alice", "Shared", true);
    const int64_t aliceShared = addNode(*st_, "alice", "Shared/a.jpg");
    const int64_t aliceTop = addNode(*st_, "alice", "b.jpg");
    // The owner is spelled the way DeleteUser builds it for trashed rows.
    const int64_t aliceTrashed = addNode(*st_, "~trash:alice", "old.jpg.d1700000000");
    addNode(*st_, "alice2", "x.jpg");  // a different account whose name begins alike
    addNode(*st_, "bob", "Docs", true);
    const int64_t bobFile = addNode(*st_, "bob", "Docs/x.jpg");
    const int64_t bobTrashed = addNode(*st_, "~trash:bob", "y.jpg.d1700000000");
    const int64_t carolFile = addNode(*st_, "carol", "c.jpg");

    // alice stands on both sides of a share, as owner and as target; the shares between bob and
    // carol have to survive her removal.
    ASSERT_TRUE(st_->AddShare("alice", "Shared", "bob", false).has_value());
    ASSERT_TRUE(st_->AddShare("bob", "Docs", "alice", true).has_value());
    ASSERT_TRUE(st_->AddShare("bob", "Docs", "carol", true).has_value());
    ASSERT_TRUE(st_->AddShare("carol", "", "bob", false).has_value());

    auto a = st_->CreateAlbum("alice", "A");
    auto b = st_->CreateAlbum("bob", "B");
    auto c = st_->CreateAlbum("carol", "C");
    ASSERT_TRUE(a.has_value() && b.has_value() && c.has_value());
    // Eight items. Without alice, the two in album A go with the album, B loses her shared and her
    // trashed file, and C loses her "b.jpg". Three remain: two in B and one in C.
    const std::vector<std::pair<int64_t, int64_t>> items = {
        {a->ID, aliceShared}, {a->ID, bobFile},    {b->ID, aliceShared}, {b->ID, aliceTrashed},
        {b->ID, bobFile},     {b->ID, bobTrashed}, {c->ID, aliceTop},    {c->ID, carolFile}};
    for (auto [album, node] : items) ASSERT_EQ(st_->AlbumAdd(album, node), true);

    // Seven favorites. alice's own two go, and so do the three that bob and carol have on her
    // files, which leaves one each for bob and carol.
    const std::vector<std::pair<const char*, int64_t>> favorites = {
        {"alice", aliceTop}, {"alice", bobFile},  {"bob", aliceShared}, {"bob", aliceTrashed},
        {"bob", bobFile},    {"carol", aliceTop}, {"carol", carolFile}};
    for (auto [user, node] : favorites) ASSERT_TRUE(st_->SetFavorite(user, node, true));

    // alice trashes the same name twice within one second of the test clock; the second entry is
    // stored with the next second, 1700000001. bob's entry of that name keeps 1700000000.
    for (const char* owner : {"alice", "alice", "bob"}) {
      ASSERT_TRUE(st_->TrashAdd(owner, "old.jpg", "", false, 10).has_value());
    }
  }

  // Every row of the tables DeleteUser touches, one readable text per row.
  std::vector<std::string> snapshot() {
    std::vector<std::string> all;
    // The joins drop an item or favorite whose node or album is gone, so the two plain counts are
    // there to reveal such dangling rows.
    for (const char* sql : {
             "SELECT 'user '||name FROM users",
             "SELECT 'app '||user||' '||hash FROM app_passwords",
             "SELECT 'node '||owner||':'||path FROM nodes",
             "SELECT 'share '||owner||':'||path||'>'||target FROM shares",
             "SELECT 'album '||owner||':'||name FROM albums",
             "SELECT 'item '||a.name||' '||n.owner||':'||n.path FROM album_items i "
             "JOIN albums a ON a.id=i.album_id JOIN nodes n ON n.id=i.node_id",
             "SELECT 'item-count '||COUNT(*) FROM album_items",
             "SELECT 'fav '||f.user||' '||n.owner||':'||n.path FROM favorites f "
             "JOIN nodes n ON n.id=f.node_id",
             "SELECT 'fav-count '||COUNT(*) FROM favorites",
             "SELECT 'trash '||owner||' '||deleted_at FROM trash",
             "SELECT 'direct '||token FROM direct",
         }) {
      for (std::string& row : column(*st_, sql)) all.push_back(std::move(row));
    }
    // The queries have no ORDER BY, so sorting makes snapshots comparable with each other and with
    // a written list.
    std::sort(all.begin(), all.end());
    return all;
  }
};

TEST_F(DeleteUserTest, RemovesTheAccountAndEverythingPointingIntoItsTrees) {
  const std::vector<std::string> before = snapshot();
  // Makes sure that the rows expected to vanish were there in the first place; otherwise the
  // comparison after the deletion would prove little.
  for (const char* row : {"item-count 8", "fav-count 7", "share alice:Shared>bob",
                          "share bob:Docs>alice", "trash alice 1700000001"}) {
    EXPECT_NE(std::find(before.begin(), before.end(), row), before.end()) << row;
  }
  ASSERT_TRUE(st_->DeleteUser("alice").has_value());
  // The list must be in byte order, as snapshot sorts it: "fav bob" comes before "fav-count"
  // because a space sorts before "-", and "~trash" comes after the letters.
  EXPECT_EQ(snapshot(), (std::vector<std::string>{
                            "album bob:B",
                            "album carol:C",
                            "app bob app-bob",
                            "app carol app-carol",
                            "direct tok-bob",
                            "direct tok-carol",
                            "fav bob bob:Docs/x.jpg",
                            "fav carol carol:c.jpg",
                            "fav-count 2",
                            "item B bob:Docs/x.jpg",
                            "item B ~trash:bob:y.jpg.d1700000000",
                            "item C carol:c.jpg",
                            "item-count 3",
                            "node alice2:x.jpg",
                            "node bob:Docs",
                            "node bob:Docs/x.jpg",
                            "node carol:c.jpg",
                            "node ~trash:bob:y.jpg.d1700000000",
                            "share bob:Docs>carol",
                            "share carol:>bob",
                            "trash bob 1700000000",
                            "user bob",
                            "user carol",
                        }));
}

// Also shows that a deletion for a name without rows does not touch the rows of others.
TEST_F(DeleteUserTest, UnknownNameSucceedsAndChangesNothing) {
  const std::vector<std::string> before = snapshot();
  ASSERT_TRUE(st_->DeleteUser("ghost").has_value());
  ASSERT_TRUE(st_->DeleteUser("").has_value());
  EXPECT_EQ(snapshot(), before);
}

TEST_F(DeleteUserTest, FailureRollsEveryStatementBack) {
  // The last statement fails, after all the others ran in the same transaction.
  exec(*st_,
       "CREATE TRIGGER keep_users BEFORE DELETE ON users BEGIN SELECT RAISE(ABORT,'kept'); END");
  // Taken once the trigger exists, just before the call that has to leave everything unchanged.
  const std::vector<std::string> before = snapshot();
  Status s = st_->DeleteUser("alice");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "kept");
  // RAISE(ABORT) undoes only the statement that failed and keeps the transaction open, so the rows
  // deleted by the earlier statements are back only because the whole transaction was rolled back.
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace fh::store
