/*
 * Drives Run in-process with string streams in place of the standard ones and checks the exit
 * status, the error text and what appears on disk. Every test gets its own temporary folder, and
 * writeConfig points the database, data and cache paths below its "var" folder, so what exists
 * there shows how far the start-up got. Several tests pass the unknown command "frob": it is
 * refused only after the folders and the database are made, so the whole start-up runs and still
 * returns without serving.
 */
#include "main/cli.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fh::cli {
namespace {

namespace fs = std::filesystem;

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "fh-cli-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and dir_ can take the name
    // only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes a configuration that keeps every folder below the test's folder.
  std::string writeConfig(const std::string& extra = "") {
    std::string path = dir_ + "/config.json";
    // `extra` lands just before the closing brace, so it must bring its own leading comma. The
    // temporary stream closes at the end of the statement, which completes the file before its
    // path is returned.
    std::ofstream(path) << R"({"db_path": ")" << dir_ << R"(/var/db/fernhold.db", "data_dir": ")"
                        << dir_ << R"(/var/data", "cache_dir": ")" << dir_ << R"(/var/cache")"
                        << extra << "}";
    return path;
  }

  // Clears both streams first, so err_ holds the output of the latest call only. Input is empty,
  // each environment lookup gives "" and in_fd stays -1, which keeps the caller's terminal and
  // environment out of the result.
  int run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    std::istringstream in;
    return fh::cli::Run(args, IO{in, out_, err_, [](const std::string&) { return std::string(); }});
  }

  std::string dir_;
  std::ostringstream out_, err_;
};

TEST_F(CliTest, HelpPrintsTheUsageAndSucceeds) {
  for (const char* flag : {"-h", "-help", "--help"}) {
    EXPECT_EQ(run({flag}), 0) << flag;
    EXPECT_EQ(err_.str(), kUsage);
  }
  // The descriptions begin in column 34.
  std::istringstream lines(kUsage);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    ++n;
    // Skips the usage line and the blank one after it. Index 33 is column 34 counted from one.
    if (n >= 3) {
      EXPECT_EQ(line[32], ' ') << line;
      EXPECT_NE(line[33], ' ') << line;
    }
  }
  EXPECT_EQ(n, 6);
}

TEST_F(CliTest, BadOptionsNameTheOptionAndExitTwo) {
  // "--port=3" is reported as "-port" because the dashes and the value are cut off before the name
  // is looked up. "---config" still begins with a dash once two are removed, hence the syntax
  // error.
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--port=3"}, "flag provided but not defined: -port"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"---config", "x"}, "bad flag syntax: ---config"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.args), 2) << c.first_line;
    EXPECT_EQ(err_.str(), c.first_line + "\n" + kUsage);
  }
}

TEST_F(CliTest, ConfigOptionForms) {
  std::string cfg = writeConfig();
  std::vector<std::vector<std::string>> forms = {
      {"-config", cfg, "frob"}, {"-config=" + cfg, "frob"}, {"--config", cfg, "frob"},
      {"--config=" + cfg, "--", "frob"}};
  for (const auto& args : forms) {
    // Without this, the database left by the previous form would satisfy the check below.
    fs::remove_all(dir_ + "/var");
    EXPECT_EQ(run(args), 1);
    // The start-up ran with this file: its database exists.
    EXPECT_TRUE(fs::exists(dir_ + "/var/db/fernhold.db")) << args[0];
    EXPECT_EQ(err_.str(), std::string(kUsage) + "error: unknown command frob\n");
  }
}

