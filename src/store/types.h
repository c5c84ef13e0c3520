// The rows of the database as plain records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fh::store {

// An account.
struct User {
  std::string Name;
  std::string Display;
  std::string PassHash;  // the stored password hash, kept as the credentials code wrote it
  bool Admin = false;
  int64_t Created = 0;  // Unix seconds
};

// One file or folder of the index.
struct Node {
  int64_t ID = 0;     // file id, never reused
  std::string Owner;  // account name, or "~trash:" + account for a trashed tree
  std::string Path;   // index path below the owner's root; empty for the root
  std::string Dir;    // path of the parent folder; empty for the root and top-level entries
  bool IsDir = false;
  int64_t Size = 0;   // bytes of a file; 0 for a folder
  int64_t Mtime = 0;  // whole Unix seconds
  std::string ETag;   // 16 lower-case hexadecimal digits
};

// Which rows Store::FindNodes reads: an owner's rows below a folder (never
// the folder itself) within bounds the index can apply.
struct NodeFind {
  std::string Owner;
  std::string Folder;               // index path; empty for the owner's root
  bool ChildrenOnly = false;        // the folder's direct entries, else every level below
  std::optional<int64_t> MtimeMin;  // inclusive
  std::optional<int64_t> MtimeMax;  // inclusive
  std::optional<int64_t> ID;
  std::string FavoritesOf;  // not empty: only the favorites of that account
  // Patterns the path must match, as SQL's LIKE reads them with "\" as its
  // escape (letter case of A to Z ignored).
  std::vector<std::string> PathLike;
  enum class Order { kPath, kNewest, kOldest };
  Order By = Order::kPath;  // ties of modification time go by path
};

// A deleted item kept in an account's trash.
struct TrashItem {
  int64_t ID = 0;
  std::string Owner;
  std::string Name;     // last path element before deletion
  std::string OrigDir;  // parent path before deletion
  int64_t DeletedAt = 0;
  bool IsDir = false;
  int64_t Size = 0;

  // The name clients see: "<Name>.d<DeletedAt>".
  std::string ItemName() const { return Name + ".d" + std::to_string(DeletedAt); }
  // Where the item was: OrigDir and Name joined with "/".
  std::string OrigPath() const { return OrigDir.empty() ? Name : OrigDir + "/" + Name; }
};

struct Album {
  int64_t ID = 0;
  std::string Owner;
  std::string Name;
  int64_t Created = 0;
};

// A folder of one account shared with another.
struct Share {
  int64_t ID = 0;
  std::string Owner;   // the account that shares
  std::string Path;    // the shared folder's path in the owner's tree
  std::string Target;  // the account that sees it
  bool ReadOnly = false;
};

// Counts of an account's index.
struct Usage {
  int64_t Files = 0;
  int64_t Folders = 0;  // the root not counted
  int64_t Bytes = 0;
};

struct TrashTotals {
  int64_t Count = 0;
  int64_t Bytes = 0;
};

// What a direct download token stands for.
struct DirectLink {
  std::string User;
  int64_t NodeID = 0;
  bool Valid = false;  // not expired yet
};

}  // namespace fh::store
