// The web interface's JSON API and file endpoints. Each handler parses its
// request, runs the file tree's or the store's operation and answers; every
// change goes through the same operations as WebDAV (Tree::MoveOrCopy,
// Delete, MakeFolder) and the store's album functions.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "http/content.h"
#include "http/mux.h"
#include "http/status.h"
#include "preview/preview.h"
#include "server/dav.h"
#include "server/text.h"
#include "tree/tree.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/strings.h"
#include "vfs/vfs.h"
#include "web/handlers.h"
#include "web/json.h"
#include "web/web.h"

namespace fh::web {

namespace {

using ojson = nlohmann::ordered_json;

// The entries are lower case and keep the dot, because isText compares them with a lowered suffix.
// The list feeds both the "text" flag of an entry and webFile's choice of plain text.
constexpr std::array<std::string_view, 11> kTextExts = {
    ".txt", ".md", ".json", ".log", ".csv", ".ini", ".conf", ".yaml", ".yml", ".xml", ".srt"};

// Looks at the part from the last dot on: "Notes.TXT" gives ".txt" and matches, "a.txt.gz" gives
// ".gz" and does not. A name without a dot is not text.
bool isText(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = AsciiLower(name.substr(dot));
  return std::find(kTextExts.begin(), kTextExts.end(), ext) != kTextExts.end();
}

// The reply text of an error as the browser shows it.
std::pair<int, std::string> friendly(const Error& e) {
  // Starts from the shared status mapping and replaces its text by status. For a forbidden error
  // only the generic "Forbidden" is replaced, so a more specific reason reaches the user
  // unchanged.
  auto [status, text] = server::httpStatus(e);
  switch (status) {
    case http::kStatusForbidden:
      if (text == "Forbidden") text = "not allowed";
      break;
    case http::kStatusNotFound:
      text = "not found";
      break;
    case http::kStatusConflict:
      text = "destination folder does not exist";
      break;
    case http::kStatusPreconditionFailed:
      text = "a file or folder with that name already exists there";
      break;
    case http::kStatusServiceUnavailable:
      text = "storage unavailable";
      break;
    default:
      break;
  }
  return {status, text};
}

// Ends the whole request with the mapped status and its own text. Failures of single items in
// apiOp go through friendly instead, since they are reported inside a 200 reply.
void sendMapped(http::ResponseWriter& w, const Error& e) {
  auto [status, text] = server::httpStatus(e);
  sendError(w, status, text);
}

// The cause goes to the log only; the browser gets a fixed text.
void databaseError(http::ResponseWriter& w, const Error& e) {
  LogError("web: the database failed", {{"err", e}});
  sendError(w, http::kStatusInternalServerError, "database error");
}

// A path relative to what the user sees as the root, joined with a name.
std::string join(std::string_view dir, std::string_view name) {
  // An empty directory is the root, and paths carry no leading slash: "" and "a.txt" give "a.txt",
  // while "docs" and "a.txt" give "docs/a.txt".
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  out += '/';
  out.append(name);
  return out;
}

// The cleaned first value of a query parameter (missing is the root).
std::optional<std::string> queryPath(const http::Request& r, std::string_view key) {
  // An empty string is a valid result and means the root, so a handler that needs a file has to
  // test for it as well as for nullopt.
  Result<std::string> p = vfs::CleanRel(r.Query(key));
  if (!p) return std::nullopt;
  return std::move(*p);
}

// Appends `s` as a JSON string, byte for byte as EncodeJSON writes it. Names
// are nearly always printable text and valid UTF-8, which is written here
// without building a JSON value; a control byte or invalid UTF-8 takes
// EncodeJSON's own path.
void appendString(std::string& out, std::string_view s) {
  // Remembers where this string begins, so a fallback can drop the partial output without touching
  // what the caller wrote before it.
  const size_t start = out.size();
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      char32_t cp = 0;
      // A length of 0 marks invalid UTF-8. A valid sequence is copied whole and `i` skips all its
      // bytes, so a continuation byte is not taken for the start of a character.
      const size_t n = DecodeUtf8(s, i, &cp);
      if (n == 0) {
        // Cuts off the opening quote too, because EncodeJSON writes the complete string with its
        // own quotes.
        out.resize(start);
        out += EncodeJSON(ojson(std::string(s)));
        return;
      }
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    if (u < 0x20) {
      out.resize(start);
      out += EncodeJSON(ojson(std::string(s)));
      return;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
    ++i;
  }
  out += '"';
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  // to_chars writes no terminating zero, so the end pointer it returns is what bounds the append.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 bytes hold every int64_t
  out.append(buf, end);
}

// One file or folder as the script sees it, keys in their fixed order,
// appended to `out` as JSON text: a listing writes thousands of them, and
// building a JSON value for each costs more than the folder's listing.
void appendEntry(std::string& out, const preview::Manager& pv, const store::Node& n,
                 std::string_view path, bool ro, const std::unordered_set<int64_t>& favs,
                 std::string_view owner, int64_t dir_size) {
  // The name comes from the path shown to the user, not from the node. A mount is therefore listed
  // under its mount name, and a file's type and preview flags follow the shown name.
  const std::string_view name = lastSegment(path);
  out += "{\"name\":";
  appendString(out, name);
  out += ",\"path\":";
  appendString(out, path);
  // A folder's size is the total passed in as `dir_size`; for a file that argument is ignored and
  // the node's own size is written.
  out += n.IsDir ? ",\"dir\":true,\"size\":" : ",\"dir\":false,\"size\":";
  appendInt(out, n.IsDir ? dir_size : n.Size);
  out += ",\"mtime\":";
  appendInt(out, n.Mtime);
  out += ",\"id\":";
  appendInt(out, n.ID);
  if (!n.IsDir) {
    out += ",\"mime\":";
    appendString(out, server::mimeOf(name));
    // This flag and the ones below are written only when true, so a missing key means false to the
    // reader.
    if (pv.Supported(name)) out += ",\"preview\":true";
    if (isText(name)) out += ",\"text\":true";
  }
  if (ro) out += ",\"ro\":true";
  if (favs.contains(n.ID)) out += ",\"fav\":true";
  // An empty owner stands for the user's own entry and leaves the key out.
  if (!owner.empty()) {
    out += ",\"owner\":";
    appendString(out, owner);
  }
  out += '}';
}

// Where a path of the user leads, in its owner's canonical spelling.
struct located {
  // Keeps the owner, the mount and the read-only state. Its Path is the spelling before Canon, so
  // lookups take `path` below together with this owner.
  vfs::Resolved where;
  std::string path;  // canonical index path in the owner's tree
};

// Resolve may lead through a mount into another user's tree, so Canon has to be given the resolved
// owner rather than q.user. Whether anything exists there is left to the caller's NodeFor.
located locate(webReq& q, std::string_view rel) {
  located l{.where = q.srv.fs().Resolve(q.user, rel), .path = {}};
  l.path = q.srv.fs().Canon(l.where.Owner, l.where.Path);
  return l;
}

// The files of an album the user may read, in album order; empty when the
// album cannot be read.
std::vector<store::Node> albumFiles(webReq& q, int64_t album_id) {
  std::vector<store::Node> out;
  Result<std::vector<store::Node>> items = q.srv.st().AlbumItems(album_id);
  if (!items) {
    LogError("web: reading an album failed", {{"album", album_id}, {"err", items.error()}});
    return out;
  }
  for (store::Node& n : *items) {
    // Access is tested on every read, so a file the user can no longer reach drops out of the
    // listing, the count and the cover without the album being changed.
    if (!n.IsDir && q.srv.fs().CanAccess(q.user, n).Allowed) out.push_back(std::move(n));
  }
  return out;
}

// The album `id` when the user owns it.
Result<std::optional<store::Album>> ownAlbum(webReq& q, int64_t id) {
  // The owner is part of the condition, so another user's album gives the same empty result as one
  // that does not exist. An error in the outer Result means the query failed.
  return q.srv.st().album("SELECT id,owner,name,created FROM albums WHERE owner=? AND id=?",
                          {q.user, id});
}

// The body of a POST endpoint, decoded. On failure the reply is written.
std::optional<nlohmann::json> readJSON(webReq& q) {
  if (q.r.Method() != "POST") {
    // The Allow header has to be set before sendError writes the reply.
    q.w.SetAllow("POST");
    sendError(q.w, http::kStatusMethodNotAllowed, "POST only");
    return std::nullopt;
  }
  Result<std::string> body = q.r.ReadAllBody(kMaxBody);
  // Stays empty when the body cannot be read within kMaxBody. That case, malformed JSON and a
  // top-level array or number all get the same 400, and parseOp can rely on having an object.
  std::optional<nlohmann::json> v;
  if (body) v = DecodeJSON(*body);
  if (!v || !v->is_object()) {
    sendError(q.w, http::kStatusBadRequest, "bad request");
    return std::nullopt;
  }
  return v;
}

// The fields of both POST endpoints' bodies; missing (or null) keys are empty.
struct opReq {
  std::string op;
  // Paths as the user sees them, still raw; the handlers pass each through CleanRel before using
  // it.
  std::vector<std::string> items;
  std::string dest;
  std::string name;
  // The album to act on. An omitted id stays 0 and is looked up like any other.
  int64_t id = 0;
  // Node ids of files, read when adding to or removing from an album.
  std::vector<int64_t> ids;
};

// Fields of the wrong type make the body a bad request.
std::optional<opReq> parseOp(const nlohmann::json& v) {
  opReq o;
  // Returns false only for a value of the wrong type. A missing or null key succeeds and leaves
  // the field empty, so each operation has to check the fields it needs.
  auto str = [&](const char* key, std::string* out) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get_ref<const std::string&>();
    return true;
  };
  // Accepts JSON integers only: 3 passes, while 3.0 and "3" make the whole body a bad request.
  auto num = [](const nlohmann::json& x, int64_t* out) {
    if (!x.is_number_integer()) return false;
    *out = x.get<int64_t>();
    return true;
  };
  if (!str("op", &o.op) || !str("dest", &o.dest) || !str("name", &o.name)) return std::nullopt;
  if (auto it = v.find("items"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    // One wrong element refuses the whole request; parsing finishes before either handler changes
    // anything.
    for (const auto& x : *it) {
      if (!x.is_string()) return std::nullopt;
      o.items.push_back(x.get<std::string>());
    }
  }
  if (auto it = v.find("id"); it != v.end() && !it->is_null() && !num(*it, &o.id)) {
    return std::nullopt;
  }
  if (auto it = v.find("ids"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& x : *it) {
      int64_t n = 0;
      if (!num(x, &n)) return std::nullopt;
      o.ids.push_back(n);
    }
  }
  return o;
}

}  // namespace

void apiList(webReq& q) {
  std::optional<std::string> rel = queryPath(q.r, "path");
  if (!rel) return sendError(q.w, http::kStatusBadRequest, "bad path");
  located at = locate(q, *rel);
  // Confirms that the path exists and is a folder before it is listed, so a file gets a clear 400.
  Result<store::Node> self = q.srv.fs().NodeFor(at.where.Owner, at.path);
  if (!self) return sendMapped(q.w, self.error());
  if (!self->IsDir) return sendError(q.w, http::kStatusBadRequest, "not a folder");
  Result<std::vector<store::Node>> children = q.srv.fs().ListDir(at.where.Owner, at.path);
  if (!children) return sendMapped(q.w, children.error());
  Result<std::unordered_set<int64_t>> favs = q.srv.st().FavoriteSet(q.user);
  if (!favs) return databaseError(q.w, favs.error());
  // Keyed by the child's name, not its path, which is why the loop below looks up the last
  // segment.
  Result<std::unordered_map<std::string, int64_t>> sizes =
      q.srv.st().ChildDirSizes(at.where.Owner, at.path);
  if (!sizes) return databaseError(q.w, sizes.error());
  // Inside a mount every entry carries the owner's name and the mount's read-only state. In the
  // user's own tree the owner stays empty.
  const std::string owner = at.where.InMount ? at.where.Owner : std::string();
  const bool ro = at.where.ReadOnly;

  // A folder of many thousand entries goes out in pieces: each entry is
  // encoded and handed to the stream on its own.
  q.w.Header().Set("Content-Type", "application/json; charset=utf-8");
  // From here on the status can no longer change, so the lookups that may answer with an error are
  // all done above this line.
  q.w.WriteHeader(http::kStatusOK);
  JSONStream out([&q](std::string_view piece) { return q.w.Write(piece); });
  out.Raw("{\"path\":");
  out.Value(*rel);
  out.Raw(ro ? ",\"readonly\":true,\"entries\":[" : ",\"readonly\":false,\"entries\":[");
  bool first = true;
  std::string text;
  // Writes the comma before every entry but the first, which also holds when the folder is empty
  // and the first entry is a mount. `text` is cleared rather than recreated, so its storage can be
  // reused.
  auto entry = [&](const store::Node& n, std::string_view path, bool entry_ro,
                   std::string_view entry_owner, int64_t size) {
    text.clear();
    if (!first) text += ',';
    first = false;
    appendEntry(text, q.srv.pv(), n, path, entry_ro, *favs, entry_owner, size);
    out.Raw(text);
  };
  for (const store::Node& n : *children) {
    const std::string_view name = lastSegment(n.Path);
    int64_t size = 0;
    if (n.IsDir) {
      auto it = sizes->find(std::string(name));
      // A folder with no recorded total is shown with size 0.
      if (it != sizes->end()) size = it->second;
    }
    // The path is built on the requested folder, not taken from n.Path, which is the owner's. For
    // a request of "shared/pics", the child "a.jpg" is sent as "shared/pics/a.jpg".
    entry(n, join(*rel, name), ro, owner, size);
  }
  // Mounts hang directly below the user's own root, so they are added to that listing only.
  if (rel->empty() && !at.where.InMount) {
    const std::shared_ptr<const std::vector<vfs::Mount>> mounts = q.srv.fs().Mounts(q.user);
    for (const vfs::Mount& m : *mounts) {
      Result<store::Node> target = q.srv.fs().NodeFor(m.Owner, m.Path);
      // A mount whose target is missing or is not a folder is left out, and the rest of the
      // listing goes on.
      if (!target || !target->IsDir) continue;
      // The reply has already begun, so a failed size query falls back to 0 instead of an error.
      const int64_t size = q.srv.st().DirSize(m.Owner, m.Path).value_or(0);
      entry(*target, m.Name, m.ReadOnly, m.Owner, size);
    }
  }
  out.Raw("]}\n");
  // A failed write shows up here, after the status has gone out, so all that is left is to log it.
  if (Status s = out.Finish(); !s) {
    LogInfo("web: the listing was cut off", {{"user", q.user}, {"err", s.error()}});
  }
}

void apiTree(webReq& q) {
  std::optional<std::string> rel = queryPath(q.r, "path");
  if (!rel) return sendError(q.w, http::kStatusBadRequest, "bad path");
  located at = locate(q, *rel);
  const bool own_root = rel->empty() && !at.where.InMount;
  if (own_root) {
    // The root's listing reconciles its children into the index.
    if (auto listed = q.srv.fs().ListDir(q.user, ""); !listed) {
      return sendMapped(q.w, listed.error());
    }
  } else if (q.srv.st().GetMeta("lastscan:" + at.where.Owner).empty()) {
    // A tree never walked may have no rows below the folder yet; one listing
    // puts its children in the index.
    (void)q.srv.fs().ListDir(at.where.Owner, at.path);
  }
  Result<std::vector<store::Node>> dirs = q.srv.st().ChildDirs(at.where.Owner, at.path);
  if (!dirs) return sendMapped(q.w, dirs.error());
  std::vector<std::pair<std::string, std::string>> items;  // name, path
  for (const store::Node& d : *dirs) {
    const std::string name(lastSegment(d.Path));
    items.emplace_back(name, join(*rel, name));
  }
  if (own_root) {
    const std::shared_ptr<const std::vector<vfs::Mount>> mounts = q.srv.fs().Mounts(q.user);
    // A mount sits at the root, so its name is also its path.
    for (const vfs::Mount& m : *mounts) items.emplace_back(m.Name, m.Name);
  }
  // Sorting after the mounts are added mixes them with the user's own folders. Names that differ
  // only in ASCII case, such as "Docs" and "docs", compare equal and keep the order they were
  // added in.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    return AsciiLower(a.first) < AsciiLower(b.first);
  });
  ojson list = ojson::array();
  for (auto& [name, path] : items) list.push_back({{"name", name}, {"path", path}});
  sendJSON(q.w, http::kStatusOK, {{"dirs", std::move(list)}});
}

