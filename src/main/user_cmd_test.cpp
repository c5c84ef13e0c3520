/*
 * Runs the program in process through Run with `-config <cfg> user ...` and judges it by its exit
 * code, its two output streams and what it leaves in the database and the data folder. Each test
 * has a fresh temporary folder and config, so no account carries over between tests. storedHash
 * opens the database anew for each lookup and so sees what was really stored. Two tests go
 * further: one keeps an Authenticator on the same database while a password changes, the other
 * answers the prompt through a pseudo terminal.
 */
#include "main/user_cmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "server/auth.h"
#include "util/clock.h"

namespace fh::cli {
namespace {

namespace fs = std::filesystem;

// env_ and the files under dir_ last for the whole test, but out_ and err_ hold only the latest
// user() call's output: check them before calling again.
class UserCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X's in place, so it needs a string that can be
    // changed.
    std::string tmpl = ::testing::TempDir() + "fh-user-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    cfg_ = dir_ + "/config.json";
    // The unnamed stream is closed at the end of this statement, so the config is complete on disk
    // before a command reads it.
    std::ofstream(cfg_) << R"({"db_path": ")" << dir_ << R"(/fernhold.db", "data_dir": ")" << dir_
                        << R"(/data", "cache_dir": ")" << dir_ << R"(/cache"})";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs `fernhold -config <cfg> user <args...>` with the given standard input.
  int user(std::vector<std::string> args, const std::string& input = "", int in_fd = -1,
           std::istream* in = nullptr) {
    args.insert(args.begin(), {"-config", cfg_, "user"});
    out_.str("");
    err_.str("");
    std::istringstream text(input);
    // A given stream wins over the text. in_fd stays -1 unless a test also has a descriptor behind
    // its stream.
    return fh::cli::Run(args, IO{in != nullptr ? *in : text, out_, err_,
                                 [this](const std::string& k) {
                                   auto it = env_.find(k);
                                   return it == env_.end() ? std::string() : it->second;
                                 },
                                 in_fd});
  }

  // The stored password hash of an account, or "" when there is none.
  std::string storedHash(const std::string& name) {
    auto st = store::Store::Open(dir_ + "/fernhold.db");
    EXPECT_TRUE(st.has_value());
    auto u = (*st)->GetUser(name);
    // The outer value says whether the lookup worked, the inner one whether the account exists.
    return u.has_value() && u->has_value() ? (*u)->PassHash : "";
  }

  std::string dir_, cfg_;
  std::map<std::string, std::string> env_;
  std::ostringstream out_, err_;
};

TEST_F(UserCmdTest, AddTakesThePasswordFromTheEnvironmentAndMakesTheFolders) {
  env_["FERNHOLD_PASSWORD"] = "12345678";
  ASSERT_EQ(user({"add", "alice"}), 0) << err_.str();
  EXPECT_EQ(err_.str(), "");  // no prompt
  EXPECT_TRUE(server::CheckPassword(storedHash("alice"), "12345678"));
  for (const char* sub : {"files", "tmp", "trash"}) {
    EXPECT_TRUE(fs::is_directory(dir_ + "/data/alice/" + sub)) << sub;
  }
  ASSERT_EQ(user({"list"}), 0);
  EXPECT_EQ(out_.str(), "alice                admin\n");
}

TEST_F(UserCmdTest, PasswordSourcesInTheirOrder) {
  env_["FERNHOLD_PASSWORD"] = "from-the-env";
  ASSERT_EQ(user({"add", "a1", "from-the-arg", "ignored"}), 0) << err_.str();
  EXPECT_TRUE(server::CheckPassword(storedHash("a1"), "from-the-arg"));

  // An empty argument is still the password: refused, without a prompt.
  EXPECT_EQ(user({"add", "a2", ""}), 1);
  // FERNHOLD_PASSWORD is still set here, so falling back to it would have let the add succeed.
  EXPECT_EQ(err_.str(), "error: password must be at least 8 characters\n");

  env_.clear();
  // Both the carriage return and the line feed must be stripped, or the hash would not match the
  // bare word.
  ASSERT_EQ(user({"add", "a3"}, "typed-in-pw\r\n"), 0) << err_.str();
  EXPECT_EQ(err_.str(), "");  // standard input is no terminal: no prompt
  EXPECT_TRUE(server::CheckPassword(storedHash("a3"), "typed-in-pw"));
  // The end of input also ends the line.
  ASSERT_EQ(user({"add", "a4"}, "no-line-feed"), 0) << err_.str();
  EXPECT_TRUE(server::CheckPassword(storedHash("a4"), "no-line-feed"));
  // Nothing at all to read is an error.
  EXPECT_EQ(user({"add", "a5"}, ""), 1);
  EXPECT_EQ(storedHash("a5"), "");
}

