#include "server/dav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "config/url.h"
#include "http/content.h"
#include "http/mux.h"
#include "http/status.h"
#include "server/text.h"
#include "store/store.h"
#include "util/bufpool.h"
#include "util/fileinfo.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/random.h"
#include "util/strings.h"
#include "util/test_hook.h"
#include "vfs/vfs.h"

namespace fh::server {

namespace {

// The latest client modification time taken: the end of the year 9999, the
// last second an HTTP date can name.
constexpr int64_t kMaxClientMtime = 253402300799;

// Every value of a header field, joined with `sep`.
std::string joinedField(const http::Request& r, std::string_view name, char sep = ',') {
  std::string out;
  for (const std::string& v : r.Header().Values(name)) {
    if (!out.empty()) out += sep;
    out += v;
  }
  return out;
}

// The elements of an entity-tag list ("*", "\"a\"", "W/\"b\""), each with
// whether it was weak. Commas inside quotes belong to the tag.
struct ListedTag {
  std::string_view tag;  // with its quotes, as compared against a quoted tag
  bool weak = false;
  bool star = false;
};

std::vector<ListedTag> tagList(std::string_view list) {
  std::vector<ListedTag> out;
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\t' || list[i] == ',')) ++i;
    if (i >= list.size()) break;
    ListedTag t;
    if (list.compare(i, 2, "W/") == 0) {
      t.weak = true;
      i += 2;
    }
    const size_t start = i;
    if (i < list.size() && list[i] == '"') {
      const size_t close = list.find('"', i + 1);
      i = close == std::string_view::npos ? list.size() : close + 1;
      t.tag = list.substr(start, i - start);
    } else {
      // A tag written without quotes: taken up to the next comma.
      const size_t comma = list.find(',', i);
      i = comma == std::string_view::npos ? list.size() : comma;
      t.tag = TrimBlanks(list.substr(start, i - start));
      t.star = !t.weak && t.tag == "*";
    }
    out.push_back(t);
  }
  return out;
}

// Whether a listed tag names `quoted` ("\"abc\""); a tag sent without its
// quotes counts as if it had them.
bool sameTag(std::string_view listed, std::string_view quoted) {
  if (listed == quoted) return true;
  return !listed.starts_with('"') && quoted.size() >= 2 &&
         listed == quoted.substr(1, quoted.size() - 2);
}

// Whether the request states a precondition on the target at all.
bool hasWritePreconditions(const http::Request& r) {
  return r.Header().Has("If-Match") || r.Header().Has("If-None-Match");
}

bool preconditionsHold(const http::Request& r, const std::optional<std::string>& quotedTag) {
  return writePreconditionsHold(joinedField(r, "If-Match"), joinedField(r, "If-None-Match"),
                                quotedTag);
}

std::string quoted(std::string_view tag) {
  std::string q = "\"";
  q.append(tag);
  q += '"';
  return q;
}

// Why copying a request body stopped early.
enum class CopyFault {
  kNone,
  kBody,   // reading the body failed: the client went away, sent too little or garbled it
  kWrite,  // writing the file failed
};

// Copies the whole request body into the upload through a pooled buffer.
CopyFault copyBody(http::Request& r, tree::Upload& up, Error* err) {
  BufferPool::Lease buf = BufferPool::Shared().Get();
  for (;;) {
    Result<size_t> n = r.ReadBody(buf.data(), buf.size());
    if (!n) {
      *err = n.error();
      return CopyFault::kBody;
    }
    if (*n == 0) return CopyFault::kNone;
    if (Status s = up.Append(buf.data(), *n); !s) {
      *err = s.error();
      return CopyFault::kWrite;
    }
  }
}

}  // namespace

