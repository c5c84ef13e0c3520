/*
 * Runs a server with its image renderers replaced by a fake, sends it HTTP requests as two
 * accounts, and compares the replies with the rows in the store, the files in the preview cache
 * and the calls the fake recorded. A test uploads first, then reads the row back, because the
 * row's id builds the preview address and its tag appears in both the reply's ETag and the cache
 * file name. The call list grows through a test, so its length tells whether a request was
 * rendered or answered from the cache. Some cases go around HTTP and call the server's tree, size
 * counts, locator or hourly pass directly.
 */
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "preview/fake_render.h"
#include "server/server.h"
#include "server/testing.h"
#include "store/test_util.h"
#include "tree/tree.h"
#include "util/log.h"

namespace fh::server {
namespace {

using preview::testing::FakeRender;
using preview::testing::kTinyJpeg;
using testing::BasicAuth;
using testing::Fields;
using testing::FilesURL;
using testing::Reply;
using testing::TestServer;
using testing::TestServerOptions;

// Refusals are compared by body as well as status, so a file of another account and an id that
// does not exist must read the same to the client.
constexpr std::string_view kNotFound = "404 page not found\n";

// GoogleTest builds a new fixture for each test, so the rows, size counts and recorded renderings
// of one test are not seen by the next.
class PreviewTest : public ::testing::Test {
 protected:
  // With no pregen sizes an upload starts no rendering, which the tests that count Calls() rely
  // on; PregenTest passes a size to get the opposite.
  explicit PreviewTest(std::vector<int64_t> pregen = {})
      : fake_(FakeRender::Make()), srv_(options(fake_, std::move(pregen))) {}
  // Static because it runs in the constructor's initialiser list, before srv_ exists. The config
  // callback holds its own copy of pregen, since the parameter is gone once this returns.
  static TestServerOptions options(const std::shared_ptr<FakeRender>& fake,
                                   std::vector<int64_t> pregen) {
    TestServerOptions o;
    o.config = [pregen](config::Config& c) { c.Preview.Pregen = pregen; };
    o.renderers = fake->renderers();
    return o;
  }
  void SetUp() override {
    srv_.AddUser("alice", "pw-alice");
    srv_.AddUser("bob", "pw-bob");
  }

