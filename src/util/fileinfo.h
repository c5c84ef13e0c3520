// What the operating system reports about a directory entry, reduced to what
// the index and the listings use.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <utility>

namespace fh {

struct FileInfo {
  std::string Name;   // the entry's name within its folder
  bool IsDir = false;
  int64_t Size = 0;   // bytes, as reported (folders report their own size)
  int64_t Mtime = 0;  // modification time, whole Unix seconds
  uint32_t Mode = 0;  // st_mode, for telling links, devices and the like apart

  static FileInfo FromStat(std::string name, const struct stat& st) {
    FileInfo fi;
    fi.Name = std::move(name);
    fi.SetStat(st);
    return fi;
  }

  // Everything but the name from `st`.
  void SetStat(const struct stat& st) {
    IsDir = S_ISDIR(st.st_mode);
    Size = st.st_size;
    Mtime = st.st_mtim.tv_sec;
    Mode = st.st_mode;
  }
};

}  // namespace fh
