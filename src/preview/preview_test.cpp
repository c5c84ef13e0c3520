/*
 * Exercises the preview manager and the functions beside it: the size ladder, file kinds, size
 * lists, Finish and FindDonor on plain inputs, then whole managers working in a temporary folder.
 * The manager tests put FakeRender in place of the real programs and read back its recorded calls
 * to see what was rendered, from which source and in what order. The concurrent ones follow one
 * pattern: Hold the fake, start requests on threads, wait until the fake or the onWait counters
 * show that each has reached its place, then Release and join. That order is what makes their
 * results repeatable, so a new step must wait for such a sign before the next one begins.
 */
#include "preview/preview.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "preview/fake_render.h"

namespace fh::preview {
namespace {

namespace fs = std::filesystem;
using testing::FakeRender;
using testing::RenderCall;

// A temporary folder of its own for each object, removed with its contents at the end of its
// scope. Managers working in it must be destroyed first, since their threads may still write
// there.
class Dir {
 public:
  Dir() {
    // mkdtemp fills in the X's in this very buffer, so it has to be a writable string; the result
    // is copied into path_ before the buffer goes away.
    std::string tmpl = (fs::temp_directory_path() / "fh-preview-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~Dir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Makes the parent folders too, so tests can lay out a cache tree by naming files alone. An
// existing file is truncated, and an empty `text` leaves an empty file. The stream is a temporary,
// so the file is flushed and closed when the statement ends.
void writeFile(const std::string& path, std::string_view text = "x") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The bare names of the entries directly in `dir`, files, folders and links alike. A folder that
// does not exist gives an empty set, just like an empty one, because the error is swallowed and
// the iterator starts at its end.
std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// Waits for a condition another thread makes true; false after 10 s.
template <typename F>
bool eventually(F&& f) {
  // The steady clock keeps the limit right when the system time is changed. The condition is
  // polled, so it needs no notification but must do its own locking.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Counts the calls of the onWait hook by kind.
struct Waits {
  std::mutex mu;
  // The transparent comparator lets count look up a string_view without building a string.
  std::map<std::string, int, std::less<>> seen;
  std::function<void(std::string_view)> hook() {
    // The hook keeps a pointer to this object, so a Waits must outlive the manager it is given to.
    // It runs under the manager's lock and takes just `mu`; count takes `mu` alone, so the two
    // cannot deadlock.
    return [this](std::string_view what) {
      std::lock_guard l(mu);
      ++seen[std::string(what)];
    };
  }
  int count(std::string_view what) {
    std::lock_guard l(mu);
    auto it = seen.find(what);
    return it == seen.end() ? 0 : it->second;
  }
};

// Gives each test its own folder, fake renderer and wait counters. A manager made in a test body
// is a local there and so is destroyed before these members, which its threads and hook still use
// until then.
class ManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Manager> make(config::PreviewSettings s = {}, Options o = {}) {
    // These two replace whatever the caller set; locate and requestWait pass through. A test that
    // needs other renderers or counters has to call Manager::New itself.
    o.renderers = fake_->renderers();
    o.onWait = waits_.hook();
    return Manager::New(dir_.path() + "/cache", std::move(s), std::move(o));
  }
  // A manager with one worker whose requests wait at most `wait`.
  std::unique_ptr<Manager> oneWorker(std::chrono::milliseconds wait) {
    // With a single worker, one held rendering is enough to keep everything asked for later in the
    // queue.
    config::PreviewSettings s;
    s.Workers = 1;
    Options o;
    o.requestWait = wait;
    return make(s, std::move(o));
  }
  std::string cache() const { return dir_.path() + "/cache"; }

  Dir dir_;
  std::shared_ptr<FakeRender> fake_ = FakeRender::Make();
  Waits waits_;
};

TEST(PreviewNames, LadderAndKinds) {
  // Zero and negative sizes take the default 256. Others go up to the next step, so 65 becomes 128
  // while 64 stays, and sizes above the last step are capped: 3000 becomes 2048.
  const std::pair<int64_t, int> ladder[] = {
      {0, 256},   {-5, 256},  {1, 64},     {64, 64},     {65, 128},    {100, 128},
      {300, 512}, {400, 512}, {700, 1024}, {2048, 2048}, {3000, 2048}, {10, 64},
  };
  for (auto [in, want] : ladder) EXPECT_EQ(Snap(in), want) << in;

  struct Case {
    std::string_view name;
    Kind kind;
    bool jpeg;
  };
  // Besides letter case, the rows cover the last extension alone counting (archive.tar.gz), an
  // empty one (ends.with.) and a dot that belongs to a folder, not to the file (dir.jpg/file).
  const Case kinds[] = {
      {"Photo.JPG", Kind::kImage, true},    {"a.jpeg", Kind::kImage, true},
      {"x.webp", Kind::kImage, false},      {"dir/y.TIFF", Kind::kImage, false},
      {"IMG_1.HEIC", Kind::kHeif, false},   {"b.heif", Kind::kHeif, false},
      {"clip.mts", Kind::kVideo, false},    {"c.3gp", Kind::kVideo, false},
      {"doc.Pdf", Kind::kPdf, false},       {"archive.tar.gz", Kind::kNone, false},
      {"ends.with.", Kind::kNone, false},   {"nodot", Kind::kNone, false},
      {"dir.jpg/file", Kind::kNone, false}, {"notes.txt", Kind::kNone, false},
  };
  for (const Case& c : kinds) {
    EXPECT_EQ(KindOf(c.name), c.kind) << c.name;
    EXPECT_EQ(IsJPEG(c.name), c.jpeg) << c.name;
  }
}

TEST(PreviewSizes, Parse) {
  struct Case {
    std::string_view text;
    std::string want;  // the sizes joined by " ", or the error message
  };
  // Each side is rounded on its own, so 1024x768 becomes 1024x1024. The result runs from large to
  // small, with the fit box before the cover box of the same size (256c 256), and repeats merge.
  // Of the plain numbers, 12, 100 and 5000 are accepted and rounded, while 5 and 12345 are refused
  // as malformed. Seven different sizes are one too many, and a list of separators counts as
  // empty.
  const Case cases[] = {
      {"512, 1024x768 256c", "1024x1024 512x512 256x256c"},
      {"512;512", "512x512"},
      {"256c 256", "256x256 256x256c"},
      {"12 100 5000", "2048x2048 128x128 64x64"},
      {"  1024X768C ,, ", "1024x1024c"},
      {"64 128 256 512 1024 2048", "2048x2048 1024x1024 512x512 256x256 128x128 64x64"},
      {"64 128 256 512 1024 2048 64c", "give between 1 and 6 sizes"},
      {"", "give between 1 and 6 sizes"},
      {" ,; ", "give between 1 and 6 sizes"},
      {"abc", "bad size \"abc\" (examples: 512, 1024x768, 256c)"},
      {"5", "bad size \"5\" (examples: 512, 1024x768, 256c)"},
      {"12345", "bad size \"12345\" (examples: 512, 1024x768, 256c)"},
      {"512x", "bad size \"512x\" (examples: 512, 1024x768, 256c)"},
      {"512cc", "bad size \"512cc\" (examples: 512, 1024x768, 256c)"},
  };
  for (const Case& c : cases) {
    Result<std::vector<SizeSpec>> got = ParseSizes(c.text);
    std::string text;
    if (got) {
      // The `+` in front of s.String() binds before `+=`, so each size is appended together with
      // its separator, and the first has none.
      for (const SizeSpec& s : *got) text += (text.empty() ? "" : " ") + s.String();
    } else {
      text = got.error().message();
    }
    EXPECT_EQ(text, c.want) << c.text;
  }
}

TEST_F(ManagerTest, ExcludedExtensionsAreNormalised) {
  EXPECT_EQ(ExcludedExt({"HEIC", " .mov ", "", " \t", "Pdf"}),
            (std::set<std::string>{".heic", ".mov", ".pdf"}));
  config::PreviewSettings s;
  s.ExcludeExt = {"HEIC", " .mov "};
  // make takes the settings by value, so switching off Enabled in `s` further down does not reach
  // this manager.
  auto m = make(s);
  EXPECT_FALSE(m->Supported("a.heic"));
  EXPECT_FALSE(m->Supported("b.MOV"));
  EXPECT_TRUE(m->Supported("c.mp4"));
  EXPECT_TRUE(m->Supported("d.jpg"));
  EXPECT_FALSE(m->Supported("e.txt"));
  s.Enabled = false;
  // The exclusions are still in `s`, but d.jpg is not among them, so its refusal comes from
  // Enabled alone. The refused Get must leave no cache folder behind either.
  auto off = Manager::New(dir_.path() + "/off", s);
  EXPECT_FALSE(off->Supported("d.jpg"));
  auto [path, err] = off->Get("alice", 1, "E", "/nowhere", "d.jpg", 256, 256, false);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "preview not supported");
  EXPECT_FALSE(fs::exists(dir_.path() + "/off"));
}

TEST_F(ManagerTest, GetRendersByKindCachesAndDerives) {
  config::PreviewSettings s;
  s.Pregen = {};
  auto m = make(s);
  EXPECT_TRUE(fs::is_directory(cache() + "/tmp"));
  struct Case {
    int64_t id;
    std::string_view name;
    std::string_view kind;
  };
  const Case cases[] = {
      {1, "a.png", "image"}, {2, "b.heic", "heif"}, {3, "c.mov", "video"}, {4, "d.pdf", "pdf"}};
  for (const Case& c : cases) {
    // The two sides snap separately: 100 gives 128 and 700 gives 1024, hence 128x1024 in the file
    // name. Each case has an id of its own, so no earlier preview can serve as its donor.
    auto [path, err] =
        m->Get("alice", c.id, "E", "/src/" + std::string(c.name), c.name, 100, 700, false);
    // The streamed message is evaluated when the assertion fails and not otherwise, so error() is
    // not touched on a result that holds a value.
    ASSERT_TRUE(err.has_value()) << err.error().message();
    EXPECT_EQ(path, cache() + "/" + std::to_string(c.id) + "/128x1024-fit-E.jpg");
    const RenderCall last = fake_->Calls().back();
    EXPECT_EQ(last.kind, c.kind);
    EXPECT_EQ(last.src, "/src/" + std::string(c.name));
    EXPECT_EQ(last.box.width, 128);
    EXPECT_EQ(last.box.height, 1024);
    // 65 and 1000 round up to the same 128x1024 box, so Has must find the file that the request
    // for 100x700 made.
    EXPECT_TRUE(m->Has(c.id, "E", 65, 1000, false));
  }
  // 300 and 400 both round to 512: the second is a cache hit.
  ASSERT_TRUE(m->Get("alice", 9, "E", "/src/p.jpg", "p.jpg", 300, 300, true).second.has_value());
  const size_t before = fake_->Calls().size();
  auto [hit, ok] = m->Get("alice", 9, "E", "/src/p.jpg", "p.jpg", 400, 400, true);
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(hit, cache() + "/9/512x512-cover-E.jpg");
  EXPECT_EQ(fake_->Calls().size(), before);
  // A smaller box of the same version is shrunk from the cached one.
  auto [small, derived] = m->Get("alice", 9, "E", "/src/p.jpg", "p.jpg", 256, 256, true);
  ASSERT_TRUE(derived.has_value());
  EXPECT_EQ(fake_->Calls().back().kind, "derived");
  EXPECT_EQ(fake_->Calls().back().src, cache() + "/9/512x512-cover-E.jpg");
  EXPECT_EQ(m->Derived(), 1);
  // Shrinking leaves the donor in place, and no working file stays behind.
  EXPECT_EQ(names(cache() + "/9"),
            (std::set<std::string>{"512x512-cover-E.jpg", "256x256-cover-E.jpg"}));
}

TEST_F(ManagerTest, FailedRenderingCachesNothingAndUsesFreshWorkingFiles) {
  auto m = make();
  fake_->FailWith("boom");
  // The second round shows that a failure is not remembered: the same request renders again, which
  // gives the two calls counted below.
  for (int i = 0; i < 2; ++i) {
    auto [path, err] = m->Get("alice", 5, "E", "/src/a.jpg", "a.jpg", 256, 256, false);
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().message(), "boom");
    EXPECT_EQ(path, cache() + "/5/256x256-fit-E.jpg");
  }
  const std::vector<RenderCall> calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const RenderCall& c : calls) {
    const std::string prefix = cache() + "/5/256x256-fit-E.jpg.";
    ASSERT_TRUE(c.out.starts_with(prefix)) << c.out;
    EXPECT_TRUE(c.out.ends_with(".part.jpg")) << c.out;
    // Longer than prefix and suffix together means that there is a random part between them. It
    // keeps two renderings of one box from writing to the same file.
    EXPECT_GT(c.out.size(), prefix.size() + std::string_view(".part.jpg").size());
  }
  EXPECT_NE(calls[0].out, calls[1].out);
  EXPECT_TRUE(names(cache() + "/5").empty());
}

TEST_F(ManagerTest, SimultaneousGetsShareOneRenderingAndItsResult) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing" : "succeeding");
    fake_ = FakeRender::Make();
    // Hides nothing of the fixture's: the counters start from zero in each pass, and being
    // declared before the manager they outlive it.
    Waits waits;
    Options o;
    o.renderers = fake_->renderers();
    o.onWait = waits.hook();
    config::PreviewSettings s;
    s.Workers = 4;
    // Each pass has a cache folder of its own; otherwise the preview from the succeeding pass
    // would answer the failing one without a rendering.
    auto m = Manager::New(cache() + (fails ? "f" : "s"), s, std::move(o));
    if (fails) fake_->FailWith("renderer crashed");
    fake_->Hold();
    std::pair<std::string, Status> a, b;
    std::thread ta([&] { a = m->Get("alice", 3, "E", "/src/a.jpg", "a.jpg", 300, 300, false); });
    ASSERT_TRUE(fake_->WaitStarted(1));
    // 512x400 and the 300x300 of the first request both round to 512x512, so this request names
    // the same cache path and joins the rendering already held.
    std::thread tb([&] { b = m->Get("alice", 3, "E", "/src/a.jpg", "a.jpg", 512, 400, false); });
    // Releasing before the second request has joined would let it arrive late, to find a cached
    // file in one pass and start a rendering of its own in the other.
    ASSERT_TRUE(eventually([&] { return waits.count("render") == 1; }));
    fake_->Release();
    ta.join();
    tb.join();
    EXPECT_EQ(fake_->Calls().size(), 1u);
    EXPECT_EQ(a.first, b.first);
    EXPECT_EQ(a.second.has_value(), !fails);
    EXPECT_EQ(b.second.has_value(), !fails);
    if (fails) {
      EXPECT_EQ(b.second.error().message(), "renderer crashed");
    }
  }
}

