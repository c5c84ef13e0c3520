// The preview manager: JPEG thumbnails of pictures, HEIF photos, videos and
// PDFs, rendered by the programs behind render.h and kept in the cache
// folder, one folder per file id and one file per box and entity tag:
//
//   <cache_dir>/<id>/<w>x<h>-<fit|cover>-<etag>.jpg
//
// A rendering writes a working file ("<final name>.<random>.part.jpg") and
// renames it into place when complete. Renderings run on `workers` threads of
// the manager's own; requests for one box share one rendering. A smaller box
// is shrunk from the smallest adequate cached box of the same file version
// instead of decoding the file again. Finished uploads queue their file for
// pre-generation, which one background thread per worker works through, a
// file at a time each, when no request is waiting.
//
// A request never holds its thread for long: it waits for its rendering at
// most kRequestWait and then gives up with a busy error (the rendering goes on
// for whoever still waits, and is dropped before it starts when nobody does).
// Each account may have kMaxQueuedPerAccount renderings queued and
// kMaxWaitingPerAccount requests waiting; past that its requests are busy at
// once. The queued renderings of the accounts take turns, the account served
// longest ago first, so one account's flood delays another's preview by no
// more than the renderings already running.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "preview/render.h"
#include "preview/shrink.h"
#include "preview/sizes.h"
#include "util/error.h"

namespace fh::preview {

// What kind of preview a file name gets, from its extension alone.
enum class Kind { kNone = 0, kImage = 1, kHeif = 2, kVideo = 3, kPdf = 4 };

// The kind of `name`: the text after the last "." of its last path segment,
// compared in lower case. No extension is kNone.
Kind KindOf(std::string_view name);
// Whether the extension of `name` is .jpg or .jpeg (in any letter case).
bool IsJPEG(std::string_view name);
// The excluded extensions as kept: trimmed, lower case, with a leading ".",
// empty entries dropped ("heic" and ".HEIC " both give ".heic").
std::set<std::string> ExcludedExt(const std::vector<std::string>& list);

// The programs that make the pixels. Defaults to the functions of render.h;
// tests put fakes in.
struct Renderers {
  std::function<Status(const RenderEnv&, Deadline, const std::string& src, const std::string& out,
                       std::string_view name, Box)>
      image = RenderImage;
  std::function<Status(const RenderEnv&, Deadline, const std::string&, const std::string&, Box)>
      heif = RenderHeif;
  std::function<Status(const RenderEnv&, Deadline, const std::string&, const std::string&, Box)>
      pdf = RenderPdf;
  std::function<Status(const RenderEnv&, Deadline, const std::string& src, const std::string& out,
                       std::string_view name, Box)>
      video = RenderVideo;
  std::function<Status(const RenderEnv&, Deadline, const std::string&, const std::string&, Box)>
      derived = ShrinkDerived;
  std::function<JpegFacts(const std::string&)> jpegInfo = JpegInfo;
};

// The time limit of a picture's rendering, whatever timeout_sec allows: a
// 12-megapixel photo takes well under a second, so no picture may hold a
// renderer longer than this. Videos, HEIF photos and PDF pages keep
// timeout_sec.
inline constexpr std::chrono::seconds kPictureTimeLimit{10};

// How long a request waits for its preview by default before it is answered
// "busy, ask again" (Options::requestWait).
inline constexpr std::chrono::seconds kRequestWait{4};
// Renderings one account may have queued, not yet started.
inline constexpr size_t kMaxQueuedPerAccount = 8;
// Requests of one account that may wait for renderings at once.
inline constexpr size_t kMaxWaitingPerAccount = 16;

// Where a file version queued for pre-generation is now.
struct Located {
  std::string src;   // its real path
  std::string name;  // its current name
};
// The current location of file `id` while its index row still carries
// entity tag `etag`; nothing when the row is gone, is no longer that version
// or is not a file of an account's tree; an error when the index cannot be
// read.
using Locate = std::function<Result<std::optional<Located>>(int64_t id, std::string_view etag)>;

struct Options {
  Renderers renderers{};
  // Looked up before every pre-generation job, since the file may have moved
  // or changed since it was queued; without it a job renders the path it was
  // queued with.
  Locate locate{};
  // How long a Get waits for its rendering; tests shorten it.
  std::chrono::milliseconds requestWait{kRequestWait};
  // Test hook: called when a Get waits for a rendering that another call
  // started ("render"), and when a rendering is queued with every worker busy
  // ("queue"); with the manager's lock held, so it must not call back.
  std::function<void(std::string_view what)> onWait{};
};

// The cache folder of a file and the file of one box in it.
struct CacheLocation {
  std::string folder;
  std::string path;
};

// The working files of renderings carry this in their names; they are never
// served, used as donors or removed as old versions.
inline constexpr std::string_view kPartMark = ".part.";

// Moves a finished working file `work` to `path` and removes the folder's
// previews of every other entity tag (working files stay). Fails with
// "renderer produced no output" when `work` is missing or empty.
[[nodiscard]] Status Finish(const std::string& work, const std::string& path,
                            const std::string& folder, std::string_view etag);

// The cached preview of version `etag` in `folder` that can be shrunk to
// `want`: at least as large both ways, not `want` itself; for a fit box no
// cover donor; for a cover box a cover donor of the same aspect ratio or a
// fit donor whose JPEG (`info`) has at least the wanted pixels. The smallest
// nominal box wins, on a tie the first name.
std::optional<std::string> FindDonor(const std::string& folder, std::string_view etag, Box want,
                                     const std::function<JpegFacts(const std::string&)>& info);

class Manager {
 public:
  // Jobs the pre-generation queue holds at most.
  static constexpr size_t kQueueSize = 2048;

