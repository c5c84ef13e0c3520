/*
 * Runs the console's long work on one background thread at a time. Start publishes a job and
 * launches run, which hands it to the scan or the preview work and records the outcome as its last
 * step. The worker updates the counters under the job's lock in short sections, while the page
 * reads them through view, which returns a copy. Cancelling sets a token that the walks and the
 * render loop look at, so the thread ends by itself and Stop can join it.
 */
#include "admin/jobs.h"

#include <exception>
#include <utility>

#include "server/text.h"
#include "util/log.h"
#include "util/strings.h"
#include "vfs/vfs.h"

namespace fh::admin {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

const Error ErrJobRunning = Error::Msg("another job is still running");
const Error ErrJobsStopped = Error::Msg("the server is stopping");

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

std::string FormatDuration(nanoseconds d) {
  // Half a second and more rounds up.
  if (d < nanoseconds(0)) d = nanoseconds(0);
  // 119.6 seconds become 120.1 and are cut to 120, hence 0 hours, 120 / 60 % 60 = 2 minutes and 0
  // seconds: "2m0s".
  const int64_t s = std::chrono::duration_cast<seconds>(d + std::chrono::milliseconds(500)).count();
  const int64_t h = s / 3600, m = s / 60 % 60, sec = s % 60;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + std::to_string(sec) + "s";
}

bool Job::running() const {
  std::lock_guard lock(mu);
  return State == "running";
}

void Job::fail(std::string_view prefix, const Error& err) {
  std::lock_guard lock(mu);
  Err = std::string(prefix) + ": " + err.message();
}

JobView Job::view(Instant now) const {
  std::lock_guard lock(mu);
  JobView v;
  std::string target = AllUsrs ? "all users" : joined(Users, ", ");
  if (!AllUsrs && !Path.empty()) target += "/" + Path;
  if (Kind == "previews") {
    std::vector<std::string> sizes;
    for (const preview::SizeSpec& s : Sizes) sizes.push_back(s.String());
    v.Title = "Previews (" + joined(sizes, ", ") + "): " + target;
  } else {
    v.Title = "Index scan: " + target;
  }
  v.State = State;
  v.Phase = Phase;
  v.Current = Current;
  v.Err = Err;
  v.Running = State == "running";
  v.Elapsed = FormatDuration((v.Running ? now : Finished) - Started);
  v.IsPreviews = Kind == "previews";
  // Total still grows while counting, so progress against it has a meaning only once rendering
  // began.
  v.Determinate = v.IsPreviews && Phase == "rendering" && Total > 0;
  v.Total = Total;
  v.Done = Done;
  v.Rendered = Rendered;
  v.Cached = Cached;
  v.Failed = Failed;
  v.Dirs = Dirs;
  v.Files = Files;
  v.Bytes = server::human(Bytes);
  v.Derived = derivedFn ? derivedFn() - derivedBase : 0;
  // Rendered > 0 also guards the division. With 10 files rendered in 20 s and 30 of 50 left, 2 s
  // each make 60 s: "at most ~1m0s".
  if (v.Running && v.IsPreviews && Rendered > 0 && Done < Total) {
    // An upper bound: some of the files left may be cached already.
    const nanoseconds each = busy / Rendered;
    v.ETA = "at most ~" + FormatDuration(each * (Total - Done));
  }
  return v;
}

Jobs::Jobs(server::Server& srv) : srv_(srv) {}

Jobs::~Jobs() { Stop(); }

Status Jobs::Start(std::shared_ptr<Job> job) {
  std::lock_guard lock(mu_);
  if (stopped_) return Fail(ErrJobsStopped);
  if (job_ && job_->running()) return Fail(ErrJobRunning);
  // The last job's thread has finished its work; its end is near.
  if (thread_.joinable()) thread_.join();
  {
    // Marked as running before the job is visible or its thread exists, so the page does not meet
    // an unstarted job and the next Start is refused at once.
    std::lock_guard jl(job->mu);
    job->State = "running";
    job->Started = srv_.clock().Now();
  }
  job_ = job;
  try {
    thread_ = std::thread([this, job = std::move(job)] { run(job); });
  } catch (const std::system_error& e) {
    // The parameter may have been moved from by now, so the failure is written through job_.
    // thread_ stays empty and a later Start can proceed.
    std::lock_guard jl(job_->mu);
    job_->State = "failed";
    job_->Err = std::string("internal error: ") + e.what();
    job_->Finished = srv_.clock().Now();
    return Fail(e.what());
  }
  return Ok();
}

std::shared_ptr<Job> Jobs::Current() const {
  std::lock_guard lock(mu_);
  return job_;
}

bool Jobs::Cancel() {
  std::lock_guard lock(mu_);
  if (!job_ || !job_->running()) return false;
  job_->cancel.Cancel();
  return true;
}

// The thread is moved out under the lock but joined without it, so Current can still answer while
// the work winds down. A second call finds nothing to join, which lets the destructor follow an
// explicit Stop.
void Jobs::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (job_) job_->cancel.Cancel();
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

void Jobs::Join() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

void Jobs::run(const std::shared_ptr<Job>& job) {
  // Nothing escapes this thread: a fault of the work ends the job, never
  // the server.
  try {
    beforeWork_.Run();
    if (job->Kind == "previews") {
      runPreviews(*job);
    } else {
      runScan(*job);
    }
  } catch (const std::exception& e) {
    job->fail("internal error", Error::Msg(e.what()));
    LogError("job panicked", {{"err", e.what()}});
  } catch (...) {
    job->fail("internal error", Error::Msg("unknown fault"));
    LogError("job panicked", {{"err", "unknown fault"}});
  }
  // Cancelling wins over an error recorded on the way. State and Finished change under one lock,
  // so no view sees an ended job without its end time.
  const bool cancelled = job->cancel.Cancelled();
  std::lock_guard lock(job->mu);
  job->Finished = srv_.clock().Now();
  job->Current.clear();
  job->Phase.clear();
  job->State = cancelled ? "cancelled" : !job->Err.empty() ? "failed" : "done";
}

Status Jobs::walkUser(Job& job, const std::string& user, const vfs::Visitor& visit) {
  vfs::VFS& fs = srv_.fs();
  Status walked = fs.Walk(job.cancel, user, job.Path,
                          [&](const std::string& folder, const std::vector<store::Node>& rows) {
                            eachFolder_.Run();
                            return visit(folder, rows);
                          });
  if (!walked || job.cancel.Cancelled()) return walked;
  // A walk passes over sub-folders it cannot list: when the data disk went
  // away under it, that is every one of them, and nothing was scanned.
  return fs.CheckMounted(user);
}

void Jobs::runScan(Job& job) {
  for (const std::string& user : job.Users) {
    {
      std::lock_guard lock(job.mu);
      job.Phase = "indexing " + user;
    }
    Status walked =
        walkUser(job, user, [&](const std::string& folder, const std::vector<store::Node>& rows) {
          std::lock_guard lock(job.mu);
          ++job.Dirs;
          job.Current = user + "/" + folder;
          for (const store::Node& n : rows) {
            if (n.IsDir) continue;
            ++job.Files;
            job.Bytes += n.Size;
          }
          return true;
        });
    // Looked at first, so a walk cut short by cancelling is neither reported as a failure nor
    // recorded as a scan.
    if (job.cancel.Cancelled()) return;
    if (!walked) return job.fail(user, walked.error());
    // Only a scan of the whole tree renews the time that the page shows as the last scan.
    if (job.Path.empty()) {
      if (Status s = srv_.st().SetMeta("lastscan:" + user, std::to_string(srv_.clock().UnixNow()));
          !s) {
        LogWarn("scan: recording the time failed", {{"user", user}, {"err", s.error()}});
      }
    }
  }
}

// Walks the trees twice: first to count the files whose type gets previews, then to render them.
// Both passes use the same Supported test, so that Done can reach Total.
void Jobs::runPreviews(Job& job) {
  preview::Manager& pv = srv_.pv();
  {
    std::lock_guard lock(job.mu);
    job.derivedFn = [&pv] { return pv.Derived(); };
    // Set together with derivedFn under one lock; a view in between would otherwise show the
    // manager's whole count as this job's.
    job.derivedBase = pv.Derived();
    job.Phase = "counting";
  }
  for (const std::string& user : job.Users) {
    Status walked =
        walkUser(job, user, [&](const std::string& folder, const std::vector<store::Node>& rows) {
          std::lock_guard lock(job.mu);
          ++job.Dirs;
          job.Current = user + "/" + folder;
          for (const store::Node& n : rows) {
            if (n.IsDir) continue;
            ++job.Files;
            if (pv.Supported(lastSegment(n.Path))) ++job.Total;
          }
          return true;
        });
    if (job.cancel.Cancelled()) return;
    if (!walked) return job.fail(user, walked.error());
  }
  {
    std::lock_guard lock(job.mu);
    job.Phase = "rendering";
  }
  for (const std::string& user : job.Users) {
    // What this pass cannot walk was reported by the counting pass.
    (void)srv_.fs().Walk(job.cancel, user, job.Path,
                         [&](const std::string&, const std::vector<store::Node>& rows) {
                           eachFolder_.Run();
                           for (const store::Node& n : rows) {
                             if (n.IsDir) continue;
                             // Asked before each file, since one folder can hold many slow
                             // renderings; false ends the walk.
                             if (job.cancel.Cancelled()) return false;
                             if (pv.Supported(lastSegment(n.Path))) renderOne(job, user, n);
                           }
                           return true;
                         });
    if (job.cancel.Cancelled()) return;
  }
}

// Makes the sizes of one file that are not cached yet and counts the file once, whatever the
// number of sizes. With three sizes, two cached and one made now, it counts as rendered; a single
// failure makes it failed, though the other sizes are still tried.
void Jobs::renderOne(Job& job, const std::string& user, const store::Node& node) {
  preview::Manager& pv = srv_.pv();
  const std::string src = srv_.fs().Real(user, node.Path);
  const std::string_view name = lastSegment(node.Path);
  const Instant start = srv_.clock().Now();
  bool failed = false, allCached = true;
  for (const preview::SizeSpec& s : job.Sizes) {
    if (pv.Has(node.ID, node.ETag, s.W, s.H, s.Cover)) continue;
    allCached = false;
    auto [path, made] = pv.GetInBackground(node.ID, node.ETag, src, name, s.W, s.H, s.Cover);
    if (!made) {
      failed = true;
      LogWarn("preview job: render failed",
              {{"file", user + "/" + node.Path}, {"err", made.error()}});
    }
  }
  std::lock_guard lock(job.mu);
  ++job.Done;
  job.Current = user + "/" + node.Path;
  if (failed) {
    ++job.Failed;
  } else if (allCached) {
    ++job.Cached;
  } else {
    ++job.Rendered;
    // Failed and cached files add no time here, which keeps the average behind the remaining time
    // to files really rendered.
    job.busy += srv_.clock().Now() - start;
  }
}

}  // namespace fh::admin
