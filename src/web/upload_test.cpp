// Uploads from the page: the clients' upload handlers mounted below the web
// prefix, with the web session and its token instead of Basic credentials.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "http/test_client.h"
#include "server/testing.h"
#include "web/test_fixture.h"

namespace fh::web {
namespace {

namespace fsys = std::filesystem;
using testing::Fields;
using testing::Reply;

constexpr std::string_view kClientFiles = "/remote.php/dav/files/";

// alice, signed in, with bob's "pub" shared read-only with her.
class UploadTest : public testing::WebTest {
 protected:
  void SetUp() override {
    Make("bob", "pub/shared.txt", "from bob");
    ASSERT_TRUE(ts_.st().AddShare("bob", "pub", "alice", true).has_value());
    ASSERT_TRUE(ts_.fs().ReloadShares().has_value());
    SignIn();
  }

  void Make(std::string_view user, std::string_view path, std::string_view content = "x") {
    std::string p(path);
    const bool dir = p.ends_with('/');
    if (dir) p.pop_back();
    const fsys::path real = Real(user, p);
    fsys::create_directories(dir ? real : real.parent_path());
    if (!dir) std::ofstream(real, std::ios::binary) << content;
  }

  // A file's target on the web route: "/cloud/dav/files/<user>/<path>".
  static std::string WebFile(std::string_view user, std::string_view path) {
    return "/cloud/dav/files/" + server::testing::FilesURL(user, path).substr(kClientFiles.size());
  }
  static std::string WebUpload(std::string_view rest) {
    return "/cloud/dav/uploads/" + std::string(rest);
  }

  // The session's cookie and token, and `more`.
  Fields Session(Fields more = {}) {
    more.emplace_back("Cookie", "fernhold_web=" + cookie_);
    more.emplace_back("X-CSRF-Token", csrf_);
    return more;
  }
  Reply Web(std::string_view method, std::string_view target, Fields more = {},
            std::string_view body = {}) {
    return Admin(method, target, Session(std::move(more)), body);
  }
  // The same request to the clients' route on the main listener.
  Reply Client(std::string_view method, std::string_view path, Fields more = {},
               std::string_view body = {}) {
    more.push_back(server::testing::BasicAuth("alice", "secret-a"));
    return ts_.Do(method, server::testing::FilesURL("alice", path), more, body);
  }