TEST_F(UserCmdTest, PasswordLengthCountsBytes) {
  EXPECT_EQ(user({"add", "u1", "1234567"}), 1);
  EXPECT_EQ(err_.str(), "error: password must be at least 8 characters\n");
  // Four two-byte letters are eight bytes.
  EXPECT_EQ(user({"add", "u2", "äöüß"}), 0) << err_.str();
}

TEST_F(UserCmdTest, AddOfAnExistingAccountKeepsItsPassword) {
  ASSERT_EQ(user({"add", "bob", "first-password"}), 0);
  EXPECT_EQ(user({"add", "bob", "second-password"}), 1);
  EXPECT_EQ(err_.str(), "error: user bob already exists\n");
  // Said before any password is read.
  EXPECT_EQ(user({"add", "bob"}, "typed-in-vain"), 1);
  EXPECT_EQ(err_.str(), "error: user bob already exists\n");
  EXPECT_TRUE(server::CheckPassword(storedHash("bob"), "first-password"));
}

TEST_F(UserCmdTest, PasswdReplacesOnlyAnExistingAccountsPassword) {
  ASSERT_EQ(user({"add", "carol", "first-password"}), 0);
  ASSERT_EQ(user({"passwd", "carol", "other-password"}), 0) << err_.str();
  EXPECT_TRUE(server::CheckPassword(storedHash("carol"), "other-password"));
  EXPECT_EQ(user({"passwd", "nobody", "other-password"}), 1);
  EXPECT_EQ(err_.str(), "error: user nobody does not exist\n");
  // A refused passwd must not create the account on the side, neither its row nor its folder.
  EXPECT_EQ(storedHash("nobody"), "");
  EXPECT_FALSE(fs::exists(dir_ + "/data/nobody"));
}

// A server running on the database while the password changes from the
// command line: within a second the old password is refused, even though
// it was cached.
TEST_F(UserCmdTest, PasswdReachesARunningServerWithinASecond) {
  ASSERT_EQ(user({"add", "carol", "first-password"}), 0);
  auto st = store::Store::Open(dir_ + "/fernhold.db");
  ASSERT_TRUE(st.has_value());
  FakeClock clock;
  server::Authenticator auth(**st, clock);
  // A failed check is reported as an error of its own, so that it cannot pass for a refused
  // password.
  auto check = [&](const char* password) {
    auto r = auth.CheckPassword("carol", password, "127.0.0.1");
    EXPECT_TRUE(r.has_value());
    return r.value_or(false);
  };
  // This has to come before the change: it is what gets the old password cached.
  ASSERT_TRUE(check("first-password"));
  ASSERT_EQ(user({"passwd", "carol", "other-password"}), 0) << err_.str();
  // No real time passes. The clock moves by exactly kEpochCheck, so the change must be noticed as
  // soon as that interval is up.
  clock.Advance(server::Authenticator::kEpochCheck);
  EXPECT_FALSE(check("first-password"));
  EXPECT_TRUE(check("other-password"));
}

TEST_F(UserCmdTest, ListIsOrderedAndPadded) {
  ASSERT_EQ(user({"list"}), 0);
  EXPECT_EQ(out_.str(), "");
  ASSERT_EQ(user({"add", "zed", "12345678"}), 0);
  ASSERT_EQ(user({"add", "Anna", "12345678"}), 0);
  std::string long_name(25, 'x');
  ASSERT_EQ(user({"add", long_name, "12345678"}), 0);
  ASSERT_EQ(user({"list"}), 0);
  // Names are padded to 20 columns and one space follows, so the 25-letter name is neither cut nor
  // run into the role. The accounts were added in another order than they are listed.
  EXPECT_EQ(out_.str(), "Anna                 admin\n" + long_name +
                            " admin\n"
                            "zed                  admin\n");
}