std::optional<int64_t> clientMtime(const http::Request& r) {
  if (!r.Header().Has("X-OC-Mtime")) return std::nullopt;
  std::string text(TrimBlanks(r.Header().Get("X-OC-Mtime")));
  // The iOS app writes the time as a floating-point number ("1700000000.0",
  // "1797379161.25"): the fraction of a second is dropped.
  if (const size_t dot = text.find('.'); dot != std::string::npos && dot > 0) {
    const std::string_view fraction = std::string_view(text).substr(dot + 1);
    if (fraction.empty() || !std::all_of(fraction.begin(), fraction.end(),
                                         [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    text.resize(dot);
  }
  std::optional<int64_t> v = ParseInt64(text);
  if (!v || *v <= 0 || *v > kMaxClientMtime) return std::nullopt;
  return v;
}

std::pair<int, std::string> httpStatus(const Error& e) {
  if (const Error* c = e.StatusCarrier()) return {c->status(), c->message()};
  if (e.Is(vfs::ErrStorageUnavailable)) {
    return {http::kStatusServiceUnavailable, "Storage unavailable"};
  }
  // Another writer holds the database: the request may well pass in a moment.
  if (store::isBusy(e)) return {http::kStatusServiceUnavailable, "Service Unavailable"};
  // The database cannot grow: its disk is full, which the client should hear
  // as it hears a full data disk.
  if (store::isFull(e)) return {http::kStatusInsufficientStorage, "Insufficient Storage"};
  if (e.Is(ErrorKind::kNotExist)) return {http::kStatusNotFound, "Not Found"};
  // Nothing can exist under a name the system cannot hold. The methods that
  // create refuse such a name themselves before this.
  if (e.Is(ErrorKind::kNameTooLong)) return {http::kStatusNotFound, "Not Found"};
  if (e.Is(ErrorKind::kPermission)) return {http::kStatusForbidden, "Forbidden"};
  for (const Error* c = &e; c != nullptr; c = c->cause()) {
    if (c->errno_value() == ENOSPC || c->errno_value() == EDQUOT) {
      return {http::kStatusInsufficientStorage, "Insufficient Storage"};
    }
  }
  return {http::kStatusInternalServerError, "Internal Server Error"};
}

void davOptions(http::ResponseWriter& w, std::string_view allow) {
  w.Header().Set("DAV", "1, 3, extended-mkcol");
  w.Header().Set("Allow", std::string(allow));
  w.Header().Set("Content-Length", "0");
  w.WriteHeader(http::kStatusOK);
}

void discardBody(http::Request& r) {
  constexpr int64_t kLimit = 1 << 20;
  char piece[8192];
  int64_t total = 0;
  while (total < kLimit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof piece, kLimit - total));
    Result<size_t> n = r.ReadBody(piece, want);
    if (!n || *n == 0) return;
    total += static_cast<int64_t>(*n);
  }
}

void emptyReply(http::ResponseWriter& w, int code) {
  w.Header().Set("Content-Length", "0");
  w.WriteHeader(code);
}

void davRootReply(http::ResponseWriter& w) {
  static constexpr std::string_view kBody =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/remote.php/dav/</d:href>"
      "<d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop>"
      "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>\n";
  w.Header().Set("Content-Type", "application/xml; charset=utf-8");
  w.WriteHeader(http::kStatusMultiStatus);
  (void)w.Write(kBody);
}

void davRootPage(http::ResponseWriter& w) {
  static constexpr std::string_view kBody =
      "This is the WebDAV interface. It can only be reached by WebDAV clients such as the "
      "Nextcloud apps.\n";
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Length", std::to_string(kBody.size()));
  w.WriteHeader(http::kStatusOK);
  (void)w.Write(kBody);
}

bool writePreconditionsHold(std::string_view ifMatch, std::string_view ifNoneMatch,
                            const std::optional<std::string>& quotedTag) {
  if (!TrimBlanks(ifMatch).empty()) {
    bool any = false;
    for (const ListedTag& t : tagList(ifMatch)) {
      if (t.star ? quotedTag.has_value() : (!t.weak && quotedTag && sameTag(t.tag, *quotedTag))) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  if (!TrimBlanks(ifNoneMatch).empty()) {
    for (const ListedTag& t : tagList(ifNoneMatch)) {
      if (t.star ? quotedTag.has_value() : (quotedTag && sameTag(t.tag, *quotedTag))) {
        return false;
      }
    }
  }
  return true;
}

namespace {

// A reader of an If header value, one production at a time; every step
// skips the blanks before what it reads.
class IfReader {
 public:
  explicit IfReader(std::string_view v) : v_(v) {}

  bool atEnd() {
    skipBlanks();
    return i_ >= v_.size();
  }
  // Takes `c` when it comes next.
  bool take(char c) {
    skipBlanks();
    if (i_ >= v_.size() || v_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool peek(char c) {
    skipBlanks();
    return i_ < v_.size() && v_[i_] == c;
  }
  // Takes "Not" (in any letter case) when it comes next.
  bool takeNot() {
    skipBlanks();
    if (v_.size() - i_ < 3 || !EqualsIgnoreAsciiCase(v_.substr(i_, 3), "Not")) return false;
    i_ += 3;
    return true;
  }
  // The text up to `close`, which is taken too; nothing when it is missing
  // or the text is empty.
  std::optional<std::string> upTo(char close) {
    const size_t end = v_.find(close, i_);
    if (end == std::string_view::npos || end == i_) return std::nullopt;
    std::string out(v_.substr(i_, end - i_));
    i_ = end + 1;
    return out;
  }
  // An entity tag: an optional "W/" and a quoted text, with both quotes.
  std::optional<std::string> entityTag() {
    skipBlanks();
    const size_t start = i_;
    if (v_.compare(i_, 2, "W/") == 0) i_ += 2;
    if (i_ >= v_.size() || v_[i_] != '"') return std::nullopt;
    const size_t close = v_.find('"', i_ + 1);
    if (close == std::string_view::npos) return std::nullopt;
    i_ = close + 1;
    return std::string(v_.substr(start, i_ - start));
  }

 private:
  void skipBlanks() {
    while (i_ < v_.size() && (v_[i_] == ' ' || v_[i_] == '\t')) ++i_;
  }

  std::string_view v_;
  size_t i_ = 0;
};

// One "(" ... ")" list after its opening parenthesis was taken.
std::optional<std::vector<IfCondition>> ifConditions(IfReader& in) {
  std::vector<IfCondition> out;
  while (!in.take(')')) {
    IfCondition c;
    c.negate = in.takeNot();
    if (in.take('<')) {
      std::optional<std::string> token = in.upTo('>');
      if (!token) return std::nullopt;
      c.value = std::move(*token);
    } else if (in.take('[')) {
      std::optional<std::string> tag = in.entityTag();
      if (!tag || !in.take(']')) return std::nullopt;
      c.isTag = true;
      c.value = std::move(*tag);
    } else {
      return std::nullopt;
    }
    out.push_back(std::move(c));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::vector<IfList>> parseIfHeader(std::string_view value) {
  IfReader in(value);
  std::vector<IfList> out;
  std::optional<std::string> resource;
  bool tagged = false;
  while (!in.atEnd()) {
    if (in.take('<')) {
      // A resource tag starts tagged lists; it cannot follow untagged ones.
      if (!out.empty() && !tagged) return std::nullopt;
      resource = in.upTo('>');
      if (!resource || !in.peek('(')) return std::nullopt;
      tagged = true;
      continue;
    }
    if (!in.take('(')) return std::nullopt;
    std::optional<std::vector<IfCondition>> conds = ifConditions(in);
    if (!conds) return std::nullopt;
    out.push_back(IfList{.resource = resource, .conditions = std::move(*conds)});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool ifListsHold(const std::vector<IfList>& lists, std::string_view base, std::string_view rel,
                 const std::optional<std::string>& quotedTag) {
  bool applied = false;
  for (const IfList& l : lists) {
    if (l.resource && destinationRel(*l.resource, base) != rel) continue;
    applied = true;
    bool all = true;
    for (const IfCondition& c : l.conditions) {
      const bool met = c.isTag && quotedTag && c.value == *quotedTag;
      if (met == c.negate) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return !applied;
}

std::optional<std::function<bool(const store::Node&)>> davReq::preconditions() const {
  std::optional<std::vector<IfList>> lists;
  const std::string ifField = joinedField(r, "If", ' ');
  if (!TrimBlanks(ifField).empty()) {
    lists = parseIfHeader(ifField);
    if (!lists) return std::nullopt;
  }
  return [lists = std::move(lists), ifMatch = joinedField(r, "If-Match"),
          ifNoneMatch = joinedField(r, "If-None-Match"), base = base,
          rel = rel](const store::Node& node) {
    const std::optional<std::string> tag = quoted(node.ETag);
    return writePreconditionsHold(ifMatch, ifNoneMatch, tag) &&
           (!lists || ifListsHold(*lists, base, rel, tag));
  };
}

std::optional<tree::TargetCheck> davReq::targetPreconditions() const {
  std::optional<std::vector<IfList>> lists;
  const std::string ifField = joinedField(r, "If", ' ');
  if (!TrimBlanks(ifField).empty()) {
    lists = parseIfHeader(ifField);
    if (!lists) return std::nullopt;
  }
  const std::string ifMatch = joinedField(r, "If-Match");
  const std::string ifNoneMatch = joinedField(r, "If-None-Match");
  if (!lists && TrimBlanks(ifMatch).empty() && TrimBlanks(ifNoneMatch).empty()) {
    return tree::TargetCheck{};
  }
  return [lists = std::move(lists), ifMatch, ifNoneMatch, base = base,
          rel = rel](const store::Node* current) {
    std::optional<std::string> tag;
    if (current != nullptr) tag = quoted(current->ETag);
    return writePreconditionsHold(ifMatch, ifNoneMatch, tag) &&
           (!lists || ifListsHold(*lists, base, rel, tag));
  };
}

void davReq::status(int code) {
  w.Header().Set("Content-Length", "0");
  w.WriteHeader(code);
}

int errorReply(http::ResponseWriter& w, const Error& e) {
  auto [code, msg] = httpStatus(e);
  if (code == http::kStatusServiceUnavailable) w.Header().Set("Retry-After", "30");
  http::Error(w, msg, code);
  return code;
}

void davReq::fail(const Error& e) {
  if (httpStatus(e).first == http::kStatusInternalServerError) {
    LogError("dav request failed", {{"m", r.Method()}, {"user", user}, {"err", e}});
  }
  errorReply(w, e);
}

void davReq::fileHeaders(const store::Node& node) {
  const std::string tag = quoted(node.ETag);
  w.Header().Set("OC-FileId", srv.fileID(node.ID));
  w.Header().Set("OC-ETag", tag);
  w.Header().Set("ETag", tag);
}

std::optional<std::string> destinationRel(std::string_view header, std::string_view base) {
  Result<URL> u = ParseURL(header);
  if (!u) return std::nullopt;
  std::string_view p = u->path;
  if (!p.starts_with(base) || (p.size() > base.size() && p[base.size()] != '/')) {
    return std::nullopt;
  }
  Result<std::string> rest = vfs::CleanRel(p.substr(base.size()));
  if (!rest) return std::nullopt;
  return std::move(*rest);
}

std::optional<std::string> davReq::destination() const {
  return destinationRel(r.Header().Get("Destination"), base);
}

void davReq::get() {
  struct stat seen {};
  Result<store::Node> node = srv.fs().NodeFor(owner, path, &seen);
  if (!node) return fail(node.error());
  if (node->IsDir) {
    // A folder answers with its identity and no body. The mobile apps and
    // the desktop client's account wizard ask HEAD of a folder to learn that
    // it exists, and count only 200, 401 and 403 as "there".
    w.Header().Set("Content-Type", "httpd/unix-directory");
    fileHeaders(*node);
    return status(http::kStatusOK);
  }
  Result<vfs::FileContent> content = srv.fs().Content(owner, path, seen);
  if (!content) return fail(content.error());
  const std::string_view name = lastSegment(rel);
  w.Header().Set("Content-Type", mimeOf(name));
  fileHeaders(*node);
  contentGuards(w);
  if (content->bytes) return http::ServeContent(w, r, name, node->Mtime, content->bytes);
  http::ServeContent(w, r, name, node->Mtime, content->fd.get(), content->size);
}

void davReq::put() {
  // A partial PUT is not supported: storing the range as the whole file would
  // lose the rest of it. Refused before the body is read or anything is made.
  if (r.Header().Has("Content-Range")) {
    return http::Error(w, "Bad Request", http::kStatusBadRequest);
  }
  tree::TargetCheck check;
  if (hasWritePreconditions(r)) {
    check = [this](const store::Node* current) {
      std::optional<std::string> tag;
      if (current != nullptr) tag = quoted(current->ETag);
      return preconditionsHold(r, tag);
    };
  }
  Result<std::unique_ptr<tree::Upload>> started = srv.tree().StartUpload(user, rel, check);
  if (!started) return fail(started.error());
  tree::Upload& up = **started;
  Error err;
  switch (copyBody(r, up, &err)) {
    case CopyFault::kNone:
      break;
    case CopyFault::kBody:
      up.Discard();
      if (http::IsBodyIncomplete(err)) {
        // The client went away or sent less than it announced: no reply it
        // could take for success.
        w.CloseWithoutReply();
      } else if (http::IsBodyTooLarge(err)) {
        http::Error(w, "Request Entity Too Large", http::kStatusRequestEntityTooLarge);
      } else {
        http::Error(w, "Bad Request", http::kStatusBadRequest);
      }
      return;
    case CopyFault::kWrite:
      up.Discard();
      return fail(err);
  }
  Result<tree::Written> done = srv.tree().CommitUpload(up, clientMtime(r), check, replaced);
  if (!done) return fail(done.error());
  written(*done);
}

std::optional<davReq> resolveRequest(Server& srv, http::ResponseWriter& w, http::Request& r,
                                     const std::string& user, std::string_view rest,
                                     std::string base) {
  Result<std::string> rel = vfs::CleanRel(rest);
  if (!rel) {
    http::Error(w, "Bad Request", http::kStatusBadRequest);
    return std::nullopt;
  }
  const vfs::Resolved where = srv.fs().Resolve(user, *rel);
  return davReq{.srv = srv,
                .w = w,
                .r = r,
                .user = user,
                .rel = *rel,
                .base = std::move(base),
                .owner = where.Owner,
                .path = srv.fs().Canon(where.Owner, where.Path),
                .ro = where.ReadOnly,
                .shareRoot = where.MountRoot,
                .inShare = where.InMount};
}

void Server::PutAs(http::ResponseWriter& w, http::Request& r, const std::string& user,
                   std::string_view rest, const UploadRoute& route) {
  std::optional<davReq> d = resolveRequest(*this, w, r, user, rest, route.files + user);
  if (!d) return;
  d->replaced = route.replaced;
  d->put();
}

void davReq::written(const tree::Written& done) {
  fileHeaders(done.node);
  if (done.mtimeApplied) w.Header().Set("X-OC-MTime", "accepted");
  srv.pv().Enqueue(done.node.ID, done.node.ETag, done.real, lastSegment(done.node.Path));
  status(done.replaced ? http::kStatusNoContent : http::kStatusCreated);
}

}  // namespace fh::server
