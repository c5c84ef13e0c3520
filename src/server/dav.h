// WebDAV on a user's files: the record of one request, the small operations
// every method handler shares, and the two content methods GET/HEAD and PUT.
//
// The dispatcher (Server::handleDAV) authenticates the request, resolves its
// path to a location in the file tree and fills a davReq; the methods below
// then answer it completely.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "server/server.h"
#include "store/types.h"
#include "util/error.h"

namespace fh::server {

// One WebDAV request on a user's files and where its target lies.
struct davReq {
  Server& srv;
  http::ResponseWriter& w;
  http::Request& r;
  std::string user;        // the authenticated user
  std::string rel;         // cleaned path in the user's view; "" for the user's root
  std::string base;        // "/remote.php/dav/files/<user>" or "/remote.php/webdav"
  std::string owner;       // the user whose tree holds the target
  std::string path;        // canonical path in the owner's files; "" for the owner's root
  bool ro = false;         // inside a read-only share
  bool shareRoot = false;  // the mount point of a share itself
  bool inShare = false;    // inside a share, mount point included
  // What a PUT does with the file it replaces.
  tree::Replaced replaced = tree::Replaced::kDiscarded;

  // An empty reply: "Content-Length: 0" and the status.
  void status(int code);
  // The error reply of `e` (see httpStatus); a 503 also says "Retry-After: 30".
  void fail(const Error& e);
  // OC-FileId, OC-ETag and ETag of a node (the tag in double quotes).
  void fileHeaders(const store::Node& node);
  // The target of MOVE and COPY: the Destination header's path with `base`
  // removed, cleaned, relative to the user's view like `rel`. Nothing when
  // the header does not parse or names a place outside `base`.
  std::optional<std::string> destination() const;
  // The request's preconditions on its own resource (If-Match, If-None-Match
  // and the entity tags of If, see ifListsHold) as a test of that resource's
  // node, true when they hold. Nothing when the If header does not parse.
  std::optional<std::function<bool(const store::Node&)>> preconditions() const;
  // The same tests for a write to the request's resource, which may not
  // exist yet (the assembly of an upload sent in pieces): an entity tag then
  // matches nothing. An empty test when the request states none.
  std::optional<tree::TargetCheck> targetPreconditions() const;

