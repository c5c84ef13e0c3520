// The `user` command: creates administrators, changes passwords and lists the
// accounts from the shell, without a running server.
//
//   user add <name> [password]     create an administrator and its folders
//   user passwd <name> [password]  replace an account's password
//   user list                      every account, one per line
//
// A password change is recorded for the servers running on the same
// database (server::RecordCredentialChange), which stop taking the old
// password within a second.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "main/cli.h"
#include "store/store.h"
#include "util/error.h"

namespace fh::cli {

// Runs the command with the arguments after the word "user".
[[nodiscard]] Status UserCommand(const std::vector<std::string>& args,
                                 const config::Config& cfg, store::Store& st, IO& io);

}  // namespace fh::cli
