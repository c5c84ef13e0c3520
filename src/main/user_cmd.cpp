#include "main/user_cmd.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <istream>
#include <ostream>

#include "server/auth.h"
#include "vfs/vfs.h"

namespace fh::cli {

namespace {

constexpr size_t kMinPasswordBytes = 8;

// Turns off the echo of a terminal for as long as it lives; does nothing
// when the descriptor is not a terminal.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (fd_ < 0 || !::isatty(fd_) || ::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// The password from, in this order: the first argument after the name (even
// when empty), FERNHOLD_PASSWORD when set and not empty, or one line read from
// standard input, after a prompt when that is a terminal (a password piped in
// by a script gets none).
Result<std::string> readPassword(const std::vector<std::string>& after_name, IO& io) {
  if (!after_name.empty()) return after_name[0];
  if (std::string env = io.getenv("FERNHOLD_PASSWORD"); !env.empty()) return env;

  if (io.in_fd >= 0 && ::isatty(io.in_fd)) {
    io.err << "password: ";
    io.err.flush();
  }
  std::string line;
  bool got_any = false;
  {
    EchoOff quiet(io.in_fd);
    std::getline(io.in, line);
    got_any = !line.empty() || !io.in.eof();
    if (quiet.active()) {
      io.err << "\n";  // the typed line feed was not echoed
    }
  }
  if (!got_any) return Fail("read password: end of input");
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

Result<bool> userExists(store::Store& st, const std::string& name) {
  FH_ASSIGN_OR_RETURN(std::optional<store::User> u, st.GetUser(name));
  return u.has_value();
}

std::string alreadyExists(const std::string& name) { return "user " + name + " already exists"; }
std::string noSuchUser(const std::string& name) { return "user " + name + " does not exist"; }

Status listUsers(store::Store& st, IO& io) {
  FH_ASSIGN_OR_RETURN(std::vector<store::User> users, st.ListUsers());
  for (const store::User& u : users) {
    char line[512];
    int n =
        std::snprintf(line, sizeof line, "%-20s %s\n", u.Name.c_str(), u.Admin ? "admin" : "user");
    if (n >= 0 && static_cast<size_t>(n) < sizeof line) {
      io.out << line;
    } else {  // a very long name: same layout, no padding needed
      io.out << u.Name << ' ' << (u.Admin ? "admin" : "user") << '\n';
    }
  }
  io.out.flush();
  return Ok();
}

}  // namespace

Status UserCommand(const std::vector<std::string>& args, const config::Config& cfg,
                   store::Store& st, IO& io) {
  if (args.empty()) return Fail("user: need add|passwd|list");
  const std::string& sub = args[0];
  if (sub == "list") return listUsers(st, io);
  if (sub != "add" && sub != "passwd") return Fail("user: unknown subcommand " + sub);
  if (args.size() < 2) return Fail("user " + sub + ": need a name");

  const std::string& name = args[1];
  if (sub == "add" && !store::ValidUserName(name)) {
    return Fail("invalid user name (letters, digits, . _ @ - only)");
  }
  // Asked before the password, so that nobody types one in vain.
  FH_ASSIGN_OR_RETURN(bool exists, userExists(st, name));
  if (sub == "add" && exists) return Fail(alreadyExists(name));
  if (sub == "passwd" && !exists) return Fail(noSuchUser(name));
  FH_ASSIGN_OR_RETURN(std::string password, readPassword({args.begin() + 2, args.end()}, io));
  if (password.size() < kMinPasswordBytes) {
    return Fail("password must be at least 8 characters");
  }
  const std::string hash = server::HashPassword(password);

  if (sub == "passwd") {
    Status set = st.SetPassword(name, hash);
    if (!set && set.error().Is(ErrorKind::kNoRow)) return Fail(noSuchUser(name));
    if (!set) return set;
    // A server running on this database has the old password cached; the
    // recorded change makes it forget that within a second.
    if (Status told = server::RecordCredentialChange(st); !told) {
      return Fail(
          Error::Wrap("the password is changed, but a running server may accept the old "
                      "one for 10 more minutes unless restarted",
                      told.error()));
    }
    return Ok();
  }

  // The file tree decides whether the data disk ignores letter case; on such
  // a disk two names that differ only in case would share one folder.
  // (An error loading the shared folders does not matter here.)
  auto [tree, shares_err] = vfs::VFS::New(cfg.DataDir, st);
  (void)shares_err;
  Status created = st.CreateUser(name, hash, /*admin=*/true,
                                 /*unique_ignoring_case=*/tree->CaseInsensitive());
  if (!created) {
    // Someone else made the account since the check above.
    if (auto again = userExists(st, name); again && *again) return Fail(alreadyExists(name));
    return created;
  }
  return tree->EnsureUser(name);
}

}  // namespace fh::cli