TEST_F(CliTest, StartUpMakesTheThreeFoldersWith0755) {
  // A stricter mask such as 077 would turn 0755 into 0700. The mask belongs to the whole process,
  // so it is put back before the assertions that can leave the test early.
  mode_t old = umask(022);
  EXPECT_EQ(run({"-config", writeConfig(), "frob"}), 1);
  umask(old);
  for (const char* d : {"/var/db", "/var/data", "/var/cache"}) {
    struct stat st{};
    ASSERT_EQ(stat((dir_ + d).c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << d;
  }
  // Existing folders are no error the second time.
  EXPECT_EQ(run({"-config", writeConfig(), "frob"}), 1);
  EXPECT_EQ(err_.str(), std::string(kUsage) + "error: unknown command frob\n");
}

TEST_F(CliTest, FoldersAreMadeInOrderAndTheFirstFailureStops) {
  // A file where the data folder belongs: the database folder was made before
  // it, the cache folder never is.
  std::string cfg = writeConfig();
  fs::create_directories(dir_ + "/var");
  std::ofstream(dir_ + "/var/data") << "not a folder";
  EXPECT_EQ(run({"-config", cfg, "frob"}), 1);
  // rfind with position 0 can match only at the start, which makes this a prefix test that leaves
  // the system's wording open.
  EXPECT_EQ(err_.str().rfind("error: mkdir " + dir_ + "/var/data: ", 0), 0u) << err_.str();
  EXPECT_TRUE(fs::is_directory(dir_ + "/var/db"));
  EXPECT_FALSE(fs::exists(dir_ + "/var/cache"));
  // The database is opened only after all three folders exist.
  EXPECT_FALSE(fs::exists(dir_ + "/var/db/fernhold.db"));
}

TEST_F(CliTest, InvalidConfigurationEndsBeforeAnyFolderIsMade) {
  struct Case {
    std::string text, want_prefix;
  } cases[] = {
      {"{not json", "error: " + dir_ + "/bad.json: "},
      {R"({"trash_days": "thirty"})", "error: " + dir_ + "/bad.json: "},
      {R"({"web_path": "/ocs", "db_path": "x"})", "error: web_path \"/ocs\" is not allowed"},
  };
  for (const Case& c : cases) {
    std::string path = dir_ + "/bad.json";
    // Opening truncates, so each case replaces the text of the one before.
    std::ofstream(path) << c.text;
    EXPECT_EQ(run({"-config", path, "serve"}), 1) << c.text;
    EXPECT_EQ(err_.str().rfind(c.want_prefix, 0), 0u) << err_.str();
    EXPECT_EQ(err_.str().back(), '\n');
    EXPECT_FALSE(fs::exists(dir_ + "/var")) << c.text;
  }
}

TEST_F(CliTest, UnexaminableConfigurationIsAnError) {
  // A path below a file cannot be examined: that is not "missing".
  std::ofstream(dir_ + "/file") << "x";
  // stat fails here with ENOTDIR, and only ENOENT falls back to the defaults.
  EXPECT_EQ(run({"-config", dir_ + "/file/config.json"}), 1);
  EXPECT_EQ(err_.str().rfind("error: stat " + dir_ + "/file/config.json: ", 0), 0u)
      << err_.str();
}

TEST_F(CliTest, DatabaseThatIsNotSQLiteFails) {
  std::string cfg = writeConfig();
  fs::create_directories(dir_ + "/var/db");
  std::ofstream(dir_ + "/var/db/fernhold.db") << std::string(2048, 'z');
  EXPECT_EQ(run({"-config", cfg, "user", "list"}), 1);
  EXPECT_NE(err_.str().find("not a database"), std::string::npos) << err_.str();
  // The failed open must leave the foreign file at its old size.
  EXPECT_EQ(fs::file_size(dir_ + "/var/db/fernhold.db"), 2048u);
}

TEST_F(CliTest, NoCommandMeansServeWhichEndsAtOnceWhenItsAddressIsTaken) {
  // Hold a port so that the server cannot listen on it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  // The port was left at zero, so the kernel chose a free one at bind; this reads back which.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  std::string cfg = writeConfig(R"(, "listen": ")" + addr + R"(")");
  EXPECT_EQ(run({"-config", cfg}), 1);
  EXPECT_NE(err_.str().find("error: "), std::string::npos) << err_.str();
  EXPECT_NE(err_.str().find("in use"), std::string::npos) << err_.str();
  // Closed only after the run: with the port free, the server would start and the call would not
  // return.
  close(fd);
}

}  // namespace
}  // namespace fh::cli
