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

// Runs one statement on a connection of `st` and fails the test when it
// fails: how a test changes the schema under the store, a table renamed
// away, say, so that the store's own statements then fail.
void ExecOn(Store& st, const std::string& sql);

// Errors that SQLite itself gives, made in a throwaway database in `dir`:
// `busy` of a second writer that finds the database locked (and does not
// wait), `full` of an insert into a database that may not grow.
struct LibraryErrors {
  Error busy;
  Error full;
};
LibraryErrors MakeLibraryErrors(const std::string& dir);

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
