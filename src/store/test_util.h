// Shared fixture of the store's tests: a fresh database file in a temporary
// folder per test, with a clock the test can set.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "store/store.h"

namespace fh::store {

// A temporary folder removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Sets "now" for every operation of the store, in Unix seconds.
  void SetNow(int64_t t) { now_ = t; }
  // A file's information with the given name, size and time.
  static FileInfo File(std::string name, int64_t size, int64_t mtime);
  static FileInfo Dir(std::string name, int64_t mtime = 1000);
  // The row of a path, failing the test when it is missing.
  Node Row(std::string_view owner, std::string_view path);

  TempDir dir_;
  std::string db_path_;
  std::unique_ptr<Store> st_;
  int64_t now_ = 1700000000;
};

}  // namespace fh::store