  // The credentials go in front of the headers given. Any name but alice gets bob's password, so a
  // third account would need a change here as well as in SetUp.
  static Fields auth(std::string_view who = "alice", Fields more = {}) {
    more.insert(more.begin(), BasicAuth(who, who == "alice" ? "pw-alice" : "pw-bob"));
    return more;
  }
  // Accepts 201 for a new file and 204 for an overwritten one. The body is derived from the path,
  // so two different paths get different contents. A failed ASSERT leaves only this helper; the
  // calling test goes on.
  void put(std::string_view path, std::string_view who = "alice") {
    Reply r = srv_.Do("PUT", FilesURL(who, path), auth(who), "content of " + std::string(path));
    ASSERT_TRUE(r.status == 201 || r.status == 204) << path << " " << r.status;
  }
  void mkcol(std::string_view path) {
    ASSERT_EQ(srv_.Do("MKCOL", FilesURL("alice", path), auth()).status, 201) << path;
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A missing row
  // marks the test failed and yields an empty Node, so the caller does not dereference nothing.
  store::Node row(std::string_view owner, std::string_view path) {
    Result<std::optional<store::Node>> n = srv_.st().NodeByPath(owner, path);
    EXPECT_TRUE(n && *n) << owner << "/" << path;
    return n && *n ? **n : store::Node{};
  }
  // The cache keeps one folder per row id, and the box and tag form the file name: box
  // "256x256-fit" of row 7 is <CacheDir>/7/256x256-fit-<etag>.jpg. The box is the rounded size,
  // unlike the size in the reply's ETag.
  std::string cached(const store::Node& n, std::string_view box) {
    return srv_.cfg().CacheDir + "/" + std::to_string(n.ID) + "/" + std::string(box) + "-" +
           n.ETag + ".jpg";
  }
  Reply get(std::string_view target, std::string_view who = "alice", Fields more = {}) {
    return srv_.Do("GET", target, auth(who, std::move(more)));
  }

  // Must stay declared before srv_: members are initialised in order of declaration, and the
  // options for srv_ read fake_. It also means the server is destroyed first.
  std::shared_ptr<FakeRender> fake_;
  TestServer srv_;
};

TEST_F(PreviewTest, RoutesAndModes) {
  put("photo.jpg");
  mkcol("dir");
  put("dir/inner.PNG");
  const store::Node photo = row("alice", "photo.jpg");
  const store::Node inner = row("alice", "dir/inner.PNG");
  const std::string id = std::to_string(photo.ID);
  struct Case {
    std::string target;
    const store::Node* node;
    // Differs from etag below whenever rounding changes the size: x=100&y=700 is cached as
    // 128x1024 but tagged 100x700.
    std::string box;  // the cache file made
    std::string etag;
  };
  // Beyond the plain routes: a=true overrides mode=cover and gives a fit box; fileId=abc is no
  // number, so the file parameter is used; of two fileId values the first counts; x=big reads as
  // 0, which rounds to 256 while the ETag still says 0x0; and mode=fill is treated as fit.
  const Case cases[] = {
      {"/core/preview?fileId=" + id + "&x=256&y=256&a=1", &photo, "256x256-fit", "256x256"},
      {"/index.php/core/preview?fileId=" + id + "&x=256&y=256&mode=cover", &photo, "256x256-cover",
       "256x256"},
      {"/core/preview?fileId=" + id + "&x=64&y=64&mode=cover&a=true", &photo, "64x64-fit", "64x64"},
      {"/core/preview.png?file=/photo.jpg&x=300&y=300", &photo, "512x512-fit", "300x300"},
      {"/index.php/core/preview.png?fileId=abc&file=dir/inner.PNG&x=100&y=700", &inner,
       "128x1024-fit", "100x700"},
      {"/core/preview?fileId=" + id + "&x=big&mode=fill&fileId=1", &photo, "256x256-fit", "0x0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = get(c.target);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, kTinyJpeg);
    EXPECT_EQ(r.headers.Get("Content-Type"), "image/jpeg");
    EXPECT_EQ(r.headers.Get("Cache-Control"), "private, max-age=86400");
    EXPECT_EQ(r.headers.Get("ETag"), "\"" + c.node->ETag + "-" + c.etag + "\"");
    EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(kTinyJpeg.size()));
    // The handler passes 0 as the modification time, so clients can revalidate by ETag only.
    EXPECT_FALSE(r.headers.Has("Last-Modified"));
    EXPECT_TRUE(std::filesystem::exists(cached(*c.node, c.box)));
  }
  // The rendering was handed the file on disk under its own name.
  EXPECT_EQ(fake_->Calls().front().src, srv_.fs().Real("alice", "photo.jpg"));
}

TEST_F(PreviewTest, EveryFailureIsNotFound) {
  put("photo.jpg");
  put("notes.txt");
  mkcol("dir");
  put("theirs.jpg", "bob");
  auto byID = [&](std::string_view owner, std::string_view path) {
    return "/core/preview?x=64&y=64&fileId=" + std::to_string(row(owner, path).ID);
  };
  // Each entry stops at a different check: a folder, an unsupported type, another account's file,
  // an unknown id, no file named at all, paths that lead to no file, and a live file asked for
  // through the trash route, whose row is not owned by the trash.
  const std::string cases[] = {
      byID("alice", "dir"),
      byID("alice", "notes.txt"),
      byID("bob", "theirs.jpg"),
      "/core/preview?fileId=999999",
      "/core/preview?x=64",
      "/core/preview.png?file=../photo.jpg",
      "/core/preview.png?file=missing.jpg",
      "/core/preview.png?file=dir",
      "/apps/files_trashbin/preview?fileId=" + std::to_string(row("alice", "photo.jpg").ID),
  };
  for (const std::string& target : cases) {
    Reply r = get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, kNotFound) << target;
  }
  // The refusals above came before any rendering. This also means photo.jpg is not cached yet, so
  // the failure set up below does reach the renderer.
  EXPECT_TRUE(fake_->Calls().empty());
  EXPECT_EQ(srv_.Do("GET", byID("alice", "photo.jpg")).status, 401);

