#include "main/cli.h"

#include <sys/stat.h>

#include <cerrno>
#include <istream>
#include <optional>
#include <ostream>
#include <string_view>

#include "config/config.h"
#include "main/serve.h"
#include "main/user_cmd.h"
#include "store/store.h"
#include "util/error.h"
#include "util/fs.h"

namespace fh::cli {

namespace {

struct Options {
  std::string config_path = kDefaultConfigPath;
  std::vector<std::string> rest;  // the command and its arguments
};

enum class ParseOutcome { kOk, kHelp, kBad };

// Options come before the command, in the usual single-dash form: "-config x",
// "-config=x", "--config x", "--config=x". Parsing stops at the first argument
// that is not an option, and after a lone "--".
ParseOutcome parseOptions(const std::vector<std::string>& args, Options* opts,
                          std::ostream& err) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    int dashes = 1;
    if (a[1] == '-') {
      ++dashes;
      if (a.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      err << "bad flag syntax: " << a << "\n" << kUsage;
      return ParseOutcome::kBad;
    }
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      err << kUsage;
      return ParseOutcome::kHelp;
    }
    if (name != "config") {
      err << "flag provided but not defined: -" << name << "\n" << kUsage;
      return ParseOutcome::kBad;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        err << "flag needs an argument: -" << name << "\n" << kUsage;
        return ParseOutcome::kBad;
      }
      value = args[++i];
    }
    opts->config_path = std::string(*value);
  }
  opts->rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseOutcome::kOk;
}

// A missing configuration file means the defaults; any other failure to look
// at it is an error.
Result<config::Config> loadConfig(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return config::Load("");
    return Fail(Error::FromErrno("stat", path, errno));
  }
  return config::Load(path);
}

Status run(const Options& opts, IO& io) {
  FH_ASSIGN_OR_RETURN(config::Config cfg, loadConfig(opts.config_path));

  for (const std::string& dir : {DirName(cfg.DBPath), cfg.DataDir, cfg.CacheDir}) {
    FH_RETURN_IF_ERROR(MkdirAll(dir, 0755));
  }

  FH_ASSIGN_OR_RETURN(std::unique_ptr<store::Store> st, store::Store::Open(cfg.DBPath));
  // The store closes when `st` goes, on every path out of here.

  const std::string command = opts.rest.empty() ? "serve" : opts.rest[0];
  if (command == "serve") return Serve(cfg, *st, io);
  if (command == "user") {
    return UserCommand({opts.rest.begin() + 1, opts.rest.end()}, cfg, *st, io);
  }
  io.err << kUsage;
  return Fail("unknown command " + command);
}

}  // namespace

int Run(const std::vector<std::string>& args, IO io) {
  Options opts;
  switch (parseOptions(args, &opts, io.err)) {
    case ParseOutcome::kHelp:
      return 0;
    case ParseOutcome::kBad:
      return 2;
    case ParseOutcome::kOk:
      break;
  }
  if (Status s = run(opts, io); !s) {
    io.err << "error: " << s.error().message() << "\n";
    io.err.flush();
    return 1;
  }
  return 0;
}

}  // namespace fh::cli
