// How long a folder listing takes from the disk to the answer: a folder of
// 10,000 small files on disk, listed through the file tree the first time
// (every entry indexed), then unchanged (nothing to write), then with 100 files
// given a new modification time. Prints times in milliseconds and the
// statements written (the store's write count), and the same for looking up
// one unchanged file by path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "store/store.h"
#include "vfs/vfs.h"

namespace {

using fh::store::Store;
using fh::vfs::VFS;

// Besides setting the size of the folder, this is the exact row count that list() insists on and
// the modulus that keeps the changed-file indexes in range.
constexpr int kFiles = 10000;
// With 11 samples the median taken in printRuns is index 11 / 2 = 5, the true middle value.
constexpr int kRuns = 11;
constexpr int kChanged = 100;
constexpr const char* kAccount = "bench";
constexpr const char* kFolder = "big";

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Zero-padding to five digits gives indexes 0 to 9999 distinct names of equal length; 42 becomes
// photo-00042.jpg.
std::string fileName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "photo-%05d.jpg", i);
  return name;
}

// Stops at the first file that cannot be opened or fully written, so a true result means all
// kFiles files exist under the names that fileName gives. The later steps rebuild those names
// instead of reading the folder.
bool makeFiles(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return false;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = dir + "/" + fileName(i);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // The index makes the length vary from 13 bytes (file 0) to 16 bytes (file 9999).
    const std::string data = "small file " + std::to_string(i) + "\n";
    const bool written = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    ::close(fd);
    if (!written) return false;
  }
  return true;
}

struct Run {
  double ms = 0;
  int64_t writes = 0;
};

// Times one ListDir call and stores the figures in run even when the call fails. The write counter
// is read before the clock starts and again after it has stopped, so reading it is not part of the
// time. A listing with the wrong number of rows counts as a failure, because its time would not be
// comparable with the others.
bool list(VFS& vfs, Store& st, Run& run) {
  const int64_t w = st.WriteCount();
  const auto start = std::chrono::steady_clock::now();
  auto rows = vfs.ListDir(kAccount, kFolder);
  run.ms = msSince(start);
  run.writes = st.WriteCount() - w;
  if (!rows) {
    std::fprintf(stderr, "list: %s\n", rows.error().message().c_str());
    return false;
  }
  if (rows->size() != static_cast<size_t>(kFiles)) {
    std::fprintf(stderr, "list: %zu rows for %d files\n", rows->size(), kFiles);
    return false;
  }
  return true;
}

bool lookUp(VFS& vfs, Store& st, Run& run) {
  const int64_t w = st.WriteCount();
  const auto start = std::chrono::steady_clock::now();
  // Each run asks for the same file, index 5000, which is big/photo-05000.jpg. The changing runs
  // in runBench never touch it: their index formula would reach 5000 only at r = 50, and r stops
  // at 10.
  auto n = vfs.NodeFor(kAccount, std::string(kFolder) + "/" + fileName(kFiles / 2));
  run.ms = msSince(start);
  run.writes = st.WriteCount() - w;
  if (!n) std::fprintf(stderr, "look-up: %s\n", n.error().message().c_str());
  return n.has_value();
}

// Takes the vector by value because it sorts it, leaving the caller's runs in their original
// order.
void printRuns(const char* label, std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.ms < b.ms; });
  const Run& median = runs[runs.size() / 2];
  // The runs are ordered by time, not by writes, so the extremes of the write counts need a search
  // of their own. The upper bound is printed only when the runs disagree.
  const auto [lo, hi] = std::minmax_element(
      runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.writes < b.writes; });
  std::printf("%-28s x%-3zu min %8.3f ms  median %8.3f ms  statements written %lld", label,
              runs.size(), runs.front().ms, median.ms, static_cast<long long>(lo->writes));
  if (hi->writes != lo->writes) std::printf("..%lld", static_cast<long long>(hi->writes));
  std::printf(" per run\n");
}

// Returns the exit status for main, which owns the temporary folder and removes it after this
// function has returned.
int runBench(const std::string& dir) {
  auto opened = Store::Open(dir + "/bench.db");
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  Store& st = **opened;
  const std::string data = dir + "/data";
  std::filesystem::create_directories(data);
  auto [vfs, loaded] = VFS::New(data, st);
  // A load error is only reported and the benchmark goes on, unlike the failures around it, which
  // end the run.
  if (!loaded) std::fprintf(stderr, "shares: %s\n", loaded.error().message().c_str());
  if (auto ok = vfs->EnsureUser(kAccount); !ok) {
    std::fprintf(stderr, "account: %s\n", ok.error().message().c_str());
    return 1;
  }
  // The files are made directly at the real path, behind the file tree's back, so the listings
  // have to discover them on disk.
  const std::string folder = vfs->Real(kAccount, kFolder);
  if (!makeFiles(folder)) {
    std::perror("making the files");
    return 1;
  }
  // Listing the root here keeps whatever work that causes out of the time and write count of the
  // first listing below.
  if (auto root = vfs->ListDir(kAccount, ""); !root) {
    std::fprintf(stderr, "root: %s\n", root.error().message().c_str());
    return 1;
  }
  std::printf("folder of %d files on disk, listed through the file tree%s\n", kFiles,
              vfs->CaseInsensitive() ? " (disk ignores letter case)" : "");

  // Measured only once, since a second listing would already find the rows in the index.
  Run first;
  if (!list(*vfs, st, first)) return 1;
  std::printf("%-28s x1   %8.3f ms  statements written %lld\n", "first listing (indexing)",
              first.ms, static_cast<long long>(first.writes));

  std::vector<Run> unchanged(kRuns), changed(kRuns), single(kRuns);
  for (Run& r : unchanged) {
    if (!list(*vfs, st, r)) return 1;
  }
  printRuns("unchanged listing", unchanged);

  // Each run gives a different set of files a new modification time.
  for (int r = 0; r < kRuns; ++r) {
    for (int n = 0; n < kChanged; ++n) {
      // Stepping by 97, which shares no factor with 10000, gives 100 distinct files a run, and
      // shifting by 100 a run keeps the sets of all 11 runs apart. Run 0 takes 0, 97, 194 and so
      // on; run 10 starts at 1000 and wraps at its end, 1000 + 99 * 97 = 10603 becoming 603.
      const std::string path = folder + "/" + fileName((r * kChanged + n * 97) % kFiles);
      // Access and modification time get the same whole second; r = 2 and n = 9 give 1700000000 +
      // 20 + 2. The clock starts inside list(), so these calls are not timed.
      struct timespec ts[2] = {{1700000000 + r * 10 + n % 7, 0}, {1700000000 + r * 10 + n % 7, 0}};
      ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
    }
    if (!list(*vfs, st, changed[r])) return 1;
  }
  printRuns("listing, 100 files changed", changed);

  for (Run& r : single) {
    if (!lookUp(*vfs, st, r)) return 1;
  }
  printRuns("one unchanged file by path", single);
  st.Close();
  return 0;
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "listdir-bench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so tmpl holds the real folder name from here on.
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const int rc = runBench(tmpl);
  std::error_code ec;
  // The error_code overload does not throw, and its result is ignored so that a failed clean-up
  // leaves the benchmark's exit status as it was.
  std::filesystem::remove_all(tmpl, ec);
  return rc;
}
