// Uploads in pieces: a client makes a transfer folder, sends numbered chunks
// into it and finally asks for the file they make together at a target path.
//
// A transfer is a folder "chunks/<transfer>" in the uploading account's tmp
// folder; each chunk is a file of it, named by the client; the folder is the
// whole state (the database holds nothing of an upload). A chunk arrives
// under a name of its own ending in ".part" and takes its name when complete,
// so two requests for one chunk never write into one file. The assembly goes
// through the tree's upload operations: it ends exactly as a single-request
// upload does.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.h"
#include "tree/disk.h"
#include "tree/tree.h"
#include "util/error.h"
#include "vfs/vfs.h"

namespace fh::chunk {

// Whether the text may name a transfer: 1 to 128 of A-Z a-z 0-9 . _ -, and
// not only dots.
bool ValidTransfer(std::string_view name);
// Whether the text may name a chunk: 1 to 64 of A-Z a-z 0-9 . _ -, not only
// dots, not ".file" (which names the assembled file) and not ending in
// ".part" (which names chunks being received).
bool ValidChunk(std::string_view name);
// The chunks' names in the order they are joined: by value when every name
// is a signed 64-bit decimal number, else byte-wise.
void SortChunks(std::vector<std::string>& names);

// A chunk as a listing shows it.
struct Chunk {
  std::string name;
  int64_t size = 0;
};

// What the final step of an upload asks beyond the target.
struct Finish {
  std::optional<int64_t> totalLength;  // the size the client announced
  std::optional<int64_t> mtime;        // the client's modification time
  tree::TargetCheck check;             // the request's preconditions on the target
};

class Transfers {
 public:
  Transfers(vfs::VFS& fs, tree::Tree& tree, tree::Disk& disk = tree::SystemDisk());

  // Makes the transfer folder (and the account's folders). Names are checked
  // by the caller.
  [[nodiscard]] Status Make(std::string_view user, std::string_view transfer);
  // Stores the request's body as chunk `chunk`, replacing an earlier one of
  // that name: 404 "Not Found" without the transfer. A body that cannot be
  // read gives the request's error (see http::IsBodyIncomplete); nothing of
  // the chunk is left then.
  [[nodiscard]] Status Put(std::string_view user, std::string_view transfer, std::string_view chunk,
                           http::Request& r);
  // Removes the transfer with everything in it; an absent one is no error.
  [[nodiscard]] Status Remove(std::string_view user, std::string_view transfer);
  // The chunks of a transfer in name order: regular files, not ".part".
  // 404 "404 page not found" without the transfer.
  [[nodiscard]] Result<std::vector<Chunk>> List(std::string_view user, std::string_view transfer);
  // Joins the chunks in order into the file `target` (a path in `user`'s
  // view) and puts it in place through the tree: 409 "Conflict: no chunks"
  // for a transfer without chunks, 404 without the transfer, the tree's
  // refusals of the target (checked before any chunk is used), 400 "size
  // mismatch: got G, expected E" when the joined size is not the announced
  // one. On success the transfer is gone; once chunks were used they are
  // gone too, else the transfer stays for a retry. One assembly of a
  // transfer runs at a time; another waits and then finds it gone.
  [[nodiscard]] Result<tree::Written> Assemble(std::string_view user, std::string_view transfer,
                                               std::string_view target, const Finish& finish);
  // Removes every transfer of `users` last changed before `before` (Unix
  // seconds). Gives the number removed.
  size_t Sweep(const std::vector<std::string>& users, int64_t before);

 private:
  std::string folder(std::string_view user, std::string_view transfer) const;
  std::shared_ptr<std::mutex> lockOf(const std::string& key);

  vfs::VFS& fs_;
  tree::Tree& tree_;
  tree::Disk& d_;
  std::mutex mu_;
  // One lock per transfer being assembled, by "user/transfer"; guarded by mu_.
  std::map<std::string, std::weak_ptr<std::mutex>> assembling_;
};

}  // namespace fh::chunk
