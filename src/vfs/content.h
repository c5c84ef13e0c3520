// The content of files for downloads, with small files kept in memory.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "util/error.h"
#include "util/fs.h"

namespace fh::vfs {

// What a download reads: the whole content of a small file, or an open
// descriptor of a larger one.
struct FileContent {
  std::shared_ptr<const std::string> bytes;  // set for a small file
  Fd fd;                                     // else the open file
  int64_t size = 0;
};

// Small files' content, kept so that a file fetched again and again costs no
// open, read and close. An entry is handed out only while the file's
// identity and times (device, inode, size, modification and change times to
// the nanosecond) are as they were; and a file is kept only once its change
// time lies kSettle in the past, so that a write made within the timestamp
// granularity of the file system (two seconds on FAT) cannot leave its times
// as they were.
class ContentCache {
 public:
  static constexpr int64_t kMaxFileBytes = 64 * 1024;
  static constexpr int64_t kMaxBytes = 4 * 1024 * 1024;
  static constexpr std::chrono::seconds kSettle{2};

  // `settle` other than kSettle is for tests.
  explicit ContentCache(std::chrono::nanoseconds settle = kSettle) : settle_(settle) {}

  // The kept content of the file whose lstat is `seen`, if any.
  std::shared_ptr<const std::string> Find(const struct stat& seen);
  // Opens the file at `real` (found not kept): a small regular file is read
  // whole, and kept when its change time is settled; a larger one or any
  // other is handed out open.
  Result<FileContent> Load(const std::string& real);

  // Entries and bytes kept, for tests.
  size_t Entries() const;
  int64_t Bytes() const;

 private:
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity&) const = default;
  };
  struct IdentityHash {
    size_t operator()(const Identity& k) const {
      return std::hash<uint64_t>()(static_cast<uint64_t>(k.ino) * 0x9e3779b97f4a7c15ULL ^
                                   static_cast<uint64_t>(k.dev));
    }
  };
  struct Entry {
    Identity id;
    int64_t size = 0;
    struct timespec mtime {};
    struct timespec ctime {};
    std::shared_ptr<const std::string> bytes;
  };
  using Order = std::list<Entry>;  // most recently used first

  static bool Same(const Entry& e, const struct stat& st);
  void keep(const struct stat& st, std::shared_ptr<const std::string> bytes);
  // Removes an entry. For the holder of mu_.
  void forget(Order::iterator e);

  const std::chrono::nanoseconds settle_;
  mutable std::mutex mu_;
  Order order_;                                                       // guarded by mu_
  std::unordered_map<Identity, Order::iterator, IdentityHash> byId_;  // guarded by mu_
  int64_t bytes_ = 0;                                                 // guarded by mu_
};

}  // namespace fh::vfs
