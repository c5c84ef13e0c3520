/*
 * These tests drive the trash bin's WebDAV routes through a running test server and compare three
 * views of each step: the reply, the trash records in the database and the files on disk. The
 * fixture writes files straight to disk, then deletes them over WebDAV with a pinned clock, so
 * that item names and deletion times are known in advance. Each test starts from that state, sends
 * requests as alice unless it says otherwise, and then reads records and disk again to see what
 * changed or stayed. Two tests break a layer on purpose, by renaming a table or failing a rename
 * on the disk, and restore it before looking at the outcome.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "http/date.h"
#include "server/dav.h"
#include "server/propfind.h"
#include "server/testing.h"
#include "store/test_util.h"
#include "tree/disk.h"
#include "tree/tree.h"

namespace fh::server {
namespace {

using testing::BasicAuth;
using testing::Fields;
using testing::FilesURL;
using testing::Reply;
using testing::TestServer;
using testing::TestServerOptions;

// An item is addressed as its name, ".d" and its deletion second, so this value turns up spelled
// out in the tests' URLs: "report.pdf" deleted at kT is "report.pdf.d1700000000", and "album"
// deleted at kT + 100 is "album.d1700000100". Changing it means changing those literals too.
constexpr int64_t kT = 1700000000;
const std::string kTrash = "/remote.php/dav/trashbin/alice/trash/";

// alice with Docs/report.pdf deleted at kT and the folder "album" (two
// files) deleted at kT + 100, both over WebDAV; bob with one item of his own.
class TrashDavTest : public ::testing::Test {
 protected:
  // The server gets the address of disk_, which therefore has to be constructed before srv_ and
  // outlive it; the order of the members below sees to both.
  TrashDavTest() : srv_(withDisk(disk_)) {}
  static TestServerOptions withDisk(tree::FaultDisk& d) {
    TestServerOptions o;
    o.disk = &d;
    return o;
  }
  // The ids are taken while the files are still at their paths, so that later tests can compare
  // them. The order of the deletes matters as well: records() sorts by id, and tests take alice's
  // first record for the report and the second for the album. A fatal failure in here keeps the
  // test body from running.
  void SetUp() override {
    srv_.AddUser("alice", "pw-alice");
    srv_.AddUser("bob", "pw-bob");
    writeFile("Docs/report.pdf", "%PDF-1.4 report body");
    writeFile("album/a.jpg", "aaaa");
    writeFile("album/b.jpg", "bb");
    writeFile("theirs.txt", "bob's", "bob");
    reportID_ = idOf("Docs/report.pdf");
    ASSERT_NE(reportID_, 0);
    ASSERT_NE(idOf("album/a.jpg"), 0);
    ASSERT_NE(idOf("album/b.jpg"), 0);
    deleteAt("Docs/report.pdf", kT);
    deleteAt("album", kT + 100);
    deleteAt("theirs.txt", kT, "bob");
  }
  // An assertion that leaves a test or deleteAt early can leave a clock or a disk rule in place,
  // and a rule may hold references to that test's locals. Both are cleared here, while disk_ and
  // srv_ still exist.
  void TearDown() override {
    disk_.SetRule({});
    srv_.st().SetClock({});
  }

  // Puts the credentials in front of the other fields. Only two accounts are known here: a name
  // other than "alice" is sent with bob's password.
  static Fields auth(Fields more = {}, std::string_view who = "alice") {
    more.insert(more.begin(), BasicAuth(who, who == "alice" ? "pw-alice" : "pw-bob"));
    return more;
  }
  // Signs as alice whatever the target is, which is how the tests reach for bob's trash with the
  // wrong account. Requests without credentials go to srv_.Do directly.
  Reply req(std::string_view method, std::string_view target, Fields extra = {}) {
    return srv_.Do(method, target, auth(std::move(extra)));
  }
  std::string real(std::string_view path, std::string_view owner = "alice") {
    return srv_.fs().Real(owner, path);
  }
  // Goes past the server and writes to the owner's directory itself. The parent folders are made
  // first because an ofstream does not create them, and the stream is a temporary, so the content
  // is flushed and closed by the end of the statement, before a request can read it.
  void writeFile(std::string_view path, std::string_view content,
                 std::string_view owner = "alice") {
    std::filesystem::create_directories(std::filesystem::path(real(path, owner)).parent_path());
    std::ofstream(real(path, owner), std::ios::binary) << content;
  }
  // Gives 0 when the lookup fails, so a test can check for a missing node by comparing with 0.
  int64_t idOf(std::string_view path, std::string_view owner = "alice") {
    Result<store::Node> n = srv_.fs().NodeFor(owner, path);
    return n ? n->ID : 0;
  }
  // Pins the store's clock to `when` for the one DELETE, which fixes both the item's name and its
  // deletion time, and then lets it go. The assertion returns from this helper only, not from the
  // test that called it.
  void deleteAt(std::string_view path, int64_t when, std::string_view owner = "alice") {
    srv_.st().SetClock([when] { return when; });
    Reply r = srv_.Do("DELETE", FilesURL(owner, path), auth({}, owner));
    ASSERT_EQ(r.status, 204) << path << ": " << r.body;
    srv_.st().SetClock({});
  }
  // A failed query is recorded as a test failure and gives an empty list, so callers that index
  // into the result check its size first or use at().
  std::vector<store::TrashItem> records(std::string_view owner = "alice") {
    Result<std::vector<store::TrashItem>> items =
        srv_.st().trashQuery("WHERE owner=? ORDER BY id", {std::string(owner)});
    EXPECT_TRUE(items.has_value());
    return items.value_or(std::vector<store::TrashItem>{});
  }
  // The file in the trash is found by the record's id, not by its name. lstat looks at the entry
  // itself, so a symbolic link would count even if its target were gone.
  bool inTrash(const store::TrashItem& item) {
    struct stat st {};
    return ::lstat(srv_.fs().TrashPath(item.Owner, item.ID).c_str(), &st) == 0;
  }
  // A trashed item's own node is filed under the owner name that TrashOwner makes, with the
  // record's id in decimal as its path. Without such a row the test fails and an empty node comes
  // back, instead of an empty optional being dereferenced.
  store::Node trashRow(const store::TrashItem& item) {
    Result<std::optional<store::Node>> n =
        srv_.st().NodeByPath(tree::TrashOwner(item.Owner), std::to_string(item.ID));
    EXPECT_TRUE(n.has_value() && n->has_value());
    return n && n->has_value() ? **n : store::Node{};
  }
  // The response elements of a multistatus body, in order.
  static std::vector<std::string> responses(const std::string& body) {
    // Cuts the body at the literal tags rather than parsing XML, so the tests compare the exact
    // bytes of each element.
    std::vector<std::string> out;
    for (size_t at = body.find("<d:response>"); at != std::string::npos;
         at = body.find("<d:response>", at + 1)) {
      const size_t end = body.find("</d:response>", at);
      // 13 is the length of "</d:response>", which keeps the closing tag in the piece. Without a
      // closing tag the rest of the body is taken, and the comparison in the test then shows what
      // was cut short.
      out.push_back(body.substr(at, end == std::string::npos ? end : end - at + 13));
    }
    return out;
  }
  // The full entry for a collection that is not itself a trashed item: resourcetype is its one
  // property. Comparing with it also proves that no other property was sent.
  static std::string collection(std::string_view href) {
    return "<d:response><d:href>" + std::string(href) +
           "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype>"
           "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
  }

  // Must stay above srv_: members are constructed in this order and destroyed in reverse, and the
  // server holds a pointer to the disk.
  tree::FaultDisk disk_;
  TestServer srv_;
  // The report's node id from before its deletion, compared with its id in the trash and again
  // after it is restored.
  int64_t reportID_ = 0;
};

// The records come in the order of deletion but the listing is newest first, so the two run
// opposite ways: items[0], the report, is got[2], and items[1], the album, is got[1].
TEST_F(TrashDavTest, ListingShowsNewestFirstWithTheTrashProperties) {
  const std::vector<store::TrashItem> items = records();
  ASSERT_EQ(items.size(), 2u);
  const store::TrashItem& report = items[0];
  const store::TrashItem& album = items[1];
  ASSERT_EQ(report.ItemName(), "report.pdf.d1700000000");
  const store::Node rrow = trashRow(report);
  const store::Node arow = trashRow(album);
  EXPECT_EQ(rrow.ID, reportID_);  // the file keeps its id in the trash

  Reply r = req("PROPFIND", kTrash, {{"Depth", "1"}});
  ASSERT_EQ(r.status, 207) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_TRUE(r.body.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<d:multistatus "));
  const std::vector<std::string> got = responses(r.body);
  // The trash itself and its two items.
  ASSERT_EQ(got.size(), 3u) << r.body;
  EXPECT_EQ(got[0], collection(kTrash));
  // oc:id is the bare number, which the Android app parses as one.
  const std::string id = std::to_string(rrow.ID);
  // The whole element is compared, so the order of the properties is fixed along with their
  // values. The length 20 is that of "%PDF-1.4 report body". Whether a preview exists depends on
  // the server's setup, so that value is asked of canPreview instead of being written down.
  EXPECT_EQ(got[2], "<d:response><d:href>" + kTrash +
                        "report.pdf.d1700000000</d:href><d:propstat><d:prop><d:getlastmodified>" +
                        http::FormatHTTPDate(rrow.Mtime) +
                        "</d:getlastmodified><d:resourcetype/><d:getcontentlength>20"
                        "</d:getcontentlength><d:getcontenttype>application/pdf</d:getcontenttype>"
                        "<d:getetag>\"" +
                        rrow.ETag + "\"</d:getetag><oc:id>" + id + "</oc:id><oc:fileid>" +
                        std::to_string(rrow.ID) +
                        "</oc:fileid><oc:size>20</oc:size><nc:has-preview>" +
                        (canPreview(srv_.pv(), "report.pdf") ? "true" : "false") +
                        "</nc:has-preview><nc:trashbin-filename>report.pdf</nc:trashbin-filename>"
                        "<nc:trashbin-original-location>Docs/report.pdf"
                        "</nc:trashbin-original-location><nc:trashbin-deletion-time>1700000000"
                        "</nc:trashbin-deletion-time><nc:trashbin-deleted-by-id>alice"
                        "</nc:trashbin-deleted-by-id><nc:trashbin-deleted-by-display-name>alice"
                        "</nc:trashbin-deleted-by-display-name></d:prop><d:status>HTTP/1.1 200 OK"
                        "</d:status></d:propstat></d:response>");
  // A folder: its href ends in "/", no length or type, the total of its files.
  EXPECT_EQ(got[1], "<d:response><d:href>" + kTrash +
                        "album.d1700000100/</d:href><d:propstat><d:prop><d:getlastmodified>" +
                        http::FormatHTTPDate(arow.Mtime) +
                        "</d:getlastmodified><d:resourcetype><d:collection/></d:resourcetype>"
                        "<d:getetag>\"" +
                        arow.ETag + "\"</d:getetag><oc:id>" + std::to_string(arow.ID) +
                        "</oc:id><oc:fileid>" + std::to_string(arow.ID) +
                        "</oc:fileid><oc:size>6</oc:size><nc:has-preview>false</nc:has-preview>"
                        "<nc:trashbin-filename>album</nc:trashbin-filename>"
                        "<nc:trashbin-original-location>album</nc:trashbin-original-location>"
                        "<nc:trashbin-deletion-time>1700000100</nc:trashbin-deletion-time>"
                        "<nc:trashbin-deleted-by-id>alice</nc:trashbin-deleted-by-id>"
                        "<nc:trashbin-deleted-by-display-name>alice"
                        "</nc:trashbin-deleted-by-display-name></d:prop><d:status>HTTP/1.1 200 "
                        "OK</d:status></d:propstat></d:response>");

  // One item by its name: that entry alone, without a collection entry.
  Reply one = req("PROPFIND", kTrash + "report.pdf.d1700000000");
  // The request has no Depth header, and the entry must equal the one from the listing byte for
  // byte.
  ASSERT_EQ(one.status, 207);
  EXPECT_EQ(responses(one.body), std::vector<std::string>{got[2]});
}

// The same name needs two encodings: percent escapes in the href, where a blank becomes %20 and
// "#" becomes %23, and XML entities in the text, where "&" becomes &amp; and a quote becomes
// &quot;.
TEST_F(TrashDavTest, NamesAreEscapedInHrefsAndText) {
  writeFile("R&D <x>/a b#\"1\".txt", "x");
  ASSERT_NE(idOf("R&D <x>/a b#\"1\".txt"), 0);
  deleteAt("R&D <x>/a b#\"1\".txt", kT + 200);
  Reply r = req("PROPFIND", kTrash, {{"Depth", "1"}});
  ASSERT_EQ(r.status, 207);
  const std::vector<std::string> got = responses(r.body);
  // The collection, the new item and the two from the fixture. Deleted at kT + 200, the new one is
  // the newest and so stands at got[1].
  ASSERT_EQ(got.size(), 4u);
  // The braces make a list of std::string that lives as long as the loop, so the views into it
  // stay valid.
  for (std::string_view want :
       {"<d:href>" + kTrash + "a%20b%23%221%22.txt.d1700000200</d:href>",
        std::string("<nc:trashbin-filename>a b#&quot;1&quot;.txt</nc:trashbin-filename>"),
        std::string("<nc:trashbin-original-location>R&amp;D &lt;x&gt;/a b#&quot;1&quot;.txt"
                    "</nc:trashbin-original-location>")}) {
    EXPECT_NE(got[1].find(want), std::string::npos) << want << "\n" << got[1];
  }
}

// The trash holds two items throughout, yet each of these requests must answer with a single
// collection entry. The target without a final slash still gets an href that ends in one.
TEST_F(TrashDavTest, CollectionsAndDepthZeroListNoItems) {
  struct Case {
    std::string target;
    std::string href;
    Fields extra;
  } cases[] = {
      {kTrash, kTrash, {{"Depth", "0"}}},
      {"/remote.php/dav/trashbin/alice/", "/remote.php/dav/trashbin/alice/", {}},
      {"/remote.php/dav/trashbin/alice", "/remote.php/dav/trashbin/alice/", {{"Depth", "1"}}},
      {"/remote.php/dav/trashbin/alice/restore/", "/remote.php/dav/trashbin/alice/restore/", {}},
      // Anything after the section is ignored there.
      {"/remote.php/dav/trashbin/alice/restore/x.d1",
       "/remote.php/dav/trashbin/alice/restore/",
       {}},
  };
  for (const Case& c : cases) {
    Reply r = req("PROPFIND", c.target, c.extra);
    EXPECT_EQ(r.status, 207) << c.target;
    EXPECT_EQ(responses(r.body), std::vector<std::string>{collection(c.href)}) << c.target;
  }
  // The two sections without items answer nothing but PROPFIND.
  for (std::string_view target :
       {"/remote.php/dav/trashbin/alice/", "/remote.php/dav/trashbin/alice/restore/"}) {
    for (std::string_view m : {"GET", "DELETE", "MOVE"}) {
      EXPECT_EQ(req(m, target).status, 404) << m << " " << target;
    }
  }
  // The refused DELETE and MOVE requests took nothing out of the trash.
  EXPECT_EQ(records().size(), 2u);
}

TEST_F(TrashDavTest, GetServesATrashedFileAndRefusesAFolder) {
  const std::string url = kTrash + "report.pdf.d1700000000";
  Reply whole = req("GET", url);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "%PDF-1.4 report body");
  EXPECT_EQ(whole.headers.Get("Content-Type"), "application/pdf");
  EXPECT_EQ(whole.headers.Get("ETag"), "\"" + trashRow(records()[0]).ETag + "\"");
  EXPECT_EQ(whole.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(whole.headers.Get("Last-Modified").empty());

  // Both ends of a byte range count: 9 to 14 are the six bytes of "report", after "%PDF-1.4" and a
  // blank.
  Reply range = req("GET", url, {{"Range", "bytes=9-14"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "report");
  EXPECT_EQ(range.headers.Get("Content-Range"), "bytes 9-14/20");

  // The file's own ETag in If-None-Match means the client's copy is current, hence 304; a
  // different one in If-Match fails the condition, hence 412.
  EXPECT_EQ(req("GET", url, {{"If-None-Match", whole.headers.Get("ETag")}}).status, 304);
  EXPECT_EQ(req("GET", url, {{"If-Match", "\"0000000000000000\""}}).status, 412);

  // A reply to HEAD states the length of 20 but carries no body, so the client reading it has to
  // be told not to wait for one.
  Result<testing::TestClient> c = testing::TestClient::Connect(srv_.Addr());
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(c->Send("HEAD", url, auth()).has_value());
  Result<Reply> h = c->Read(/*head=*/true);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->headers.Get("Content-Length"), "20");
  EXPECT_EQ(h->body, "");

  Reply folder = req("GET", kTrash + "album.d1700000100");
  EXPECT_EQ(folder.status, 405);
  EXPECT_NE(folder.headers.Get("Allow").find("MOVE"), std::string::npos);
  EXPECT_EQ(req("PUT", url).status, 405);
  EXPECT_EQ(req("PUT", kTrash).status, 405);
}