// A file moved while its preview is made (uploaded, then deleted into the
// trash at once): the rendering from where it was fails, and a caller that
// asks from where it is now gets a rendering of its own, not that failure.
TEST_F(ManagerTest, AFailedRenderingFromAnotherSourceIsNotShared) {
  config::PreviewSettings s;
  s.Workers = 2;
  auto m = make(s);
  fake_->FailFrom("/files/a.jpg", "no such file");
  fake_->Hold();
  std::pair<std::string, Status> before, after, same;
  std::thread tb(
      [&] { before = m->Get("alice", 3, "E", "/files/a.jpg", "a.jpg", 256, 256, false); });
  ASSERT_TRUE(fake_->WaitStarted(1));
  std::thread ta([&] { after = m->Get("alice", 3, "E", "/trash/7", "a.jpg", 256, 256, false); });
  std::thread ts([&] { same = m->Get("alice", 3, "E", "/files/a.jpg", "a.jpg", 256, 256, false); });
  // Both later requests must have joined the held rendering before it fails: one with the same
  // source, one with another.
  ASSERT_TRUE(eventually([&] { return waits_.count("render") == 2; }));
  fake_->Release();
  tb.join();
  ta.join();
  ts.join();
  EXPECT_FALSE(before.second.has_value());
  EXPECT_FALSE(same.second.has_value()) << "the same source shares the failure";
  ASSERT_TRUE(after.second.has_value()) << after.second.error().message();
  // The cache path comes from id, box and entity tag, not from the source, so both requests name
  // one file although they read from different places.
  EXPECT_EQ(after.first, before.first);
  const std::vector<RenderCall> calls = fake_->Calls();
  // Two calls for three requests: the failed one, shared by `before` and `same`, and the one made
  // for `after`.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].src, "/trash/7");
}