void apiAlbums(webReq& q) {
  Result<std::vector<store::Album>> albums = q.srv.st().ListAlbums(q.user);
  if (!albums) return databaseError(q.w, albums.error());
  ojson list = ojson::array();
  for (const store::Album& a : *albums) {
    // Counting the readable files instead of the stored items keeps files the user cannot open out
    // of both the count and the cover.
    const std::vector<store::Node> files = albumFiles(q, a.ID);
    // The cover is the id of the last readable file in album order, or -1 when there is none.
    list.push_back({{"id", a.ID},
                    {"name", a.Name},
                    {"count", static_cast<int64_t>(files.size())},
                    {"cover", files.empty() ? int64_t{-1} : files.back().ID}});
  }
  sendJSON(q.w, http::kStatusOK, {{"albums", std::move(list)}});
}

void apiAlbum(webReq& q) {
  // A missing or malformed id becomes 0 and goes through the same ownership lookup as a real one.
  const int64_t id = ParseInt64(q.r.Query("id")).value_or(0);
  Result<std::optional<store::Album>> album = ownAlbum(q, id);
  if (!album) return databaseError(q.w, album.error());
  if (!*album) return sendError(q.w, http::kStatusNotFound, "no such album");
  Result<std::unordered_set<int64_t>> favs = q.srv.st().FavoriteSet(q.user);
  if (!favs) return databaseError(q.w, favs.error());
  std::string out = "{\"album\":";
  out += EncodeJSON({{"id", id}, {"name", (*album)->Name}});
  out += ",\"entries\":[";
  bool first = true;
  for (const store::Node& n : albumFiles(q, id)) {
    // The node holds its owner's path. This finds the path and read-only state under which the
    // user sees the file, and a file with no such path is left out.
    vfs::Visible v = q.srv.fs().VisiblePath(q.user, n);
    if (!v.Found) continue;
    if (!first) out += ',';
    first = false;
    // The size argument can be 0 because albumFiles returns no folders, and a file's size comes
    // from its node.
    appendEntry(out, q.srv.pv(), n, v.Path, v.ReadOnly, *favs, n.Owner == q.user ? "" : n.Owner, 0);
  }
  out += "]}\n";
  q.w.Header().Set("Content-Type", "application/json; charset=utf-8");
  q.w.WriteHeader(http::kStatusOK);
  (void)q.w.Write(out);
}