// The Destination header names elsewhere.pdf, but the file must return to Docs/report.pdf, the
// place kept in its record, with the id it had before the deletion.
TEST_F(TrashDavTest, MoveRestoresToTheOriginalPlace) {
  Reply r = req("MOVE", kTrash + "report.pdf.d1700000000",
                {{"Destination", "http://" + srv_.Addr() + FilesURL("alice", "elsewhere.pdf")}});
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Length"), "0");
  EXPECT_EQ(testing::ReadFile(real("Docs/report.pdf")), "%PDF-1.4 report body");
  EXPECT_FALSE(std::filesystem::exists(real("elsewhere.pdf")));
  EXPECT_EQ(idOf("Docs/report.pdf"), reportID_);
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0].Name, "album");
  // A folder comes back whole.
  EXPECT_EQ(req("MOVE", kTrash + "album.d1700000100/").status, 201);
  EXPECT_EQ(testing::ReadFile(real("album/b.jpg")), "bb");
  EXPECT_TRUE(records().empty());
  // The restore used up the item, so its name no longer leads anywhere.
  EXPECT_EQ(req("MOVE", kTrash + "album.d1700000100/").status, 404);
}

TEST_F(TrashDavTest, DeletePurgesOneItemAndDeleteOnTheTrashEmptiesIt) {
  const std::vector<store::TrashItem> before = records();
  ASSERT_EQ(before.size(), 2u);
  Reply one = req("DELETE", kTrash + "album.d1700000100");
  EXPECT_EQ(one.status, 204);
  EXPECT_EQ(one.body, "");
  // The copies in `before` are needed here, since the album's record is already gone while its id
  // still gives the path to look at.
  EXPECT_FALSE(inTrash(before[1]));
  EXPECT_TRUE(inTrash(before[0]));
  ASSERT_EQ(records().size(), 1u);

  writeFile("more.txt", "m");
  ASSERT_NE(idOf("more.txt"), 0);
  deleteAt("more.txt", kT + 300);
  // Sent without the final slash, which must reach the same trash.
  Reply all = req("DELETE", "/remote.php/dav/trashbin/alice/trash");
  EXPECT_EQ(all.status, 204);
  EXPECT_EQ(all.body, "");
  EXPECT_TRUE(records().empty());
  // The id 0 only serves to form a path whose parent is alice's trash directory. An empty
  // directory shows that the files went along with their records.
  EXPECT_TRUE(std::filesystem::is_empty(
      std::filesystem::path(srv_.fs().TrashPath("alice", 0)).parent_path()));
  // bob's trash is his own.
  ASSERT_EQ(records("bob").size(), 1u);
  EXPECT_TRUE(inTrash(records("bob")[0]));
}