// A picture may hold a renderer for a few seconds at most, whatever
// timeout_sec says; a video keeps timeout_sec.
TEST_F(ManagerTest, PicturesHaveAShortTimeLimit) {
  config::PreviewSettings s;
  s.TimeoutSec = 600;
  auto m = make(s);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(m->Get("alice", 1, "E", "/src/a.jpg", "a.jpg", 256, 256, false).second.has_value());
  ASSERT_TRUE(m->Get("alice", 2, "E", "/src/b.mp4", "b.mp4", 256, 256, false).second.has_value());
  const std::vector<RenderCall> calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, "image");
  // `start` is taken before the requests, so a deadline set later measures slightly more than the
  // limit itself; the extra second allows for that.
  EXPECT_LE(calls[0].limit - start, kPictureTimeLimit + std::chrono::seconds(1));
  EXPECT_EQ(calls[1].kind, "video");
  EXPECT_GE(calls[1].limit - start, std::chrono::seconds(590));
}

TEST_F(ManagerTest, OneWorkerSerialisesDifferentBoxes) {
  config::PreviewSettings s;
  s.Workers = 1;
  auto m = make(s);
  fake_->Hold();
  std::thread first([&] { (void)m->Get("alice", 3, "E", "/src/a.jpg", "a.jpg", 64, 64, false); });
  ASSERT_TRUE(fake_->WaitStarted(1));
  std::thread second(
      [&] { (void)m->Get("alice", 4, "E", "/src/b.jpg", "b.jpg", 1024, 1024, false); });
  // The hook reports "queue" when no worker is free, which shows that the second request has
  // arrived. Checking the number started before this point would prove nothing.
  ASSERT_TRUE(eventually([&] { return waits_.count("queue") == 1; }));
  // The second rendering waits in the queue, not for the first one's box.
  EXPECT_EQ(fake_->Started(), 1u);
  EXPECT_EQ(waits_.count("render"), 0);
  fake_->Release();
  first.join();
  second.join();
  EXPECT_EQ(fake_->Calls().size(), 2u);
}

