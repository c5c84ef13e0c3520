// The command line: option parsing, the start-up shared by every command
// (configuration, folders, database) and the dispatch to the commands.
//
//   fernhold [-config file.json] <command> [arguments]
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace fh::cli {

inline constexpr const char* kDefaultConfigPath = "/opt/etc/fernhold/config.json";

// The usage text, written to standard error on -h, on a bad option and on an
// unknown command.
inline constexpr const char* kUsage =
    "usage: fernhold [-config file.json] <command>\n"
    "\n"
    "  serve                          run the server (default)\n"
    "  user add <name> [password]     create an admin user (password from FERNHOLD_PASSWORD, "
    "argument or stdin)\n"
    "  user passwd <name> [password]  change a password\n"
    "  user list                      list users\n";

// Where a command reads and writes, and how it looks up the environment;
// the real process passes its standard streams and getenv.
struct IO {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  std::function<std::string(const std::string&)> getenv;
  // The descriptor behind `in`, when it has one: a terminal there gets its
  // echo turned off while a password is typed.
  int in_fd = -1;
};

// Runs the program with the arguments after the program name and returns the
// exit status: 0 on success, 1 on a failure (after "error: <message>" on the
// error stream), 2 on a bad option.
int Run(const std::vector<std::string>& args, IO io);

}  // namespace fh::cli