TEST_F(TrashDavTest, NamesThatNameNoItemOfTheUserAreNotFound) {
  // A well-formed item name with the right time, but the item is bob's: under alice's trash it
  // must be as unknown as the malformed ones. The others lack the suffix or its digits, carry
  // extra characters, have no name before it, are one second off, or add a path before or after
  // the item.
  const std::string bobs = records("bob").at(0).ItemName();
  for (std::string name :
       {std::string("report.pdf"), std::string("report.pdf.dabc"),
        std::string("report.pdf.d1700000000x"), std::string(".d1700000000"),
        std::string("report.pdf.d1700000001"), std::string("report.pdf.d"),
        std::string("Docs/report.pdf.d1700000000"), std::string("album.d1700000100/a.jpg"), bobs}) {
    for (std::string_view m : {"GET", "MOVE", "DELETE", "PROPFIND"}) {
      EXPECT_EQ(req(m, kTrash + name).status, 404) << m << " " << name;
    }
  }
  EXPECT_EQ(req("PROPFIND", "/remote.php/dav/trashbin/alice/other/").status, 404);
  // DELETE and MOVE were among the methods tried, so the counts show that no near match was acted
  // on.
  EXPECT_EQ(records().size(), 2u);
  EXPECT_EQ(records("bob").size(), 1u);
}