TEST(PreviewFinish, RemovesOtherVersionsButNotWorkingFiles) {
  Dir d;
  const std::string f = d.path() + "/7";
  // An old preview of each mode, a current one, an old version's working file and a name of no
  // known form. The last has no current entity tag and is removed with the old previews.
  for (const char* n : {"256x256-fit-OLD.jpg", "512x512-cover-OLD.jpg", "64x64-fit-NEW.jpg",
                        "256x256-fit-OLD.jpg.0a1b.part.jpg", "stray"}) {
    writeFile(f + "/" + n);
  }
  const std::string work = f + "/256x256-fit-NEW.jpg.ffff.part.jpg";
  writeFile(work, "jpeg");
  ASSERT_TRUE(Finish(work, f + "/256x256-fit-NEW.jpg", f, "NEW").has_value());
  EXPECT_EQ(names(f), (std::set<std::string>{"256x256-fit-NEW.jpg", "64x64-fit-NEW.jpg",
                                             "256x256-fit-OLD.jpg.0a1b.part.jpg"}));

  // The first Finish renamed the working file away, so it is made anew here, this time empty.
  writeFile(work, "");
  Status empty = Finish(work, f + "/128x128-fit-NEW.jpg", f, "NEW");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "renderer produced no output");
  Status missing = Finish(f + "/gone.part.jpg", f + "/128x128-fit-NEW.jpg", f, "NEW");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "renderer produced no output");
}