void apiOp(webReq& q) {
  std::optional<nlohmann::json> body = readJSON(q);
  if (!body) return;
  std::optional<opReq> o = parseOp(*body);
  if (!o) return sendError(q.w, http::kStatusBadRequest, "bad request");
  std::vector<std::string> items;
  // Every path is cleaned before the first operation runs, so one bad path refuses the request
  // with nothing changed. An empty path is refused too, which keeps the root from being moved,
  // copied or deleted.
  for (const std::string& raw : o->items) {
    Result<std::string> p = vfs::CleanRel(raw);
    if (!p || p->empty()) return sendError(q.w, http::kStatusBadRequest, "bad path");
    items.push_back(std::move(*p));
  }
  tree::Tree& t = q.srv.tree();
  ojson results = ojson::array();
  bool all_ok = true;
  // Records one line per item and lets the loop go on after a failure. The reply is then still a
  // 200; the overall "ok" turns false and the failed line carries its error.
  auto result = [&](std::string_view path, const Status& s) {
    ojson line = {{"path", path}, {"ok", s.has_value()}};
    if (!s) {
      all_ok = false;
      line["error"] = friendly(s.error()).second;
    }
    results.push_back(std::move(line));
  };
  // Never overwrites: an existing target comes back as an error for that item. The Placed value is
  // dropped, since the reply reports only success or failure.
  auto moveCopy = [&](std::string_view from, std::string_view to, bool move) -> Status {
    Result<tree::Placed> done =
        t.MoveOrCopy(q.user, from, to, tree::MoveCopy{.move = move, .overwrite = false});
    if (!done) return std::unexpected(done.error());
    return Ok();
  };

  if (o->op == "copy" || o->op == "move") {
    Result<std::string> dest = vfs::CleanRel(o->dest);
    if (!dest) return sendError(q.w, http::kStatusBadRequest, "bad destination");
    for (const std::string& item : items) {
      // The item keeps its last segment: "a/b.txt" with destination "c" goes to "c/b.txt". An
      // empty destination is the root and gives "b.txt".
      result(item, moveCopy(item, join(*dest, lastSegment(item)), o->op == "move"));
    }
  } else if (o->op == "mkdir") {
    Result<std::string> dest = vfs::CleanRel(o->dest);
    if (!dest || !tree::ValidName(o->name)) {
      return sendError(q.w, http::kStatusBadRequest, "bad folder name");
    }
    const std::string path = join(*dest, o->name);
    Result<store::Node> made = t.MakeFolder(q.user, path);
    result(path, made ? Ok() : Status(std::unexpected(made.error())));
  } else if (o->op == "delete") {
    for (const std::string& item : items) result(item, t.Delete(q.user, item));
  } else if (o->op == "rename") {
    if (items.size() != 1 || !tree::ValidName(o->name)) {
      return sendError(q.w, http::kStatusBadRequest, "give one item and a valid new name");
    }
    // A rename is a move within the same parent: "docs/a.txt" with the name "b.txt" becomes
    // "docs/b.txt". The result is reported under the old path.
    result(items[0], moveCopy(items[0], join(parentOf(items[0]), o->name), true));
  } else {
    return sendError(q.w, http::kStatusBadRequest, "unknown operation");
  }
  sendJSON(q.w, http::kStatusOK, {{"ok", all_ok}, {"results", std::move(results)}});
}

