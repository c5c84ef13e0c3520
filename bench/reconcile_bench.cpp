// How long a folder listing takes to reach the index: the first listing of a
// folder of 10,000 entries (every row inserted), listings of it unchanged
// (nothing to write) and listings with 100 changed entries. Prints times in
// milliseconds and the statements written (the store's write count).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "store/store.h"

namespace {

using fh::FileInfo;
using fh::store::Store;

constexpr int kEntries = 10000;
constexpr int kFolderEvery = 20;  // one entry in 20 is a folder
// An even count has no single middle run; printRuns takes index 10 of 20, the slower of the two
// middle ones.
constexpr int kRuns = 20;
constexpr int kChanged = 100;

// Builds the listing in memory only; no such files exist on disk, so the timings leave out reading
// a folder. The values depend on the index alone and are the same on every run. For i = 1 the size
// is 7919 % 4000 = 3919, times 2, times 131, which is 1026778 bytes.
std::vector<FileInfo> makeListing() {
  std::vector<FileInfo> entries;
  entries.reserve(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    char name[32];
    FileInfo fi;
    if (i % kFolderEvery == 0) {
      std::snprintf(name, sizeof name, "folder-%05d", i);
      fi.IsDir = true;
      fi.Size = 4096;
      fi.Mode = S_IFDIR | 0755;
    } else {
      std::snprintf(name, sizeof name, "photo-%05d.jpg", i);
      // Sizes from a few bytes to a few MiB.
      fi.Size = (static_cast<int64_t>(i) * 7919 % 4000) * ((i % 7) + 1) * 131;
      fi.Mode = S_IFREG | 0644;
    }
    fi.Name = name;
    fi.Mtime = 1700000000 + i;
    entries.push_back(std::move(fi));
  }
  return entries;
}

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

struct Run {
  double ms = 0;
  int64_t writes = 0;
};

// Hands the whole listing to the store as the current content of "big" and records time and
// writes, even for a failed call. The store must return one row per entry, otherwise the run is
// refused.
bool reconcile(Store& st, const std::vector<FileInfo>& entries, Run& run) {
  const int64_t w = st.WriteCount();
  const auto start = std::chrono::steady_clock::now();
  auto rows = st.ReconcileDir("alice", "big", entries, {});
  run.ms = msSince(start);
  run.writes = st.WriteCount() - w;
  if (!rows) {
    std::fprintf(stderr, "reconcile: %s\n", rows.error().message().c_str());
    return false;
  }
  if (rows->size() != entries.size()) {
    std::fprintf(stderr, "reconcile: %zu rows for %zu entries\n", rows->size(), entries.size());
    return false;
  }
  return true;
}

// Works on its own copy, so sorting by time does not disturb the caller's vector.
void printRuns(const char* label, std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.ms < b.ms; });
  const Run& median = runs[runs.size() / 2];
  const auto [lo, hi] = std::minmax_element(
      runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.writes < b.writes; });
  std::printf("%-26s x%-3zu min %8.2f ms  median %8.2f ms  statements written %lld", label,
              runs.size(), runs.front().ms, median.ms, static_cast<long long>(lo->writes));
  if (hi->writes != lo->writes) std::printf("..%lld", static_cast<long long>(hi->writes));
  std::printf(" per run\n");
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "reconcile-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  // The block below ends the life of the store object before the folder holding its database is
  // removed. The early returns inside it skip the final clean-up, so each removes the folder
  // itself.
  int rc = 0;
  {
    auto opened = Store::Open(dir + "/bench.db");
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
      std::filesystem::remove_all(dir);
      return 1;
    }
    Store& st = **opened;
    FileInfo root;
    root.IsDir = true;
    root.Mtime = 1700000000;
    // Copies the folder flag and the time from root, so only the name has to be set.
    FileInfo big = root;
    big.Name = "big";
    // The || makes the order certain: the root is indexed first, then "big" inside it, and a
    // failure of the root skips the second call.
    if (!st.SyncPath("alice", "", root) || !st.SyncPath("alice", "big", big)) {
      std::fprintf(stderr, "cannot index the root and the folder\n");
      std::filesystem::remove_all(dir);
      return 1;
    }
    std::vector<FileInfo> entries = makeListing();
    // Indexes 0, 20, 40 and so on are folders, which gives 500 folders and 9500 files.
    const auto folders =
        std::count_if(entries.begin(), entries.end(), [](const FileInfo& fi) { return fi.IsDir; });
    std::printf("listing of %d entries (%lld files, %lld folders), no exists predicate\n", kEntries,
                static_cast<long long>(kEntries - folders), static_cast<long long>(folders));

    Run first;
    std::vector<Run> unchanged(kRuns), changed(kRuns);
    // ok carries the first failure through the rest: later loops and reports are skipped, but
    // control still reaches the Close and the removal of the folder.
    bool ok = reconcile(st, entries, first);
    if (ok) {
      std::printf("%-26s x1   %8.2f ms  statements written %lld\n", "first indexing", first.ms,
                  static_cast<long long>(first.writes));
    }
    for (int r = 0; ok && r < kRuns; ++r) ok = reconcile(st, entries, unchanged[r]);
    if (ok) printRuns("unchanged re-list", unchanged);
    // Each run gives a different set of files a new modification time.
    for (int r = 0; ok && r < kRuns; ++r) {
      int n = 0;
      // Run r starts at index 7r + 1 and steps by 97, wrapping at 10000. Folders are passed over
      // without being counted, so a run takes more than 100 steps: run 0 visits 1, 98, 195 and so
      // on, and skips 680. As 97 and 10000 share no factor, no index comes up twice within a run.
      for (size_t i = static_cast<size_t>(r) * 7 + 1; n < kChanged; i = (i + 97) % entries.size()) {
        if (entries[i].IsDir) continue;
        // The increments stay in entries from run to run, so an entry picked again later still
        // differs from what the store was last given.
        entries[i].Mtime += 1;
        ++n;
      }
      ok = reconcile(st, entries, changed[r]);
    }
    if (ok) printRuns("re-list, 100 changed", changed);
    if (!ok) rc = 1;
    // Closes the database before its folder is deleted below.
    st.Close();
  }
  std::filesystem::remove_all(dir);
  return rc;
}