TEST(PreviewDonor, Rules) {
  struct Case {
    std::string_view what;
    std::vector<std::string> files;
    std::map<std::string, JpegFacts> pixels;  // by file name
    Box want;
    std::string donor;  // "" for none
  };
  // FindDonor reads size, mode and version from the file names, so the files hold a dummy byte and
  // `pixels` stands for the JPEG's real size where a row needs it. A picture in a 512x512 fit box
  // may be just 512x256, which still covers 256x256; with 255 rows it is one short. 512x256 and
  // 256x512 have equal areas, so the name that sorts first wins. In "1024x1024-fit.part-E.jpg" the
  // working file mark is incomplete, but "fit.part" is no mode.
  const Case cases[] = {
      {"smallest adequate",
       {"1024x1024-fit-E.jpg", "512x512-fit-E.jpg"},
       {},
       {256, 256, false},
       "512x512-fit-E.jpg"},
      {"none larger", {"1024x1024-fit-E.jpg", "512x512-fit-E.jpg"}, {}, {2048, 2048, false}, ""},
      {"not the target itself", {"256x256-fit-E.jpg"}, {}, {256, 256, false}, ""},
      {"fit never from cover", {"512x512-cover-E.jpg"}, {}, {256, 256, false}, ""},
      {"cover of another aspect", {"512x512-cover-E.jpg"}, {}, {256, 128, true}, ""},
      {"cover of the same aspect",
       {"512x512-cover-E.jpg", "512x256-cover-E.jpg"},
       {},
       {256, 128, true},
       "512x256-cover-E.jpg"},
      {"fit for cover, enough pixels",
       {"512x512-fit-E.jpg"},
       {{"512x512-fit-E.jpg", {.width = 512, .height = 256}}},
       {256, 256, true},
       "512x512-fit-E.jpg"},
      {"fit for cover, too few pixels",
       {"512x512-fit-E.jpg"},
       {{"512x512-fit-E.jpg", {.width = 512, .height = 255}}},
       {256, 256, true},
       ""},
      {"equal areas: first name",
       {"512x256-fit-E.jpg", "256x512-fit-E.jpg"},
       {},
       {256, 256, false},
       "256x512-fit-E.jpg"},
      {"other versions and working files",
       {"1024x1024-fit-OLD.jpg", "1024x1024-fit-E.jpg.0a1b.part.jpg", "1024x1024-fit.part-E.jpg"},
       {},
       {256, 256, false},
       ""},
      {"unreadable names",
       {"big-fit-E.jpg", "1024xfit-E.jpg", "1024x1024-E.jpg"},
       {},
       {64, 64},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Dir d;
    for (const std::string& f : c.files) writeFile(d.path() + "/" + f);
    // Files without an entry in `pixels` get default facts, so a fit donor for a cover box needs
    // its row to state the size.
    auto info = [&](const std::string& path) {
      auto it = c.pixels.find(fs::path(path).filename().string());
      return it == c.pixels.end() ? JpegFacts{} : it->second;
    };
    std::optional<std::string> got = FindDonor(d.path(), "E", c.want, info);
    EXPECT_EQ(got.value_or(""), c.donor.empty() ? "" : d.path() + "/" + c.donor);
  }
}

TEST_F(ManagerTest, FullQueueDropsWithoutBlocking) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<int64_t> looked;
  Options o;
  // Holds the pre-generation thread inside its lookup until `open` is set, so that the queue
  // behind it can be filled exactly. What it captures is declared before the manager and therefore
  // outlives its threads.
  o.locate = [&](int64_t id, std::string_view) -> Result<std::optional<Located>> {
    std::unique_lock l(mu);
    looked.push_back(id);
    // One condition variable serves both directions, the test waiting for `looked` and the lookup
    // waiting for `open`, so each side notifies all.
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    return std::nullopt;
  };
  auto m = make({}, std::move(o));
  ASSERT_TRUE(m->Enqueue(1, "E", "/src/a.jpg", "a.jpg"));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return !looked.empty(); }));
  }
  // The first job is being looked at; the queue itself is empty again.
  for (int64_t id = 2; id <= 2049; ++id) ASSERT_TRUE(m->Enqueue(id, "E", "/src/a.jpg", "a.jpg"));
  EXPECT_FALSE(m->Enqueue(9999, "E", "/src/a.jpg", "a.jpg"));
  EXPECT_FALSE(m->Enqueue(10, "E", "/src/a.txt", "a.txt"));
  {
    std::unique_lock l(mu);
    open = true;
    cv.notify_all();
    // The job held first and the 2048 queued ones make 2049 lookups.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return looked.size() == 2049; }));
  }
  // Stop waits for the pre-generation threads, so `looked` can be read below without the lock.
  m->Stop();
  EXPECT_EQ(std::count(looked.begin(), looked.end(), 9999), 0);
  EXPECT_FALSE(m->Enqueue(1, "E", "/src/a.jpg", "a.jpg"));
}

