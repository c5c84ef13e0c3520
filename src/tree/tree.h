// The operations that change an account's tree: commit an upload, make a
// folder, move or copy, delete (to the trash, or for good), restore from the
// trash, purge, empty the trash, and the start-up clean-up of what a killed
// process left half done. Nothing else writes below the data directory's
// files, tmp and trash folders (listings only index what they find).
//
// Every operation
//   - takes paths as the requesting account sees them and resolves them
//     through its shares itself;
//   - makes its changes on the disk through a Disk (tests replace it to fail
//     any one call) and its index changes in one store Batch, both while it
//     holds the tree lock exclusively (VFS::Structural), so no listing sees
//     half of it;
//   - either completes, disk and index, or leaves both as they were: an index
//     change that fails undoes the disk change, a disk change that fails is
//     undone and its index change never committed.
// Refusals come back as errors carrying their reply (Error::WithStatus);
// other errors keep the kind of their cause (a full disk, a busy or full
// database, a missing data disk), for the caller's error-to-reply mapping.
//
// Working files live in the owner's tmp folder, on the file system of its
// tree, where listings never look: "put-*" (uploads), "copy-*" (copies being
// written), "del-*" and "purge-*" (items being destroyed). Whatever a
// request leaves there when the process ends under it goes at the next start
// (SweepTmp).
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/store.h"
#include "store/types.h"
#include "tree/disk.h"
#include "util/error.h"
#include "vfs/vfs.h"

namespace fh::tree {

// A test of a request's preconditions against the row of the item it acts on;
// false refuses the operation with 412 "Precondition Failed", nothing changed.
using NodeCheck = std::function<bool(const store::Node&)>;
// The same for the target of an upload: `current` is the file there now, or
// null when there is none.
using TargetCheck = std::function<bool(const store::Node* current)>;

struct Options {
  // Days an item stays in the trash; 0 keeps it until purged, below 0 there
  // is no trash and a deletion destroys the item.
  int64_t TrashDays = 30;
};

// An upload being received: its temporary file in the owner's tmp folder,
// removed when the object goes unless it was committed.
class Upload {
 public:
  // Where the tree keeps the working files of running operations.
  struct Registry;
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;
  ~Upload();

  // Appends bytes to the file.
  [[nodiscard]] Status Append(const char* data, size_t n);
  // Appends the content of the file at the real path `path` (not followed
  // if it is a link).
  [[nodiscard]] Status AppendFile(const std::string& path);
  // The bytes written so far.
  [[nodiscard]] Result<int64_t> Size() const;
  // Closes and removes the file now.
  void Discard();

 private:
  friend class Tree;
  Upload(Disk& d, Registry& live, int dir, std::string owner, std::string path);

  Disk& d_;
  Registry& live_;
  int dir_;            // the tmp folder, open: the file is found even if the folder moved
  std::string name_;   // of the file in the tmp folder
  std::string shown_;  // its path, for messages
  std::string owner_;
  std::string path_;  // the target, an index path of the owner
  int fd_ = -1;
  bool present_ = false;  // a file of this object's is at name_
};

// What becomes of the file an upload replaces.
enum class Replaced {
  kDiscarded,  // its content is gone once the new one is indexed (the clients' PUT)
  kTrashed,    // it goes to its owner's trash in the same step (destroyed without a trash)
};

// What an upload ended in.
struct Written {
  store::Node node;           // the file as indexed now
  bool replaced = false;      // a file was there before (its content gone, or in the trash)
  bool mtimeApplied = false;  // the client's modification time was set
  std::string real;           // the file's path on disk
};

// What a move or a copy asks beyond its two names.
struct MoveCopy {
  bool move = false;
  bool overwrite = true;  // an item at the destination goes to the trash
  // A copy of a folder makes only the folder, empty (its time kept).
  bool shallow = false;
  // Tested with the source's row once the source was found and the
  // destination's folder exists.
  NodeCheck check{};
};

struct Placed {
  store::Node node;       // the destination as indexed now
  bool replaced = false;  // something was at the destination and went to the trash
};

// What the start-up clean-up of the trash did.
struct TrashRepair {
  int dropped = 0;  // records whose content was gone, with their rows
  int adopted = 0;  // items in a trash folder without a record, given one
};

class Tree {
 public:
  Tree(vfs::VFS& fs, store::Store& st, Options opt, Disk& disk = SystemDisk());
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // Where an upload to `path` of `user` would land, checked before its body
  // is read: 403 "Forbidden" in a read-only share, 405 "Method Not Allowed"
  // on a files root, a share's mount folder or a folder, 400 "Name too long",
  // 409 "Conflict" without a parent folder, 412 "Precondition Failed" when
  // `check` refuses the file there now; then the temporary file is made.
  [[nodiscard]] Result<std::unique_ptr<Upload>> StartUpload(std::string_view user,
                                                            std::string_view path,
                                                            const TargetCheck& check = {});
  // The same for the assembly of an upload sent in pieces: after the same
  // checks the piece `first` (a real path, in the uploading account's tmp
  // folder: the first chunk, or the chunks joined so far) becomes the
  // working file "asm-*" of the owner's tmp folder,
  // moved there, or copied and removed when the two lie on different file
  // systems; the other pieces are added with AppendFile. Until the checks
  // pass, `first` is left where it is.
  [[nodiscard]] Result<std::unique_ptr<Upload>> StartAssembly(std::string_view user,
                                                              std::string_view path,
                                                              const std::string& first,
                                                              const TargetCheck& check = {});
  // Puts a received upload in place: the client's modification time when
  // given, then the content flushed, then under the lock `check` once more,
  // the file renamed over the target (a folder there since answers 405, a
  // parent gone 409) and indexed with a new tag, and the folder flushed. A
  // replaced file's old content is kept aside until the index has the new
  // one and is put back when indexing fails. With Replaced::kTrashed the
  // replaced file goes to the trash (with its id and rows) in the same batch
  // and the same renames as the new file takes its name, as MoveOrCopy's
  // overwrite does: a failure leaves it at the target and nothing in the
  // trash.
  [[nodiscard]] Result<Written> CommitUpload(Upload& up, std::optional<int64_t> mtime,
                                             const TargetCheck& check = {},
                                             Replaced replaced = Replaced::kDiscarded);

