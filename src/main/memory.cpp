/*
 * Tunes glibc malloc once at start-up, then lets a periodic check compare the resident size with
 * the configured limit and trim the heap.
 */
#include "main/memory.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include "util/log.h"

namespace fh::cli {

void ApplyMemorySettings(const config::Config& cfg) {
  mallopt(M_ARENA_MAX, 2);
  if (cfg.MemLimitMB > 0) {
    // Setting either threshold by hand also switches off glibc's own dynamic adjustment of the
    // mmap threshold.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  }
}

int64_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long long size = 0, resident = 0;
  int n = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  return resident * sysconf(_SC_PAGESIZE);
}

bool CheckMemory(const config::Config& cfg) {
  if (cfg.MemLimitMB <= 0) return false;
  const int64_t limit = cfg.MemLimitMB * 1024 * 1024;
  if (ResidentBytes() <= limit) return false;
  malloc_trim(0);
  // The size is read again after the trim, so the logged figure can be below the limit.
  LogWarn("resident memory above mem_limit_mb", {{"rss_mb", ResidentBytes() >> 20},
                                                 {"limit_mb", cfg.MemLimitMB}});
  return true;
}

}  // namespace fh::cli
