// The JSON API and the file endpoint over HTTP, with the disk checked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "http/test_client.h"
#include "server/testing.h"
#include "web/test_fixture.h"

namespace fh::web {
namespace {

using nlohmann::json;
using testing::Fields;
using testing::Reply;

// alice, signed in, with bob sharing "pub" read-only and "rw" writable with
// her ("pub (bob)", "rw (bob)").
class APITest : public testing::WebTest {
 protected:
  // The folders go onto disk first, then the share records into the store, and only then does
  // ReloadShares let the file layer pick the shares up; the flag passed to AddShare is true for
  // read-only. A failed ASSERT here makes gtest skip the test body, so no test runs on a
  // half-built setup.
  void SetUp() override {
    Make("bob", "pub/shared.txt", "from bob");
    Make("bob", "rw/");
    ASSERT_TRUE(ts_.st().AddShare("bob", "pub", "alice", true).has_value());
    ASSERT_TRUE(ts_.st().AddShare("bob", "rw", "alice", false).has_value());
    ASSERT_TRUE(ts_.fs().ReloadShares().has_value());
    SignIn();
  }

  // A file (or, with a trailing "/", a folder) on disk, parents included.
  void Make(std::string_view user, std::string_view path, std::string_view content = "x") {
    // The view is copied because a trailing "/" is cut off before the path is resolved: "rw/"
    // becomes the folder "rw", while "pub/shared.txt" stays a file.
    std::string p(path);
    const bool dir = p.ends_with('/');
    if (dir) p.pop_back();
    const std::filesystem::path real = Real(user, p);
    std::filesystem::create_directories(dir ? real : real.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // content is on disk before the next request. An existing file is truncated.
    if (!dir) std::ofstream(real, std::ios::binary) << content;
  }
  // Looks at the disk directly and not through the API, so a reply that claims success without a
  // change is caught.
  bool Exists(std::string_view user, std::string_view path) {
    return std::filesystem::exists(Real(user, path));
  }
  // Drops the HTTP status and returns only the parsed body. Tests that care about the status call
  // Post themselves.
  json Op(const json& body) { return JSON(Post("/cloud/api/op", body.dump())); }

  // The entries of a listing by name.
  static std::map<std::string, json> ByName(const json& list) {
    // Lookup by name frees the tests from the order of the entries. Entries with the same name
    // would collapse into the last one, and at() throws when a key is missing.
    std::map<std::string, json> out;
    for (const json& e : list.at("entries")) out[e.at("name").get<std::string>()] = e;
    return out;
  }
};

TEST_F(APITest, ListsAFolder) {
  Make("alice", "a/notes.md", "12345");
  Make("alice", "a/sub/deep.bin", "1234567");
  Make("alice", "a/empty/");
  // Folder sizes come from the index: a listing of "a/sub" puts its file there.
  ASSERT_EQ(Get("/cloud/api/list?path=a/sub").status, 200);
  // The trailing slash is dropped by the handler: the reply names the folder "a", and the entry
  // paths hold a single slash.
  Reply r = Get("/cloud/api/list?path=a/");
  ASSERT_EQ(r.status, 200) << r.body;
  json list = JSON(r);
  EXPECT_EQ(list["path"], "a");
  EXPECT_EQ(list["readonly"], false);
  auto e = ByName(list);
  // This has to come before the lookups: operator[] on the map inserts a null for a missing name,
  // and contains() on a null is false, so the "does not contain" checks below would pass on an
  // entry that isn't there.
  ASSERT_EQ(e.size(), 3u) << r.body;
  EXPECT_EQ(e["notes.md"]["path"], "a/notes.md");
  EXPECT_EQ(e["notes.md"]["size"], 5);
  EXPECT_EQ(e["notes.md"]["mime"], "text/markdown");
  EXPECT_EQ(e["notes.md"]["text"], true);
  // For her own entries the "ro" and "owner" keys are left out altogether, not sent as false or
  // empty.
  EXPECT_FALSE(e["notes.md"].contains("ro"));
  EXPECT_FALSE(e["notes.md"].contains("owner"));
  EXPECT_EQ(e["sub"]["dir"], true);
  EXPECT_EQ(e["sub"]["size"], 7);  // the folder's content from the index
  EXPECT_FALSE(e["sub"].contains("mime"));
  // Keys in their fixed order (nlohmann::json sorts them, so on the text).
  EXPECT_NE(r.body.find(R"({"name":"empty","path":"a/empty","dir":true,"size":0,"mtime":)"),
            std::string::npos)
      << r.body;

  // A favorite is marked; an empty folder lists [] and not null.
  ASSERT_TRUE(ts_.st().SetFavorite("alice", e["notes.md"]["id"].get<int64_t>(), true).has_value());
  // The favorite was set in the store by node ID, behind the API's back, so this listing has to
  // read the mark afresh.
  EXPECT_EQ(ByName(JSON(Get("/cloud/api/list?path=a")))["notes.md"]["fav"], true);
  EXPECT_EQ(JSON(Get("/cloud/api/list?path=a/empty"))["entries"], json::array());

  // The root lists the own entries, then the shares with their owner.
  auto root = ByName(JSON(Get("/cloud/api/list")));
  EXPECT_EQ(root["a"]["dir"], true);
  EXPECT_EQ(root["pub (bob)"]["owner"], "bob");
  EXPECT_EQ(root["pub (bob)"]["ro"], true);
  EXPECT_FALSE(root["rw (bob)"].contains("ro"));
  // The folder as a whole reports "readonly" here, besides the "ro" on its entries.
  json inside = JSON(Get("/cloud/api/list?path=pub%20(bob)"));
  EXPECT_EQ(inside["readonly"], true);
  auto shared = ByName(inside);
  // The path carries the name under which alice sees the share, not bob's own "pub", so it can be
  // sent back to the API as it is.
  EXPECT_EQ(shared["shared.txt"]["path"], "pub (bob)/shared.txt");
  EXPECT_EQ(shared["shared.txt"]["owner"], "bob");
  EXPECT_EQ(shared["shared.txt"]["ro"], true);
}

TEST_F(APITest, RefusedListings) {
  Make("alice", "a/f.txt");
  struct Case {
    const char* target;
    int status;
    const char* error;
  };
  // A malformed path or one of the wrong kind gives 400, a well-formed path to nothing gives 404.
  // "a/../../bob" steps into "a", back to the root and then above it; "%00" decodes to a NUL byte.
  // The empty path, which the listing takes as the root, is refused by the file endpoint.
  const Case cases[] = {
      {"/cloud/api/list?path=../x", 400, "bad path"},
      {"/cloud/api/list?path=a/../../bob", 400, "bad path"},
      {"/cloud/api/list?path=a%00b", 400, "bad path"},
      {"/cloud/api/list?path=a/f.txt", 400, "not a folder"},
      {"/cloud/api/list?path=missing", 404, "Not Found"},
      {"/cloud/api/tree?path=..", 400, "bad path"},
      {"/cloud/file?path=../bob/x", 400, "bad path"},
      {"/cloud/file?path=", 400, "bad path"},
      {"/cloud/file?path=a", 400, "is a folder"},
      {"/cloud/file?path=a/none", 404, "Not Found"},
  };
  for (const Case& c : cases) {
    Reply r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // The whole object is compared, so an extra key in the error reply fails the test too. The
    // file endpoint answers errors in the same JSON form.
    EXPECT_EQ(JSON(r), json({{"error", c.error}})) << c.target << ": " << r.body;
  }
}

// Sizes of the chunks of a chunked reply read off the wire.
std::vector<size_t> ChunkSizes(const std::string& wire) {
  // Each chunk is a line with its size in hex, then the data, then another CRLF; a size of 0 ends
  // the body.
  std::vector<size_t> out;
  // The body begins after the blank line that ends the headers. Without one the result is empty,
  // which the caller's count check then reports.
  size_t at = wire.find("\r\n\r\n");
  if (at == std::string::npos) return out;
  at += 4;
  while (at < wire.size()) {
    const size_t eol = wire.find("\r\n", at);
    if (eol == std::string::npos) break;
    // Parsing stops at the first character that is not a hex digit, so a chunk extension after the
    // size does no harm. A line with no digits at all makes stoul throw.
    const size_t n = std::stoul(wire.substr(at, eol - at), nullptr, 16);
    if (n == 0) break;
    out.push_back(n);
    // Skips the CRLF after the size, the data and the CRLF after the data. With a size line "1f4"
    // at offset 100, eol is 103 and n is 500, so the next size line starts at 103 + 2 + 500 + 2 =
    // 607.
    at = eol + 2 + n + 2;
  }
  return out;
}

TEST_F(APITest, LargeFolderGoesOutInPieces) {
  constexpr int kFiles = 10000;
  const std::filesystem::path dir = Real("alice", "big");
  std::filesystem::create_directories(dir);
  // Creates an empty file and closes it at once, so ten thousand handles don't pile up.
  for (int i = 0; i < kFiles; ++i) std::ofstream(dir / ("file-" + std::to_string(i) + ".txt"));
  Reply r = Get("/cloud/api/list?path=big");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.chunked);
  // Get has already joined the chunks, as the body parses in one go. It can show that the reply
  // was chunked but not how large the pieces were, hence the raw request below.
  EXPECT_EQ(JSON(r)["entries"].size(), static_cast<size_t>(kFiles));

