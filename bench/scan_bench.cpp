// What an index scan of one account costs: a tree of 100,000 files in 10,000
// folders (three levels, 1 to 19 files a folder, sizes from 1 KiB to 256 MiB as
// sparse files) is walked the way the administrator's scan walks it
// (VFS::Walk with a cancellation token, folders, files and bytes counted from
// the rows each folder is given), first with a fresh database (every row
// inserted), then again over the unchanged tree with the same file tree
// object, then once more with the index and the file tree opened anew, as a
// later scan in a new process finds them. For each: wall time, the time spent
// in the walk's 2 ms pauses between folders (as the walk measured it), the
// time beyond them, entries a second, processor time, statements written,
// the peak resident memory of the walk (VmHWM, reset before it) and VmRSS
// sampled every 20 ms during it.
//
// The tree is made once in <dir>/data (default $TMPDIR/fernhold-scan-bench,
// or --dir D) and reused while its marker file is there (--fresh-tree makes
// it again); the database is new on every run. Prints figures only; the exit
// status says whether it could run. For profiling, --cold-only stops after
// the first walk and --rescan-only makes one re-scan of the index a run left.
// --awake-pauses spends each pause awake (a diagnostic: see spinFor).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"
#include "util/cancel.h"
#include "vfs/vfs.h"