  // A manager keeping its cache in `cache_dir`. With previews enabled it makes
  // `cache_dir`/tmp and starts the rendering and pre-generation threads. Never fails.
  static std::unique_ptr<Manager> New(std::string cache_dir, config::PreviewSettings settings,
                                      Options options = {});
  // Stops (Stop) and waits for every thread of the manager.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Ends pre-generation and rendering for good and waits for the
  // pre-generation threads: queued renderings are dropped and their waiters
  // answered; renderings under way are cut short by the stop flag (the
  // destructor waits for their threads). Afterwards Get fails. Called before
  // the index and the file tree that the lookups use go away.
  void Stop();

  // Whether `name` gets previews: enabled, a kind other than kNone, and its
  // extension not excluded.
  bool Supported(std::string_view name) const;

  // Queues a newly written file for pre-generation of every pregen size.
  // Never blocks; false when it was dropped: not supported, no pregen sizes,
  // stopped, or the queue already holding 2048 jobs.
  bool Enqueue(int64_t id, std::string_view etag, std::string_view src, std::string_view name);

  // The path of the cached preview of the box that `width` x `height` rounds
  // up to (cover: cropped to fill it), asked for by account `owner`,
  // rendered first when missing. All callers waiting for one box share one
  // rendering and its result. Waits at most Options::requestWait; then, and
  // when the owner already has its fill of queued renderings or waiting
  // requests, fails with an error of kind kBusy. The path is returned with
  // the error too.
  std::pair<std::string, Status> Get(std::string_view owner, int64_t id, std::string_view etag,
                                     const std::string& src, std::string_view name, int64_t width,
                                     int64_t height, bool cover);

  // Get for a batch job: waits for as long as the rendering takes, queued
  // behind every account's requests like pre-generation.
  std::pair<std::string, Status> GetInBackground(int64_t id, std::string_view etag,
                                                 const std::string& src, std::string_view name,
                                                 int64_t width, int64_t height, bool cover);

  // Whether the cached preview of the rounded box exists and is not empty.
  bool Has(int64_t id, std::string_view etag, int64_t width, int64_t height, bool cover) const;

  // How many previews were shrunk from a cached donor since start.
  int64_t Derived() const { return derived_.load(); }