  std::mutex mu;
  std::vector<std::string> lines;
  // The sink refers to the local mu and lines, so it has to be removed before this test returns.
  // That is done ahead of the ASSERT below, which can leave early.
  SetLogSink([&](std::string_view line) {
    std::lock_guard l(mu);
    lines.emplace_back(line);
  });
  fake_->FailWith("ffmpeg exited with status 1");
  Reply failed = get(byID("alice", "photo.jpg"));
  SetLogSink({});
  EXPECT_EQ(failed.status, 404);
  EXPECT_EQ(failed.body, kNotFound);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN preview failed file=photo.jpg err=\"ffmpeg exited with status 1\""),
            std::string::npos)
      << lines[0];
}

// One account asks for 300 previews at once and gives each up after 3 s:
// meanwhile everyone else is answered at once, most of the flood is told to
// ask again later, and right after it another account's preview comes
// after at most the rendering under way.
TEST_F(PreviewTest, AFloodOfPreviewsHoldsNeitherTheServerNorAnotherAccount) {
  // The requests go round the files, so each file is asked for 7 or 8 times. At 300 ms a
  // rendering, 40 files drawn one after another would take 12 s, far beyond the 3 s the flood
  // waits.
  constexpr int kFiles = 40, kRequests = 300;
  std::vector<int64_t> ids;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "p" + std::to_string(i) + ".jpg";
    put(name);
    ids.push_back(row("alice", name).ID);
  }
  put("mine.jpg", "bob");
  const int64_t bobs = row("bob", "mine.jpg").ID;
  fake_->Delay(std::chrono::milliseconds(300));

  std::vector<testing::TestClient> flood;
  // Requests are only sent here; no reply is read until the poll loop, so the whole flood is
  // outstanding while the other requests are made.
  for (int i = 0; i < kRequests; ++i) {
    flood.push_back(srv_.Connect());
    const std::string target =
        "/core/preview?x=256&y=256&fileId=" + std::to_string(ids[size_t(i) % ids.size()]);
    ASSERT_TRUE(flood.back().Send("GET", target, auth()).has_value()) << i;
  }
  const auto start = std::chrono::steady_clock::now();
  // Others meanwhile: a status check and a listing.
  std::thread others([&] {
    EXPECT_EQ(srv_.Do("GET", "/status.php").status, 200);
    EXPECT_EQ(srv_.Do("PROPFIND", FilesURL("bob", ""), auth("bob", {{"Depth", "1"}})).status, 207);
  });
  others.join();
  const auto othersTook = std::chrono::steady_clock::now() - start;

  std::map<int, int> statuses;
  std::vector<pollfd> fds;
  for (const testing::TestClient& c : flood)
    fds.push_back({.fd = c.fd(), .events = POLLIN, .revents = 0});
  size_t answered = 0;
  const auto giveUp = start + std::chrono::seconds(3);
  // Waits for whichever connections have a reply and reads one from each, until all have answered
  // or the 3 s are over. A failed read is counted under status 0.
  while (answered < flood.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        giveUp - std::chrono::steady_clock::now());
    // The check on the time left also keeps a negative timeout away from poll, which would take it
    // as waiting without end.
    if (left.count() <= 0 || ::poll(fds.data(), fds.size(), int(left.count())) <= 0) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & POLLIN) == 0) continue;
      Result<Reply> r = flood[i].Read();
      ++statuses[r ? r->status : 0];
      if (r && r->status == 503) {
        EXPECT_EQ(r->headers.Get("Retry-After"), "10");
      }
      // poll skips entries with a negative descriptor, so an answered connection is not reported
      // again. The socket itself still belongs to its flood client.
      fds[i].fd = -1;
      ++answered;
    }
  }
  flood.clear();  // the rest give up

  // Past the account's fill of queued renderings and waiting requests the
  // flood is answered busy at once.
  EXPECT_GE(statuses[503], kRequests - int(preview::kMaxWaitingPerAccount)) << answered;
  EXPECT_EQ(statuses[0], 0);
  EXPECT_LT(othersTook, std::chrono::seconds(2));
  const auto asked = std::chrono::steady_clock::now();
  Reply mine = get("/core/preview?x=256&y=256&fileId=" + std::to_string(bobs), "bob");
  // A 200 rather than a 503 shows that the limit on waiting requests is kept per account: alice's
  // flood did not use up bob's share.
  EXPECT_EQ(mine.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
}

