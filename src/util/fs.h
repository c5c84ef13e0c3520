// File-system helpers over the system calls, with errors as Error values
// ("<op> <path>: <reason>", kind following errno).
#pragma once

#include <sys/types.h>

#include <string>

#include "util/error.h"

namespace fh {

// Creates `path` and every missing parent with permission bits `mode` (less
// the umask). An existing folder is no error; an existing non-folder is.
[[nodiscard]] Status MkdirAll(const std::string& path, mode_t mode);

// The folder part of a slash-separated path: everything before the last "/",
// cleaned; "." when there is no "/", "/" for a top-level entry.
std::string DirName(const std::string& path);

}  // namespace fh