// Another user's trash is refused with 403 whether or not the item exists. User names are compared
// exactly, so "Alice" is not alice.
TEST_F(TrashDavTest, OnlyTheOwnerReachesATrash) {
  const std::string bobs = "/remote.php/dav/trashbin/bob/trash/";
  for (std::string_view m : {"PROPFIND", "DELETE"}) {
    Reply r = req(m, bobs);
    EXPECT_EQ(r.status, 403) << m;
    EXPECT_EQ(r.body, "Forbidden\n") << m;
  }
  EXPECT_EQ(req("MOVE", bobs + records("bob").at(0).ItemName()).status, 403);
  EXPECT_EQ(req("PROPFIND", "/remote.php/dav/trashbin/Alice/trash/").status, 403);
  EXPECT_EQ(records("bob").size(), 1u);

  EXPECT_EQ(srv_.Do("PROPFIND", kTrash).status, 401);
  EXPECT_EQ(srv_.Do("DELETE", kTrash).status, 401);
  EXPECT_EQ(records().size(), 2u);
  // OPTIONS asks for no credentials.
  Reply opt = srv_.Do("OPTIONS", kTrash);
  EXPECT_EQ(opt.status, 200);
  EXPECT_EQ(opt.headers.Get("DAV"), "1, 3, extended-mkcol");
  EXPECT_EQ(opt.headers.Get("Allow"), kDavMethods);
}

