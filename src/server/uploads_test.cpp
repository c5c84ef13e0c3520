#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server/testing.h"
#include "tree/disk.h"

namespace fh::server {
namespace {

namespace fsys = std::filesystem;
using testing::BasicAuth;
using testing::Fields;
using testing::FilesURL;
using testing::Reply;
using testing::TestServer;
using testing::TestServerOptions;

constexpr std::string_view kUploads = "/remote.php/dav/uploads/";

class UploadsTest : public ::testing::Test {
 protected:
  UploadsTest() : srv_(withDisk(disk_)) {}
  static TestServerOptions withDisk(tree::FaultDisk& d) {
    TestServerOptions o;
    o.disk = &d;
    return o;
  }
  void SetUp() override {
    srv_.AddUser("alice", "pw-alice");
    srv_.AddUser("bob", "pw-bob");
  }
  void TearDown() override {
    disk_.SetRule({});
    srv_.srv().tree().SetRenameHookForTest({});
  }

  static Fields auth(Fields more = {}, std::string_view who = "alice") {
    more.insert(more.begin(), BasicAuth(who, who == "alice" ? "pw-alice" : "pw-bob"));
    return more;
  }
  std::string url(std::string_view rest) { return std::string(kUploads) + std::string(rest); }
  Reply req(std::string_view method, std::string_view rest, Fields extra = {},
            std::string_view body = {}) {
    return srv_.Do(method, url(rest), auth(std::move(extra)), body);
  }
  std::string dest(std::string_view path, std::string_view user = "alice") {
    return "http://" + srv_.Addr() + FilesURL(user, path);
  }
  Reply assemble(std::string_view transfer, std::string_view target, Fields extra = {}) {
    extra.emplace_back("Destination", dest(target));
    return req("MOVE", "alice/" + std::string(transfer) + "/.file", std::move(extra));
  }
  // A transfer with the given chunks (name, content).
  void upload(std::string_view transfer,
              const std::vector<std::pair<std::string, std::string>>& chunks) {
    ASSERT_EQ(req("MKCOL", "alice/" + std::string(transfer)).status, 201);
    for (const auto& [name, body] : chunks) {
      ASSERT_EQ(req("PUT", "alice/" + std::string(transfer) + "/" + name, {}, body).status, 201)
          << name;
    }
  }
  std::string real(std::string_view path, std::string_view owner = "alice") {
    return srv_.fs().Real(owner, path);
  }
  std::string transferDir(std::string_view t) {
    return srv_.fs().TmpDir("alice") + "/chunks/" + std::string(t);
  }
  std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    if (!fsys::exists(dir)) return out;
    for (const auto& e : fsys::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  tree::FaultDisk disk_;
  TestServer srv_;
};

TEST_F(UploadsTest, ChunksAreJoinedInOrderAndEndAsAPutDoes) {
  struct Case {
    const char* target;
    std::vector<std::pair<std::string, std::string>> chunks;
    const char* want;
  } cases[] = {
      {"numbers.txt", {{"10", "c"}, {"2", "b"}, {"1", "a"}}, "abc"},
      {"mixed.txt", {{"a", "y"}, {"b", "z"}, {"10", "x"}}, "xyz"},
      {"signed.txt", {{"-1", "b"}, {"-2", "a"}, {"3", "c"}}, "abc"},
      {"one.txt", {{"00001", "only"}}, "only"},
      {"empty-chunk.txt", {{"1", "a"}, {"2", ""}, {"3", "c"}}, "ac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    upload("t", c.chunks);
    Reply r = assemble("t", c.target,
                       {{"OC-Total-Length", std::to_string(std::string(c.want).size())},
                        {"X-OC-Mtime", "1600000000"}});
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(testing::ReadFile(real(c.target)), c.want);
    EXPECT_EQ(r.headers.Get("X-OC-MTime"), "accepted");
    struct stat st {};
    ASSERT_EQ(::stat(real(c.target).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000);
    Result<store::Node> n = srv_.fs().NodeFor("alice", c.target);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(r.headers.Get("ETag"), "\"" + n->ETag + "\"");
    EXPECT_EQ(r.headers.Get("OC-FileId"), srv_.srv().fileID(n->ID));
    EXPECT_FALSE(fsys::exists(transferDir("t")));
    EXPECT_EQ(names(srv_.fs().TmpDir("alice")), std::vector<std::string>{"chunks"});
  }
  upload("t", {{"1", "new"}});
  EXPECT_EQ(assemble("t", "one.txt").status, 204);
  EXPECT_EQ(testing::ReadFile(real("one.txt")), "new");
}

TEST_F(UploadsTest, RequestsThatAreRefused) {
  upload("t1", {{"1", "x"}});
  srv_.fs().EnsureUser("bob").value();
  fsys::create_directories(real("folder"));
  fsys::create_directories(real("ro", "bob"));
  ASSERT_TRUE(srv_.st().AddShare("bob", "ro", "alice", true).has_value());
  ASSERT_TRUE(srv_.fs().ReloadShares().has_value());
  struct Case {
    const char* what;
    const char* method;
    std::string rest;
    Fields extra;
    int want;
    const char* body;
  } cases[] = {
      {"another user's transfer", "MKCOL", "bob/t1", {}, 403, "Forbidden\n"},
      {"transfer name too long", "MKCOL", "alice/" + std::string(129, 'a'), {}, 400, nullptr},
      {"transfer name with a blank", "MKCOL", "alice/a%20b", {}, 400, nullptr},
      {"transfer of dots only", "MKCOL", "alice/...", {}, 400, nullptr},
      {"chunk name too long", "PUT", "alice/t1/" + std::string(65, '1'), {}, 400, nullptr},
      {"chunk of dots only", "PUT", "alice/t1/...", {}, 400, nullptr},
      {"chunk named as in progress", "PUT", "alice/t1/2.part", {}, 400, nullptr},
      {"chunk into no transfer", "PUT", "alice/never/1", {}, 404, "Not Found\n"},
      {"PUT of the file", "PUT", "alice/t1/.file", {}, 405, nullptr},
      {"MOVE of a chunk", "MOVE", "alice/t1/1", {{"Destination", dest("x")}}, 405, nullptr},
      {"GET of the uploads", "GET", "alice", {}, 404, nullptr},
      {"no chunks",
       "MOVE",
       "alice/empty/.file",
       {{"Destination", dest("x")}},
       409,
       "Conflict: no chunks\n"},
      {"no transfer", "MOVE", "alice/never/.file", {{"Destination", dest("x")}}, 404, nullptr},
      {"onto a folder", "MOVE", "alice/t1/.file", {{"Destination", dest("folder")}}, 405, nullptr},
      {"no parent", "MOVE", "alice/t1/.file", {{"Destination", dest("none/x")}}, 409, nullptr},
      {"read-only share",
       "MOVE",
       "alice/t1/.file",
       {{"Destination", dest("ro (bob)/x")}},
       403,
       nullptr},
      {"outside the files",
       "MOVE",
       "alice/t1/.file",
       {{"Destination", dest("x", "bob")}},
       400,
       nullptr},
      {"no destination", "MOVE", "alice/t1/.file", {}, 400, nullptr},
      {"a stale tag",
       "MOVE",
       "alice/t1/.file",
       {{"Destination", dest("x")}, {"If-Match", "\"no\""}},
       412,
       nullptr},
  };
  ASSERT_EQ(req("MKCOL", "alice/empty").status, 201);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = req(c.method, c.rest, c.extra);
    EXPECT_EQ(r.status, c.want) << r.body;
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // None of them used a chunk or made a file.
  EXPECT_EQ(names(transferDir("t1")), std::vector<std::string>{"1"});
  EXPECT_FALSE(fsys::exists(real("x")));
  EXPECT_EQ(names(srv_.fs().TmpDir("alice")), std::vector<std::string>{"chunks"});
}

TEST_F(UploadsTest, PreconditionsOnTheTargetAreThoseOfAPut) {
  std::ofstream(real("doc.txt")) << "theirs";
  Result<store::Node> n = srv_.fs().NodeFor("alice", "doc.txt");
  ASSERT_TRUE(n.has_value());
  const std::string tag = "\"" + n->ETag + "\"";
  upload("t", {{"1", "mine"}});
  for (const Fields& stale : {Fields{{"If", "([\"other\"])"}}, Fields{{"If-Match", "\"other\""}},
                              Fields{{"If-None-Match", "*"}}}) {
    EXPECT_EQ(assemble("t", "doc.txt", stale).status, 412) << stale[0].first;
    EXPECT_EQ(testing::ReadFile(real("doc.txt")), "theirs");
    EXPECT_EQ(names(transferDir("t")), std::vector<std::string>{"1"});
  }
  EXPECT_EQ(assemble("t", "doc.txt", {{"If", "([" + tag + "])"}}).status, 204);
  EXPECT_EQ(testing::ReadFile(real("doc.txt")), "mine");
}

TEST_F(UploadsTest, ATotalLengthThatDiffersLeavesTheTargetAlone) {
  std::ofstream(real("t.bin")) << "before";
  upload("t", {{"1", "abc"}, {"2", "de"}});
  Reply r = assemble("t", "t.bin", {{"OC-Total-Length", "6"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "size mismatch: got 5, expected 6\n");
  EXPECT_EQ(testing::ReadFile(real("t.bin")), "before");
  EXPECT_EQ(names(transferDir("t")), std::vector<std::string>{});
  EXPECT_EQ(names(srv_.fs().TmpDir("alice")), std::vector<std::string>{"chunks"});
}

TEST_F(UploadsTest, ListingForResumption) {
  upload("t", {{"2", "bb"}, {"1", "a"}});
  std::ofstream(transferDir("t") + "/3.0123.part") << "in progress";
  Reply all = req("PROPFIND", "alice/t", {{"Depth", "1"}});
  EXPECT_EQ(all.status, 207);
  EXPECT_NE(all.body.find("<d:href>/remote.php/dav/uploads/alice/t/</d:href>"), std::string::npos);
  EXPECT_NE(all.body.find("<d:href>/remote.php/dav/uploads/alice/t/1</d:href><d:propstat><d:prop>"
                          "<d:getcontentlength>1</d:getcontentlength>"),
            std::string::npos);
  EXPECT_NE(all.body.find("t/2</d:href><d:propstat><d:prop><d:getcontentlength>2<"),
            std::string::npos);
  EXPECT_EQ(all.body.find(".part"), std::string::npos);
  EXPECT_LT(all.body.find("t/1<"), all.body.find("t/2<"));
  Reply self = req("PROPFIND", "alice/t", {{"Depth", "0"}});
  EXPECT_EQ(self.body.find("t/1<"), std::string::npos);
  Reply top = req("PROPFIND", "alice");
  EXPECT_EQ(top.status, 207);
  EXPECT_EQ(top.body.find("<d:response>"), std::string::npos);
  EXPECT_EQ(req("PROPFIND", "alice/never").status, 404);
  EXPECT_EQ(req("DELETE", "alice/t").status, 204);
  EXPECT_FALSE(fsys::exists(transferDir("t")));
  EXPECT_EQ(req("DELETE", "alice/t").status, 204);
}

// Two requests for one chunk at once (a client's retry while the first is
// still arriving): each writes a file of its own, the one completed last
// wins whole, and one cut short leaves nothing.
TEST_F(UploadsTest, ChunksSentTwiceAtOnceNeverMix) {
  upload("t", {{"1", "first version"}});
  const std::string slowBody(100, 's');
  for (bool finish : {true, false}) {
    SCOPED_TRACE(finish ? "completed last" : "cut short");
    testing::TestClient slow = srv_.Connect();
    Fields f = auth({{"Content-Length", std::to_string(slowBody.size())}});
    ASSERT_TRUE(slow.Send("PUT", url("alice/t/1"), f).has_value());
    ASSERT_TRUE(slow.SendRaw(slowBody.substr(0, 40)).has_value());
    ASSERT_EQ(req("PUT", "alice/t/1", {}, "second version").status, 201);
    if (finish) {
      ASSERT_TRUE(slow.SendRaw(slowBody.substr(40)).has_value());
      Result<Reply> done = slow.Read();
      ASSERT_TRUE(done.has_value());
      EXPECT_EQ(done->status, 201);
      EXPECT_EQ(testing::ReadFile(transferDir("t") + "/1"), slowBody);
    } else {
      slow.ShutdownWrite();
      EXPECT_TRUE(slow.WaitClosed(std::chrono::seconds(5)));
      EXPECT_EQ(testing::ReadFile(transferDir("t") + "/1"), "second version");
    }
    for (int i = 0; i < 50 && names(transferDir("t")).size() > 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(names(transferDir("t")), std::vector<std::string>{"1"});
  }
}

// Two assemblies of one transfer at once: the second waits for the first and
// then finds the transfer gone; the file is whole.
TEST_F(UploadsTest, TwoAssembliesOfOneTransferDoNotMix) {
  upload("t", {{"1", "aaa"}, {"2", "bbb"}, {"3", "ccc"}});
  Reply second;
  std::thread other;
  srv_.srv().tree().SetRenameHookForTest([&](bool upload) {
    if (!upload || other.joinable()) return;
    other = std::thread([&] { second = assemble("t", "whole.txt"); });
    // Long enough for the second request to reach the transfer's lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  Reply first = assemble("t", "whole.txt");
  ASSERT_TRUE(other.joinable());
  other.join();
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(testing::ReadFile(real("whole.txt")), "aaabbbccc");
}

// The uploading account's tmp folder and the target owner's may lie on two
// file systems: the first chunk is then copied instead of moved.
TEST_F(UploadsTest, AFirstChunkOnAnotherFileSystemIsCopied) {
  upload("t", {{"1", "one-"}, {"2", "two"}});
  disk_.SetRule([](const tree::CallInfo& c) {
    return c.call == tree::Call::kRename && std::string_view(c.path).ends_with("/t/1") ? EXDEV : 0;
  });
  Reply r = assemble("t", "far.txt");
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(testing::ReadFile(real("far.txt")), "one-two");
  EXPECT_FALSE(fsys::exists(transferDir("t")));
  EXPECT_EQ(names(srv_.fs().TmpDir("alice")), std::vector<std::string>{"chunks"});
}

TEST_F(UploadsTest, AFullDiskDuringAChunkAnswers507) {
  upload("t", {});
  disk_.SetRule([](const tree::CallInfo& c) { return c.call == tree::Call::kWrite ? ENOSPC : 0; });
  Reply r = req("PUT", "alice/t/1", {}, std::string(100000, 'x'));
  EXPECT_EQ(r.status, 507);
  EXPECT_EQ(names(transferDir("t")), std::vector<std::string>{});
}

TEST_F(UploadsTest, SweepRemovesTransfersIdleForADay) {
  upload("old", {{"1", "x"}});
  upload("young", {{"1", "y"}});
  const int64_t now = ::time(nullptr);
  auto age = [&](const char* t, int64_t secs) {
    const timespec ts[2] = {{now - secs, 0}, {now - secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, transferDir(t).c_str(), ts, 0), 0);
  };
  age("old", 25 * 3600);
  age("young", 23 * 3600);
  EXPECT_EQ(srv_.srv().transfers().Sweep({"alice", "bob", "gone"}, now - 24 * 3600), 1u);
  EXPECT_FALSE(fsys::exists(transferDir("old")));
  EXPECT_TRUE(fsys::exists(transferDir("young") + "/1"));
}

}  // namespace
}  // namespace fh::server