TEST_F(UserCmdTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "error: user: need add|passwd|list\n"},
      {{"remove", "x"}, "error: user: unknown subcommand remove\n"},
      {{"add"}, "error: user add: need a name\n"},
      {{"passwd"}, "error: user passwd: need a name\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(user(c.args), 1);
    EXPECT_EQ(err_.str(), c.err);
  }
}

TEST_F(UserCmdTest, NamesThatAreNotPlainFolderNamesAreRefused) {
  // The 65 letters are one more than allowed; the 64 in the good names below are just accepted.
  for (const std::string& bad : std::vector<std::string>{
           "../x", "a/b", ".", "..", "", std::string(65, 'a'), "ümlaut", "a b", "x\\y"}) {
    EXPECT_EQ(user({"add", bad, "12345678"}), 1) << bad;
    EXPECT_EQ(err_.str(), "error: invalid user name (letters, digits, . _ @ - only)\n") << bad;
  }
  // Where "../x" and "a/b" would have put folders if the names had been joined to the data folder
  // unchecked.
  EXPECT_FALSE(fs::exists(dir_ + "/x"));
  EXPECT_FALSE(fs::exists(dir_ + "/data/a"));
  for (const std::string& good :
       std::vector<std::string>{"a.b_c@d-e", std::string(64, 'z'), "-", "..."}) {
    EXPECT_EQ(user({"add", good, "12345678"}), 0) << good << ": " << err_.str();
    EXPECT_TRUE(fs::is_directory(dir_ + "/data/" + good + "/files")) << good;
  }
}

TEST_F(UserCmdTest, PromptOnATerminalDoesNotEcho) {
  // O_NOCTTY keeps the pseudo terminal from becoming the test process's controlling terminal.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  // With echo off from the start the typist would not wait, and the checks at the end would prove
  // nothing.
  ASSERT_TRUE(before.c_lflag & ECHO);

  // Type the password only once echo is off, as a person at the prompt would.
  std::thread typist([&] {
    // Gives up after 5000 waits of a millisecond and types anyway, so a command that leaves echo
    // on fails the checks below instead of hanging the test.
    for (int i = 0; i < 5000; ++i) {
      termios now{};
      if (tcgetattr(slave, &now) == 0 && !(now.c_lflag & ECHO)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const char typed[] = "secret-typed\n";
    ASSERT_EQ(write(master, typed, sizeof typed - 1), static_cast<ssize_t>(sizeof typed - 1));
  });
  // The buffer closes its descriptor when destroyed, so it gets a duplicate; slave itself is still
  // needed for tcgetattr below.
  __gnu_cxx::stdio_filebuf<char> buf(dup(slave), std::ios::in);
  std::istream in(&buf);
  int rc = user({"add", "dave"}, "", slave, &in);
  // Joined before any ASSERT that could return early, since destroying a joinable thread ends the
  // process.
  typist.join();
  EXPECT_EQ(rc, 0) << err_.str();
  EXPECT_EQ(err_.str(), "password: \n");  // the prompt, and the line feed that was not echoed
  EXPECT_TRUE(server::CheckPassword(storedHash("dave"), "secret-typed"));

  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_TRUE(after.c_lflag & ECHO);  // restored
  // Nothing of what was typed came back on the terminal.
  fcntl(master, F_SETFL, O_NONBLOCK);
  char echoed[256];
  // The master no longer blocks, so with nothing echoed this returns -1 at once and shown stays
  // empty.
  ssize_t n = read(master, echoed, sizeof echoed);
  std::string shown = n > 0 ? std::string(echoed, static_cast<size_t>(n)) : "";
  EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
  close(slave);
  close(master);
}

}  // namespace
}  // namespace fh::cli