  std::string Read(std::string_view user, std::string_view path) {
    return server::testing::ReadFile(Real(user, path));
  }
  std::vector<store::TrashItem> Trash() {
    auto items = ts_.st().trashQuery("WHERE owner=? ORDER BY id", {std::string("alice")});
    EXPECT_TRUE(items.has_value());
    return items ? *items : std::vector<store::TrashItem>{};
  }
  std::vector<std::string> TmpLeft() {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(ts_.fs().TmpDir("alice"))) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }
  std::string TransferDir(std::string_view t) {
    return ts_.fs().TmpDir("alice") + "/chunks/" + std::string(t);
  }
};

// Every method of both routes wants the session and its token, and the
// session's own user in the path; whatever is refused leaves nothing.
TEST_F(UploadTest, EveryMethodNeedsTheSessionTheTokenAndTheOwnPath) {
  ASSERT_EQ(Web("MKCOL", WebUpload("alice/t")).status, 201);
  const std::string move = "http://" + admin_->Addr() + WebFile("alice", "m.txt");
  struct Req {
    const char* method;
    std::string target;
    Fields fields;
    std::string body;
  };
  const std::vector<Req> reqs = {
      {"PUT", WebFile("alice", "x.txt"), {}, "data"},
      {"MKCOL", WebUpload("alice/u"), {}, ""},
      {"PUT", WebUpload("alice/t/1"), {}, "chunk"},
      {"PROPFIND", WebUpload("alice/t"), {{"Depth", "1"}}, ""},
      {"MOVE", WebUpload("alice/t/.file"), {{"Destination", move}}, ""},
      {"DELETE", WebUpload("alice/t"), {}, ""},
  };
  const std::string bobCookie = Login("bob", "secret-b");
  ASSERT_FALSE(bobCookie.empty());
  struct Cred {
    const char* what;
    Fields fields;
    int want;
  };
  const Cred creds[] = {
      {"nothing", {}, 401},
      {"cookie without token", {{"Cookie", "fernhold_web=" + cookie_}}, 403},
      {"short token",
       {{"Cookie", "fernhold_web=" + cookie_}, {"X-CSRF-Token", csrf_.substr(0, 16)}},
       403},
      // bob's token is a valid one, for another session.
      {"another session's token",
       {{"Cookie", "fernhold_web=" + cookie_},
        {"X-CSRF-Token", ts_.srv().signer().csrf(bobCookie)}},
       403},
      {"Basic credentials", {server::testing::BasicAuth("alice", "secret-a")}, 401},
  };
  for (const Req& q : reqs) {
    for (const Cred& c : creds) {
      SCOPED_TRACE(std::string(q.method) + " " + q.target + ", " + c.what);
      Fields f = c.fields;
      f.insert(f.end(), q.fields.begin(), q.fields.end());
      EXPECT_EQ(Admin(q.method, q.target, f, q.body).status, c.want);
    }
    // alice's session on bob's paths.
    std::string other = q.target;
    other.replace(other.find("/alice/"), 7, "/bob/");
    SCOPED_TRACE(std::string(q.method) + " " + q.target + ", as bob");
    Fields f = {{"Cookie", "fernhold_web=" + cookie_}, {"X-CSRF-Token", csrf_}};
    f.insert(f.end(), q.fields.begin(), q.fields.end());
    EXPECT_EQ(Admin(q.method, other, f, q.body).status, 403);
  }
  EXPECT_FALSE(fsys::exists(Real("alice", "x.txt")));
  EXPECT_FALSE(fsys::exists(Real("alice", "m.txt")));
  EXPECT_FALSE(fsys::exists(TransferDir("u")));
  EXPECT_TRUE(fsys::exists(TransferDir("t")));
  EXPECT_FALSE(fsys::exists(TransferDir("t") + "/1"));
  EXPECT_FALSE(fsys::exists(ts_.fs().TmpDir("bob") + "/chunks/t"));
}

// The web session is nothing to the clients' routes on the main listener.
TEST_F(UploadTest, TheMainListenerIgnoresTheWebSession) {
  const Fields session = Session();
  EXPECT_EQ(ts_.Do("PUT", server::testing::FilesURL("alice", "x.txt"), session, "data").status,
            401);
  EXPECT_EQ(ts_.Do("MKCOL", "/remote.php/dav/uploads/alice/t", session).status, 401);
  EXPECT_FALSE(fsys::exists(Real("alice", "x.txt")));
  EXPECT_FALSE(fsys::exists(TransferDir("t")));
}

// Where an upload cannot land, the page hears what a client hears, for a
// single PUT and for an assembly alike, and nothing is made.
TEST_F(UploadTest, RefusedTargetsAnswerAsForTheClients) {
  Make("alice", "folder/inside.txt", "in");
  struct Case {
    const char* what;
    const char* path;
    int want;
  } cases[] = {
      {"read-only share", "pub (bob)/new.txt", 403},
      {"over a file in a read-only share", "pub (bob)/shared.txt", 403},
      {"a folder's name", "folder", 405},
      {"a read-only share's own folder", "pub (bob)", 403},
      {"no parent folder", "missing/new.txt", 409},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Client("PUT", c.path, {}, "data").status, c.want);
    EXPECT_EQ(Web("PUT", WebFile("alice", c.path), {}, "data").status, c.want);
    const std::string t = "t" + std::to_string(n++);
    ASSERT_EQ(Web("MKCOL", WebUpload("alice/" + t)).status, 201);
    ASSERT_EQ(Web("PUT", WebUpload("alice/" + t + "/1"), {}, "data").status, 201);
    const std::string dest = "http://" + admin_->Addr() + WebFile("alice", c.path);
    EXPECT_EQ(Web("MOVE", WebUpload("alice/" + t + "/.file"),
                  {{"Destination", dest}, {"OC-Total-Length", "4"}})
                  .status,
              c.want);
  }
  EXPECT_EQ(Read("bob", "pub/shared.txt"), "from bob");
  EXPECT_TRUE(fsys::is_directory(Real("alice", "folder")));
  EXPECT_FALSE(fsys::exists(Real("bob", "pub/new.txt")));
  EXPECT_FALSE(fsys::exists(Real("alice", "missing")));
  // Only the chunk transfers stay, for the page to resume or abandon.
  EXPECT_EQ(TmpLeft(), std::vector<std::string>{"chunks"});
  // A 405 says what the route allows.
  Reply get = Web("GET", WebFile("alice", "folder/inside.txt"));
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.headers.Get("Allow"), "PUT");
  Reply copy = Web("COPY", WebUpload("alice/t0"));
  EXPECT_EQ(copy.status, 405);
  EXPECT_EQ(copy.headers.Get("Allow"), "MKCOL, PUT, PROPFIND, MOVE, DELETE");
}

// An upload whose connection is cut halfway: no reply, nothing at the
// target (an old file there unchanged), no working file left.
TEST_F(UploadTest, ACutOffUploadLeavesNothing) {
  Make("alice", "keep.txt", "old content");
  for (std::string_view path : {"keep.txt", "new.txt"}) {
    SCOPED_TRACE(path);
    auto c = server::testing::TestClient::Connect(admin_->Addr());
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->Send("PUT", WebFile("alice", path), Session({{"Content-Length", "100"}}),
                        std::string(50, 'z'))
                    .has_value());
    c->ShutdownWrite();
    EXPECT_TRUE(c->WaitClosed(std::chrono::seconds(5)));
    EXPECT_EQ(TmpLeft(), std::vector<std::string>{});
  }
  EXPECT_EQ(Read("alice", "keep.txt"), "old content");
  EXPECT_FALSE(fsys::exists(Real("alice", "new.txt")));
  EXPECT_TRUE(Trash().empty());
}