TEST_F(ManagerTest, PregenThreadTakesNoSignals) {
  // The process waits for SIGTERM and SIGINT on one thread of its own; a
  // thread that left them open would take them and end the process.
  std::promise<std::vector<int>> open;
  Options o;
  // The lookup runs on the pre-generation thread, so the mask read here is that thread's own. The
  // promise can be set once, hence the single job.
  o.locate = [&](int64_t, std::string_view) -> Result<std::optional<Located>> {
    // With no new set given, pthread_sigmask changes nothing and just reports the current mask.
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    std::vector<int> unblocked;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1}) {
      if (::sigismember(&mask, sig) == 0) unblocked.push_back(sig);
    }
    open.set_value(unblocked);
    return std::nullopt;
  };
  auto m = make({}, std::move(o));
  ASSERT_TRUE(m->Enqueue(1, "E", "/src/a.jpg", "a.jpg"));
  std::future<std::vector<int>> got = open.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), std::vector<int>{});
  sigset_t mine;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_EQ(::sigismember(&mine, SIGTERM), 0);  // the caller's own mask is as it was
}

TEST_F(ManagerTest, PregenLooksTheFileUpAgain) {
  // What the index says now: 1 is gone, 2 changed, 3 moved and the old path
  // holds another file.
  struct Row {
    std::string etag, src, name;
  };
  const std::map<int64_t, Row> rows = {{2, {"NEW", "/src/b.jpg", "b.jpg"}},
                                       {3, {"E", "/src/moved/c.jpg", "c2.jpg"}}};
  Options o;
  // Answers as an index would: id 1 has no row and id 2 has another entity tag, so both give
  // nothing, while id 3 gives its new path and name.
  o.locate = [&](int64_t id, std::string_view etag) -> Result<std::optional<Located>> {
    auto it = rows.find(id);
    if (it == rows.end() || it->second.etag != etag) return std::nullopt;
    return Located{.src = it->second.src, .name = it->second.name};
  };
  config::PreviewSettings s;
  // Listed from small to large on purpose: the calls below must still come largest first, so that
  // 256 can be shrunk from 1024.
  s.Pregen = {256, 1024};
  auto m = make(s, std::move(o));
  for (int64_t id : {1, 2, 3}) {
    ASSERT_TRUE(m->Enqueue(id, "E", "/src/c.jpg", "c.jpg"));
  }
  ASSERT_TRUE(fake_->WaitStarted(2));
  m->Stop();
  const std::vector<RenderCall> calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  // Largest first, then shrunk from it.
  EXPECT_EQ(calls[0].kind, "image");
  EXPECT_EQ(calls[0].src, "/src/moved/c.jpg");
  EXPECT_EQ(calls[0].box.width, 1024);
  EXPECT_EQ(calls[1].kind, "derived");
  EXPECT_EQ(calls[1].box.width, 256);
  // No folder for 1 or 2 shows that their jobs ended at the lookup, before anything was made in
  // the cache.
  EXPECT_EQ(names(cache()), (std::set<std::string>{"tmp", "3"}));
}

// Pre-generation keeps every worker busy: a file per worker at once.
TEST_F(ManagerTest, PregenUsesEveryWorker) {
  config::PreviewSettings s;
  s.Workers = 2;
  auto m = make(s);
  fake_->Hold();
  ASSERT_TRUE(m->Enqueue(1, "E", "/src/a.jpg", "a.jpg"));
  ASSERT_TRUE(m->Enqueue(2, "E", "/src/b.jpg", "b.jpg"));
  // While the fake is held neither rendering can finish, so two started means two running at once.
  EXPECT_TRUE(fake_->WaitStarted(2));
  // The manager's destructor waits for its threads, so the renderings are let go before the test
  // ends.
  fake_->Release();
}

TEST_F(ManagerTest, StopAnswersEveryWaiterAndDropsQueuedRenderings) {
  // The wait is far longer than the test takes, so the waiters' answers come from Stop and not
  // from running out of time.
  auto m = oneWorker(std::chrono::seconds(60));
  fake_->Hold();
  std::pair<std::string, Status> running, queued;
  std::thread r([&] { running = m->Get("alice", 1, "E", "/src/a.jpg", "a.jpg", 256, 256, false); });
  ASSERT_TRUE(fake_->WaitStarted(1));
  std::thread q([&] { queued = m->Get("bob", 5, "E", "/src/e.jpg", "e.jpg", 256, 256, false); });
  ASSERT_TRUE(m->Enqueue(2, "E", "/src/b.jpg", "b.jpg"));
  // One of the two is bob's request and the other the pre-generation job; both must be queued for
  // Stop to have something to drop.
  ASSERT_TRUE(eventually([&] { return waits_.count("queue") == 2; }));
  // The pre-generation thread and bob wait behind the rendering alice's
  // request holds: Stop answers both and returns with that rendering still
  // under way.
  m->Stop();
  r.join();
  q.join();
  for (const Status* st : {&running.second, &queued.second}) {
    ASSERT_FALSE(st->has_value());
    EXPECT_EQ(st->error().message(), "preview manager stopped");
  }
  EXPECT_FALSE(m->Enqueue(3, "E", "/src/c.jpg", "c.jpg"));
  fake_->Release();
  auto [path, err] = m->Get("alice", 4, "E", "/src/d.jpg", "d.jpg", 256, 256, false);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "preview manager stopped");
  m.reset();  // waits for the worker
  // Bob's file, the pre-generation job and the request made after Stop never reached a renderer.
  ASSERT_EQ(fake_->Calls().size(), 1u);
  EXPECT_EQ(fake_->Calls()[0].src, "/src/a.jpg");
}