TEST_F(PreviewTest, ConditionalAndRangeRequests) {
  put("photo.jpg");
  const store::Node photo = row("alice", "photo.jpg");
  const std::string target = "/core/preview?fileId=" + std::to_string(photo.ID) + "&x=256&y=256";
  const std::string etag = "\"" + photo.ETag + "-256x256\"";
  Reply same = get(target, "alice", {{"If-None-Match", etag}});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  // 300x300 is not the size this request asks for, so the tag does not match and the full preview
  // is sent.
  EXPECT_EQ(get(target, "alice", {{"If-None-Match", "\"" + photo.ETag + "-300x300\""}}).status,
            200);
  Reply part = get(target, "alice", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, kTinyJpeg.substr(0, 10));
  EXPECT_EQ(part.headers.Get("Content-Range"), "bytes 0-9/" + std::to_string(kTinyJpeg.size()));
  // One rendering serves the three requests. The first made it even though it was answered 304,
  // because the preview is fetched before the condition is looked at.
  EXPECT_EQ(fake_->Calls().size(), 1u);
}

TEST_F(PreviewTest, TrashedFilesByTheirRowID) {
  put("photo.jpg");
  mkcol("dir");
  put("dir/inner.jpg");
  // Taken before the deletion: a trashed file keeps its row id, while its owner and path change.
  const int64_t ids[] = {row("alice", "photo.jpg").ID, row("alice", "dir/inner.jpg").ID};
  ASSERT_TRUE(srv_.srv().tree().Delete("alice", "photo.jpg").has_value());
  ASSERT_TRUE(srv_.srv().tree().Delete("alice", "dir").has_value());
  for (int64_t id : ids) {
    Result<std::optional<store::Node>> n = srv_.st().NodeByID(id);
    ASSERT_TRUE(n && *n);
    const store::Node& trashed = **n;
    ASSERT_EQ(trashed.Owner, "~trash:alice");
    // "<trash id>" for the deleted file, "<trash id>/inner.jpg" inside the folder.
    const size_t slash = trashed.Path.find('/');
    const int64_t item = std::stoll(trashed.Path.substr(0, slash));
    // The path inside the item keeps its leading slash here, so "12/inner.jpg" adds "/inner.jpg"
    // to the place of item 12, and a plain "12" adds nothing.
    const std::string src = srv_.fs().TrashPath("alice", item) +
                            (slash == std::string::npos ? "" : trashed.Path.substr(slash));
    const std::string query = "?x=64&y=64&fileId=" + std::to_string(id);
    for (std::string_view prefix : {"", "/index.php"}) {
      Reply r = get(std::string(prefix) + "/apps/files_trashbin/preview" + query);
      ASSERT_EQ(r.status, 200) << trashed.Path << r.body;
      EXPECT_EQ(r.body, kTinyJpeg);
      EXPECT_EQ(r.headers.Get("ETag"), "\"" + trashed.ETag + "-64x64\"");
    }
    EXPECT_EQ(fake_->Calls().back().src, src);
    Reply theirs = get("/apps/files_trashbin/preview" + query, "bob");
    EXPECT_EQ(theirs.status, 404);
    // Even the owner gets no trashed file through the ordinary route; the trash route is the one
    // that finds it.
    EXPECT_EQ(get("/core/preview" + query).status, 404);
  }
  // One rendering per file: the request under /index.php was answered from the cache, and the
  // refused ones rendered nothing.
  EXPECT_EQ(fake_->Calls().size(), 2u);
}