// A replace from the page sends the old version to the trash, by PUT and by
// assembly; a client's PUT over a file still discards it. The page's
// preconditions hold as for the clients.
TEST_F(UploadTest, AReplaceFromThePageKeepsTheOldVersionInTheTrash) {
  Make("alice", "a.txt", "version 1");
  Make("alice", "b.txt", "version 1");
  ASSERT_EQ(Web("PUT", WebFile("alice", "a.txt"), {}, "version 2").status, 204);
  EXPECT_EQ(Read("alice", "a.txt"), "version 2");

  ASSERT_EQ(Web("MKCOL", WebUpload("alice/t")).status, 201);
  ASSERT_EQ(Web("PUT", WebUpload("alice/t/1"), {}, "version ").status, 201);
  ASSERT_EQ(Web("PUT", WebUpload("alice/t/2"), {}, "2").status, 201);
  const std::string dest = "http://" + admin_->Addr() + WebFile("alice", "b.txt");
  ASSERT_EQ(
      Web("MOVE", WebUpload("alice/t/.file"), {{"Destination", dest}, {"OC-Total-Length", "9"}})
          .status,
      204);
  EXPECT_EQ(Read("alice", "b.txt"), "version 2");

  std::vector<store::TrashItem> trash = Trash();
  ASSERT_EQ(trash.size(), 2u);
  EXPECT_EQ(trash[0].Name, "a.txt");
  EXPECT_EQ(trash[1].Name, "b.txt");
  for (const store::TrashItem& item : trash) {
    EXPECT_EQ(server::testing::ReadFile(ts_.fs().TrashPath("alice", item.ID)), "version 1");
  }

  // A name taken meanwhile: the page's "create only" is refused, nothing moves.
  EXPECT_EQ(Web("PUT", WebFile("alice", "a.txt"), {{"If-None-Match", "*"}}, "version 3").status,
            412);
  EXPECT_EQ(Read("alice", "a.txt"), "version 2");

  ASSERT_EQ(Client("PUT", "a.txt", {}, "by a client").status, 204);
  EXPECT_EQ(Read("alice", "a.txt"), "by a client");
  EXPECT_EQ(Trash().size(), 2u);
  EXPECT_EQ(TmpLeft(), std::vector<std::string>{"chunks"});
}

// A transfer cut off in its second chunk: the listing names the chunks that
// are whole, the page sends the rest and the assembly puts the file in
// place. The Destination must be the web route's.
TEST_F(UploadTest, AnInterruptedChunkedUploadResumes) {
  ASSERT_EQ(Web("MKCOL", WebUpload("alice/t")).status, 201);
  ASSERT_EQ(Web("PUT", WebUpload("alice/t/1"), {}, "aaaa").status, 201);
  {
    auto c = server::testing::TestClient::Connect(admin_->Addr());
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->Send("PUT", WebUpload("alice/t/2"), Session({{"Content-Length", "4"}}), "bb")
                    .has_value());
    c->ShutdownWrite();
    EXPECT_TRUE(c->WaitClosed(std::chrono::seconds(5)));
  }
  // The page starts every try with MKCOL: on a transfer that exists it
  // keeps the chunks.
  ASSERT_EQ(Web("MKCOL", WebUpload("alice/t")).status, 201);
  Reply list = Web("PROPFIND", WebUpload("alice/t"), {{"Depth", "1"}});
  ASSERT_EQ(list.status, 207);
  EXPECT_NE(list.body.find("<d:href>/cloud/dav/uploads/alice/t/1</d:href>"), std::string::npos)
      << list.body;
  EXPECT_NE(list.body.find("<d:getcontentlength>4</d:getcontentlength>"), std::string::npos);
  EXPECT_EQ(list.body.find("/t/2<"), std::string::npos) << list.body;

  ASSERT_EQ(Web("PUT", WebUpload("alice/t/2"), {}, "bbbb").status, 201);
  const Fields total = {{"OC-Total-Length", "8"}};
  struct Case {
    std::string dest;
    int want;
  } cases[] = {
      {"http://" + admin_->Addr() + "/remote.php/dav/files/alice/whole.txt", 400},
      {"http://" + admin_->Addr() + WebFile("bob", "whole.txt"), 400},
      {"http://" + admin_->Addr() + WebFile("alice", "whole.txt"), 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    Fields f = total;
    f.emplace_back("Destination", c.dest);
    EXPECT_EQ(Web("MOVE", WebUpload("alice/t/.file"), f).status, c.want);
  }
  EXPECT_EQ(Read("alice", "whole.txt"), "aaaabbbb");
  EXPECT_FALSE(fsys::exists(Real("bob", "whole.txt")));
  EXPECT_FALSE(fsys::exists(TransferDir("t")));
  // Abandoning one is the clients' DELETE.
  ASSERT_EQ(Web("MKCOL", WebUpload("alice/u")).status, 201);
  EXPECT_EQ(Web("DELETE", WebUpload("alice/u")).status, 204);
  EXPECT_FALSE(fsys::exists(TransferDir("u")));
}

}  // namespace
}  // namespace fh::web