// A request gives up after its wait: the rendering it started goes on for
// the cache, one still queued that nobody waits for never starts, and one
// that a later request still waits for is kept.
TEST_F(ManagerTest, RequestsGiveUpInTimeAndUnwantedRenderingsAreDropped) {
  auto m = oneWorker(std::chrono::seconds(1));
  fake_->Hold();
  auto busy = [](const Status& st) { return !st.has_value() && st.error().Is(ErrorKind::kBusy); };
  EXPECT_TRUE(busy(m->Get("alice", 1, "E", "/src/a.jpg", "a.jpg", 256, 256, false).second));
  ASSERT_EQ(fake_->Started(), 1u);
  // This request is queued behind the held rendering and is its only waiter, so its rendering is
  // dropped after the second is up; /src/b.jpg is missing from the sources below.
  EXPECT_TRUE(busy(m->Get("alice", 2, "E", "/src/b.jpg", "b.jpg", 256, 256, false).second));
  std::pair<std::string, Status> first, later;
  std::thread tf([&] { first = m->Get("alice", 3, "E", "/src/c.jpg", "c.jpg", 256, 256, false); });
  ASSERT_TRUE(eventually([&] { return waits_.count("queue") == 2; }));
  // Puts bob's deadline about half a second after alice's. Once hers has passed and tf is joined,
  // that is the time left for the release and both renderings before bob would be busy too.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::thread tl([&] { later = m->Get("bob", 3, "E", "/src/c.jpg", "c.jpg", 256, 256, false); });
  ASSERT_TRUE(eventually([&] { return waits_.count("render") == 1; }));
  tf.join();
  fake_->Release();
  tl.join();
  EXPECT_TRUE(busy(first.second));
  EXPECT_TRUE(later.second.has_value()) << later.second.error().message();
  // Its request gave up long ago, yet the preview is there. The single worker finished it before
  // starting the one bob got, so no further waiting is needed.
  EXPECT_TRUE(m->Has(1, "E", 256, 256, false));
  std::vector<std::string> srcs;
  for (const RenderCall& c : fake_->Calls()) srcs.push_back(c.src);
  EXPECT_EQ(srcs, (std::vector<std::string>{"/src/a.jpg", "/src/c.jpg"}));
}

// Past its fill of queued renderings or waiting requests an account is
// answered busy at once, and the queued renderings of the accounts take
// turns: bob's comes right after the one running, ahead of alice's queue.
TEST_F(ManagerTest, AnAccountsFloodIsCappedAndCannotDelayAnotherAccount) {
  auto m = oneWorker(std::chrono::seconds(30));
  fake_->Hold();
  std::vector<std::thread> waiting;
  // Sized in advance, so each thread writes to an element of its own and none of them moves. Slots
  // 0 to 15 are alice's and slot 16 is bob's.
  std::vector<Status> results(kMaxWaitingPerAccount + 1);
  auto ask = [&](size_t slot, std::string who, int64_t id) {
    // slot, who and id are copied because the thread runs on after `ask` has returned.
    waiting.emplace_back([&, slot, who, id] {
      results[slot] =
          m->Get(who, id, "E", "/src/" + std::to_string(id) + ".jpg", "p.jpg", 256, 256, false)
              .second;
    });
  };
  ask(0, "alice", 1);
  ASSERT_TRUE(fake_->WaitStarted(1));
  // Ids 2 to 9 fill alice's eight queue places; id 1 is already running and takes none of them.
  for (size_t i = 1; i <= kMaxQueuedPerAccount; ++i) ask(i, "alice", int64_t(i) + 1);
  ASSERT_TRUE(eventually([&] { return waits_.count("queue") == int(kMaxQueuedPerAccount); }));
  auto busyNow = [&](std::string_view who, int64_t id) {
    Status st = m->Get(who, id, "E", "/src/x.jpg", "p.jpg", 256, 256, false).second;
    return !st.has_value() && st.error().Is(ErrorKind::kBusy);
  };
  // Alice has 9 requests waiting here, below the 16 allowed, so the refusal comes from the queue
  // limit.
  EXPECT_TRUE(busyNow("alice", 99)) << "one queued rendering too many";
  // More requests for the boxes already asked for join them, up to the
  // account's waiting requests.
  for (size_t i = kMaxQueuedPerAccount + 1; i < kMaxWaitingPerAccount; ++i) ask(i, "alice", 1);
  ASSERT_TRUE(eventually([&] {
    return waits_.count("render") == int(kMaxWaitingPerAccount - kMaxQueuedPerAccount - 1);
  }));
  EXPECT_TRUE(busyNow("alice", 1)) << "a request past the waiting ones";
  ask(kMaxWaitingPerAccount, "bob", 50);
  // The ninth entry is bob's; the refused requests were never queued. It has to be there before
  // the release, or the worker could take one of alice's first.
  ASSERT_TRUE(eventually([&] { return waits_.count("queue") == int(kMaxQueuedPerAccount) + 1; }));
  fake_->Release();
  for (std::thread& t : waiting) t.join();
  for (const Status& st : results) EXPECT_TRUE(st.has_value()) << st.error().message();
  std::vector<std::string> srcs;
  for (const RenderCall& c : fake_->Calls()) srcs.push_back(c.src);
  // Alice's queued ones were asked for from threads of their own, in no set
  // order.
  std::vector<std::string> want = {"/src/1.jpg", "/src/50.jpg"};
  for (size_t i = 1; i <= kMaxQueuedPerAccount; ++i) {
    want.push_back("/src/" + std::to_string(i + 1) + ".jpg");
  }
  ASSERT_EQ(srcs.size(), want.size());
  // The first two places are compared in order, alice's running one and then bob's, since they are
  // what the turn-taking decides. The rest are compared as a set.
  std::sort(srcs.begin() + 2, srcs.end());
  std::sort(want.begin() + 2, want.end());
  EXPECT_EQ(srcs, want);
}