  // Creates the folder `path`: 403 "Forbidden" in a read-only share, 405
  // "Method Not Allowed" on a files root, 409 "Parent folder does not exist",
  // 405 "Already exists", 400 "Name too long".
  [[nodiscard]] Result<store::Node> MakeFolder(std::string_view user, std::string_view path);

  // Deletes `path`: to its owner's trash, or for good without a trash. 403
  // "Forbidden" for a files root, a share's mount folder or anything in a
  // read-only share; a missing item, or one reached through a symbolic link,
  // gives its look-up error (404); then `check`, when given.
  [[nodiscard]] Status Delete(std::string_view user, std::string_view path,
                              const NodeCheck& check = {});

  // Moves or copies `source` to `dest`. An item at the destination is refused
  // with 412 "Destination already exists" without `overwrite`, and goes to
  // its owner's trash with it, in the same step as the item takes its place.
  // A move within one owner's tree is a rename and keeps every file id; a
  // copy, or a move between owners, makes new ones. A copy is written in the
  // destination owner's tmp folder and put in place whole. Refusals, first
  // match wins (all 403 unless said), with their messages:
  //   - a copy onto itself by letter case: "Source and destination are the same"
  //   - a files root on either side: "A top-level folder cannot be used here"
  //   - destination in a read-only share: "The destination is read-only"
  //   - destination is a share's mount folder:
  //     "Put the item inside the shared folder, not in its place"
  //   - move out of a read-only share:
  //     "The source is read-only: copy it instead of moving"
  //   - move of a share's mount folder:
  //     "A shared folder itself cannot be moved or renamed"
  //   - the same path: "Source and destination are the same"
  //   - into the item's own subtree: "A folder cannot be moved or copied into itself"
  //   - onto a folder that holds the source: "An item cannot replace a folder it is in"
  //   - the source is missing, or reached through a symbolic link (404)
  //   - destination name too long (400): "Name too long"
  //   - destination's folder missing (409): "Destination folder does not exist"
  //   - `check` refuses the source (412): "Precondition Failed"
  //   - both names are one item on disk: "Source and destination are the same"
  [[nodiscard]] Result<Placed> MoveOrCopy(std::string_view user, std::string_view source,
                                          std::string_view dest, const MoveCopy& how);

  // Moves a trashed item back into its owner's files: into its original
  // folder when that still is a folder, else the files root, under the first
  // free restore candidate of its name (RestoreCandidate). Never replaces
  // anything. Gives the owner's path it now has; on failure the item stays in
  // the trash with its record.
  [[nodiscard]] Result<std::string> Restore(const store::TrashItem& item);
  // Destroys a trashed item for good: content, rows and record. Purging an
  // item whose content is already gone succeeds.
  [[nodiscard]] Status Purge(const store::TrashItem& item);
  // Purges every trash item of `owner`; stops at the first failure.
  [[nodiscard]] Status EmptyTrash(std::string_view owner);
  // With a trash_days above 0, purges every item (of every account) deleted
  // more than that many days before `now` (Unix seconds). Failures are left
  // for the next run.
  void PurgeExpired(int64_t now);

  // ---- start-up, before any request runs ----

  // Removes what requests left in the accounts' tmp folders when the process
  // ended under them: "put-*", "asm-*", "copy-*", "del-*" and "purge-*" last
  // changed before `before` (Unix seconds; all of them by default, for the
  // start, when no request runs). Chunked uploads in progress ("chunks")
  // stay for their clients to resume; links and anything else are left
  // alone. Failures are skipped. Gives the number of entries removed.
  size_t SweepTmp(int64_t before = INT64_MAX);
  // Brings the trash records in line with the trash folders: a record whose
  // content is gone is dropped with its rows; an item named by a number
  // without a record gets one (its name is that number, to be restored to
  // the files root). Accounts whose disk is missing are passed over.
  [[nodiscard]] Result<TrashRepair> RepairTrash();

  // ---- shutdown ----

  // Removes the working files of the operations running now (uploads being
  // received, copies being written), for a process about to exit under them:
  // no file of a request that never finished is left. Their operations then
  // fail. Gives the number removed.
  size_t RemoveWorkingFiles();

  // For tests: run inside the tree lock right before the rename of a commit
  // (`upload`) or a move, to change the disk at the least convenient moment.
  void SetRenameHookForTest(std::function<void(bool upload)> hook);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;

 public:
  ~Tree();
};

// The index owner of an account's trashed rows: "~trash:" + owner.
std::string TrashOwner(std::string_view owner);

// The candidate names of a restore, in order: `name`, "<base> (restored)<ext>",
// "<base> (restored 2)<ext>", ... for k = 0, 1, 2, ...; <ext> is the part
// from the last "." (a name whose only dot leads has an empty base).
std::string RestoreCandidate(std::string_view name, int k);

// Whether the text may be the name of a file, folder or album: not empty, not
// "." or "..", shorter than 256 bytes, and no character below U+0020, no "/"
// and no "\". Bytes that are not valid UTF-8 pass.
bool ValidName(std::string_view name);

}  // namespace fh::tree
