// The serve command: runs the server until SIGINT or SIGTERM.
#pragma once

#include "config/config.h"
#include "main/cli.h"
#include "store/store.h"
#include "util/error.h"

namespace fh::cli {

// Builds the file tree, the preview manager and the server, serves the main
// listener (and the admin listener when admin_listen is set, retried every
// 10 s while it fails) and, on SIGINT or SIGTERM, closes the admin listener
// and then shuts the main one down within 10 seconds. Fails when a part
// cannot be built, when the main address cannot be listened on, or when
// requests were still running at the shutdown deadline.
[[nodiscard]] Status Serve(const config::Config& cfg, store::Store& st, IO& io);

}  // namespace fh::cli
