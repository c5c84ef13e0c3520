/*
 * Exercises the store's favorites, trash records, direct links, albums and shares against a real
 * SQL schema, through the `st_` store that the StoreTest fixture provides. Tests put rows in
 * through the store's own methods or through `exec`, then read them back through the store or, for
 * columns it does not return, through `column`. Time comes from the fixture: SetNow has to run
 * before a call whose stamp or expiry a test checks. The last two tests turn to failure, first
 * with a table renamed away and then with the store closed, and expect errors instead of empty
 * answers.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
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
  // The lease is held until the function returns, so the insert and the id lookup below use one
  // connection. The checks are EXPECT because gtest's ASSERT macros need a function that returns
  // void; that is why the early return is written out by hand.
  auto c = st.Acquire();
  EXPECT_TRUE(c.has_value()) << c.error().message();
  if (!c) return 0;
  auto r = (*c)->Exec(sql, args...);
  EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  // The last insert id belongs to a connection, so it has to be read from the same lease. After a
  // DELETE or a CREATE TRIGGER the value says nothing about that statement, and those callers
  // ignore it.
  return (*c)->LastInsertID();
}

// The first column of every row of `sql`, as text.
std::vector<std::string> column(Store& st, std::string_view sql) {
  // On an error the rows read so far are returned. The failed EXPECT has already marked the test
  // as failed, so a short list cannot pass unnoticed.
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
    // `!row` has to come first: a failed step holds no bool to look at. An error and the normal
    // end of the rows both leave the loop here.
    if (!row || !*row) break;
    out.push_back(q->Text(0));
  }
  return out;
}

// An index row inserted directly, so these tests do not depend on the index
// code. Files get `size` bytes, mtime 1000 + size and a tag made of the size.
Node addNode(Store& st, std::string_view owner, std::string_view path, bool is_dir = false,
             int64_t size = 0) {
  // The folder is what stands before the last slash: "d/f.txt" gives "d", while "a.txt" has no
  // slash and gives the empty string, which stands for the root.
  const size_t slash = path.rfind('/');
  Node n;
  n.Owner = owner;
  n.Path = path;
  n.Dir = slash == std::string_view::npos ? "" : path.substr(0, slash);
  n.IsDir = is_dir;
  n.Size = size;
  n.Mtime = 1000 + size;
  // Pads the size with zeros to 16 characters: 1234 becomes twelve zeros and "1234". The size may
  // have at most 16 digits, or the subtraction would wrap around. Two nodes of equal size get the
  // same tag, so the tag does not tell them apart.
  n.ETag = std::string(16 - std::to_string(size).size(), '0') + std::to_string(size);
  // The id is filled in last, from the database, so the returned node can be compared in full with
  // what a query yields.
  n.ID = exec(st, "INSERT INTO nodes(owner,path,dir,is_dir,size,mtime,etag) VALUES(?,?,?,?,?,?,?)",
              n.Owner, n.Path, n.Dir, is_dir ? 1 : 0, n.Size, n.Mtime, n.ETag);
  return n;
}

// Compares field by field with EXPECT, so one run reports every field that differs and not just
// the first.
void expectSameNode(const Node& got, const Node& want) {
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.Owner, want.Owner);
  EXPECT_EQ(got.Path, want.Path);
  EXPECT_EQ(got.Dir, want.Dir);
  EXPECT_EQ(got.IsDir, want.IsDir);
  EXPECT_EQ(got.Size, want.Size);
  EXPECT_EQ(got.Mtime, want.Mtime);
  EXPECT_EQ(got.ETag, want.ETag);
}

// ---- favorites ----

using FavoritesTest = StoreTest;

// Favorites are keyed by user and node together: both accounts mark `b`, and taking it off for
// alice must leave bob's mark in place. Turning a favorite on or off twice succeeds because the
// insert ignores a duplicate and the delete may match no row.
TEST_F(FavoritesTest, OnOffAndTheSetOfOneAccount) {
  const int64_t a = addNode(*st_, "alice", "a.txt").ID;
  const int64_t b = addNode(*st_, "alice", "b.txt").ID;
  ASSERT_TRUE(st_->SetFavorite("alice", a, true));
  ASSERT_TRUE(st_->SetFavorite("alice", a, true));  // a second time changes nothing
  ASSERT_TRUE(st_->SetFavorite("alice", b, true));
  ASSERT_TRUE(st_->SetFavorite("bob", b, true));
  EXPECT_EQ(st_->FavoriteSet("alice"), (std::unordered_set<int64_t>{a, b}));
  EXPECT_EQ(st_->FavoriteSet("bob"), (std::unordered_set<int64_t>{b}));
  EXPECT_EQ(st_->FavoriteSet("carol"), (std::unordered_set<int64_t>{}));

  ASSERT_TRUE(st_->SetFavorite("alice", b, false));
  ASSERT_TRUE(st_->SetFavorite("alice", b, false));  // not a favorite any more: no error
  EXPECT_EQ(st_->FavoriteSet("alice"), (std::unordered_set<int64_t>{a}));
  EXPECT_EQ(st_->FavoriteSet("bob"), (std::unordered_set<int64_t>{b}));
}

// Covers the join in FavoriteNodes: a node of another owner is returned with that owner, a
// favorite whose node row was deleted drops out, and a node that only bob marked does not show up
// for alice.
TEST_F(FavoritesTest, NodesCarryTheirRealOwnerAndSkipVanishedOnes) {
  const Node own = addNode(*st_, "alice", "Photos/own.jpg", false, 1234);
  const Node shared = addNode(*st_, "bob", "Shared/dir", true);
  const Node gone = addNode(*st_, "alice", "gone.txt", false, 5);
  const Node other = addNode(*st_, "alice", "not-a-favorite.txt", false, 6);
  for (int64_t id : {own.ID, shared.ID, gone.ID}) {
    ASSERT_TRUE(st_->SetFavorite("alice", id, true));
  }
  ASSERT_TRUE(st_->SetFavorite("bob", other.ID, true));
  exec(*st_, "DELETE FROM nodes WHERE id=?", gone.ID);  // the favorite row stays behind

  auto nodes = st_->FavoriteNodes("alice");
  ASSERT_TRUE(nodes.has_value()) << nodes.error().message();
  // The query has no ORDER BY, so its row order is not something to rely on. Sorting by id puts
  // `own` before `shared`, the order in which they were inserted.
  std::sort(nodes->begin(), nodes->end(), [](const Node& x, const Node& y) { return x.ID < y.ID; });
  // This has to be an ASSERT, since the next lines index into the vector.
  ASSERT_EQ(nodes->size(), 2u);
  expectSameNode((*nodes)[0], own);
  expectSameNode((*nodes)[1], shared);

  auto none = st_->FavoriteNodes("carol");
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->empty());
}

// ---- trash records ----

using TrashTest = StoreTest;

// TrashAdd builds its return value from its arguments and the new row id, without reading the row.
// The loop further down therefore fetches both records by id to show that the table holds the same
// values.
TEST_F(TrashTest, AddStoresTheRecordAtTheCurrentSecond) {
  SetNow(1700000000);
  auto file = st_->TrashAdd("alice", "report.pdf", "Docs/2024", false, 1234);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_GT(file->ID, 0);
  EXPECT_EQ(file->Owner, "alice");
  EXPECT_EQ(file->Name, "report.pdf");
  EXPECT_EQ(file->OrigDir, "Docs/2024");
  EXPECT_EQ(file->DeletedAt, 1700000000);
  EXPECT_FALSE(file->IsDir);
  EXPECT_EQ(file->Size, 1234);
  EXPECT_EQ(file->ItemName(), "report.pdf.d1700000000");
  EXPECT_EQ(file->OrigPath(), "Docs/2024/report.pdf");

  auto dir = st_->TrashAdd("alice", "Old", "", true, 0);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_NE(dir->ID, file->ID);
  EXPECT_TRUE(dir->IsDir);
  // An item deleted from the root has an empty OrigDir, and its path must then come out without a
  // leading slash.
  EXPECT_EQ(dir->OrigPath(), "Old");

  // What TrashByID reads back is what TrashAdd returned.
  for (const TrashItem& want : {*file, *dir}) {
    auto got = st_->TrashByID(want.ID);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // There are two layers to check: the outer one says that the query worked, the inner one that
    // a row was found. An unknown id passes the first and fails the second.
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->Owner, want.Owner);
    EXPECT_EQ((*got)->Name, want.Name);
    EXPECT_EQ((*got)->OrigDir, want.OrigDir);
    EXPECT_EQ((*got)->DeletedAt, want.DeletedAt);
    EXPECT_EQ((*got)->IsDir, want.IsDir);
    EXPECT_EQ((*got)->Size, want.Size);
  }
  // The table holds just two records, so an id 100 past the later one matches no row.
  auto missing = st_->TrashByID(dir->ID + 100);
  ASSERT_TRUE(missing.has_value()) << missing.error().message();
  EXPECT_FALSE(missing->has_value());
}

// The cases build on each other, since each leaves a record that the later ones run into.
// Reordering them changes the expected seconds.
TEST_F(TrashTest, SameNameInOneSecondStepsToTheNextFreeSecond) {
  const int64_t t = 1700000000;
  SetNow(t);
  struct Case {
    int64_t now;
    const char* owner;
    const char* name;
    int64_t want;
  };
  // Take the case at t+1: alice's "a.txt" already holds t, t+1 and t+2. The inserts at t+1 and t+2
  // are ignored and add 0 rows, the one at t+3 adds 1, and so t+3 is the stamp. At t+5 the first
  // try succeeds.
  const Case cases[] = {
      {t, "alice", "a.txt", t},         {t, "alice", "a.txt", t + 1}, {t, "alice", "a.txt", t + 2},
      {t, "alice", "b.txt", t},          // another name has its own seconds
      {t, "bob", "a.txt", t},            // so has another owner
      {t + 1, "alice", "a.txt", t + 3},  // t+1 and t+2 are taken already
      {t + 5, "alice", "a.txt", t + 5},
  };
  std::vector<std::string> itemNames;
  for (const Case& c : cases) {
    SetNow(c.now);
    auto item = st_->TrashAdd(c.owner, c.name, "", false, 1);
    ASSERT_TRUE(item.has_value()) << item.error().message();
    EXPECT_EQ(item->DeletedAt, c.want) << c.owner << " " << c.name << " at " << c.now;
    // Reading the row back shows that the shifted second was stored, and not merely reported to
    // the caller.
    auto back = st_->TrashByID(item->ID);
    ASSERT_TRUE(back.has_value() && back->has_value());
    EXPECT_EQ((*back)->DeletedAt, c.want);
    // Only alice's names are collected. Bob's "a.txt" at t has the same item name as her first
    // one, which is allowed because the owner is part of the key.
    if (std::string(c.owner) == "alice") itemNames.push_back(item->ItemName());
  }
  std::sort(itemNames.begin(), itemNames.end());
  // adjacent_find compares neighbours only, so it finds every repeated name only because the list
  // was sorted first.
  EXPECT_EQ(std::adjacent_find(itemNames.begin(), itemNames.end()), itemNames.end());
}

// RAISE(IGNORE) in a BEFORE INSERT trigger skips the row without an error. TrashAdd then sees 0
// added rows, just as for a taken second, and would move on to the next second forever if the
// number of attempts had no limit.
TEST_F(TrashTest, AddGivesUpWhenNoInsertEverLands) {
  // A database that silently drops every insert must not keep TrashAdd looping.
  exec(*st_, "CREATE TRIGGER drop_trash BEFORE INSERT ON trash BEGIN SELECT RAISE(IGNORE); END");
  auto item = st_->TrashAdd("alice", "a.txt", "", false, 1);
  ASSERT_FALSE(item.has_value());
  // The full text is compared, so changing kMaxTrashAttempts or the wording means changing this
  // line too.
  EXPECT_EQ(item.error().message(),
            "trash: no free deletion time for \"a.txt\" after 10000 attempts");
  EXPECT_EQ(st_->TrashStats("alice").value().Count, 0);
}

TEST_F(TrashTest, ListingNewestFirstAndExpiry) {
  struct Add {
    int64_t now;
    const char* owner;
    const char* name;
  };
  // The records go in out of time order, so a listing that merely followed insertion order would
  // fail. "new1" and "new2" share second 300, which leaves the id to decide between them.
  for (const Add& a :
       {Add{100, "alice", "old"}, Add{300, "alice", "new1"}, Add{300, "alice", "new2"},
        Add{200, "alice", "mid"}, Add{150, "bob", "bobs"}}) {
    SetNow(a.now);
    ASSERT_TRUE(st_->TrashAdd(a.owner, a.name, "", false, 1).has_value());
  }
  auto names = [](const std::vector<TrashItem>& items) {
    std::vector<std::string> out;
    for (const TrashItem& i : items) out.push_back(i.ItemName());
    return out;
  };

  // Same second: the later record (higher id) comes first.
  auto listing =
      st_->trashQuery("WHERE owner=? ORDER BY deleted_at DESC, id DESC", {std::string("alice")});
  ASSERT_TRUE(listing.has_value()) << listing.error().message();
  EXPECT_EQ(names(*listing),
            (std::vector<std::string>{"new2.d300", "new1.d300", "mid.d200", "old.d100"}));

  // Expiry looks at every owner and keeps the cut-off second itself.
  auto expired = st_->trashQuery("WHERE deleted_at<?", {int64_t{200}});
  ASSERT_TRUE(expired.has_value()) << expired.error().message();
  // The expiry condition has no ORDER BY, so the names are sorted before the comparison. With a
  // cut-off of 200, the records at 100 and 150 match and "mid" at exactly 200 stays out.
  std::vector<std::string> got = names(*expired);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"bobs.d150", "old.d100"}));

  // A statement the database refuses must come back as an error; an empty list would read as
  // "nothing in the trash".
  auto bad = st_->trashQuery("WHERE no_such_column=?", {int64_t{1}});
  EXPECT_FALSE(bad.has_value());
}

// The folder `b` has size 0, so it raises the count but not the bytes: 3 items and 1000 + 0 + 234
// = 1234 bytes. Deleting `a` leaves 2 items and 234 bytes. Bob's record must not enter alice's
// totals.
TEST_F(TrashTest, DeleteAndTotals) {
  auto a = st_->TrashAdd("alice", "a", "", false, 1000);
  auto b = st_->TrashAdd("alice", "b", "", true, 0);
  auto c = st_->TrashAdd("alice", "c", "", false, 234);
  ASSERT_TRUE(st_->TrashAdd("bob", "a", "", false, 7).has_value());
  ASSERT_TRUE(a.has_value() && b.has_value() && c.has_value());

  TrashTotals alice = st_->TrashStats("alice").value();
  EXPECT_EQ(alice.Count, 3);
  EXPECT_EQ(alice.Bytes, 1234);
  ASSERT_TRUE(st_->TrashDelete(a->ID).has_value());
  ASSERT_TRUE(st_->TrashDelete(a->ID).has_value());  // already gone: no error
  alice = st_->TrashStats("alice").value();
  EXPECT_EQ(alice.Count, 2);
  EXPECT_EQ(alice.Bytes, 234);
  auto gone = st_->TrashByID(a->ID);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());

  TrashTotals bob = st_->TrashStats("bob").value();
  EXPECT_EQ(bob.Count, 1);
  EXPECT_EQ(bob.Bytes, 7);
  // SUM over no rows is NULL in SQL. COALESCE in the query turns it into 0, so an owner without
  // trash gets plain zeros.
  TrashTotals carol = st_->TrashStats("carol").value();
  EXPECT_EQ(carol.Count, 0);
  EXPECT_EQ(carol.Bytes, 0);
}

TEST_F(TrashTest, ByItemName) {
  const int64_t t = 1700000000;
  // The records "a" and "" are what a split at the first or at a leading ".d"
  // would wrongly find.
  for (auto [now, name] : std::vector<std::pair<int64_t, const char*>>{
           {t, "report.pdf"}, {t, "a.doc"}, {t, "a"}, {t, ""}, {-5, "neg"}, {5, "pos"}}) {
    // The clock is the only way to choose a record's deletion second, since TrashAdd takes no time
    // argument. Setting it to -5 produces the record that "neg.d-5" has to find.
    SetNow(now);
    ASSERT_TRUE(st_->TrashAdd("alice", name, "", false, 1).has_value());
  }
  struct Case {
    const char* owner;
    const char* item;
    std::optional<std::pair<std::string, int64_t>> want;
  };
  // In "a.doc.d1700000000" the last ".d" is at index 5, giving "a.doc" and the number. In plain
  // "a.doc" it is at index 1, and the rest, "oc", is no number, so nothing is looked up. A sign or
  // leading zero is accepted, so "pos.d5", "pos.d+5" and "pos.d05" all reach one record: an item
  // name is not a unique spelling.
  const Case cases[] = {
      {"alice", "report.pdf.d1700000000", std::pair{"report.pdf", t}},
      {"alice", "a.doc.d1700000000", std::pair{"a.doc", t}},  // split at the last ".d"
      {"alice", "a.d1700000000", std::pair{"a", t}},
      {"alice", "neg.d-5", std::pair{"neg", -5}},
      {"alice", "pos.d+5", std::pair{"pos", 5}},
      {"alice", "pos.d5", std::pair{"pos", 5}},
      {"alice", "pos.d05", std::pair{"pos", 5}},
      {"alice", "report.pdf", std::nullopt},               // no ".d"
      {"alice", ".d1700000000", std::nullopt},             // ".d" at the very beginning
      {"alice", "report.pdf.dabc", std::nullopt},          // suffix not a number
      {"alice", "report.pdf.d", std::nullopt},             // empty suffix
      {"alice", "report.pdf.d1700000000x", std::nullopt},  // trailing garbage
      {"alice", "report.pdf.d 1700000000", std::nullopt},  // blank before the number
      {"alice", "pos.d+", std::nullopt},
      {"alice", "pos.d+-5", std::nullopt},
      {"alice", "report.pdf.d99999999999999999999", std::nullopt},  // beyond 64 bits
      {"alice", "a.doc", std::nullopt},                             // ".doc" is no deletion time
      {"alice", "report.pdf.d1700000001", std::nullopt},            // another second
      {"bob", "report.pdf.d1700000000", std::nullopt},              // another owner
      {"alice", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.owner) + " \"" + c.item + "\"");
    auto got = st_->TrashByName(c.owner, c.item);
    // A malformed name counts as "not found" and not as an error, so this holds for every case,
    // including those that expect nothing.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->has_value(), c.want.has_value());
    if (!c.want) continue;
    EXPECT_EQ((*got)->Owner, c.owner);
    EXPECT_EQ((*got)->Name, c.want->first);
    EXPECT_EQ((*got)->DeletedAt, c.want->second);
  }
}

// ---- direct links ----

using DirectTest = StoreTest;

// The link expires at t+10 and is valid while now < expires: at t+9 it still works, at t+10 it no
// longer does. An expired link is still found, with Valid false, until GCDirect removes it; an
// unknown token gives no link at all.
TEST_F(DirectTest, ValidStrictlyBeforeTheExpirySecond) {
  const int64_t t = 1700000000;
  ASSERT_TRUE(st_->AddDirect("tok", "alice", 42, t + 10).has_value());
  struct Case {
    int64_t now;
    bool valid;
  };
  for (const Case& c :
       {Case{t - 100, true}, Case{t + 9, true}, Case{t + 10, false}, Case{t + 11, false}}) {
    SetNow(c.now);
    auto got = st_->GetDirect("tok");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_TRUE(got->has_value()) << "at " << c.now;
    const DirectLink& link = **got;
    EXPECT_EQ(link.Valid, c.valid) << "at " << c.now;
    if (c.valid) {
      EXPECT_EQ(link.User, "alice");
      EXPECT_EQ(link.NodeID, 42);
    }
  }
  auto unknown = st_->GetDirect("other");
  ASSERT_TRUE(unknown.has_value()) << unknown.error().message();
  EXPECT_FALSE(unknown->has_value());

  // The token alone is the key, so another user with another node cannot reuse it. AddDirect
  // passes the database's uniqueness error on unchanged, unlike CreateAlbum, which turns it into
  // ErrAlreadyExists.
  Status dup = st_->AddDirect("tok", "bob", 7, t + 100);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(isUnique(dup.error())) << dup.error().message();
}

// The sweep deletes rows with expires < now, while GetDirect asks for now < expires. At the expiry
// second itself a link is therefore no longer valid but still stored, and a sweep removes it from
// the next second on.
TEST_F(DirectTest, CollectionRemovesOnlyLinksAlreadyPast) {
  const int64_t t = 1700000000;
  for (auto [token, expires] : std::vector<std::pair<const char*, int64_t>>{
           {"past", t - 1}, {"now", t}, {"later", t + 1}}) {
    ASSERT_TRUE(st_->AddDirect(token, "alice", 1, expires).has_value());
  }
  SetNow(t);
  ASSERT_TRUE(st_->GCDirect().has_value());
  EXPECT_EQ(column(*st_, "SELECT token FROM direct ORDER BY expires"),
            (std::vector<std::string>{"now", "later"}));
}

// ---- albums ----

using AlbumsTest = StoreTest;

// An album is unique by owner and name, and the name is compared byte by byte. "Trip" therefore
// clashes only with alice's own "Trip", not with bob's and not with her "trip".
TEST_F(AlbumsTest, CreateIsUniquePerOwner) {
  SetNow(1700000321);
  auto trip = st_->CreateAlbum("alice", "Trip");
  ASSERT_TRUE(trip.has_value()) << trip.error().message();
  EXPECT_GT(trip->ID, 0);
  EXPECT_EQ(trip->Owner, "alice");
  EXPECT_EQ(trip->Name, "Trip");
  EXPECT_EQ(trip->Created, 1700000321);

  auto again = st_->CreateAlbum("alice", "Trip");
  ASSERT_FALSE(again.has_value());
  // albumError makes this translation, so callers can test for a taken name without knowing about
  // database errors.
  EXPECT_TRUE(again.error().Is(ErrAlreadyExists));
  EXPECT_EQ(again.error().message(), "already exists");

  auto bobs = st_->CreateAlbum("bob", "Trip");
  ASSERT_TRUE(bobs.has_value()) << bobs.error().message();
  EXPECT_NE(bobs->ID, trip->ID);
  auto lower = st_->CreateAlbum("alice", "trip");  // names differing in case are distinct
  ASSERT_TRUE(lower.has_value()) << lower.error().message();

  // The record matches the row the lookups find.
  auto byID = st_->album("SELECT id,owner,name,created FROM albums WHERE owner=? AND id=?",
                         {std::string("alice"), trip->ID});
  ASSERT_TRUE(byID.has_value()) << byID.error().message();
  ASSERT_TRUE(byID->has_value());
  // The returned album is put together from the arguments and one reading of the clock, so name
  // and time are compared with the stored row as well.
  EXPECT_EQ((*byID)->Name, "Trip");
  EXPECT_EQ((*byID)->Created, 1700000321);
}

TEST_F(AlbumsTest, LookupByOwnerAndNameOrId) {
  auto trip = st_->CreateAlbum("alice", "Trip");
  ASSERT_TRUE(trip.has_value());
  // The columns must stay in the order id, owner, name, created, because the rows are read by
  // position. Both queries also name the owner, which is what keeps bob from reaching alice's
  // album by its id.
  const char* kByName = "SELECT id,owner,name,created FROM albums WHERE owner=? AND name=?";
  const char* kByID = "SELECT id,owner,name,created FROM albums WHERE owner=? AND id=?";
  struct Case {
    const char* query;
    std::vector<SqlValue> args;
    bool found;
  };
  const Case cases[] = {
      {kByName, {std::string("alice"), std::string("Trip")}, true},
      {kByName, {std::string("alice"), std::string("trip")}, false},
      {kByName, {std::string("bob"), std::string("Trip")}, false},
      {kByID, {std::string("alice"), trip->ID}, true},
      {kByID, {std::string("bob"), trip->ID}, false},  // another owner's album id
      {kByID, {std::string("alice"), trip->ID + 1}, false},
  };
  for (const Case& c : cases) {
    auto got = st_->album(c.query, c.args);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->has_value(), c.found) << c.query;
    if (c.found) {
      EXPECT_EQ((*got)->ID, trip->ID);
      EXPECT_EQ((*got)->Owner, "alice");
    }
  }
}

TEST_F(AlbumsTest, ListIgnoresCaseFirstThenBytes) {
  // "apple" is created before "Apple", so creation order cannot produce the expected result.
  // Ignoring case the two are equal, and the byte order then puts "A" before "a". Byte order alone
  // would have placed "Banana" ahead of "apple".
  for (const char* name : {"cherry", "Banana", "apple", "Apple"}) {
    ASSERT_TRUE(st_->CreateAlbum("alice", name).has_value()) << name;
  }
  ASSERT_TRUE(st_->CreateAlbum("bob", "avocado").has_value());
  auto list = st_->ListAlbums("alice");
  ASSERT_TRUE(list.has_value()) << list.error().message();
  std::vector<std::string> names;
  for (const Album& a : *list) {
    names.push_back(a.Name);
    EXPECT_EQ(a.Owner, "alice");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Apple", "apple", "Banana", "cherry"}));

  auto none = st_->ListAlbums("carol");
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->empty());
}

TEST_F(AlbumsTest, RenameRefusesANameInUse) {
  auto trip = st_->CreateAlbum("alice", "Trip");
  auto home = st_->CreateAlbum("alice", "Home");
  ASSERT_TRUE(st_->CreateAlbum("bob", "Summer").has_value());
  ASSERT_TRUE(trip.has_value() && home.has_value());

  Status taken = st_->RenameAlbum(trip->ID, "Home");
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().Is(ErrAlreadyExists));

  // Renaming an album to the name it already has is no clash, because the only row with that name
  // is the one being updated.
  ASSERT_TRUE(st_->RenameAlbum(trip->ID, "Trip").has_value());    // its own name
  ASSERT_TRUE(st_->RenameAlbum(trip->ID, "Summer").has_value());  // only bob has that
  // Sorted by id, the rows show the effect of both outcomes: the refused rename left "Home" with
  // its own album, and the later one changed alice's first album only.
  EXPECT_EQ(column(*st_, "SELECT owner||':'||name FROM albums ORDER BY id"),
            (std::vector<std::string>{"alice:Summer", "alice:Home", "bob:Summer"}));
}

TEST_F(AlbumsTest, PositionsFollowTheLastAndAreNotReused) {
  SetNow(1700000555);
  auto album = st_->CreateAlbum("alice", "A");
  auto other = st_->CreateAlbum("alice", "B");
  ASSERT_TRUE(album.has_value() && other.has_value());
  const Node n1 = addNode(*st_, "alice", "1.jpg");
  const Node n2 = addNode(*st_, "alice", "2.jpg");
  const Node n3 = addNode(*st_, "bob", "3.jpg");  // a shared file of another owner
  const Node n4 = addNode(*st_, "alice", "4.jpg");
  // Shows each item as path@position, so a single comparison checks both the order and the stored
  // numbers. The join leaves out items whose node is gone.
  const std::string kItems =
      "SELECT n.path||'@'||i.seq FROM album_items i JOIN nodes n ON n.id=i.node_id ";
  auto seqs = [&](int64_t id) {
    return column(*st_, kItems + "WHERE i.album_id=" + std::to_string(id) + " ORDER BY i.seq");
  };

  for (const Node& n : {n1, n2, n3}) EXPECT_EQ(st_->AlbumAdd(album->ID, n.ID), true) << n.Path;
  EXPECT_EQ(seqs(album->ID), (std::vector<std::string>{"1.jpg@1", "2.jpg@2", "3.jpg@3"}));
  EXPECT_EQ(st_->AlbumAdd(album->ID, n1.ID), false);  // already there: position kept
  // The query covers the whole table, so three entries also show that the repeated add put in no
  // fourth row.
  EXPECT_EQ(column(*st_, "SELECT added FROM album_items"),
            (std::vector<std::string>{"1700000555", "1700000555", "1700000555"}));

  EXPECT_EQ(st_->AlbumRemove(album->ID, n2.ID), true);
  EXPECT_EQ(st_->AlbumRemove(album->ID, n2.ID), false);
  EXPECT_EQ(st_->AlbumRemove(other->ID, n1.ID), false);  // not in that album
  // Removing "2.jpg" leaves positions 1 and 3. The next one is the album's highest plus one, 3 + 1
  // = 4, so the gap at 2 is not filled. In the other album there is no highest yet, and the same
  // file starts at 1.
  EXPECT_EQ(st_->AlbumAdd(album->ID, n4.ID), true);
  EXPECT_EQ(st_->AlbumAdd(other->ID, n4.ID), true);  // positions count per album
  EXPECT_EQ(seqs(album->ID), (std::vector<std::string>{"1.jpg@1", "3.jpg@3", "4.jpg@4"}));
  EXPECT_EQ(seqs(other->ID), (std::vector<std::string>{"4.jpg@1"}));

  // The items in position order, with their real owner; a vanished node is left out.
  exec(*st_, "DELETE FROM nodes WHERE id=?", n1.ID);
  auto items = st_->AlbumItems(album->ID);
  ASSERT_TRUE(items.has_value()) << items.error().message();
  // Of the four nodes, `n2` was taken out of the album and the row of `n1` was just deleted. The
  // album_items row of `n1` is still there, but the join finds no node for it.
  ASSERT_EQ(items->size(), 2u);
  expectSameNode((*items)[0], n3);
  expectSameNode((*items)[1], n4);
}

// The same file is in both albums, so the deletion has to select items by album and not by node.
// DeleteAlbum removes the items and the album in one transaction, so a failure between the two
// leaves both in place.
TEST_F(AlbumsTest, DeleteTakesItsItemsAlong) {
  auto a = st_->CreateAlbum("alice", "A");
  auto b = st_->CreateAlbum("alice", "B");
  ASSERT_TRUE(a.has_value() && b.has_value());
  const Node n = addNode(*st_, "alice", "x.jpg");
  ASSERT_EQ(st_->AlbumAdd(a->ID, n.ID), true);
  ASSERT_EQ(st_->AlbumAdd(b->ID, n.ID), true);
  ASSERT_TRUE(st_->DeleteAlbum(a->ID).has_value());
  EXPECT_EQ(column(*st_, "SELECT name FROM albums"), (std::vector<std::string>{"B"}));
  EXPECT_EQ(column(*st_, "SELECT album_id FROM album_items"),
            (std::vector<std::string>{std::to_string(b->ID)}));
  auto gone = st_->album("SELECT id,owner,name,created FROM albums WHERE owner=? AND id=?",
                         {std::string("alice"), a->ID});
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
}

// ---- shares ----

using SharesTest = StoreTest;

// A share is identified by owner, path and target. Alice may share "Photos" with both bob and
// carol, but a second share with bob is refused even though its read-only flag differs.
TEST_F(SharesTest, AddListAndDelete) {
  SetNow(1700000999);
  ASSERT_TRUE(st_->AddShare("alice", "Photos", "bob", true).has_value());
  ASSERT_TRUE(st_->AddShare("alice", "Photos", "carol", false).has_value());
  ASSERT_TRUE(st_->AddShare("bob", "Docs/Work", "alice", false).has_value());

  Status dup = st_->AddShare("alice", "Photos", "bob", false);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(isUnique(dup.error())) << dup.error().message();

  auto shares = st_->ListShares();
  ASSERT_TRUE(shares.has_value()) << shares.error().message();
  std::vector<std::string> got;
  for (const Share& s : *shares) {
    got.push_back(s.Owner + ":" + s.Path + ">" + s.Target + (s.ReadOnly ? " ro" : " rw"));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"alice:Photos>bob ro", "alice:Photos>carol rw",
                                           "bob:Docs/Work>alice rw"}));
  // ListShares does not return the creation time, so it is read from the table. DISTINCT folds the
  // three equal stamps into one row.
  EXPECT_EQ(column(*st_, "SELECT DISTINCT created FROM shares"),
            (std::vector<std::string>{"1700000999"}));
  ASSERT_TRUE(std::is_sorted(shares->begin(), shares->end(),
                             [](const Share& x, const Share& y) { return x.ID < y.ID; }));

  // `shares` is a list read before the deletion and does not change with the table, so its ids can
  // still be used here and in the comparisons below.
  ASSERT_TRUE(st_->DeleteShare((*shares)[0].ID).has_value());
  ASSERT_TRUE(st_->DeleteShare((*shares)[0].ID).has_value());  // already gone: no error
  auto left = st_->ListShares();
  ASSERT_TRUE(left.has_value()) << left.error().message();
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].ID, (*shares)[1].ID);
  EXPECT_EQ((*left)[1].ID, (*shares)[2].ID);
}

// ---- a failing database ----

// The look-ups whose answer decides what a client sees or may do, the counts
// and totals, and the clean-up of expired links: "absent", "nothing" and zero
// are answers of their own, and a database that fails under them (here a
// table renamed away under the store, as a damaged or foreign schema would
// leave it) is an error, never zero or absent.
using LookUpErrorTest = StoreTest;

TEST_F(LookUpErrorTest, AFailingTableIsAnErrorAndNotAnEmptyAnswer) {
  ASSERT_TRUE(st_->CreateUser("alice", "h", false).has_value());
  ASSERT_TRUE(st_->AddAppPassword("alice", "app-hash", "Laptop").has_value());
  // The folder has size 0 and the file 42, which explains the totals in the table below: one file,
  // one folder and 42 bytes for alice, and 42 for both "d" and the root.
  addNode(*st_, "alice", "d", true);
  const int64_t file = addNode(*st_, "alice", "d/f.txt", false, 42).ID;
  ASSERT_TRUE(st_->SetFavorite("alice", file, true).has_value());
  ASSERT_TRUE(st_->AddDirect("tok", "alice", file, now_ + 60).has_value());
  ASSERT_TRUE(st_->TrashAdd("alice", "old.txt", "", false, 7).has_value());

  // Each look-up's answer as text, so that one table holds them all.
  using Look = std::function<Result<std::string>(std::string_view key)>;
  // The return type is spelled out in these lambdas because the macro returns an error and the
  // last line a string; without it the compiler could not settle on one type.
  const Look dirSize = [&](std::string_view path) -> Result<std::string> {
    FH_ASSIGN_OR_RETURN(int64_t n, st_->DirSize("alice", path));
    return std::to_string(n);
  };
  const Look appUser = [&](std::string_view hash) -> Result<std::string> {
    FH_ASSIGN_OR_RETURN(std::optional<std::string> user, st_->UserByAppHash(hash));
    // Absence gets a text of its own, so the table can tell a look-up that found nothing from one
    // that failed.
    return user.value_or("(none)");
  };
  const Look favorites = [&](std::string_view user) -> Result<std::string> {
    FH_ASSIGN_OR_RETURN(auto ids, st_->FavoriteSet(user));
    std::string out = std::to_string(ids.size());
    // The order of an unordered set is not fixed. The text is predictable only because alice has a
    // single favorite.
    for (int64_t id : ids) out += " " + std::to_string(id);
    return out;
  };
  const Look direct = [&](std::string_view token) -> Result<std::string> {
    FH_ASSIGN_OR_RETURN(std::optional<DirectLink> link, st_->GetDirect(token));
    if (!link) return std::string("(none)");
    return link->User + " " + std::to_string(link->NodeID) + (link->Valid ? " valid" : "");
  };
  const Look usage = [&](std::string_view owner) -> Result<std::string> {
    FH_ASSIGN_OR_RETURN(Usage u, st_->UserUsage(owner));
    return std::to_string(u.Files) + " " + std::to_string(u.Folders) + " " +
           std::to_string(u.Bytes);
  };
  const Look trash = [&](std::string_view owner) -> Result<std::string> {
    FH_ASSIGN_OR_RETURN(TrashTotals t, st_->TrashStats(owner));
    return std::to_string(t.Count) + " " + std::to_string(t.Bytes);
  };
  const Look appCount = [&](std::string_view user) -> Result<std::string> {
    FH_ASSIGN_OR_RETURN(int64_t n, st_->CountAppPasswords(user));
    return std::to_string(n);
  };
  // The sweep has no key and yields no value, so the key is ignored and a fixed word stands for
  // success.
  const Look gcDirect = [&](std::string_view) -> Result<std::string> {
    FH_RETURN_IF_ERROR(st_->GCDirect());
    return std::string("swept");
  };
  struct Case {
    const char* what;
    const char* table;
    const Look& look;
    const char* key;
    std::string want;  // while the table is there
  } cases[] = {
      {"DirSize of a folder", "nodes", dirSize, "d", "42"},
      {"DirSize of the root", "nodes", dirSize, "", "42"},
      {"DirSize of a missing path", "nodes", dirSize, "none", "0"},
      {"UserByAppHash", "app_passwords", appUser, "app-hash", "alice"},
      {"UserByAppHash of an unknown hash", "app_passwords", appUser, "other", "(none)"},
      {"FavoriteSet", "favorites", favorites, "alice", "1 " + std::to_string(file)},
      {"FavoriteSet without favorites", "favorites", favorites, "bob", "0"},
      {"GetDirect", "direct", direct, "tok", "alice " + std::to_string(file) + " valid"},
      {"GetDirect of an unknown token", "direct", direct, "other", "(none)"},
      {"UserUsage", "nodes", usage, "alice", "1 1 42"},
      {"UserUsage of an owner without rows", "nodes", usage, "carol", "0 0 0"},
      {"TrashStats", "trash", trash, "alice", "1 7"},
      {"TrashStats of an empty trash", "trash", trash, "carol", "0 0"},
      {"CountAppPasswords", "app_passwords", appCount, "alice", "1"},
      {"CountAppPasswords without any", "app_passwords", appCount, "carol", "0"},
      {"GCDirect", "direct", gcDirect, "", "swept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The look-up has to work first. Otherwise an error after the rename could have some other
    // cause and would prove nothing.
    Result<std::string> before = c.look(c.key);
    ASSERT_TRUE(before.has_value()) << before.error().message();
    EXPECT_EQ(*before, c.want);

    const std::string table(c.table);
    // A fatal failure inside a helper ends only the helper. The wrapper makes it end this test as
    // well, so the look-up is not tried against a table that was never renamed.
    ASSERT_NO_FATAL_FAILURE(ExecOn(*st_, "ALTER TABLE " + table + " RENAME TO gone"));
    Result<std::string> broken = c.look(c.key);
    EXPECT_FALSE(broken.has_value()) << "answered " << broken.value_or("");
    if (!broken) {
      // The cause is checked too, so that an unrelated error does not pass for the missing table.
      EXPECT_NE(broken.error().message().find("no such table"), std::string::npos);
    }
    // Several cases share a table, so it must get its name back before the next one. The checks
    // after the rename are EXPECT for that reason: a failed one still lets the loop reach this
    // line.
    ASSERT_NO_FATAL_FAILURE(ExecOn(*st_, "ALTER TABLE gone RENAME TO " + table));
  }
}

using RecordsClosedTest = StoreTest;

TEST_F(RecordsClosedTest, EveryOperationReportsTheError) {
  // These rows are written while the store is still open, so the look-ups below ask for things
  // that exist and would have an answer without the Close.
  const int64_t node = addNode(*st_, "alice", "a.txt").ID;
  ASSERT_TRUE(st_->SetFavorite("alice", node, true));
  ASSERT_TRUE(st_->TrashAdd("alice", "a.txt", "", false, 5).has_value());
  ASSERT_TRUE(st_->AddDirect("tok", "alice", node, now_ + 60).has_value());
  st_->Close();

  EXPECT_FALSE(st_->TrashStats("alice").has_value());
  EXPECT_FALSE(st_->GCDirect().has_value());
  EXPECT_FALSE(st_->FavoriteSet("alice").has_value());
  EXPECT_FALSE(st_->GetDirect("tok").has_value());
  EXPECT_FALSE(st_->FavoriteNodes("alice").has_value());
  // The item name has to be well formed. TrashByName answers "not found" for a malformed one
  // before it touches the database, and that would count as a value here even on a closed store.
  EXPECT_FALSE(st_->TrashByName("alice", "a.txt.d1700000000").has_value());
  EXPECT_FALSE(st_->TrashAdd("alice", "b.txt", "", false, 5).has_value());
  EXPECT_FALSE(st_->ListAlbums("alice").has_value());
  EXPECT_FALSE(st_->CreateAlbum("alice", "A").has_value());
  EXPECT_FALSE(st_->ListShares().has_value());
}

}  // namespace
}  // namespace fh::store
