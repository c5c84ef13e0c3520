#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "chunk/transfers.h"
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

// The system's calls, counting the bytes written and copied into files.
class CountingDisk : public tree::FaultDisk {
 public:
  ssize_t Write(int fd, const void* buf, size_t n) override {
    return counted(FaultDisk::Write(fd, buf, n));
  }
  ssize_t CopyRange(int in, int out, size_t n) override {
    return counted(FaultDisk::CopyRange(in, out, n));
  }
  int64_t Bytes() const { return bytes_.load(); }

 private:
  ssize_t counted(ssize_t n) {
    if (n > 0) bytes_ += n;
    return n;
  }
  std::atomic<int64_t> bytes_{0};
};

class UploadsTest : public ::testing::Test {
 protected:
  UploadsTest() : srv_(withDisk(disk_)) {}
  static TestServerOptions withDisk(tree::Disk& d) {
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

  // The bytes the final step of transfer `t` to `target` wrote or copied.
  int64_t copiedBy(Reply& r, std::string_view transfer, std::string_view target,
                   Fields extra = {}) {
    const int64_t before = disk_.Bytes();
    r = assemble(transfer, target, std::move(extra));
    return disk_.Bytes() - before;
  }
  // Puts `body` in place of `name` in the transfer folder as a file of its
  // own, as a request would but without telling the server.
  void replaceBehind(std::string_view transfer, const std::string& name, const std::string& body) {
    const std::string dir = transferDir(transfer);
    std::ofstream(dir + "/swap.tmp") << body;
    fsys::rename(dir + "/swap.tmp", dir + "/" + name);
  }

  CountingDisk disk_;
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
  EXPECT_EQ(names(transferDir("t1")), (std::vector<std::string>{"1", "~joined"}));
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
    EXPECT_EQ(names(transferDir("t")), (std::vector<std::string>{"1", "~joined"}));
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
  ASSERT_EQ(names(transferDir("t")),
            (std::vector<std::string>{"1", "2", "3.0123.part", "~joined"}));
  Reply all = req("PROPFIND", "alice/t", {{"Depth", "1"}});
  EXPECT_EQ(all.status, 207);
  EXPECT_EQ(all.body.find("joined"), std::string::npos);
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
    for (int i = 0; i < 50 && names(transferDir("t")).size() > 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(names(transferDir("t")), (std::vector<std::string>{"1", "~joined"}));
  }
  // The joined file followed the chunk that won.
  Reply r;
  EXPECT_EQ(copiedBy(r, "t", "twice.txt"), 0);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(testing::ReadFile(real("twice.txt")), "second version");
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
// file systems: the first piece (the chunks joined so far, or the first
// chunk) is then copied instead of moved.
TEST_F(UploadsTest, AFirstPieceOnAnotherFileSystemIsCopied) {
  const std::vector<std::pair<std::string, std::string>> joined = {{"1", "one-"}, {"2", "two"}};
  const std::vector<std::pair<std::string, std::string>> named = {{"a", "one-"}, {"b", "two"}};
  for (const auto* chunks : {&joined, &named}) {
    SCOPED_TRACE(chunks->front().first);
    upload("t", *chunks);
    disk_.SetRule([](const tree::CallInfo& c) {
      return c.call == tree::Call::kRename && c.path.find("/chunks/t/") != std::string_view::npos
                 ? EXDEV
                 : 0;
    });
    const std::string target = "far-" + chunks->front().first;
    Reply r = assemble("t", target);
    disk_.SetRule({});
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(testing::ReadFile(real(target)), "one-two");
    EXPECT_FALSE(fsys::exists(transferDir("t")));
    EXPECT_EQ(names(srv_.fs().TmpDir("alice")), std::vector<std::string>{"chunks"});
  }
}

// Numbered chunks are joined as they arrive, and the final step copies only
// what is not joined yet: it trusts the joined file only while it holds the
// first chunks of the order, each still the file that was joined.
TEST_F(UploadsTest, TheFinalStepCopiesOnlyWhatWasNotJoined) {
  struct Case {
    const char* what;
    // Sent in this order; a name starting with "!" is replaced on the disk
    // instead, behind the server's back.
    std::vector<std::pair<std::string, std::string>> steps;
    const char* want;
    int64_t copied;  // by the final step
  } cases[] = {
      {"in order", {{"1", "aa"}, {"2", "bbb"}, {"3", "c"}}, "aabbbc", 0},
      {"from 0, out of order", {{"2", "cc"}, {"0", "a"}, {"1", "bb"}}, "abbcc", 0},
      {"0 after 1", {{"1", "bb"}, {"0", "a"}, {"2", "c"}}, "abbc", 0},
      {"a gap", {{"1", "a"}, {"2", "b"}, {"4", "dd"}}, "abdd", 2},
      {"a joined chunk sent again", {{"1", "a"}, {"2", "b"}, {"3", "c"}, {"2", "B"}}, "aBc", 0},
      // The first chunk is moved, the others copied.
      {"a joined chunk replaced unseen",
       {{"1", "a"}, {"2", "bb"}, {"3", "c"}, {"!2", "BB"}},
       "aBBc",
       3},
      {"the joined file changed", {{"1", "a"}, {"2", "b"}, {"!~joined", "xy"}}, "ab", 1},
      {"names that are not numbers", {{"a", "x"}, {"b", "yy"}, {"c", "z"}}, "xyyz", 3},
      {"numbers from 5", {{"5", "x"}, {"6", "yy"}}, "xyy", 2},
      {"one number twice", {{"1", "a"}, {"01", "bb"}}, "bba", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    upload("t", {});
    for (const auto& [name, body] : c.steps) {
      if (name.starts_with('!')) {
        replaceBehind("t", name.substr(1), body);
      } else {
        ASSERT_EQ(req("PUT", "alice/t/" + name, {}, body).status, 201);
      }
    }
    const std::string target = std::string(c.what) + ".txt";
    Reply r;
    EXPECT_EQ(copiedBy(r, "t", target, {{"OC-Total-Length", std::to_string(strlen(c.want))}}),
              c.copied);
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(testing::ReadFile(real(target)), c.want);
    EXPECT_FALSE(fsys::exists(transferDir("t")));
    EXPECT_EQ(names(srv_.fs().TmpDir("alice")), std::vector<std::string>{"chunks"});
  }
  // The chunks that were joined early go after the replies.
  const std::string chunks = srv_.fs().TmpDir("alice") + "/chunks";
  for (int i = 0; i < 250 && !names(chunks).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(names(chunks), std::vector<std::string>{});
}

// What a process knows of a joined file goes with it: one that finds a joined
// file it did not write joins the chunks itself.
TEST_F(UploadsTest, AJoinedFileOfAnEarlierProcessIsNotUsed) {
  upload("t", {{"1", "aa"}, {"2", "b"}});
  ASSERT_TRUE(fsys::exists(transferDir("t") + "/~joined"));
  chunk::Transfers restarted(srv_.fs(), srv_.srv().tree(), disk_);
  const int64_t before = disk_.Bytes();
  Result<tree::Written> done = restarted.Assemble("alice", "t", "after.txt", {});
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(disk_.Bytes() - before, 1);
  EXPECT_EQ(testing::ReadFile(real("after.txt")), "aab");
  EXPECT_FALSE(fsys::exists(transferDir("t")));
}

// Chunks sent several at once and out of order, some of them twice, are
// joined while they arrive: the file is right, and once every chunk request
// is answered nothing is left for the final step to copy.
TEST_F(UploadsTest, ChunksSentAtOnceAreJoinedAsTheyArrive) {
  constexpr int kChunks = 40;
  auto body = [](int i) { return std::string(1000 + 37 * i, static_cast<char>('a' + i % 26)); };
  std::string want;
  std::vector<int> order;
  for (int i = 1; i <= kChunks; ++i) {
    want += body(i);
    order.push_back(i);
  }
  order.insert(order.end(), {1, 17, 40});
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  upload("t", {});
  std::atomic<size_t> next{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int k = 0; k < 6; ++k) {
    senders.emplace_back([&] {
      for (size_t i; (i = next++) < order.size();) {
        const int n = order[i];
        if (req("PUT", "alice/t/" + std::to_string(n), {}, body(n)).status != 201) ++refused;
      }
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(refused, 0);
  Reply r;
  EXPECT_EQ(copiedBy(r, "t", "parallel.bin", {{"OC-Total-Length", std::to_string(want.size())}}),
            0);
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(testing::ReadFile(real("parallel.bin")), want);
}

// A chunk that arrives while another request is joining is answered without
// waiting for that join, and the joining request takes it in before it ends:
// when it arrives while that request copies (and finds it itself), and when it
// arrives after that request looked for it (held as it closes the joined
// file). Either way each chunk is copied into the joined file once.
TEST_F(UploadsTest, AChunkArrivingDuringAJoinIsLeftToTheJoiner) {
  for (tree::Call heldAt : {tree::Call::kWrite, tree::Call::kClose}) {
    const std::string target = heldAt == tree::Call::kWrite ? "copying.txt" : "closing.txt";
    SCOPED_TRACE(target);
    upload("t", {});
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    std::atomic<bool> waitedOut{false};
    disk_.SetRule([&](const tree::CallInfo& c) {
      if (c.call == heldAt && c.path == "~joined" && !held.exchange(true)) {
        entered.set_value();
        // Bounded, so a request that waits for this join fails the test
        // instead of hanging it.
        waitedOut = released.wait_for(std::chrono::seconds(20)) != std::future_status::ready;
      }
      return 0;
    });
    const int64_t before = disk_.Bytes();
    Reply first;
    std::thread joiner([&] { first = req("PUT", "alice/t/1", {}, "one-"); });
    entered.get_future().wait();
    EXPECT_EQ(req("PUT", "alice/t/2", {}, "two").status, 201);
    release.set_value();
    joiner.join();
    disk_.SetRule({});
    EXPECT_FALSE(waitedOut);
    EXPECT_EQ(first.status, 201);
    // Each body written once as it arrived and once into the joined file.
    EXPECT_EQ(disk_.Bytes() - before, 2 * 7);
    Reply r;
    EXPECT_EQ(copiedBy(r, "t", target), 0);
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(testing::ReadFile(real(target)), "one-two");
  }
}

// A join that fails (a full disk) is not the chunk request's failure: the
// final step joins the chunks itself, or reports why it cannot; it never
// makes a wrong file.
TEST_F(UploadsTest, AFailedJoinLeavesTheJoiningToTheFinalStep) {
  for (bool stillFull : {false, true}) {
    SCOPED_TRACE(stillFull ? "disk still full" : "space again");
    disk_.SetRule([](const tree::CallInfo& c) {
      return c.call == tree::Call::kWrite && c.path == "~joined" ? ENOSPC : 0;
    });
    upload("t", {{"1", "aa"}, {"2", "bb"}, {"3", "cc"}});
    EXPECT_EQ(names(transferDir("t")), (std::vector<std::string>{"1", "2", "3"}));
    disk_.SetRule([stillFull](const tree::CallInfo& c) {
      return stillFull && c.call == tree::Call::kWrite ? ENOSPC : 0;
    });
    const std::string target = stillFull ? "full.txt" : "spaced.txt";
    Reply r = assemble("t", target);
    disk_.SetRule({});
    if (stillFull) {
      EXPECT_EQ(r.status, 507);
      EXPECT_FALSE(fsys::exists(real(target)));
      EXPECT_EQ(req("DELETE", "alice/t").status, 204);
    } else {
      EXPECT_EQ(r.status, 201) << r.body;
      EXPECT_EQ(testing::ReadFile(real(target)), "aabbcc");
    }
    EXPECT_EQ(names(srv_.fs().TmpDir("alice")), std::vector<std::string>{"chunks"});
  }
}

TEST_F(UploadsTest, AFullDiskDuringAChunkAnswers507) {
  upload("t", {});
  disk_.SetRule([](const tree::CallInfo& c) { return c.call == tree::Call::kWrite ? ENOSPC : 0; });
  Reply r = req("PUT", "alice/t/1", {}, std::string(100000, 'x'));
  EXPECT_EQ(r.status, 507);
  EXPECT_EQ(names(transferDir("t")), std::vector<std::string>{});
}

// A client that cancels while a chunk is still on its way: the chunk may
// land after the removal listed the folder. The removal still succeeds, the
// transfer is gone at once, and the sweep takes what the chunk left.
TEST_F(UploadsTest, AChunkLandingDuringARemovalLeavesTheTransferGone) {
  upload("t", {{"1", "one"}});
  const std::string chunks = srv_.fs().TmpDir("alice") + "/chunks";
  disk_.SetRule([&](const tree::CallInfo& c) {
    if (c.call == tree::Call::kUnlink && c.path == "1") {
      for (const auto& e : fsys::directory_iterator(chunks)) std::ofstream(e.path() / "2") << "2";
    }
    return 0;
  });
  EXPECT_EQ(req("DELETE", "alice/t").status, 204);
  disk_.SetRule({});
  EXPECT_EQ(req("PROPFIND", "alice/t", {{"Depth", "1"}}).status, 404);
  EXPECT_EQ(req("PUT", "alice/t/3", {}, "3").status, 404);
  (void)srv_.srv().transfers().Sweep({"alice"}, ::time(nullptr) - 24 * 3600);
  EXPECT_EQ(names(chunks), std::vector<std::string>{});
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
  // The used chunks of an assembly a process did not finish removing.
  fsys::create_directories(transferDir("~used-0a"));
  std::ofstream(transferDir("~used-0a") + "/1") << "x";
  EXPECT_EQ(srv_.srv().transfers().Sweep({"alice", "bob", "gone"}, now - 24 * 3600), 1u);
  EXPECT_FALSE(fsys::exists(transferDir("old")));
  EXPECT_FALSE(fsys::exists(transferDir("~used-0a")));
  EXPECT_TRUE(fsys::exists(transferDir("young") + "/1"));
}

}  // namespace
}  // namespace fh::server