  // On the wire: many chunks, none near the whole reply (about 1.3 MB).
  auto c = http::testing::TestClient::Connect(admin_->Addr());
  ASSERT_TRUE(c.has_value());
  // Written by hand, so it needs the session cookie itself. "Connection: close" makes the server
  // end the connection after this reply, which reading to the end depends on.
  ASSERT_TRUE(c->Send("GET /cloud/api/list?path=big HTTP/1.1\r\nHost: h\r\nCookie: fernhold_web=" +
                      cookie_ + "\r\nConnection: close\r\n\r\n")
                  .has_value());
  Result<std::string> wire = c->ReadToEnd();
  ASSERT_TRUE(wire.has_value());
  std::vector<size_t> chunks = ChunkSizes(*wire);
  size_t total = 0, largest = 0;
  for (size_t n : chunks) {
    total += n;
    largest = std::max(largest, n);
  }
  // Both requests list the same unchanged folder, so the chunk sizes must add up to the length of
  // the first body. This also proves that the walk over the wire lost no chunk.
  EXPECT_EQ(total, r.body.size());
  EXPECT_GT(chunks.size(), 20u);
  EXPECT_LE(largest, 64u * 1024) << "the reply was built whole";
}

TEST_F(APITest, TreeSortsFoldersAndAddsShares) {
  // Created out of order on purpose, so the sorted result can't come from the order of creation.
  for (const char* d : {"b/", "A/", "c/", "b/inner/"}) Make("alice", d);
  Make("alice", "file.txt");
  json root = JSON(Get("/cloud/api/tree"));
  std::vector<std::string> names;
  for (const json& d : root["dirs"]) names.push_back(d["name"]);
  // Shares come after all of her own folders instead of being sorted among them. "file.txt" is
  // absent because the tree holds folders only, and "inner" because a reply covers just one level.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "c", "pub (bob)", "rw (bob)"}));
  EXPECT_EQ(root["dirs"][3], json({{"name", "pub (bob)"}, {"path", "pub (bob)"}}));
  EXPECT_EQ(JSON(Get("/cloud/api/tree?path=b"))["dirs"],
            json::parse(R"([{"name":"inner","path":"b/inner"}])"));
  EXPECT_EQ(JSON(Get("/cloud/api/tree?path=c"))["dirs"], json::array());
}

// The steps build on each other. The copy puts y.txt into "c", the move takes a/y.txt away but
// leaves a/x.txt, the rename turns that into a/z.txt, and the delete at the end removes "c" with
// the copied file and the new folder in it. Reordering them breaks the later checks.
TEST_F(APITest, FileOperationsChangeTheDisk) {
  // The three contents differ so that reading a file back tells which one ended up there.
  Make("alice", "a/x.txt", "one");
  Make("alice", "a/y.txt", "two");
  Make("alice", "b/x.txt", "other");
  Make("alice", "c/");

  // In nlohmann's brace lists, a list becomes an object only if each element is a pair starting
  // with a string. The outer list is therefore an object, while {"a/y.txt"} stays an array of one.
  json copy = Op({{"op", "copy"}, {"items", {"a/y.txt"}}, {"dest", "c"}});
  EXPECT_EQ(copy, json::parse(R"({"ok":true,"results":[{"path":"a/y.txt","ok":true}]})"));
  EXPECT_EQ(server::testing::ReadFile(Real("alice", "c/y.txt")), "two");
  EXPECT_TRUE(Exists("alice", "a/y.txt"));

  // Never over an existing file; the rest of the batch goes on.
  json move = Op({{"op", "move"}, {"items", {"a/x.txt", "a/y.txt"}}, {"dest", "b"}});
  // The overall "ok" is false as soon as one item fails. The results keep the order of the
  // request, each with its own "ok".
  EXPECT_EQ(move["ok"], false);
  EXPECT_EQ(move["results"][0],
            json({{"path", "a/x.txt"},
                  {"ok", false},
                  {"error", "a file or folder with that name already exists there"}}));
  EXPECT_EQ(move["results"][1], json({{"path", "a/y.txt"}, {"ok", true}}));
  // A refused move must leave both files alone: the source still reads "one" and the one in the
  // way still "other".
  EXPECT_EQ(server::testing::ReadFile(Real("alice", "a/x.txt")), "one");
  EXPECT_EQ(server::testing::ReadFile(Real("alice", "b/x.txt")), "other");
  EXPECT_EQ(server::testing::ReadFile(Real("alice", "b/y.txt")), "two");
  EXPECT_FALSE(Exists("alice", "a/y.txt"));

  // "name" is only the new last part of the path; the file stays in its folder.
  EXPECT_EQ(Op({{"op", "rename"}, {"items", {"a/x.txt"}}, {"name", "z.txt"}})["ok"], true);
  EXPECT_EQ(server::testing::ReadFile(Real("alice", "a/z.txt")), "one");
  EXPECT_FALSE(Exists("alice", "a/x.txt"));

  // mkdir takes no items; its single result carries the path of the new folder. A missing
  // destination is likewise reported in that result and not as a bad request.
  EXPECT_EQ(Op({{"op", "mkdir"}, {"dest", "c"}, {"name", "new"}}),
            json::parse(R"({"ok":true,"results":[{"path":"c/new","ok":true}]})"));
  EXPECT_TRUE(std::filesystem::is_directory(Real("alice", "c/new")));
  EXPECT_EQ(Op({{"op", "mkdir"}, {"dest", "nowhere"}, {"name", "new"}})["results"][0]["error"],
            "destination folder does not exist");

  json del = Op({{"op", "delete"}, {"items", {"c", "gone"}}});
  EXPECT_EQ(del["results"][0], json({{"path", "c"}, {"ok", true}}));
  EXPECT_EQ(del["results"][1], json({{"path", "gone"}, {"ok", false}, {"error", "not found"}}));
  EXPECT_FALSE(Exists("alice", "c"));
  // Into the trash, as a WebDAV DELETE does.
  Result<std::vector<store::TrashItem>> trash =
      ts_.st().trashQuery("WHERE owner=?", {std::string("alice")});
  ASSERT_TRUE(trash.has_value());
  // The folder goes in as one item, not one for each thing inside it, and the failed "gone" leaves
  // no record.
  ASSERT_EQ(trash->size(), 1u);
  EXPECT_EQ((*trash)[0].Name, "c");

  EXPECT_EQ(Op({{"op", "delete"}, {"items", json::array()}}),
            json::parse(R"({"ok":true,"results":[]})"));
}

TEST_F(APITest, RefusedOperations) {
  Make("alice", "a/x.txt");
  struct Case {
    const char* body;
    const char* error;
  };
  // These are refused as a whole with 400 and one error, without results per item. The second case
  // has a valid item ahead of the bad one. Of the two IDs, 12345678901234567890 is above the int64
  // maximum of 9223372036854775807 and the other is one below the minimum, so neither may be
  // squeezed into an ID.
  const Case cases[] = {
      {R"({"op":"delete","items":["../bob/pub"]})", "bad path"},
      {R"({"op":"delete","items":["a/x.txt","a\u0000b"]})", "bad path"},
      {R"({"op":"delete","items":[""]})", "bad path"},
      {R"({"op":"copy","items":["a/x.txt"],"dest":"../bob"})", "bad destination"},
      {R"({"op":"mkdir","dest":"a","name":"x/y"})", "bad folder name"},
      {R"({"op":"mkdir","dest":"a","name":".."})", "bad folder name"},
      {R"({"op":"rename","items":["a/x.txt","a"],"name":"n"})",
       "give one item and a valid new name"},
      {R"({"op":"rename","items":["a/x.txt"],"name":""})", "give one item and a valid new name"},
      {R"({"op":"chmod","items":["a/x.txt"]})", "unknown operation"},
      {R"({"op":"delete","items":"a/x.txt"})", "bad request"},
      {R"({"op":"delete","id":12345678901234567890})", "bad request"},
      {R"({"op":"delete","id":-9223372036854775809})", "bad request"},
      {R"([1,2])", "bad request"},
      {R"({"op":"delete",)", "bad request"},
  };
  for (const Case& c : cases) {
    Reply r = Post("/cloud/api/op", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(JSON(r), json({{"error", c.error}})) << c.body << ": " << r.body;
  }
  // The file was a valid first item in one of the cases, so its survival shows that all paths are
  // checked before anything is deleted.
  EXPECT_TRUE(Exists("alice", "a/x.txt"));

  // A 1 MiB run of "[" and a body over 1 MiB are bad requests, not a crash.
  for (const std::string& body :
       {std::string(1 << 20, '['),
        R"({"op":"delete","items":[],"name":")" + std::string(1 << 20, 'n') + "\"}"}) {
    // The second body is well-formed and its empty item list would otherwise succeed, so its
    // length alone is what gets it refused.
    Reply r = Post("/cloud/api/op", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(JSON(r), json({{"error", "bad request"}}));
  }
  for (const char* target : {"/cloud/api/op", "/cloud/api/albumop"}) {
    Reply get = Get(target);
    EXPECT_EQ(get.status, 405) << target;
    EXPECT_EQ(JSON(get), json({{"error", "POST only"}})) << target;
  }
}

TEST_F(APITest, ReadOnlySharesAreRefused) {
  Make("alice", "mine.txt", "mine");
  json into = Op({{"op", "copy"}, {"items", {"mine.txt"}}, {"dest", "pub (bob)"}});
  EXPECT_EQ(into["results"][0]["error"], "The destination is read-only");
  json out = Op({{"op", "move"}, {"items", {"pub (bob)/shared.txt"}}, {"dest", ""}});
  EXPECT_EQ(out["results"][0]["error"], "The source is read-only: copy it instead of moving");
  json del = Op({{"op", "delete"}, {"items", {"pub (bob)/shared.txt"}}});
  EXPECT_EQ(del["results"][0]["error"], "not allowed");
  // Checked in bob's own tree, where the share really lives, so a refusal that had already written
  // or removed something would show.
  EXPECT_FALSE(Exists("bob", "pub/mine.txt"));
  EXPECT_TRUE(Exists("bob", "pub/shared.txt"));
  // Copying out of it is fine, and so is writing into the writable share.
  EXPECT_EQ(Op({{"op", "copy"}, {"items", {"pub (bob)/shared.txt"}}, {"dest", ""}})["ok"], true);
  EXPECT_EQ(server::testing::ReadFile(Real("alice", "shared.txt")), "from bob");
  // Moving into a writable share crosses users: the file lands in bob's tree.
  EXPECT_EQ(Op({{"op", "move"}, {"items", {"mine.txt"}}, {"dest", "rw (bob)"}})["ok"], true);
  EXPECT_EQ(server::testing::ReadFile(Real("bob", "rw/mine.txt")), "mine");
}

TEST_F(APITest, Albums) {
  Make("alice", "p/one.jpg");
  Make("alice", "p/two.jpg");
  Make("bob", "theirs.jpg");
  // EXPECT and not ASSERT, since gtest's fatal checks need a function returning void. On failure
  // the ID is 0 and the test goes on, already marked as failed.
  auto id = [&](std::string_view user, std::string_view path) {
    Result<store::Node> n = ts_.fs().NodeFor(user, path);
    EXPECT_TRUE(n.has_value()) << path;
    return n ? n->ID : int64_t{0};
  };
  const int64_t one = id("alice", "p/one.jpg"), two = id("alice", "p/two.jpg");
  const int64_t theirs = id("bob", "theirs.jpg");
  // Made straight in the store, because the only web session here is alice's.
  Result<store::Album> bobs = ts_.st().CreateAlbum("bob", "Bob's");
  ASSERT_TRUE(bobs.has_value());

  Reply made = Post("/cloud/api/albumop", R"({"op":"create","name":"Trip"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const int64_t album = JSON(made)["id"];
  Reply again = Post("/cloud/api/albumop", R"({"op":"create","name":"Trip"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(JSON(again), json({{"error", "an album with that name already exists"}}));

  // Items may be given by path: the image is added, and the folder "p" is skipped, not expanded
  // into its files.
  json add = JSON(Post("/cloud/api/albumop",
                       json({{"op", "add"}, {"id", album}, {"items", {"p/one.jpg", "p"}}}).dump()));
  EXPECT_EQ(add, json::parse(R"({"ok":true,"added":1,"skipped":1})"));
  // One already in, one new, one of another user's files: added 1, skipped 1.
  add = JSON(Post("/cloud/api/albumop",
                  json({{"op", "add"}, {"id", album}, {"ids", {one, two, theirs}}}).dump()));
  EXPECT_EQ(add, json::parse(R"({"ok":true,"added":1,"skipped":1})"));

  json albums = JSON(Get("/cloud/api/albums"));
  // The count of 2 shows that the repeated image was not stored twice and bob's not at all. The
  // cover is a node ID, here that of the image added last.
  EXPECT_EQ(albums,
            json::parse(R"({"albums":[{"id":)" + std::to_string(album) +
                        R"(,"name":"Trip","count":2,"cover":)" + std::to_string(two) + "}]}"));
  json one_album = JSON(Get("/cloud/api/album?id=" + std::to_string(album)));
  EXPECT_EQ(one_album["album"], json({{"id", album}, {"name", "Trip"}}));
  ASSERT_EQ(one_album["entries"].size(), 2u);
  EXPECT_EQ(one_album["entries"][0]["path"], "p/one.jpg");

  // Another user's album is no album of hers.
  const std::string b = std::to_string(bobs->ID);
  Reply theirs_album = Get("/cloud/api/album?id=" + b);
  EXPECT_EQ(theirs_album.status, 404);
  EXPECT_EQ(JSON(theirs_album), json({{"error", "no such album"}}));
  // The name is a valid one and the answer is still 404 for each operation, the same as for an
  // album that doesn't exist, so nothing reveals that the ID is in use.
  for (const char* op : {"add", "rename", "delete", "remove"}) {
    Reply r = Post("/cloud/api/albumop",
                   R"({"op":")" + std::string(op) + R"(","id":)" + b + R"(,"name":"x"})");
    EXPECT_EQ(r.status, 404) << op;
  }
  // Asks the store directly, since a rename or delete could have taken effect behind the 404.
  Result<std::vector<store::Album>> still = ts_.st().ListAlbums("bob");
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->size(), 1u);
  EXPECT_EQ((*still)[0].Name, "Bob's");

  EXPECT_EQ(Post("/cloud/api/albumop",
                 R"({"op":"rename","id":)" + std::to_string(album) + R"(,"name":"a/b"})")
                .status,
            400);
  EXPECT_EQ(Post("/cloud/api/albumop", R"({"op":"twist"})").status, 400);
  EXPECT_EQ(JSON(Post("/cloud/api/albumop",
                      json({{"op", "remove"}, {"id", album}, {"ids", {one}}}).dump())),
            json({{"ok", true}}));
  // Down from 2 after removing one image; the album itself stays until it is deleted.
  EXPECT_EQ(JSON(Get("/cloud/api/albums"))["albums"][0]["count"], 1);
  EXPECT_EQ(JSON(Post("/cloud/api/albumop", json({{"op", "delete"}, {"id", album}}).dump())),
            json({{"ok", true}}));
  EXPECT_EQ(JSON(Get("/cloud/api/albums")), json::parse(R"({"albums":[]})"));
  // An album only refers to its files: neither taking the image out nor deleting the album touches
  // the disk.
  EXPECT_TRUE(Exists("alice", "p/one.jpg"));
}

TEST_F(APITest, FileInlineOrAttachment) {
  Make("alice", "notes.md", "# hi");
  Make("alice", "page.html", "<script>alert(1)</script>");
  Make("alice", "movie.mp4", "mp4");
  Make("alice", "photo name.jpg", "jpg");
  // These two names hold raw CR and LF and a byte that is not valid UTF-8, both legal in a Linux
  // file name, so they can reach the header code from a real folder.
  Make("alice", "bad\r\nSet-Cookie: x=1.txt", "crlf");
  Make("alice", "caf\xc3\xa9 \xff.pdf", "pdf");
  struct Case {
    const char* target;
    const char* type;
    const char* disposition;
  };
  // Markdown goes out as plain text, though the listing calls it text/markdown. HTML loses its
  // type and becomes a download, so a browser won't run its script with the session of this site.
  // "dl=1" changes only the disposition: the movie remains video/mp4.
  const Case cases[] = {
      {"/cloud/file?path=notes.md", "text/plain; charset=utf-8", "inline; filename=notes.md"},
      {"/cloud/file?path=page.html", "application/octet-stream", "attachment; filename=page.html"},
      {"/cloud/file?path=movie.mp4", "video/mp4", "inline; filename=movie.mp4"},
      {"/cloud/file?path=movie.mp4&dl=1", "video/mp4", "attachment; filename=movie.mp4"},
      {"/cloud/file?path=photo%20name.jpg", "image/jpeg", "inline; filename=\"photo name.jpg\""},
      {"/cloud/file?path=bad%0D%0ASet-Cookie:%20x%3D1.txt", "text/plain; charset=utf-8",
       "inline; filename*=utf-8''bad%0D%0ASet-Cookie%3A%20x%3D1.txt"},
      {"/cloud/file?path=caf%C3%A9%20%FF.pdf&dl=1", "application/pdf",
       "attachment; filename*=utf-8''caf%C3%A9%20%FF.pdf"},
  };
  for (const Case& c : cases) {
    Reply r = Get(c.target);
    ASSERT_EQ(r.status, 200) << c.target << ": " << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), c.type) << c.target;
    EXPECT_EQ(r.headers.Get("Content-Disposition"), c.disposition) << c.target;
    EXPECT_EQ(r.headers.Get("Cache-Control"), "private, no-cache") << c.target;
    // If the CRLF in the file name got into the header unescaped, the rest of the name would
    // become a Set-Cookie header of its own.
    EXPECT_FALSE(r.headers.Has("Set-Cookie")) << c.target;
    EXPECT_EQ(r.headers.Get("ETag").front(), '"') << c.target;
  }
  EXPECT_EQ(Get("/cloud/file?path=page.html").body, "<script>alert(1)</script>");
  // The ordinary content serving: ranges and conditional requests.
  Reply range = Admin("GET", "/cloud/file?path=notes.md",
                      {{"Cookie", "fernhold_web=" + cookie_}, {"Range", "bytes=2-"}});
  // The file is "# hi": bytes 0 and 1 are "# ", so everything from byte 2 on is "hi".
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "hi");
  // The tag is sent back exactly as received, quotes included. Admin takes its headers as given,
  // so the cookie has to be passed along by hand.
  const std::string tag = Get("/cloud/file?path=notes.md").headers.Get("ETag");
  Reply same = Admin("GET", "/cloud/file?path=notes.md",
                     {{"Cookie", "fernhold_web=" + cookie_}, {"If-None-Match", tag}});
  EXPECT_EQ(same.status, 304);
  // Another user's files are not reachable by path.
  EXPECT_EQ(Get("/cloud/file?path=pub/shared.txt").status, 404);
}

TEST(ContentDispositionTest, NoControlByteReachesTheHeader) {
  struct Case {
    std::string name, want;
  };
  // The name takes one of three forms. A plain token stays bare; spaces, quotes, backslashes or
  // semicolons make it a quoted string with backslash escapes; a control or non-ASCII byte makes
  // it filename* with percent escapes, where a quote turns into %22. The NUL case gives its length
  // of 5, since the literal alone would end at "nul".
  const Case cases[] = {
      {"a.txt", "inline; filename=a.txt"},
      {"two words.txt", "inline; filename=\"two words.txt\""},
      {"q\"uote\\d.txt", "inline; filename=\"q\\\"uote\\\\d.txt\""},
      {"semi;colon", "inline; filename=\"semi;colon\""},
      {"line\nfeed", "inline; filename*=utf-8''line%0Afeed"},
      {"cr\r", "inline; filename*=utf-8''cr%0D"},
      {std::string("nul\0x", 5), "inline; filename*=utf-8''nul%00x"},
      {"tab\t\x7f", "inline; filename*=utf-8''tab%09%7F"},
      {"\xc3\xa9t\xc3\xa9 \"x\".txt", "inline; filename*=utf-8''%C3%A9t%C3%A9%20%22x%22.txt"},
      {"\xff\xfe", "inline; filename*=utf-8''%FF%FE"},
  };
  for (const Case& c : cases) {
    const std::string got = ContentDisposition("inline", c.name);
    EXPECT_EQ(got, c.want) << c.want;
    // Only printable ASCII passes. A byte from 0x80 up fails whether char is signed, being
    // negative then, or unsigned.
    for (char ch : got) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << c.want;
  }
}

// A fit preview of the box asked for (one of four; anything else is 512),
// through the same step as the clients' previews; every failure is a plain
// 404, the preview step's own (a text file here) with the page's one-hour
// caching.
TEST_F(APITest, PreviewServesTheBoxAskedForOrNotFound) {
  Make("alice", "p/one.jpg");
  Make("alice", "p/notes.txt");
  Make("bob", "private/theirs.jpg");
  auto id = [&](std::string_view user, std::string_view path) {
    Result<store::Node> n = ts_.fs().NodeFor(user, path);
    EXPECT_TRUE(n.has_value()) << path;
    return n ? std::to_string(n->ID) : std::string("0");
  };
  const std::string one = id("alice", "p/one.jpg");
  Result<store::Node> node = ts_.fs().NodeFor("alice", "p/one.jpg");
  ASSERT_TRUE(node.has_value());
  struct Case {
    std::string s;
    std::string box;
  };
  for (const Case& c : {Case{"256", "256x256"}, Case{"2048", "2048x2048"}, Case{"300", "512x512"},
                        Case{"", "512x512"}}) {
    Reply r = Get("/cloud/preview?id=" + one + "&s=" + c.s);
    EXPECT_EQ(r.status, 200) << c.s;
    EXPECT_EQ(r.headers.Get("Content-Type"), "image/jpeg") << c.s;
    EXPECT_EQ(r.headers.Get("Cache-Control"), "private, max-age=86400") << c.s;
    // The tag joins the file's own ETag with the box, so each size is cached apart and a changed
    // file gives new tags. For s=300 it ends in "-512x512", the box really used.
    EXPECT_EQ(r.headers.Get("ETag"), "\"" + node->ETag + "-" + c.box + "\"") << c.s;
    // The file on disk holds just "x", so these bytes come from the test renderer and not from
    // decoding an image.
    EXPECT_EQ(r.body, preview::testing::kTinyJpeg) << c.s;
  }
  // Only the first call is looked at and the number is left open; "300" and the empty size ask for
  // the same box.
  const std::vector<preview::testing::RenderCall> calls = render_->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_FALSE(calls.front().box.cover);
  // A text file, a folder, another user's image, an ID that is no number and an unknown ID all get
  // the same status and body, so the reply doesn't tell whether an ID exists.
  for (const std::string& bad :
       {id("alice", "p/notes.txt"), id("alice", "p"), id("bob", "private/theirs.jpg"),
        std::string("x"), std::string("999999")}) {
    Reply r = Get("/cloud/preview?id=" + bad + "&s=256");
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.body, "404 page not found\n") << bad;
  }
  EXPECT_EQ(Get("/cloud/preview?id=" + id("alice", "p/notes.txt")).headers.Get("Cache-Control"),
            "private, max-age=3600");
  // A valid ID without the cookie gives 401 and not 404: the sign-in is checked first.
  EXPECT_EQ(Admin("GET", "/cloud/preview?id=" + one).status, 401);
}

}  // namespace
}  // namespace fh::web