TEST_F(PreviewTest, SizesAskedForAreCounted) {
  put("photo.jpg");
  const std::string id = std::to_string(row("alice", "photo.jpg").ID);
  Server& s = srv_.srv();
  for (const char* q : {"&x=300&y=300", "&x=400&y=500", "&x=32&y=32&mode=cover"}) {
    ASSERT_EQ(get("/core/preview?fileId=" + id + q).status, 200) << q;
  }
  auto top = [&](size_t n) {
    std::string out;
    for (const auto& [size, count] : s.topSizes(n)) {
      out += (out.empty() ? "" : " ") + size.String() + "=" + std::to_string(count);
    }
    return out;
  };
  // 300x300 and 400x500 both round up to 512x512 and share a count; 32x32 rounds to 64x64, and the
  // "c" marks cover.
  EXPECT_EQ(top(3), "512x512=2 64x64c=1");
  struct Case {
    int64_t w, h;
    bool cover;
  };
  // The first two both land on 256x256, as 0 and negative sides round to 256. The three of 300x200
  // make 512x256c, and 5000x1 adds the fifth distinct box.
  const Case noted[] = {{0, 0, false},    {-3, 256, false}, {300, 200, true},
                        {300, 200, true}, {300, 200, true}, {5000, 1, false}};
  for (const Case& c : noted) s.noteSize(c.w, c.h, c.cover);
  EXPECT_EQ(top(3), "512x256c=3 256x256=2 512x512=2");
  EXPECT_EQ(top(1), "512x256c=3");
  // 64 different boxes at most: 5 are known, the first 59 new ones of the
  // ladder fit and the rest (the last being 2048x2048c) do not.
  for (int w : preview::kLadder) {
    for (int h : preview::kLadder) {
      for (bool cover : {false, true}) s.noteSize(w, h, cover);
    }
  }
  const auto all = s.topSizes(100);
  EXPECT_EQ(all.size(), 64u);
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const auto& e) { return e.first.String() == "2048x2048c"; }),
            0);
  // At the limit a box not yet known is dropped without replacing an older one, whereas a known
  // box, as in the next call, is still counted.
  s.noteSize(2048, 2048, true);
  EXPECT_EQ(s.topSizes(100).size(), 64u);
  s.noteSize(300, 200, true);
  // Three from the list above, one from the walk over the ladder and one just now make 5.
  EXPECT_EQ(top(1), "512x256c=5");
}

// The same fixture with one pregen size, 256, so a finished upload is rendered without anyone
// asking for its preview.
class PregenTest : public PreviewTest {
 protected:
  PregenTest() : PreviewTest({256}) {}
};

TEST_F(PregenTest, FinishedUploadsAreQueued) {
  put("photo.jpg");
  // The rendering is not started by a request of this test, so it has to wait for it before
  // looking at Calls().
  ASSERT_TRUE(fake_->WaitStarted(1));
  EXPECT_EQ(fake_->Calls()[0].src, srv_.fs().Real("alice", "photo.jpg"));
  // An upload in pieces ends as a PUT does.
  const std::string uploads = "/remote.php/dav/uploads/alice/t1";
  ASSERT_EQ(srv_.Do("MKCOL", uploads, auth()).status, 201);
  ASSERT_EQ(srv_.Do("PUT", uploads + "/1", auth(), "piece one").status, 201);
  // Moving ".file" out of the upload folder puts the pieces together at the destination; only then
  // is there a file to render, so the piece's own PUT adds no call.
  Reply done = srv_.Do(
      "MOVE", uploads + "/.file",
      auth("alice", {{"Destination", "http://" + srv_.Addr() + FilesURL("alice", "big.mp4")}}));
  ASSERT_EQ(done.status, 201) << done.body;
  ASSERT_TRUE(fake_->WaitStarted(2));
  EXPECT_EQ(fake_->Calls()[1].kind, "video");
  EXPECT_EQ(fake_->Calls()[1].src, srv_.fs().Real("alice", "big.mp4"));
}