void apiAlbumOp(webReq& q) {
  std::optional<nlohmann::json> body = readJSON(q);
  if (!body) return;
  std::optional<opReq> o = parseOp(*body);
  if (!o) return sendError(q.w, http::kStatusBadRequest, "bad request");
  store::Store& st = q.srv.st();

  // The name rules of albums are those of files; the store refuses a second
  // album of one name.
  auto named = [&](Status s) {
    if (s) return sendJSON(q.w, http::kStatusOK, {{"ok", true}});
    // Only a name already in use is the user's conflict; every other failure is logged and
    // answered as a database error.
    if (s.error().Is(store::ErrAlreadyExists)) {
      return sendError(q.w, http::kStatusConflict, "an album with that name already exists");
    }
    databaseError(q.w, s.error());
  };
  if (o->op == "create") {
    if (!tree::ValidName(o->name)) {
      return sendError(q.w, http::kStatusBadRequest, "invalid album name");
    }
    Result<store::Album> made = st.CreateAlbum(q.user, o->name);
    // `named` sees only failures here. A successful create is answered separately because its
    // reply also carries the new id.
    if (!made) return named(std::unexpected(made.error()));
    return sendJSON(q.w, http::kStatusOK, {{"ok", true}, {"id", made->ID}});
  }
  // Unknown operations are turned away before the album lookup, which leaves rename as the only
  // one to reach the end of the function.
  if (o->op != "add" && o->op != "delete" && o->op != "remove" && o->op != "rename") {
    return sendError(q.w, http::kStatusBadRequest, "unknown operation");
  }
  // The store calls below take an album id without a user, so this lookup is what ties them to the
  // caller's own albums. It has to stay ahead of all of them.
  Result<std::optional<store::Album>> album = ownAlbum(q, o->id);
  if (!album) return databaseError(q.w, album.error());
  if (!*album) return sendError(q.w, http::kStatusNotFound, "no such album");
  const int64_t id = (*album)->ID;

  if (o->op == "add") {
    int64_t added = 0, skipped = 0;
    auto add = [&](const store::Node& n) {
      // A file for which AlbumAdd returns false or an error counts neither as added nor as
      // skipped. With one new file, one such file and one folder, the reply says added 1, skipped
      // 1.
      Result<bool> fresh = st.AlbumAdd(id, n.ID);
      if (fresh && *fresh) ++added;
    };
    for (const std::string& raw : o->items) {
      Result<std::string> rel = vfs::CleanRel(raw);
      // Stays empty for a bad path, for the root and for a path where nothing is found; all of
      // these end up as skipped and the loop goes on.
      std::optional<store::Node> n;
      if (rel && !rel->empty()) {
        located at = locate(q, *rel);
        if (Result<store::Node> found = q.srv.fs().NodeFor(at.where.Owner, at.path); found) {
          n = std::move(*found);
        }
      }
      if (n && !n->IsDir) {
        add(*n);
      } else {
        ++skipped;
      }
    }
    for (int64_t file : o->ids) {
      Result<std::optional<store::Node>> n = st.NodeByID(file);
      // An id can name a node in anyone's tree and does not pass through the user's path
      // resolution, so access has to be checked here explicitly.
      if (n && *n && !(*n)->IsDir && q.srv.fs().CanAccess(q.user, **n).Allowed) {
        add(**n);
      } else {
        ++skipped;
      }
    }
    return sendJSON(q.w, http::kStatusOK, {{"ok", true}, {"added", added}, {"skipped", skipped}});
  }
  if (o->op == "delete") {
    (void)st.DeleteAlbum(id);
    return sendJSON(q.w, http::kStatusOK, {{"ok", true}});
  }
  if (o->op == "remove") {
    for (int64_t file : o->ids) (void)st.AlbumRemove(id, file);
    return sendJSON(q.w, http::kStatusOK, {{"ok", true}});
  }
  if (!tree::ValidName(o->name)) {
    return sendError(q.w, http::kStatusBadRequest, "invalid album name");
  }
  named(st.RenameAlbum(id, o->name));
}