  // GET and HEAD: the file's content with ranges and conditional requests.
  void get();
  // The listing and property methods (propfind.cpp).
  void propfind();
  void proppatch();
  void report();
  // The namespace methods (fileops.cpp).
  void mkcol();
  void del();
  void moveCopy();
  // The first step of MOVE and COPY: a Destination in the photos tree adds
  // the request's file to an album (COPY only). True when it answered.
  bool albumDestination();
  // PUT: stores the body through a temporary file and an atomic rename.
  void put();
  // The reply of a committed write (PUT, and the assembly of chunked
  // uploads): the identity headers (and "X-OC-MTime: accepted" when the
  // client's time was set), a preview queued, 201 for a new file or 204 for
  // a replaced one.
  void written(const tree::Written& done);
};

// The client's modification time from X-OC-Mtime, when it is a number of
// seconds (a fraction after a "." is dropped) within what the server can
// store and name as a date.
std::optional<int64_t> clientMtime(const http::Request& r);

// What an album's listing says about its visible photos: how many, the id
// of the last one in album order (-1 for none) and the range of their
// modification times as {"start":S,"end":E} ("" for none).
struct AlbumStats {
  int64_t count = 0;
  int64_t lastPhoto = -1;
  std::string dateRange{};
};
AlbumStats albumStatsOf(const std::vector<store::Node>& nodes);

// The response element of an album collection at `href` (not yet escaped).
void writeAlbumEntry(MultiStatus& out, std::string_view href, const store::Album& album,
                     const AlbumStats& stats);

// The name of a photo inside an album: "<id>-<last path segment>".
std::string photoItemName(const store::Node& node);
// The file id of a photo's name: the decimal digits before its first "-".
// Nothing when there is no "-", no digits, anything else before it, or a
// number beyond the signed 64-bit range.
std::optional<int64_t> parsePhotoItem(std::string_view name);

// Status code and reply text of an error, first match wins: an error that
// carries its own reply anywhere in the chain; storage unavailable (503); the
// database busy or locked by another writer (503); the database full (507);
// does not exist (404); permission denied (403); disk full or over quota
// (507); anything else (500).
std::pair<int, std::string> httpStatus(const Error& e);

// The plain error reply of `e` (see httpStatus); a 503 also says
// "Retry-After: 30". Returns the status sent.
int errorReply(http::ResponseWriter& w, const Error& e);

// The capability reply of OPTIONS: DAV and Allow headers, 200, no body.
// The methods of every WebDAV resource, as OPTIONS sends them in Allow and
// every 405 on the WebDAV routes does.
inline constexpr std::string_view kDavMethods =
    "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, MOVE, COPY, PROPFIND, PROPPATCH, REPORT";
// The methods of the DAV root, where the searches are answered. The mobile
// apps ask OPTIONS there first and search only when Allow names SEARCH.
inline constexpr std::string_view kDavRootMethods =
    "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, MOVE, COPY, PROPFIND, PROPPATCH, REPORT, SEARCH";
void davOptions(http::ResponseWriter& w, std::string_view allow = kDavMethods);

// Reads and drops up to 1 MiB of a request body the reply does not depend on
// (a listing's body names the properties wanted, and every listing answers
// the same set).
void discardBody(http::Request& r);
// An empty reply with status `code` and "Content-Length: 0".
void emptyReply(http::ResponseWriter& w, int code);

// The request record of `user`'s request for `rest`, the path below `base`
// (not yet cleaned), resolved through the shares `user` sees. A path that does
// not clean is answered 400 and gives nothing.
std::optional<davReq> resolveRequest(Server& srv, http::ResponseWriter& w, http::Request& r,
                                     const std::string& user, std::string_view rest,
                                     std::string base);

// The reply of the DAV root "/remote.php/dav/": a 207 multistatus with its
// single collection entry.
void davRootReply(http::ResponseWriter& w);
// GET and HEAD of the DAV root: 200 and a line of text saying what is here.
void davRootPage(http::ResponseWriter& w);

// Whether a write may replace the target under the preconditions of its
// request: `ifMatch` and `ifNoneMatch` are the values of If-Match and
// If-None-Match ("" when absent; several fields joined with ","), `quotedTag`
// the current target's entity tag in double quotes, nothing when there is no
// target. If-Match holds for "*" when there is a target, or when one listed
// tag equals it (weak tags never match); If-None-Match holds unless it is "*"
// and there is a target, or one listed tag equals it ignoring "W/". A tag
// sent without its double quotes counts as if it had them.
bool writePreconditionsHold(std::string_view ifMatch, std::string_view ifNoneMatch,
                            const std::optional<std::string>& quotedTag);

// One condition of an If header list: an entity tag ("[\"abc\"]", kept with
// its quotes and any "W/") or a state token ("<urn:...>", kept without the
// angle brackets), either of them possibly negated with "Not".
struct IfCondition {
  bool negate = false;
  bool isTag = false;
  std::string value;
};

// One parenthesised list of an If header and the resource it is tagged with
// (the text between "<" and ">"), nothing for an untagged list.
struct IfList {
  std::optional<std::string> resource;
  std::vector<IfCondition> conditions;
};

// The lists of an If header value: either untagged lists only, or tagged
// lists, where a list after another one belongs to the same resource.
// Nothing when the value does not have that form.
std::optional<std::vector<IfList>> parseIfHeader(std::string_view value);

// Whether the If lists hold for the request's resource, `rel` below `base`
// (as destinationRel names places), whose entity tag is `quotedTag` (in double
// quotes; nothing when it does not exist). Only the lists that apply to it
// count: the untagged ones, and those tagged with a URL of that resource;
// when none applies the header says nothing about it and holds. Otherwise one
// of them must hold, which a list does when all its conditions do. An entity
// tag holds when it is the resource's tag exactly (a weak one never is). No
// resource here is locked, so a state token never holds, and "Not" with one
// always does.
bool ifListsHold(const std::vector<IfList>& lists, std::string_view base, std::string_view rel,
                 const std::optional<std::string>& quotedTag);

// The place a Destination header value names, relative to `base` (the
// request's "/remote.php/dav/files/<user>" or "/remote.php/webdav") and
// cleaned as CleanRel cleans it: "" for `base` itself. Nothing when the value
// does not parse as a URL, its percent-decoded path lies outside `base`, or
// the rest is not a valid request path.
std::optional<std::string> destinationRel(std::string_view header, std::string_view base);

}  // namespace fh::server
