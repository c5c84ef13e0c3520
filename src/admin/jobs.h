// The admin console's background jobs: an index scan of accounts' trees and
// the pre-generation of previews, at most one at a time, each on a thread of
// its own, watched from the page and cancelled between files or folders.
//
// Lock order: the runner's lock (Jobs::mu_) may be held while a job's own
// lock is taken, never the reverse; neither is held across a walk, a
// rendering or a database query of the page.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "preview/sizes.h"
#include "server/server.h"
#include "store/types.h"
#include "util/cancel.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/test_hook.h"

namespace fh::admin {

// A duration rounded to whole seconds with the units h, m and s, leading
// zero units left out and inner ones kept: "0s", "45s", "2m0s", "1h0m5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// A job as the page shows it: a copy taken in one critical section.
struct JobView {
  std::string Title, State, Phase, Current, Err, Elapsed, ETA, Bytes;
  bool Running = false;
  bool Determinate = false;  // a previews job rendering, with its total known
  int64_t Total = 0, Done = 0, Rendered = 0, Cached = 0, Failed = 0, Dirs = 0, Files = 0;
  bool IsPreviews = false;
  int64_t Derived = 0;  // previews shrunk from a larger cached one meanwhile
};

struct Job {
  // Filled in before the job starts and never changed after.
  std::string Kind;                // "scan" or "previews"
  std::vector<std::string> Users;  // in order
  bool AllUsrs = false;
  std::string Path;  // below each user's files root; empty for the whole tree
  std::vector<preview::SizeSpec> Sizes;

  mutable std::mutex mu;  // guards every field below
  std::string State;      // "running", then "done", "failed" or "cancelled"
  std::string Phase;      // "indexing <user>"; "counting", "rendering"; "" once over
  Instant Started{}, Finished{};
  std::chrono::nanoseconds busy{};  // time spent on the files rendered
  std::function<int64_t()> derivedFn;
  int64_t derivedBase = 0;
  int64_t Dirs = 0, Files = 0, Bytes = 0;
  int64_t Total = 0;  // previews: files whose type gets previews
  int64_t Done = 0, Rendered = 0, Cached = 0, Failed = 0;
  std::string Current;  // user + "/" + the folder or file at work
  std::string Err;

  CancelToken cancel;  // has its own lock

  bool running() const;
  // The view at `now` (the elapsed time of a running job counts to it).
  JobView view(Instant now) const;
  // Err = prefix + ": " + the error's text.
  void fail(std::string_view prefix, const Error& err);
};

// Starts, runs, cancels and finally stops the jobs of one server.
class Jobs {
 public:
  explicit Jobs(server::Server& srv);
  // Stop.
  ~Jobs();
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // Starts a prepared job on a new thread, replacing the last one; fails
  // with "another job is still running" while one runs, and once stopped.
  [[nodiscard]] Status Start(std::shared_ptr<Job> job);
  // The current or last job; null before the first.
  std::shared_ptr<Job> Current() const;
  // Cancels the running job (it stops after the file or folder at hand);
  // false when none runs.
  bool Cancel();
  // Cancels a running job, waits for its thread and refuses later jobs: no
  // thread of this object touches the database, the tree or the previews
  // after this returns.
  void Stop();
  // Waits until the thread of the current job has ended.
  void Join();

  // Run on the job's thread before its work; a test may throw from it.
  TestHook& BeforeWorkForTest() { return beforeWork_; }
  // Run on the job's thread for every folder a walk visits, before it is
  // counted.
  TestHook& EachFolderForTest() { return eachFolder_; }

 private:
  void run(const std::shared_ptr<Job>& job);
  void runScan(Job& job);
  void runPreviews(Job& job);
  void renderOne(Job& job, const std::string& user, const store::Node& node);
  // Walks one user's tree below the job's folder. A walk that ends without
  // error while the user's files folder has gone (the data disk unmounted
  // under it, its sub-folders then passed over) fails as unavailable.
  Status walkUser(Job& job, const std::string& user, const vfs::Visitor& visit);

  server::Server& srv_;
  mutable std::mutex mu_;     // guards the three below
  std::shared_ptr<Job> job_;  // the current or last job
  std::thread thread_;        // the current or last job's thread
  bool stopped_ = false;
  TestHook beforeWork_, eachFolder_;
};

}  // namespace fh::admin