TEST_F(ManagerTest, GCRemovesRejectedFoldersWithoutFollowingLinks) {
  config::PreviewSettings s;
  // Collection works with previews disabled as well. Such a manager makes no tmp folder, so the
  // test makes its own further down.
  s.Enabled = false;
  auto m = make(s);
  const std::string user = dir_.path() + "/user";
  writeFile(user + "/keep.txt");
  writeFile(cache() + "/7/256x256-fit-E.jpg");
  writeFile(cache() + "/7/sub/x.jpg");
  fs::create_directory_symlink(user, cache() + "/7/link");
  // Named like a file id but a link, so it is neither offered to `keep` nor removed.
  fs::create_directory_symlink(user, cache() + "/9");
  writeFile(cache() + "/8/256x256-fit-E.jpg");
  writeFile(cache() + "/notes");
  writeFile(cache() + "/tmp/fresh");
  std::vector<int64_t> asked;
  m->GC([&](int64_t id) {
    asked.push_back(id);
    return id == 8;
  });
  std::sort(asked.begin(), asked.end());
  // `keep` is asked about real folders named by an id, and not about the link 9, the file notes or
  // tmp.
  EXPECT_EQ(asked, (std::vector<int64_t>{7, 8}));
  EXPECT_EQ(names(cache()), (std::set<std::string>{"8", "9", "notes", "tmp"}));
  // Folder 7 was removed together with its link into this folder, and what the link points to must
  // survive.
  EXPECT_EQ(names(user), (std::set<std::string>{"keep.txt"}));
  EXPECT_EQ(names(cache() + "/tmp"), (std::set<std::string>{"fresh"}));
}

TEST_F(ManagerTest, GCRemovesTmpEntriesOlderThanAnHour) {
  auto m = make();
  const std::string tmp = cache() + "/tmp";
  // Sets both times of an entry to `minutes` ago. AT_SYMLINK_NOFOLLOW ages a link itself rather
  // than its target.
  auto age = [](const std::string& path, int minutes) {
    const auto when = std::chrono::system_clock::now() - std::chrono::minutes(minutes);
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  writeFile(tmp + "/young");
  writeFile(tmp + "/old");
  writeFile(tmp + "/full/inside");
  // A renderer's working folder a crash left behind, with its files.
  writeFile(tmp + "/r-0123456789abcdef01234567/i-1.jpg");
  fs::create_symlink(dir_.path() + "/elsewhere", tmp + "/r-0123456789abcdef01234567/link");
  fs::create_directory(tmp + "/empty");
  fs::create_symlink(dir_.path() + "/elsewhere", tmp + "/oldlink");
  writeFile(dir_.path() + "/elsewhere");
  // 59 and 61 minutes lie on either side of the one hour limit. Ages are set after all entries
  // exist, because creating something in a folder renews that folder's time.
  age(tmp + "/young", 59);
  for (const char* n : {"old", "full", "empty", "oldlink", "r-0123456789abcdef01234567"}) {
    age(tmp + "/" + n, 61);
  }
  // Every id is kept, so whatever disappears was removed for its age in tmp.
  m->GC([](int64_t) { return true; });
  // An ordinary folder with something in it stays although it is old, while the old renderer
  // folder goes with its files and its link. The last check makes sure that neither link was
  // followed to its target.
  EXPECT_EQ(names(tmp), (std::set<std::string>{"young", "full"}));
  EXPECT_TRUE(fs::exists(dir_.path() + "/elsewhere"));
}

}  // namespace
}  // namespace fh::preview
