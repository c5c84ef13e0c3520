// The namespace operations on a user's files: creating folders, deleting,
// moving, renaming and copying, shared by the WebDAV methods MKCOL, DELETE,
// MOVE and COPY and by the other front ends that change the tree.
//
// Paths are in the requesting user's view (relative, cleaned); each operation
// resolves them through the user's shares and canonicalises them itself.
// Rule violations come back as errors that carry their reply
// (Error::WithStatus); httpStatus maps every other error. Deleting never
// destroys anything: the item goes to its owner's trash, and so does an item
// that a move or copy replaces.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "server/server.h"
#include "store/types.h"
#include "util/error.h"

namespace fh::server {

// Whether the text may be the name of a file, folder or album: not empty, not
// "." or "..", shorter than 256 bytes, and no character below U+0020, no "/"
// and no "\". Bytes that are not valid UTF-8 pass.
bool validName(std::string_view name);

// Creates the folder `path`: 403 "Forbidden" in a read-only share, 405 "Method
// Not Allowed" on a files root, 409 "Parent folder does not exist", 405
// "Already exists". Gives the new folder's node.
[[nodiscard]] Result<store::Node> doMkdir(Server& srv, std::string_view user,
                                          std::string_view path);

// A test of a request's preconditions against the node of the item it acts
// on (the source of a move or copy); false refuses the operation with 412
// "Precondition Failed" before anything changes.
using SourceCheck = std::function<bool(const store::Node&)>;

// Moves the item `path` to its owner's trash. 403 "Forbidden" for a files
// root, a share's mount point or anything in a read-only share; a missing
// item, or one reached through a symbolic link, gives its look-up error
// (404); then `check`, when given.
[[nodiscard]] Status doDelete(Server& srv, std::string_view user, std::string_view path,
                              const SourceCheck& check = {});

// What a move or copy may ask beyond its two names.
struct MoveCopyExtra {
  // A copy of a folder makes only the folder, empty (its modification time
  // kept); a file is copied as always, and a move ignores this.
  bool shallow = false;
  // Tested with the source's node once the source was found and the
  // destination's folder exists.
  SourceCheck check{};
};

struct MoveCopyResult {
  store::Node node;      // the destination as indexed now
  bool existed = false;  // something was at the destination and went to the trash
};

// Moves (`move`) or copies `source` to `dest`. An existing destination is
// refused with 412 "Destination already exists" without `overwrite` and moved
// to its owner's trash with it. A move within one owner's tree is a rename
// and keeps every file id; a copy, or a move between owners, makes new ones.
// Refusals, first match wins (all 403 unless said), with their messages:
//   - a copy onto itself by letter case: "Source and destination are the same"
//   - a files root on either side: "A top-level folder cannot be used here"
//   - destination in a read-only share: "The destination is read-only"
//   - destination is a share's mount point:
//     "Put the item inside the shared folder, not in its place"
//   - move out of a read-only share:
//     "The source is read-only: copy it instead of moving"
//   - move of a share's mount point:
//     "A shared folder itself cannot be moved or renamed"
//   - the same path: "Source and destination are the same"
//   - into the item's own subtree: "A folder cannot be moved or copied into itself"
//   - onto a folder that holds the source: "An item cannot replace a folder it is in"
//   - the source is missing, or reached through a symbolic link (404)
//   - destination's folder missing (409): "Destination folder does not exist"
//   - `extra.check` refuses the source (412): "Precondition Failed"
//   - both names are one item on disk: "Source and destination are the same"
[[nodiscard]] Result<MoveCopyResult> doMoveCopy(Server& srv, std::string_view user,
                                                std::string_view source, std::string_view dest,
                                                bool move, bool overwrite,
                                                const MoveCopyExtra& extra = {});

// Copies the tree at the real path `src` to the real path `dst`, which must
// not exist; with `shallow` a folder is copied without its entries. `src`
// itself must be a file or a folder, not a link to one ("does not exist").
// Entries inside are examined without following links; links, devices, pipes
// and sockets are skipped. Each file
// is written under a temporary name in its destination folder and renamed
// into place when complete, never over an existing entry. Modification times
// are kept. On failure everything the copy created is removed again. Data is
// not flushed here (see syncfs in doMoveCopy).
[[nodiscard]] Status copyTree(const std::string& src, const std::string& dst, bool shallow = false);

// Indexes a copied item and everything in it; gives its node.
[[nodiscard]] Result<store::Node> indexCopy(Server& srv, std::string_view owner,
                                            std::string_view path);

// For tests: called inside the tree lock of a same-owner move just before the
// rename, to change the disk at the least convenient moment. Empty by default.
void SetMoveRenameHookForTest(std::function<void()> hook);

}  // namespace fh::server
