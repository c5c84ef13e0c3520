// The wall around a renderer: what the program may open once it runs.
//
// A renderer reads one file it was handed (its standard input) and writes
// into one folder. Everything else is closed to it by the kernel: with
// Landlock it may open nothing but the system's programs, libraries and
// settings (/usr, /lib, /bin, /etc, the font cache and the folders of the
// configured programs), a few devices, the file it was handed and the folder it writes
// into; a seccomp filter refuses it sockets, so it makes no network
// connection. Where the kernel has no Landlock the wall is the seccomp
// filter alone (the preview manager says so once at start).
//
// The rules are made in the server before the fork (MakeWall); the child only
// enters them (EnterWall, async-signal-safe) right before exec.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"
#include "util/fs.h"

namespace fh::preview {

// The Landlock version the kernel offers: 0 when it has none (or it is
// turned off).
int LandlockVersion();

// What one renderer may open.
struct WallPlan {
  // Folders whose files it may read and run (the programs' own folders).
  std::vector<std::string> programDirs;
  // The folder it may make, write, read and remove files in; empty for none.
  std::string writable;
  // The descriptor of the one file it may read besides the system's (the
  // source it is handed); -1 for none.
  int input = -1;
};

// The Landlock rule set of `plan`, as a descriptor the child enters; an
// invalid one (-1) when the kernel has no Landlock.
[[nodiscard]] Result<Fd> MakeWall(const WallPlan& plan);

// In the child between fork and exec: no new privileges, the seccomp filter
// that refuses sockets, and the rule set `ruleset` when it is valid. Returns
// the errno of the first step that failed, 0 when all held.
int EnterWall(int ruleset);

}  // namespace fh::preview