namespace {

using fh::CancelToken;
using fh::store::Store;
using fh::vfs::VFS;

constexpr const char* kAccount = "scan";
constexpr int kTop = 10;         // first level
constexpr int kSecond = 10;      // second level, in each first-level folder
constexpr int kFolders = 10000;  // all levels together
constexpr int kFiles = 100000;
constexpr const char* kMarker = "tree-v2.done";

// A fixed mix of 64 bits, so that the tree is the same on every run.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Mostly small files, a quarter of a few MiB, a few of up to 256 MiB.
int64_t fileSize(uint64_t n) {
  const uint64_t h = mix(n);
  const uint64_t pick = h % 100;
  const uint64_t r = h >> 8;
  if (pick < 70) return 1024 + static_cast<int64_t>(r % (255 * 1024));
  if (pick < 97) return 256 * 1024 + static_cast<int64_t>(r % (8 * 1024 * 1024));
  return 8 * 1024 * 1024 + static_cast<int64_t>(r % (248 * 1024 * 1024));
}

const char* const kKinds[] = {"IMG_%05d.jpg", "VID_%05d.mp4", "scan %05d.pdf", "notes-%05d.txt",
                              "track %05d.flac"};

// The third-level folders of second-level folder `j` (0..99): 9,890 in all.
int thirdLevel(int j) {
  constexpr int kThird = kFolders - kTop - kTop * kSecond;
  constexpr int kBase = kThird / (kTop * kSecond);
  constexpr int kExtra = kThird % (kTop * kSecond);
  return kBase + (j < kExtra ? 1 : 0);
}

// Writes the files of folder number `k` into the open folder `fd`: 1 to 19
// of them, 10 on average, so that 10,000 folders hold 100,000 files.
bool fillFolder(int fd, int k, int64_t& bytes) {
  const int count = 1 + 2 * (k % 10);
  for (int i = 0; i < count; ++i) {
    const uint64_t n = static_cast<uint64_t>(k) * 32 + static_cast<uint64_t>(i);
    char name[64];
    std::snprintf(name, sizeof name, kKinds[mix(n ^ 0x55) % 5], static_cast<int>(n % 100000));
    const int f = ::openat(fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (f < 0) return false;
    const int64_t size = fileSize(n);
    const bool ok = ::ftruncate(f, size) == 0;
    ::close(f);
    if (!ok) return false;
    bytes += size;
  }
  return true;
}

// Makes a folder inside `parent` and opens it.
int makeFolder(int parent, const char* name) {
  if (::mkdirat(parent, name, 0755) != 0 && errno != EEXIST) return -1;
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The whole tree below `files`, one thread per first-level folder.
bool makeTree(const std::string& files) {
  std::error_code ec;
  std::filesystem::create_directories(files, ec);
  if (ec) return false;
  const int root = ::open(files.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return false;
  std::atomic<bool> failed{false};
  std::atomic<int64_t> bytes{0};
  {
    std::vector<std::jthread> makers;
    for (int t = 0; t < kTop; ++t) {
      makers.emplace_back([&, t] {
        int64_t made = 0;
        char name[32];
        std::snprintf(name, sizeof name, "Area %d", t);
        const int top = makeFolder(root, name);
        if (top < 0 || !fillFolder(top, t, made)) {
          failed = true;
          return;
        }
        int k = kTop + t * kSecond * 100;  // folder numbers, distinct per thread
        for (int s = 0; s < kSecond; ++s) {
          std::snprintf(name, sizeof name, "Set-%02d", s);
          const int second = makeFolder(top, name);
          if (second < 0 || !fillFolder(second, k++, made)) {
            failed = true;
            return;
          }
          for (int d = 0; d < thirdLevel(t * kSecond + s); ++d) {
            std::snprintf(name, sizeof name, "%04d-%02d", 2000 + d / 12, 1 + d % 12);
            const int third = makeFolder(second, name);
            if (third < 0 || !fillFolder(third, k++, made)) {
              failed = true;
              return;
            }
            ::close(third);
          }
          ::close(second);
        }
        ::close(top);
        bytes += made;
      });
    }
  }
  ::close(root);
  return !failed;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t len = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, len, field) == 0 && line.size() > len && line[len] == ':') {
      return std::strtol(line.c_str() + len + 1, nullptr, 10);
    }
  }
  return -1;
}

// Starts a new peak for VmHWM; false when the kernel does not allow it.
bool resetPeak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// VmRSS every 20 ms while it lives.
class RssSampler {
 public:
  RssSampler()
      : thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const long kib = statusKiB("VmRSS");
            {
              std::lock_guard lock(mu_);
              samples_.push_back(kib);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  std::vector<long> Stop() {
    thread_.request_stop();
    thread_.join();
    std::lock_guard lock(mu_);
    return samples_;
  }

 private:
  std::mutex mu_;
  std::vector<long> samples_;
  std::jthread thread_;
};

struct Counts {
  int64_t folders = 0;  // folders visited, the starting one included
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t dirRows = 0;  // folder rows given, the starting one excluded
};

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// One walk of the whole account with its figures; false when it failed.
bool walk(const char* label, VFS& vfs, Store& st) {
  Counts n;
  CancelToken token;
  const bool peakReset = resetPeak();
  const long rssBefore = statusKiB("VmRSS");
  const auto pausedBefore = vfs.WalkPaused();
  const int64_t writesBefore = st.WriteCount();
  const double cpuBefore = cpuSeconds();
  RssSampler sampler;
  const auto start = std::chrono::steady_clock::now();
  const fh::Status s = vfs.Walk(token, kAccount, "",
                                [&](const std::string&, const std::vector<fh::store::Node>& rows) {
                                  ++n.folders;
                                  for (const fh::store::Node& r : rows) {
                                    if (r.IsDir) {
                                      ++n.dirRows;
                                    } else {
                                      ++n.files;
                                      n.bytes += r.Size;
                                    }
                                  }
                                  return true;
                                });
  const double wall = secondsSince(start);
  const std::vector<long> rss = sampler.Stop();
  const double cpu = cpuSeconds() - cpuBefore;
  const double paused = std::chrono::duration<double>(vfs.WalkPaused() - pausedBefore).count();
  const long hwm = statusKiB("VmHWM");
  if (!s.has_value()) {
    std::fprintf(stderr, "%s: %s\n", label, s.error().message().c_str());
    return false;
  }
  const double beyond = wall - paused;
  const int64_t items = n.dirRows + n.files;
  std::printf("--- %s\n", label);
  std::printf("  counted            %lld folders (%lld visited), %lld files, %.1f GiB\n",
              static_cast<long long>(n.dirRows), static_cast<long long>(n.folders),
              static_cast<long long>(n.files), static_cast<double>(n.bytes) / (1 << 30));
  std::printf("  wall               %8.3f s\n", wall);
  std::printf("  in the pauses      %8.3f s  (%lld pauses, %.3f ms each on average)\n", paused,
              static_cast<long long>(n.folders - 1),
              n.folders > 1 ? paused * 1000.0 / static_cast<double>(n.folders - 1) : 0.0);
  std::printf("  beyond the pauses  %8.3f s\n", beyond);
  std::printf("  entries a second   %8.0f over the wall time, %.0f beyond the pauses\n",
              static_cast<double>(items) / wall,
              beyond > 0 ? static_cast<double>(items) / beyond : 0.0);
  std::printf("  processor time     %8.3f s (every thread of the process)\n", cpu);
  std::printf("  statements written %lld\n",
              static_cast<long long>(st.WriteCount() - writesBefore));
  if (!rss.empty()) {
    const auto [lo, hi] = std::minmax_element(rss.begin(), rss.end());
    std::printf(
        "  VmRSS              before %.1f MiB; %zu samples: min %.1f max %.1f MiB; by tenths:",
        mib(rssBefore), rss.size(), mib(*lo), mib(*hi));
    for (int t = 1; t <= 10; ++t) {
      std::printf(" %.1f", mib(rss[std::min(rss.size() - 1, rss.size() * t / 10)]));
    }
    std::printf("\n");
  }
  std::printf("  VmHWM              %.1f MiB%s\n", mib(hwm),
              peakReset ? " (peak of this walk)" : " (peak of the process: could not reset it)");
  const bool complete = n.dirRows == kFolders && n.files == kFiles;
  if (!complete) {
    std::fprintf(stderr, "%s: counted %lld folders and %lld files, made %d and %d\n", label,
                 static_cast<long long>(n.dirRows), static_cast<long long>(n.files), kFolders,
                 kFiles);
  }
  return complete;
}

struct Opened {
  std::unique_ptr<Store> st;
  std::unique_ptr<VFS> vfs;
};

// With --awake-pauses, each 2 ms pause of the walk is spent awake on the
// walk's thread instead of asleep: the time beyond the pauses is then the
// walk's own work, without what resuming after each sleep costs (caches and
// the processor's state are cold again after every one).
bool awakePauses = false;

fh::Status spinFor(const CancelToken& token, std::chrono::milliseconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < until) {
    if (token.Cancelled()) return token.Err();
  }
  return fh::Ok();
}

bool open(const std::string& db, const std::string& data, Opened& o) {
  auto opened = Store::Open(db);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return false;
  }
  o.st = std::move(*opened);
  fh::vfs::TestHooks hooks;
  if (awakePauses) hooks.WalkPause = spinFor;
  auto [vfs, loaded] = VFS::NewForTest(data, *o.st, std::move(hooks));
  if (!loaded) std::fprintf(stderr, "shares: %s\n", loaded.error().message().c_str());
  o.vfs = std::move(vfs);
  return true;
}