  // Removes the cache folders of the ids `keep` rejects and the entries of
  // the tmp folder last changed over an hour ago. Symbolic links are never
  // followed: a link is not a cache folder, and a link inside a removed
  // folder goes without what it points to. Errors are ignored.
  void GC(const std::function<bool(int64_t id)>& keep);

  // The folder and file of a box already on the ladder.
  CacheLocation CachePath(int64_t id, std::string_view etag, int width, int height,
                          bool cover) const;

  const std::string& CacheDir() const { return cache_dir_; }
  const config::PreviewSettings& Settings() const { return settings_; }

 private:
  struct Job {
    int64_t id = 0;
    std::string etag;
    std::string src;
    std::string name;
  };

  // One rendering of one box, from being queued until its result is known.
  struct Task {
    CacheLocation at;
    std::string etag;
    std::string src;
    std::string name;
    Box box;
    std::string owner;   // the account that asked first; "" for pre-generation
    size_t waiting = 0;  // requests waiting for it now
    bool started = false;
    bool done = false;
    Status result;
  };
  // The renderings one account has queued, and its requests waiting.
  struct Account {
    std::deque<std::shared_ptr<Task>> queued;
    size_t waiting = 0;
    uint64_t served = 0;  // the turn its last rendering started in; 0: none yet
  };

  Manager(std::string cache_dir, config::PreviewSettings settings, Options options);

  // Get for `owner`, "" being pre-generation, which waits until the rendering
  // is done (`until` nothing) and queues behind every account.
  std::pair<std::string, Status> get(std::string_view owner, int64_t id, std::string_view etag,
                                     const std::string& src, std::string_view name, int64_t width,
                                     int64_t height, bool cover, std::optional<Deadline> until);
  // Waits for the rendering of `at`, joining the one in progress or queueing
  // one. With mu_ held by `l`.
  Status await(std::unique_lock<std::mutex>& l, std::string_view owner, const CacheLocation& at,
               std::string_view etag, const std::string& src, std::string_view name, Box box,
               std::optional<Deadline> until);
  // Drops `t` when it has not started and nobody waits for it any more.
  // With mu_ held.
  void dropIfUnwanted(const std::shared_ptr<Task>& t);
  // Forgets the account entry of `owner` once it has nothing queued and
  // nobody waiting. With mu_ held.
  void tidy(std::string_view owner);
  // The next queued rendering, the account served longest ago first and
  // pre-generation last; nothing when none is queued. With mu_ held.
  std::shared_ptr<Task> next();
  void workLoop();
  Status render(const Task& t);
  Status renderSource(Deadline limit, const std::string& src, std::string_view name,
                      const std::string& out, Box box) const;
  void pregenLoop();

  const std::string cache_dir_;
  config::PreviewSettings settings_;
  const std::set<std::string> skip_;
  const Renderers renderers_;
  const Locate locate_;
  const std::chrono::milliseconds request_wait_;
  const std::function<void(std::string_view)> on_wait_;
  std::string nice_path_;
  std::atomic<bool> heif_legacy_{false};
  RenderEnv env_;
  std::atomic<int64_t> derived_{0};

  // The renderings: in progress or queued by cache path, queued by account
  // and for pre-generation, and the workers that are idle. work_cv_ wakes
  // the workers, done_cv_ the waiters.
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::map<std::string, std::shared_ptr<Task>, std::less<>> inflight_;
  std::map<std::string, Account, std::less<>> accounts_;
  std::deque<std::shared_ptr<Task>> pregen_tasks_;
  uint64_t turn_ = 0;
  int64_t idle_ = 0;
  std::vector<std::thread> workers_;

  // The pre-generation queue.
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<Job> queue_;
  // Set once by Stop, with queue_mu_ and mu_ taken in turn so that no
  // waiter misses it.
  std::atomic<bool> stopping_{false};
  std::mutex stop_mu_;               // serialises Stop
  std::vector<std::thread> pregen_;  // one per worker
};

}  // namespace fh::preview
