// Copying a tree on the disk, for the copy operation.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tree/disk.h"
#include "util/error.h"
#include "util/fileinfo.h"

namespace fh::tree {

// Copies the file or folder at the real path `src` to the real path `dst`,
// which must not exist; with `shallow` a folder is copied without its
// entries. `src` itself must be a file or a folder, not a link to one ("does
// not exist"); entries inside are examined without following links, and
// links, devices, pipes and sockets are skipped. Modification times are kept.
// `entries` gets what was made, as paths relative to `dst` ("" for `dst`
// itself, first) with their information, every folder before what it holds.
// Data is not flushed here. On failure what was made stays for the caller
// to remove.
[[nodiscard]] Status CopyTree(Disk& d, const std::string& src, const std::string& dst, bool shallow,
                              std::vector<std::pair<std::string, FileInfo>>* entries);

}  // namespace fh::tree
