#include "store/test_util.h"

#include <cstdlib>
#include <filesystem>

namespace fh::store {

TempDir::TempDir() {
  std::string tmpl = ::testing::TempDir() + "fh-test-XXXXXX";
  char* p = mkdtemp(tmpl.data());
  if (p == nullptr) std::abort();
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void StoreTest::SetUp() {
  db_path_ = dir_.path() + "/test.db";
  auto st = Store::Open(db_path_);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  st_ = std::move(*st);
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
    ADD_FAILURE() << "no row for " << owner << ":" << path;
    return {};
  }
  return **n;
}

}  // namespace fh::store