int run(const std::string& dir, bool freshTree, bool coldOnly, bool rescanOnly) {
  const std::string data = dir + "/data";
  const std::string marker = dir + "/" + kMarker;
  const std::string files = data + "/" + kAccount + "/files";
  std::error_code ec;
  if (freshTree || !std::filesystem::exists(marker, ec)) {
    std::filesystem::remove(marker, ec);
    std::filesystem::remove_all(data, ec);
    const auto start = std::chrono::steady_clock::now();
    if (!makeTree(files)) {
      std::perror("making the tree");
      return 1;
    }
    std::ofstream(marker) << kFolders << " folders, " << kFiles << " files\n";
    std::printf("tree of %d files in %d folders made in %.1f s in %s\n", kFiles, kFolders,
                secondsSince(start), files.c_str());
  } else {
    std::printf("tree of %d files in %d folders reused from %s\n", kFiles, kFolders, files.c_str());
  }
  const std::string db = dir + "/index.db";
  if (rescanOnly) {
    Opened o;
    if (!std::filesystem::exists(db, ec) || !open(db, data, o)) return 1;
    if (!walk("re-scan of the index a run left", *o.vfs, *o.st)) return 1;
    o.vfs.reset();
    o.st->Close();
    return 0;
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix, ec);

  Opened o;
  if (!open(db, data, o)) return 1;
  if (o.vfs->CaseInsensitive()) std::printf("(the disk ignores letter case)\n");
  if (!walk("cold index (every row inserted)", *o.vfs, *o.st)) return 1;
  if (coldOnly) return 0;
  if (!walk("re-scan, unchanged tree, same process", *o.vfs, *o.st)) return 1;
  o.vfs.reset();
  o.st->Close();
  o.st.reset();
  if (!open(db, data, o)) return 1;
  if (!walk("re-scan, unchanged tree, index opened anew", *o.vfs, *o.st)) return 1;
  o.vfs.reset();
  o.st->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  bool freshTree = false;
  bool coldOnly = false;
  bool rescanOnly = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--fresh-tree") {
      freshTree = true;
    } else if (a == "--cold-only") {
      coldOnly = true;
    } else if (a == "--rescan-only") {
      rescanOnly = true;
    } else if (a == "--awake-pauses") {
      awakePauses = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--dir D] [--fresh-tree] [--cold-only | --rescan-only] "
                   "[--awake-pauses]\n",
                   argv[0]);
      return 2;
    }
  }
  if (dir.empty()) {
    dir = (std::filesystem::temp_directory_path() / "fernhold-scan-bench").string();
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  return run(dir, freshTree, coldOnly, rescanOnly);
}
