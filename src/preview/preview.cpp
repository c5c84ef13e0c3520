#include "preview/preview.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "preview/sandbox.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/random.h"
#include "util/strings.h"

namespace fh::preview {

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr int64_t kTmpMaxAgeSeconds = 3600;
// Random bytes in a working file's name, so that two renderings of one box
// (one that found the cache empty just as another finished) never share one.
constexpr size_t kWorkRandomBytes = 6;

// The extension of a name's last segment from its last "." on, lower case;
// "" when it has none.
std::string extOf(std::string_view name) {
  const std::string_view base = lastSegment(name);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return AsciiLower(base.substr(dot));
}

// The names in a folder but "." and ".."; empty when it cannot be read.
std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

// The first program called `name` on the executable search path; "" when
// there is none.
std::string findProgram(std::string_view name) {
  const char* env = std::getenv("PATH");
  const std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  for (std::string_view dir : Split(path, ':')) {
    if (dir.empty()) dir = ".";
    std::string candidate = std::string(dir) + "/" + std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// A cached box name without its "-<etag>.jpg" ending: "<w>x<h>-<mode>".
struct NamedBox {
  int64_t w = 0;
  int64_t h = 0;
  bool cover = false;
};

std::optional<NamedBox> parseBoxName(std::string_view s) {
  auto number = [&s]() -> std::optional<int64_t> {
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    std::optional<int64_t> v = n == 0 ? std::nullopt : ParseInt64(s.substr(0, n));
    s.remove_prefix(n);
    return v;
  };
  std::optional<int64_t> w = number();
  if (!w || !s.starts_with('x')) return std::nullopt;
  s.remove_prefix(1);
  std::optional<int64_t> h = number();
  if (!h || !s.starts_with('-') || s.size() < 2) return std::nullopt;
  s.remove_prefix(1);
  return NamedBox{.w = *w, .h = *h, .cover = s == "cover"};
}

}  // namespace

Kind KindOf(std::string_view name) {
  static const std::map<std::string, Kind, std::less<>> kinds = {
      {".jpg", Kind::kImage},  {".jpeg", Kind::kImage}, {".png", Kind::kImage},
      {".gif", Kind::kImage},  {".bmp", Kind::kImage},  {".tif", Kind::kImage},
      {".tiff", Kind::kImage}, {".webp", Kind::kImage}, {".heic", Kind::kHeif},
      {".heif", Kind::kHeif},  {".mp4", Kind::kVideo},  {".mov", Kind::kVideo},
      {".avi", Kind::kVideo},  {".mkv", Kind::kVideo},  {".webm", Kind::kVideo},
      {".m4v", Kind::kVideo},  {".3gp", Kind::kVideo},  {".mts", Kind::kVideo},
      {".pdf", Kind::kPdf},
  };
  auto it = kinds.find(extOf(name));
  return it == kinds.end() ? Kind::kNone : it->second;
}

bool IsJPEG(std::string_view name) {
  const std::string ext = extOf(name);
  return ext == ".jpg" || ext == ".jpeg";
}

std::set<std::string> ExcludedExt(const std::vector<std::string>& list) {
  std::set<std::string> out;
  for (const std::string& raw : list) {
    std::string_view e = raw;
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const size_t first = e.find_first_not_of(kSpace);
    if (first == std::string_view::npos) continue;
    e = e.substr(first, e.find_last_not_of(kSpace) - first + 1);
    std::string ext = AsciiLower(e);
    if (!ext.starts_with('.')) ext.insert(0, 1, '.');
    out.insert(std::move(ext));
  }
  return out;
}

Status Finish(const std::string& work, const std::string& path, const std::string& folder,
              std::string_view etag) {
  struct stat st {};
  if (::stat(work.c_str(), &st) != 0 || st.st_size <= 0) {
    return Fail("renderer produced no output");
  }
  if (::rename(work.c_str(), path.c_str()) != 0) {
    return Fail(Error::FromErrno("rename", work, errno));
  }
  const std::string keep = "-" + std::string(etag) + ".jpg";
  for (const std::string& name : listNames(folder)) {
    if (name.ends_with(keep) || name.find(kPartMark) != std::string::npos) continue;
    // unlink, not a tree removal: a folder or a link here is removed as
    // itself or not at all.
    (void)::unlink((folder + "/" + name).c_str());
  }
  return Ok();
}

std::optional<std::string> FindDonor(const std::string& folder, std::string_view etag, Box want,
                                     const std::function<JpegFacts(const std::string&)>& info) {
  std::vector<std::string> names = listNames(folder);
  std::sort(names.begin(), names.end());
  const std::string ending = "-" + std::string(etag) + ".jpg";
  std::optional<std::string> best;
  int64_t bestArea = 0;
  for (const std::string& name : names) {
    if (!name.ends_with(ending) || name.find(".part") != std::string::npos) continue;
    std::optional<NamedBox> d =
        parseBoxName(std::string_view(name).substr(0, name.size() - ending.size()));
    if (!d) continue;
    if (d->w < want.width || d->h < want.height) continue;
    if (d->w == want.width && d->h == want.height && d->cover == want.cover) continue;
    const std::string path = folder + "/" + name;
    if (!want.cover) {
      if (d->cover) continue;  // cropped: the fit box may need what was cut off
    } else if (d->cover) {
      if (int64_t{want.height} * d->w != int64_t{want.width} * d->h) continue;
    } else {
      const JpegFacts facts = info(path);
      if (facts.width < want.width || facts.height < want.height) continue;
    }
    const int64_t area = d->w * d->h;
    if (!best || area < bestArea) {
      best = path;
      bestArea = area;
    }
  }
  return best;
}

std::unique_ptr<Manager> Manager::New(std::string cache_dir, config::PreviewSettings settings,
                                      Options options) {
  return std::unique_ptr<Manager>(
      new Manager(std::move(cache_dir), std::move(settings), std::move(options)));
}

Manager::Manager(std::string cache_dir, config::PreviewSettings settings, Options options)
    : cache_dir_(std::move(cache_dir)),
      settings_(std::move(settings)),
      skip_(ExcludedExt(settings_.ExcludeExt)),
      renderers_(std::move(options.renderers)),
      locate_(std::move(options.locate)),
      request_wait_(options.requestWait),
      on_wait_(std::move(options.onWait)) {
  std::sort(settings_.Pregen.begin(), settings_.Pregen.end(), std::greater<>());
  if (settings_.Nice > 0) nice_path_ = findProgram("nice");
  env_.settings = &settings_;
  env_.nice_path = nice_path_;
  env_.tmp_dir = cache_dir_ + "/tmp";
  env_.heif_legacy = &heif_legacy_;
  env_.stop = &stopping_;
  if (settings_.Enabled) {
    if (LandlockVersion() < 1) {
      LogWarn(
          "this kernel has no Landlock: preview renderers are kept from the network, not "
          "from the files of the data disk");
    }
    // A failure shows up again, with its cause, in the renderers.
    (void)MkdirAll(env_.tmp_dir, kFolderMode);
    // The threads start with every signal but those of faults blocked, so
    // that a SIGTERM meant for the thread that waits for it is never taken
    // (and acted on by default) here, whenever the manager is made.
    sigset_t all, old;
    ::sigfillset(&all);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) ::sigdelset(&all, sig);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    const int64_t workers = std::max<int64_t>(settings_.Workers, 1);
    // A worker counts as idle from the start: one that is not waiting yet
    // takes the first rendering queued as soon as it runs.
    idle_ = workers;
    for (int64_t i = 0; i < workers; ++i) {
      workers_.emplace_back([this] { workLoop(); });
      pregen_.emplace_back([this] { pregenLoop(); });
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
}

Manager::~Manager() {
  Stop();
  for (std::thread& t : workers_) t.join();
}

void Manager::Stop() {
  std::lock_guard serial(stop_mu_);
  stopping_ = true;
  // Taking each waiter's lock once after setting the flag means every waiter
  // either saw the flag or is asleep and gets the notification.
  { std::lock_guard l(queue_mu_); }
  queue_cv_.notify_all();
  { std::lock_guard l(mu_); }
  work_cv_.notify_all();
  done_cv_.notify_all();
  for (std::thread& t : pregen_) {
    if (t.joinable()) t.join();
  }
}

bool Manager::Supported(std::string_view name) const {
  if (!settings_.Enabled || KindOf(name) == Kind::kNone) return false;
  return !skip_.contains(extOf(name));
}

bool Manager::Enqueue(int64_t id, std::string_view etag, std::string_view src,
                      std::string_view name) {
  if (!Supported(name) || settings_.Pregen.empty()) return false;
  {
    std::lock_guard l(queue_mu_);
    if (stopping_ || queue_.size() >= kQueueSize) return false;
    queue_.push_back(Job{
        .id = id, .etag = std::string(etag), .src = std::string(src), .name = std::string(name)});
  }
  queue_cv_.notify_one();
  return true;
}

CacheLocation Manager::CachePath(int64_t id, std::string_view etag, int width, int height,
                                 bool cover) const {
  CacheLocation at;
  at.folder = cache_dir_ + "/" + std::to_string(id);
  at.path = at.folder + "/" + std::to_string(width) + "x" + std::to_string(height) + "-" +
            (cover ? "cover" : "fit") + "-" + std::string(etag) + ".jpg";
  return at;
}

bool Manager::Has(int64_t id, std::string_view etag, int64_t width, int64_t height,
                  bool cover) const {
  const CacheLocation at = CachePath(id, etag, Snap(width), Snap(height), cover);
  struct stat st {};
  return ::stat(at.path.c_str(), &st) == 0 && st.st_size > 0;
}

std::pair<std::string, Status> Manager::Get(std::string_view owner, int64_t id,
                                            std::string_view etag, const std::string& src,
                                            std::string_view name, int64_t width, int64_t height,
                                            bool cover) {
  // An account always has a name; an empty one must not pass for
  // pre-generation, which may wait for ever.
  if (owner.empty()) owner = "?";
  return get(owner, id, etag, src, name, width, height, cover,
             std::chrono::steady_clock::now() + request_wait_);
}

std::pair<std::string, Status> Manager::GetInBackground(int64_t id, std::string_view etag,
                                                        const std::string& src,
                                                        std::string_view name, int64_t width,
                                                        int64_t height, bool cover) {
  return get("", id, etag, src, name, width, height, cover, std::nullopt);
}

std::pair<std::string, Status> Manager::get(std::string_view owner, int64_t id,
                                            std::string_view etag, const std::string& src,
                                            std::string_view name, int64_t width, int64_t height,
                                            bool cover, std::optional<Deadline> until) {
  if (!Supported(name)) return {"", Fail("preview not supported")};
  const Box box{.width = Snap(width), .height = Snap(height), .cover = cover};
  const CacheLocation at = CachePath(id, etag, box.width, box.height, cover);
  struct stat st {};
  if (::stat(at.path.c_str(), &st) == 0 && st.st_size > 0) return {at.path, Ok()};
  std::unique_lock l(mu_);
  Status s = await(l, owner, at, etag, src, name, box, until);
  return {at.path, std::move(s)};
}

Status Manager::await(std::unique_lock<std::mutex>& l, std::string_view owner,
                      const CacheLocation& at, std::string_view etag, const std::string& src,
                      std::string_view name, Box box, std::optional<Deadline> until) {
  const bool pregen = owner.empty();
  // A second round only when the rendering joined was from another source
  // and failed.
  for (int round = 0; round < 2; ++round) {
    if (stopping_) return Fail("preview manager stopped");
    std::shared_ptr<Task> t;
    if (auto it = inflight_.find(at.path); it != inflight_.end()) t = it->second;
    if (!pregen) {
      auto it = accounts_.find(owner);
      const size_t waiting = it == accounts_.end() ? 0 : it->second.waiting;
      const size_t queued = it == accounts_.end() ? 0 : it->second.queued.size();
      if (waiting >= kMaxWaitingPerAccount || (!t && queued >= kMaxQueuedPerAccount)) {
        return Fail(Error(ErrorKind::kBusy, "too many previews asked for at once"));
      }
    }
    const bool joined = t != nullptr;
    if (!joined) {
      t = std::make_shared<Task>();
      t->at = at;
      t->etag = etag;
      t->src = src;
      t->name = name;
      t->box = box;
      t->owner = owner;
      inflight_.emplace(at.path, t);
      if (pregen) {
        pregen_tasks_.push_back(t);
      } else {
        accounts_[std::string(owner)].queued.push_back(t);
      }
      if (idle_ == 0 && on_wait_) on_wait_("queue");
      work_cv_.notify_one();
    } else if (on_wait_) {
      on_wait_("render");
    }
    ++t->waiting;
    if (!pregen) ++accounts_.find(owner)->second.waiting;
    auto ready = [&] { return t->done || stopping_; };
    if (until) {
      done_cv_.wait_until(l, *until, ready);
    } else {
      done_cv_.wait(l, ready);
    }
    --t->waiting;
    if (!pregen) {
      --accounts_.find(owner)->second.waiting;
      tidy(owner);
    }
    if (!t->done) {
      dropIfUnwanted(t);
      if (stopping_) return Fail("preview manager stopped");
      return Fail(Error(ErrorKind::kBusy, "preview not rendered in time"));
    }
    // A rendering of the same file from where it was before (moved into the
    // trash since, say) that failed says nothing about this source.
    if (t->result || t->src == src) return t->result;
  }
  return Fail(Error(ErrorKind::kBusy, "preview not rendered in time"));
}

void Manager::dropIfUnwanted(const std::shared_ptr<Task>& t) {
  if (t->started || t->done || t->waiting > 0) return;
  std::deque<std::shared_ptr<Task>>* queue = &pregen_tasks_;
  if (!t->owner.empty()) {
    auto it = accounts_.find(t->owner);
    if (it == accounts_.end()) return;  // cannot be: a queued task keeps its account
    queue = &it->second.queued;
  }
  std::erase(*queue, t);
  if (auto it = inflight_.find(t->at.path); it != inflight_.end() && it->second == t) {
    inflight_.erase(it);
  }
  t->done = true;
  t->result = Fail(Error(ErrorKind::kBusy, "preview dropped: nobody waits for it"));
  if (!t->owner.empty()) tidy(t->owner);
}

void Manager::tidy(std::string_view owner) {
  auto it = accounts_.find(owner);
  if (it != accounts_.end() && it->second.queued.empty() && it->second.waiting == 0) {
    accounts_.erase(it);
  }
}

std::shared_ptr<Manager::Task> Manager::next() {
  Account* pick = nullptr;
  for (auto& [name, a] : accounts_) {
    if (!a.queued.empty() && (pick == nullptr || a.served < pick->served)) pick = &a;
  }
  std::shared_ptr<Task> t;
  if (pick != nullptr) {
    t = std::move(pick->queued.front());
    pick->queued.pop_front();
    pick->served = ++turn_;
  } else if (!pregen_tasks_.empty()) {
    t = std::move(pregen_tasks_.front());
    pregen_tasks_.pop_front();
  }
  return t;
}

void Manager::workLoop() {
  std::unique_lock l(mu_);
  for (;;) {
    std::shared_ptr<Task> t;
    work_cv_.wait(l, [&] { return stopping_ || (t = next()) != nullptr; });
    if (t == nullptr) return;
    --idle_;
    t->started = true;
    l.unlock();
    Status result = render(*t);
    l.lock();
    t->result = std::move(result);
    t->done = true;
    if (auto it = inflight_.find(t->at.path); it != inflight_.end() && it->second == t) {
      inflight_.erase(it);
    }
    ++idle_;
    done_cv_.notify_all();
  }
}

Status Manager::render(const Task& t) {
  const CacheLocation& at = t.at;
  FH_RETURN_IF_ERROR(MkdirAll(at.folder, kFolderMode));
  // The time limit starts when the rendering does: waiting in the queue is
  // no part of it.
  std::chrono::seconds allowed(settings_.TimeoutSec);
  if (KindOf(t.name) == Kind::kImage) allowed = std::min(allowed, kPictureTimeLimit);
  const Deadline limit = std::chrono::steady_clock::now() + allowed;
  const std::string work =
      at.path + "." + HexEncode(RandomBytes(kWorkRandomBytes)) + std::string(kPartMark) + "jpg";
  struct Cleanup {
    const std::string& path;
    ~Cleanup() { (void)::unlink(path.c_str()); }
  } cleanup{work};

  if (std::optional<std::string> donor = FindDonor(at.folder, t.etag, t.box, renderers_.jpegInfo)) {
    Status s = renderers_.derived(env_, limit, *donor, work, t.box);
    if (s) s = Finish(work, at.path, at.folder, t.etag);
    if (s) {
      derived_.fetch_add(1);
      return s;
    }
    (void)::unlink(work.c_str());
    LogDebug("derive failed, using original", {{"donor", *donor}, {"err", s.error()}});
  }
  FH_RETURN_IF_ERROR(renderSource(limit, t.src, t.name, work, t.box));
  return Finish(work, at.path, at.folder, t.etag);
}

Status Manager::renderSource(Deadline limit, const std::string& src, std::string_view name,
                             const std::string& out, Box box) const {
  switch (KindOf(name)) {
    case Kind::kImage:
      return renderers_.image(env_, limit, src, out, name, box);
    case Kind::kHeif:
      return renderers_.heif(env_, limit, src, out, box);
    case Kind::kVideo:
      return renderers_.video(env_, limit, src, out, name, box);
    case Kind::kPdf:
      return renderers_.pdf(env_, limit, src, out, box);
    case Kind::kNone:
      break;
  }
  return Fail("preview not supported");
}

void Manager::GC(const std::function<bool(int64_t id)>& keep) {
  for (const std::string& name : listNames(cache_dir_)) {
    std::optional<int64_t> id = ParseInt64(name);
    if (!id) continue;
    const std::string path = cache_dir_ + "/" + name;
    struct stat st {};
    // lstat: a link named like a cache folder is no cache folder.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (keep(*id)) continue;
    // remove_all removes links inside as links, never what they point to.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  const std::string tmp = cache_dir_ + "/tmp";
  const auto now = std::chrono::system_clock::now();
  for (const std::string& name : listNames(tmp)) {
    const std::string path = tmp + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (now - mtime <= std::chrono::seconds(kTmpMaxAgeSeconds)) continue;
    // A file, a link or an empty folder; a folder still holding something
    // stays until its contents have gone, unless it is a renderer's working
    // folder that a crash left with its files (removed whole; links inside
    // go as links).
    std::error_code ec;
    if (S_ISDIR(st.st_mode) && name.starts_with(kWorkFolderPrefix)) {
      std::filesystem::remove_all(path, ec);
    } else {
      std::filesystem::remove(path, ec);
    }
  }
}

void Manager::pregenLoop() {
  for (;;) {
    Job job;
    {
      std::unique_lock l(queue_mu_);
      queue_cv_.wait(l, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // The file may have been moved, replaced or deleted since it was queued;
    // its old path may now hold another file, whose pixels must not be cached
    // under this id and tag.
    if (locate_) {
      Result<std::optional<Located>> where = locate_(job.id, job.etag);
      if (!where) {
        LogDebug("pregen lookup failed", {{"file", job.name}, {"err", where.error()}});
        continue;
      }
      if (!*where) continue;
      job.src = std::move((*where)->src);
      job.name = std::move((*where)->name);
    }
    for (int64_t size : settings_.Pregen) {
      if (stopping_) return;
      auto [path, s] =
          get("", job.id, job.etag, job.src, job.name, size, size, false, std::nullopt);
      if (!s) LogDebug("pregen failed", {{"file", job.name}, {"err", s.error()}});
    }
  }
}

}  // namespace fh::preview
