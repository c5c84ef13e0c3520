// The least a listing of a folder must do, timed in-process around just the
// loop: open the folder, read every entry (readdir) and lstat each one
// relative to the open folder (fstatat with AT_SYMLINK_NOFOLLOW). No process
// start-up, no sorting, no output is counted.
//
// usage: dirstat_floor <folder> [runs]      (default runs: 9)
// prints: "<median ms> <min ms> <entries>"
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// One pass over the folder; the number of entries lstat'ed, -1 on a failure.
long onePass(const char* dir) {
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return -1;
  }
  long n = 0;
  long long sizes = 0;
  struct stat st {};
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    sizes += st.st_size;
    ++n;
  }
  ::closedir(d);
  // Keeps the stat results alive for the optimiser.
  if (sizes < 0) std::fprintf(stderr, "?");
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [runs]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  std::vector<double> ms;
  long entries = 0;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    entries = onePass(argv[1]);
    const auto t1 = std::chrono::steady_clock::now();
    if (entries < 0) {
      std::perror(argv[1]);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%.2f %.2f %ld\n", ms[ms.size() / 2], ms.front(), entries);
  return 0;
}
