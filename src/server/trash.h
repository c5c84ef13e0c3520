// The trash store: deleted and overwritten items are kept below
// <data>/<owner>/trash/<trash id> instead of being destroyed, with their
// index rows (file ids and entity tags included) moved to the pseudo-owner
// "~trash:<owner>" under the path "<trash id>". A restore moves both back, so
// a restored file keeps its id.
//
// Every rename between an owner's files and the trash runs under the tree
// lock (Structural) together with the index change that goes with it; the
// trash records themselves are read and written outside that lock.
#pragma once

#include <string>
#include <string_view>

#include "server/server.h"
#include "store/types.h"
#include "util/error.h"

namespace fh::server {

// The index owner of an account's trashed rows: "~trash:" + owner.
std::string trashOwner(std::string_view owner);

// Moves the item at `rel` (a canonical path in the owner's files, after share
// resolution) into the owner's trash: a record, the content renamed to the
// trash path, the rows rekeyed. With trash_days below 0 there is no trash:
// the item and its rows are deleted at once. The owner's root is refused.
// On failure the item stays where it was and no record remains.
[[nodiscard]] Status removeToTrash(Server& srv, std::string_view owner, std::string_view rel);

// The candidate names of a restore, in order: `name`, "<base> (restored)<ext>",
// "<base> (restored 2)<ext>", ... for k = 0, 1, 2, ...; <ext> is the part
// from the last "." (a name whose only dot leads has an empty base).
std::string restoreCandidate(std::string_view name, int k);

// The first restore candidate of `name` that does not exist in the real
// folder `dir` (looked up without following links; any answer other than
// "does not exist" counts as taken). Gives up with an error after 10000.
[[nodiscard]] Result<std::string> uniqueName(const std::string& dir, std::string_view name);

// Moves a trashed item back into its owner's files: into its original folder
// when that still is a folder, else the files root, under the first free
// restore candidate of its name. Never replaces anything: the name is chosen
// and taken in one step under the tree lock. Gives the owner-relative path it
// now has. On failure the item stays in the trash and the record stays.
[[nodiscard]] Result<std::string> trashRestore(Server& srv, const store::TrashItem& item);

// Destroys a trashed item for good: its content, its rows and its record.
// The content is first renamed under the tree lock to a hidden name, so a
// restore that comes later fails cleanly, then removed outside the lock.
// Purging an item whose content is already gone succeeds.
[[nodiscard]] Status trashPurge(Server& srv, const store::TrashItem& item);

// The age-based purge: with trash_days above 0, purges every record (of every
// account) deleted more than that many days ago. Failures are left for the
// next run.
void purgeTrash(Server& srv);

// ---- file system helpers shared by the namespace operations ----

// Removes `path` and everything below it without following any symbolic
// link (a link is removed itself, never what it points to). An absent path
// is no error.
[[nodiscard]] Status removeTree(const std::string& path);

// rename(2) that fails with EEXIST instead of replacing an existing `to`.
// Gives 0 or -1 with errno set.
int renameNoReplace(const std::string& from, const std::string& to);

}  // namespace fh::server
