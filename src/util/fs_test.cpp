/*
 * Runs MkdirAll against a real temporary folder, made anew for each test of the fixture and
 * removed afterwards, and checks DirName on text alone.
 */
#include "util/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fh {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X characters in place, so it needs a writable string, and `dir_` can
    // take the name only after the call.
    std::string tmpl = ::testing::TempDir() + "fh-fs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(FsTest, MkdirAllMakesParentsWithTheMode) {
  // The umask belongs to the whole process and cuts bits from a new folder's mode; 022 takes none
  // from 0755.
  mode_t old = umask(022);
  std::string p = dir_ + "/a/b/c";
  ASSERT_TRUE(MkdirAll(p, 0755).has_value());
  ASSERT_TRUE(MkdirAll(p, 0755).has_value());  // existing is fine
  umask(old);
  struct stat st{};
  ASSERT_EQ(stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(FsTest, MkdirAllFailsOnAFileInTheWay) {
  std::ofstream(dir_ + "/f") << "x";
  // stat() fails below a regular file, so the error comes from the recursive call for "/f".
  auto s = MkdirAll(dir_ + "/f/sub", 0755);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message().rfind("mkdir " + dir_ + "/f", 0), 0u) << s.error().message();
  EXPECT_FALSE(MkdirAll(dir_ + "/f", 0755).has_value());
}

TEST(DirNameTest, Forms) {
  EXPECT_EQ(DirName("fernhold.db"), ".");
  EXPECT_EQ(DirName("/x.db"), "/");
  EXPECT_EQ(DirName("/opt/var/fernhold/fernhold.db"), "/opt/var/fernhold");
  EXPECT_EQ(DirName("var/db/x.db"), "var/db");
}

}  // namespace
}  // namespace fh