void webFile(webReq& q) {
  std::optional<std::string> rel = queryPath(q.r, "path");
  if (!rel || rel->empty()) return sendError(q.w, http::kStatusBadRequest, "bad path");
  located at = locate(q, *rel);
  Result<store::Node> node = q.srv.fs().NodeFor(at.where.Owner, at.path);
  if (!node) return sendMapped(q.w, node.error());
  if (node->IsDir) return sendError(q.w, http::kStatusBadRequest, "is a folder");
  const std::string real = q.srv.fs().Real(at.where.Owner, node->Path);
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link, so the link's
  // target is not served. O_CLOEXEC keeps the descriptor out of programs the process starts.
  Fd fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  // Both the size and the bytes come from this descriptor, so they describe the same file even if
  // the path is replaced meanwhile or the index holds an older size.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    return sendError(q.w, http::kStatusNotFound, "not found");
  }
  const std::string name(lastSegment(node->Path));
  // Files with a listed text suffix are sent as plain text whatever their own type, so an .xml
  // file is shown as source. The string has to equal the kSafe entry exactly, charset included.
  std::string type = isText(name) ? "text/plain; charset=utf-8" : server::mimeOf(name);
  // Only types a browser shows without running anything of the file's own
  // are sent inline; HTML, SVG or scripts always download, as bytes.
  static constexpr std::string_view kSafe[] = {"image/bmp",
                                               "image/gif",
                                               "image/png",
                                               "image/jpeg",
                                               "image/webp",
                                               "application/pdf",
                                               "text/plain; charset=utf-8"};
  const bool safe = std::find(std::begin(kSafe), std::end(kSafe), type) != std::end(kSafe) ||
                    type.starts_with("video/") || type.starts_with("audio/");
  // "dl=1" turns a file that could be shown into a download but keeps its type: "a.png" stays
  // image/png. "page.html" is an attachment either way and loses its type on the next line.
  const bool inline_ = safe && q.r.Query("dl") != "1";
  if (!safe) type = "application/octet-stream";
  q.w.Header().Set("Content-Type", type);
  q.w.Header().Set("Content-Disposition",
                   ContentDisposition(inline_ ? "inline" : "attachment", name));
  // "no-cache" lets the browser keep a copy but makes it ask before reuse, and the ETag below is
  // what it asks with. HTTP requires the quotes around that tag.
  q.w.Header().Set("Cache-Control", "private, no-cache");
  q.w.Header().Set("ETag", "\"" + node->ETag + "\"");
  // The headers have to be set before this call, which writes the reply, and `fd` has to stay open
  // until it returns.
  http::ServeContent(q.w, q.r, name, node->Mtime, fd.get(), st.st_size);
}

