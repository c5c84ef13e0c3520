/*
 * Gives the store's tests a real database on disk. The fixture opens a store inside its own
 * TempDir and lets the test steer the store's time; its helpers build records or read index rows
 * back. TempDir and MakeLibraryErrors abort the process when their setup fails, while the other
 * helpers report through gtest.
 */
#include "store/test_util.h"

#include <cstdlib>
#include <filesystem>

namespace fh::store {

TempDir::TempDir() {
  std::string tmpl = ::testing::TempDir() + "fh-test-XXXXXX";
  // mkdtemp writes the unique suffix over the X's in tmpl's own buffer, so path_ has to copy the
  // text before tmpl goes.
  char* p = mkdtemp(tmpl.data());
  if (p == nullptr) std::abort();
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void ExecOn(Store& st, const std::string& sql) {
  auto c = st.Acquire();
  ASSERT_TRUE(c.has_value()) << c.error().message();
  auto done = (*c)->Exec(sql);
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message();
}

LibraryErrors MakeLibraryErrors(const std::string& dir) {
  const std::string path = dir + "/library-errors.db";
  auto holder = Conn::Open(path, nullptr);
  auto waiter = Conn::Open(path, nullptr);
  if (!holder || !waiter) std::abort();
  LibraryErrors out;
  auto must = [](auto done) {
    if (!done) std::abort();
  };
  must((*holder)->Exec("CREATE TABLE t(x)"));
  must((*waiter)->ExecScript("PRAGMA busy_timeout=0"));
  must((*holder)->Exec("BEGIN IMMEDIATE"));
  // The holder has the write lock until its ROLLBACK, and without a waiting time this fails at
  // once.
  auto busy = (*waiter)->Exec("BEGIN IMMEDIATE");
  must((*holder)->Exec("ROLLBACK"));
  // Never more pages than the file has now.
  must((*holder)->ExecScript("PRAGMA max_page_count=1"));
  auto full = (*holder)->Exec("INSERT INTO t VALUES(zeroblob(1000000))");
  if (busy || full) std::abort();
  out.busy = busy.error();
  out.full = full.error();
  return out;
}

void StoreTest::SetUp() {
  db_path_ = dir_.path() + "/test.db";
  auto st = Store::Open(db_path_);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  st_ = std::move(*st);
  // The lambda reads now_ at each call, so a later SetNow takes effect without setting the clock
  // again.
  st_->SetClock([this] { return now_; });
}

FileInfo StoreTest::File(std::string name, int64_t size, int64_t mtime) {
  FileInfo fi;
  fi.Name = std::move(name);
  fi.Size = size;
  fi.Mtime = mtime;
  fi.Mode = S_IFREG | 0644;
  return fi;
}

FileInfo StoreTest::Dir(std::string name, int64_t mtime) {
  FileInfo fi;
  fi.Name = std::move(name);
  fi.IsDir = true;
  fi.Size = 4096;
  fi.Mtime = mtime;
  fi.Mode = S_IFDIR | 0755;
  return fi;
}

Node StoreTest::Row(std::string_view owner, std::string_view path) {
  auto n = st_->NodeByPath(owner, path);
  EXPECT_TRUE(n.has_value()) << n.error().message();
  if (!n.has_value() || !n->has_value()) {
    // ASSERT macros need a void function, so the failure is recorded and an empty Node returned.
    ADD_FAILURE() << "no row for " << owner << ":" << path;
    return {};
  }
  return **n;
}

}  // namespace fh::store