TEST_F(PreviewTest, LocatorFollowsTheRowAndItsVersion) {
  put("a.jpg");
  const store::Node first = row("alice", "a.jpg");
  preview::Locate locate = previewLocator(srv_.st(), srv_.fs());
  // Gives "none" only for a look-up that worked but found nothing to render; an error also fails
  // the EXPECT, so the two are not mixed up.
  auto where = [&](int64_t id, std::string_view etag) {
    Result<std::optional<preview::Located>> got = locate(id, etag);
    EXPECT_TRUE(got.has_value());
    return got && *got ? (*got)->src + " " + (*got)->name : std::string("none");
  };
  EXPECT_EQ(where(first.ID, first.ETag), srv_.fs().Real("alice", "a.jpg") + " a.jpg");
  EXPECT_EQ(where(first.ID, "0000000000000000"), "none");
  EXPECT_EQ(where(999999, first.ETag), "none");
  Reply moved = srv_.Do("MOVE", FilesURL("alice", "a.jpg"),
                        auth("alice", {{"Destination", FilesURL("alice", "b.jpg")}}));
  ASSERT_EQ(moved.status, 201);
  put("a.jpg");  // a new file at the old path
  const store::Node second = row("alice", "b.jpg");
  // A move keeps the row id, so the locator must give the new path for the old id even though
  // another file now sits at a.jpg.
  ASSERT_EQ(second.ID, first.ID);
  EXPECT_EQ(where(second.ID, second.ETag), srv_.fs().Real("alice", "b.jpg") + " b.jpg");
  put("b.jpg");  // a new version of the moved file
  // The row is still there under this id, but its tag has changed, so a rendering queued for the
  // older version finds nothing.
  EXPECT_EQ(where(first.ID, second.ETag), "none");
  ASSERT_TRUE(srv_.srv().tree().Delete("alice", "b.jpg").has_value());
  const store::Node trashed = **srv_.st().NodeByID(first.ID);
  // The id and tag are both current here, so it is the trash owner's leading '~' that makes the
  // locator decline.
  EXPECT_EQ(where(first.ID, trashed.ETag), "none");
  // With its table renamed the query fails, and the locator must pass that on as an error instead
  // of reporting that there is no such file.
  store::ExecOn(srv_.st(), "ALTER TABLE nodes RENAME TO gone");
  EXPECT_FALSE(locate(first.ID, trashed.ETag).has_value());
  store::ExecOn(srv_.st(), "ALTER TABLE gone RENAME TO nodes");
}

TEST_F(PreviewTest, HourlyPassDropsPreviewsOfRowsThatAreGoneOnly) {
  put("photo.jpg");
  const store::Node photo = row("alice", "photo.jpg");
  ASSERT_EQ(get("/core/preview?x=64&y=64&fileId=" + std::to_string(photo.ID)).status, 200);
  const std::string cache = srv_.cfg().CacheDir;
  // A cache folder is named after a row id, and no row has this one, so it stands for previews
  // left behind by a removed file.
  std::filesystem::create_directories(cache + "/999999");
  srv_.srv().HourlyPass();
  EXPECT_TRUE(std::filesystem::exists(cached(photo, "64x64-fit")));
  EXPECT_FALSE(std::filesystem::exists(cache + "/999999"));
  // A database that cannot answer says nothing about the files.
  std::filesystem::create_directories(cache + "/999999");
  store::ExecOn(srv_.st(), "ALTER TABLE nodes RENAME TO gone");
  srv_.srv().HourlyPass();
  // The name is restored before the checks, so the table is back in place when the fixture shuts
  // the server down.
  store::ExecOn(srv_.st(), "ALTER TABLE gone RENAME TO nodes");
  EXPECT_TRUE(std::filesystem::exists(cache + "/999999"));
  EXPECT_TRUE(std::filesystem::exists(cached(photo, "64x64-fit")));
}

}  // namespace
}  // namespace fh::server