void webPreview(webReq& q) {
  const std::optional<int64_t> id = ParseInt64(q.r.Query("id"));
  if (!id) return http::NotFound(q.w, q.r);
  Result<std::optional<store::Node>> row = q.srv.st().NodeByID(*id);
  // A missing row, a folder and a file the user may not read all get the same 404, so the reply
  // does not reveal which ids exist.
  if (!row || !*row || (*row)->IsDir || !q.srv.fs().CanAccess(q.user, **row).Allowed) {
    return http::NotFound(q.w, q.r);
  }
  // The row only tells which owner and path the id stands for. The node that is served comes from
  // the file tree, so a file NodeFor no longer finds ends in a 404.
  Result<store::Node> node = q.srv.fs().NodeFor((*row)->Owner, (*row)->Path);
  if (!node || node->IsDir) return http::NotFound(q.w, q.r);
  // The boxes the page asks for; anything else is the middle one.
  const std::string s = q.r.Query("s");
  // The dereference cannot fail, because `s` is one of three plain numbers there. "1024" gives
  // 1024, while "300" or a missing value gives 512.
  const int64_t box = s == "256" || s == "1024" || s == "2048" ? *ParseInt64(s) : 512;
  // The browser may reuse the picture for an hour without asking again; "private" keeps it out of
  // shared caches, since access depends on the user.
  q.w.Header().Set("Cache-Control", "private, max-age=3600");
  q.srv.servePreview(q.w, q.r, q.user, *node, lastSegment(node->Path),
                     q.srv.fs().Real(node->Owner, node->Path), box, box, false, false);
}

}  // namespace fh::web