// A database that cannot answer is an error, never an empty or shorter trash.
TEST_F(TrashDavTest, AFailingDatabaseIsAnError) {
  struct Case {
    std::string table;
    std::string method;
    std::string target;
  } cases[] = {
      {"trash", "DELETE", kTrash},
      {"trash", "PROPFIND", kTrash},
      {"trash", "GET", kTrash + "report.pdf.d1700000000"},
      {"nodes", "PROPFIND", kTrash},
  };
  for (const Case& c : cases) {
    // With its table renamed, each query on it fails. The name is put back before the check,
    // because records() below and the next case need the table.
    store::ExecOn(srv_.st(), "ALTER TABLE " + c.table + " RENAME TO gone");
    Reply r = req(c.method, c.target, {{"Depth", "1"}});
    store::ExecOn(srv_.st(), "ALTER TABLE gone RENAME TO " + c.table);
    EXPECT_EQ(r.status, 500) << c.method << " " << c.target << " without " << c.table;
  }
  for (const store::TrashItem& item : records()) EXPECT_TRUE(inTrash(item)) << item.Name;
  EXPECT_EQ(records().size(), 2u);
}

// The disk refusing a rename out of the trash fails the request, and the
// item stays in the trash with its record, to be tried again.
TEST_F(TrashDavTest, AFailedRenameKeepsTheItem) {
  const std::vector<store::TrashItem> before = records();
  const std::string trashDir =
      std::filesystem::path(srv_.fs().TrashPath("alice", 0)).parent_path().string();
  // Returning 0 lets a call through and an errno value makes it fail, so just the renames with a
  // path under alice's trash directory break. DELETE is expected to fail by this as well as MOVE,
  // since both rename the item.
  disk_.SetRule([&](const tree::CallInfo& c) {
    return c.call == tree::Call::kRename && c.path.starts_with(trashDir) ? EIO : 0;
  });
  for (std::string_view m : {"DELETE", "MOVE"}) {
    EXPECT_EQ(req(m, kTrash + "report.pdf.d1700000000").status, 500) << m;
  }
  EXPECT_EQ(req("DELETE", kTrash).status, 500);
  disk_.SetRule({});
  ASSERT_EQ(records().size(), 2u);
  for (const store::TrashItem& item : before) EXPECT_TRUE(inTrash(item)) << item.Name;
  EXPECT_FALSE(std::filesystem::exists(real("Docs/report.pdf")));
  // With the rule gone the same request succeeds, which shows that the failed attempts left the
  // item in a usable state.
  EXPECT_EQ(req("DELETE", kTrash + "report.pdf.d1700000000").status, 204);
  EXPECT_FALSE(inTrash(before[0]));
}

}  // namespace
}  // namespace fh::server
