/*
 * Drives the cache against real files in a temporary folder. Fetch takes the caller's route, lstat
 * then Find then Load, while Entries and Bytes show what was kept. A settle time of zero lets
 * files written a moment ago be kept; the test of recent changes uses the default instead.
 */
#include "vfs/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "store/test_util.h"

namespace fh::vfs {
namespace {

using namespace std::chrono_literals;

void Write(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  ASSERT_TRUE(out.good()) << path;
}

// EXPECT, since ASSERT returns without a value and so fits only void functions.
struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// What a download of `path` gets, the way the file tree asks for it.
std::string Fetch(ContentCache& cache, const std::string& path) {
  const struct stat seen = Lstat(path);
  if (auto bytes = cache.Find(seen)) return *bytes;
  auto c = cache.Load(path);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  if (!c.has_value() || !c->bytes) return "<not in memory>";
  EXPECT_EQ(c->size, static_cast<int64_t>(c->bytes->size()));
  return *c->bytes;
}

TEST(ContentCacheTest, AKeptFileIsReadAgainOnceItsTimesMove) {
  store::TempDir tmp;
  const std::string path = tmp.path() + "/a.txt";
  Write(path, "first");
  ContentCache cache(0ns);
  EXPECT_EQ(Fetch(cache, path), "first");
  ASSERT_EQ(cache.Entries(), 1u);
  EXPECT_EQ(Fetch(cache, path), "first");
  ASSERT_NE(cache.Find(Lstat(path)), nullptr);

  // Rewritten in place with the same size and its old modification time put
  // back: only the change time tells, and it is enough.
  const struct stat before = Lstat(path);
  // Truncating keeps the inode, and "other" is five bytes like "first", so identity and size still
  // match.
  Write(path, "other");
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  // This puts back the modification time but itself moves the change time to now.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(Fetch(cache, path), "other");
  // The stale entry was replaced, not joined by a second: one entry of five bytes.
  EXPECT_EQ(cache.Entries(), 1u);
  EXPECT_EQ(cache.Bytes(), 5);
}

TEST(ContentCacheTest, AFileChangedLatelyIsNotKept) {
  store::TempDir tmp;
  const std::string path = tmp.path() + "/fresh.txt";
  Write(path, "just written");
  ContentCache cache;  // the change time must lie two seconds back
  EXPECT_EQ(Fetch(cache, path), "just written");
  EXPECT_EQ(cache.Entries(), 0u);
  EXPECT_EQ(cache.Find(Lstat(path)), nullptr);
}

TEST(ContentCacheTest, LargeFilesStayOnDiskAndTheTotalIsBounded) {
  store::TempDir tmp;
  ContentCache cache(0ns);
  const std::string big = tmp.path() + "/big.bin";
  Write(big, std::string(ContentCache::kMaxFileBytes + 1, 'b'));
  auto c = cache.Load(big);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->bytes, nullptr);
  EXPECT_GE(c->fd.get(), 0);
  EXPECT_EQ(c->size, ContentCache::kMaxFileBytes + 1);
  EXPECT_EQ(cache.Entries(), 0u);

  // 4 MiB / 64 KiB is 64 files, and 8 more make 72, so eight must be evicted.
  const int files = static_cast<int>(ContentCache::kMaxBytes / ContentCache::kMaxFileBytes) + 8;
  for (int i = 0; i < files; ++i) {
    const std::string path = tmp.path() + "/f" + std::to_string(i);
    // Neighbouring files differ in their letter, so content returned for the wrong one would show.
    const std::string data(ContentCache::kMaxFileBytes, static_cast<char>('a' + i % 26));
    Write(path, data);
    ASSERT_EQ(Fetch(cache, path), data) << path;
    EXPECT_LE(cache.Bytes(), ContentCache::kMaxBytes);
  }
  // Full-size files fill the limit exactly: 64 times 65536 is 4194304 bytes.
  EXPECT_EQ(cache.Bytes(), ContentCache::kMaxBytes);
  // The first files went to make room; the last is there.
  EXPECT_EQ(cache.Find(Lstat(tmp.path() + "/f0")), nullptr);
  EXPECT_NE(cache.Find(Lstat(tmp.path() + "/f" + std::to_string(files - 1))), nullptr);

  // A failed open comes back as an error, not as empty content.
  EXPECT_FALSE(cache.Load(tmp.path() + "/missing").has_value());
}

}  // namespace
}  // namespace fh::vfs
