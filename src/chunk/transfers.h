// Uploads in pieces: a client makes a transfer folder, sends numbered chunks
// into it and finally asks for the file they make together at a target path.
//
// A transfer is a folder "chunks/<transfer>" in the uploading account's tmp
// folder; each chunk is a file of it, named by the client (the database
// holds nothing of an upload). A chunk arrives under a name of its own ending
// in ".part" and takes its name when complete, so two requests for one chunk
// never write into one file. The assembly goes through the tree's upload
// operations: it ends exactly as a single-request upload does.
//
// The chunks are joined as they arrive, so that the final step has little
// left to copy: beside the chunks lies the joined file "~joined" (a name no
// chunk can have), and the process remembers which chunks it holds, each by
// its name and the file it was (device, inode, size, times), so a chunk a
// retry replaced is noticed. The final step uses the joined file only when
// what it holds is the first chunks of the order, each still the same file;
// else it joins every chunk anew. What the process remembers goes with it: a
// joined file found after a restart is joined again from the start.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
  // What becomes of a file at the target (see Tree::CommitUpload).
  tree::Replaced replaced = tree::Replaced::kDiscarded;
};

class Transfers {
 public:
  Transfers(vfs::VFS& fs, tree::Tree& tree, tree::Disk& disk = tree::SystemDisk());
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;
  // Stops removing used chunks after the folder at hand; the rest goes at
  // the next Sweep.
  ~Transfers();

  // Makes the transfer folder (and the account's folders). Names are checked
  // by the caller.
  [[nodiscard]] Status Make(std::string_view user, std::string_view transfer);
  // Stores the request's body as chunk `chunk`, replacing an earlier one of
  // that name: 404 "Not Found" without the transfer. A body that cannot be
  // read gives the request's error (see http::IsBodyIncomplete); nothing of
  // the chunk is left then. A stored chunk is then joined, with whatever
  // follows it, when the transfer's chunks are numbered and it continues the
  // joined file; a request that finds another one joining leaves that to it.
  // A join that fails is logged, not answered: the final step joins the
  // chunks then.
  [[nodiscard]] Status Put(std::string_view user, std::string_view transfer, std::string_view chunk,
                           http::Request& r);
  // Removes the transfer with everything in it; an absent one is no error.
  [[nodiscard]] Status Remove(std::string_view user, std::string_view transfer);
  // The chunks of a transfer in name order: regular files with a chunk's
  // name (never one being received, nor the joined file). 404 "404 page not
  // found" without the transfer.
  [[nodiscard]] Result<std::vector<Chunk>> List(std::string_view user, std::string_view transfer);
  // Joins the chunks in order into the file `target` (a path in `user`'s
  // view) and puts it in place through the tree: 409 "Conflict: no chunks"
  // for a transfer without chunks, 404 without the transfer, the tree's
  // refusals of the target (checked before any chunk is used), 400 "size
  // mismatch: got G, expected E" when the joined size is not the announced
  // one. On success the transfer is gone (chunks that were joined early are
  // removed after the reply: freeing their blocks can take seconds); once
  // chunks were used they are gone too, else the transfer stays for a retry. One assembly of a
  // transfer runs at a time; another waits and then finds it gone. A join
  // in progress ends before the assembly starts.
  [[nodiscard]] Result<tree::Written> Assemble(std::string_view user, std::string_view transfer,
                                               std::string_view target, const Finish& finish);
  // Removes every transfer of `users` last changed before `before` (Unix
  // seconds), and the used chunks of assembled ones that are still there
  // (a process ended before it removed them). Gives the number of transfers
  // removed.
  size_t Sweep(const std::vector<std::string>& users, int64_t before);

 private:
  struct Joined;
  struct Found;
  class Held;

  std::string folder(std::string_view user, std::string_view transfer) const;
  // The chunks in the open transfer folder `at`, in name order.
  Result<std::vector<Found>> scan(int at, const std::string& dir);
  // The state of a transfer, made when missing.
  std::shared_ptr<Joined> stateOf(std::string_view user, std::string_view transfer);
  // Forgets the state `j` of a transfer that is gone, unless another request
  // still holds it. For a caller holding it.
  void drop(const std::shared_ptr<Joined>& j);
  // Joins what continues the joined file of the transfer once `chunk` is
  // stored, or leaves it to the request joining now.
  void join(std::string_view user, std::string_view transfer, std::string_view chunk);
  // One pass of joining after the chunks `arrived` were stored: the file
  // is made again when one of them was in it, then every chunk that
  // continues it is appended. For the holder of the transfer's work lock.
  void extend(Joined& j, const std::vector<std::string>& arrived);
  // Whether the joined file holds the first chunks of `order`, each still
  // the file it was.
  bool holds(const Joined& j, int at, const std::vector<const Found*>& order);
  // Removes the joined file and forgets what it held.
  void discard(Joined& j, int at);
  // A free name beside transfer folder `dir` to set it aside under for
  // removal; a sweep removes what is left under such names.
  static std::string setAsideName(const std::string& dir);
  // Takes the assembled transfer folder `dir` out of reach and removes it
  // off the request path.
  void removeLater(const std::string& dir);
  void removeLoop();

  vfs::VFS& fs_;
  tree::Tree& tree_;
  tree::Disk& d_;
  std::mutex mu_;
  // The state of every transfer in progress, by "user/transfer"; guarded by
  // mu_. Entries go with their transfers (assembled, removed, swept).
  std::map<std::string, std::shared_ptr<Joined>> joined_;

  std::mutex removeMu_;
  std::condition_variable removeCv_;
  std::deque<std::string> removals_;  // guarded by removeMu_: folders to remove
  bool stopping_ = false;             // guarded by removeMu_
  std::thread remover_;               // started with the first removal
};

}  // namespace fh::chunk
