#include "server/propfind.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "http/date.h"
#include "http/status.h"
#include "http/url.h"
#include "server/dav.h"
#include "server/text.h"
#include "util/crypto.h"
#include "util/strings.h"
#include "vfs/vfs.h"

namespace fh::server {

namespace {

constexpr int64_t kMaxBody = 1 << 20;
constexpr size_t kReadPiece = 32 * 1024;
constexpr std::string_view kXMLType = "application/xml; charset=utf-8";
constexpr std::string_view kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Reads the body in pieces, at most kMaxBody bytes, handing each piece to
// `take` until it returns false. Read errors end the body quietly.
template <typename F>
void readBody(http::Request& r, F&& take) {
  std::string piece(kReadPiece, '\0');
  int64_t total = 0;
  while (total < kMaxBody) {
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kReadPiece), kMaxBody - total));
    Result<size_t> n = r.ReadBody(piece.data(), want);
    if (!n || *n == 0) return;
    total += static_cast<int64_t>(*n);
    if (!take(std::string_view(piece.data(), *n))) return;
  }
}

std::string readBodyText(http::Request& r) {
  std::string out;
  readBody(r, [&](std::string_view p) {
    out.append(p);
    return true;
  });
  return out;
}

// Whether a path segment stays as it is when percent-encoded: letters,
// digits and "-_.~" only, which no escaping ever changes.
bool plainSegment(std::string_view seg) {
  for (char ch : seg) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      continue;
    }
    return false;
  }
  return true;
}

// `seg` percent-encoded as a path segment, after `out`.
void appendSegment(std::string& out, std::string_view seg) {
  if (plainSegment(seg)) {
    out.append(seg);
  } else {
    out += http::PathEscape(seg);
  }
}

// The content type (escaped for XML) and the preview answer of file names,
// kept by extension: a listing asks about the same few extensions over and
// over. Both answers depend on the extension of the name alone.
class typeCache {
 public:
  struct Kind {
    std::string ext;  // from the last dot of the last segment on, as written; "" for none
    std::string type;
    bool preview = false;
  };

  explicit typeCache(const preview::Manager& pvs) : pvs_(pvs) {}

  const Kind& of(std::string_view name) {
    const std::string_view base = lastSegment(name);
    const size_t dot = base.rfind('.');
    const std::string_view ext = dot == std::string_view::npos ? "" : base.substr(dot);
    for (const Kind& k : kinds_) {
      if (k.ext == ext) return k;
    }
    Kind k{.ext = std::string(ext), .type = xesc(mimeOf(base)), .preview = canPreview(pvs_, base)};
    // A folder of many different extensions keeps only the first few.
    if (kinds_.size() >= kMaxKinds) {
      spare_ = std::move(k);
      return spare_;
    }
    kinds_.push_back(std::move(k));
    return kinds_.back();
  }

 private:
  static constexpr size_t kMaxKinds = 32;
  const preview::Manager& pvs_;
  std::vector<Kind> kinds_;
  Kind spare_;
};

// The prefix of a namespace in PROPPATCH echoes; "" for one without.
std::string_view echoPrefix(std::string_view ns) {
  if (ns == kNSDav) return "d";
  if (ns == kNSOwnCloud) return "oc";
  if (ns == kNSNextcloud) return "nc";
  return "";
}

// Whether a look-up failed on the disk rather than in the database: a
// system call failed (the entry is not there, is no file or folder, may not
// be looked at, ...), the disk is not mounted, or the path cannot be on it.
bool unreachable(const Error& e) {
  if (e.Is(vfs::ErrStorageUnavailable) || e.Is(vfs::ErrBadPath)) return true;
  for (const Error* c = &e; c != nullptr; c = c->cause()) {
    if (c->errno_value() != 0) return true;
  }
  return false;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string davHref(std::string_view base, std::string_view rel, bool dir) {
  std::string out(base);
  if (!rel.empty()) {
    size_t start = 0;
    while (true) {
      const size_t slash = rel.find('/', start);
      const std::string_view seg = rel.substr(
          start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      out += '/';
      appendSegment(out, seg);
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  if (dir) out += '/';
  return out;
}

std::string_view davPerms(bool readOnly, bool shareRoot, bool dir) {
  if (readOnly) return "G";
  if (shareRoot) return "GCK";
  return dir ? "RGDNVCK" : "RGDNVW";
}

bool canPreview(const preview::Manager& pv, std::string_view name) { return pv.Supported(name); }

// ---- multistatus ----

MultiStatus::MultiStatus(http::ResponseWriter& w, bool withSabre)
    : w_(w), buf_(std::make_unique<char[]>(kBufferSize)) {
  w_.Header().Set("Content-Type", kXMLType);
  w_.WriteHeader(http::kStatusMultiStatus);
  Append(kDecl);
  Append("<d:multistatus xmlns:d=\"");
  Append(kNSDav);
  if (withSabre) {
    Append("\" xmlns:s=\"");
    Append(kNSSabre);
  }
  Append("\" xmlns:oc=\"");
  Append(kNSOwnCloud);
  Append("\" xmlns:nc=\"");
  Append(kNSNextcloud);
  Append("\">");
}

void MultiStatus::appendSlow(std::string_view text) {
  while (!text.empty()) {
    const size_t n = std::min(kBufferSize - len_, text.size());
    std::memcpy(buf_.get() + len_, text.data(), n);
    len_ += n;
    text.remove_prefix(n);
    if (len_ == kBufferSize) flush();
  }
}

void MultiStatus::AppendInt(int64_t v) {
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  Append(std::string_view(digits, static_cast<size_t>(end - digits)));
}

void MultiStatus::AppendEscaped(std::string_view text) {
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // One comparison passes over nearly every character: all four are below '?'.
    if (c > '>' || (c != '&' && c != '<' && c != '>' && c != '"')) continue;
    std::string_view entity;
    switch (c) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      default:
        entity = "&quot;";
        break;
    }
    Append(text.substr(from, i - from));
    Append(entity);
    from = i + 1;
  }
  Append(text.substr(from));
}

void MultiStatus::AppendHTTPDate(int64_t unixSeconds) {
  int64_t day = unixSeconds / 86400;
  int64_t secs = unixSeconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --day;
  }
  // The weekday, day, month and year change once a day: those are formatted
  // by the HTTP layer, the time of day here.
  if (dateDayText_.empty() || day != dateDay_) {
    std::string midnight = http::FormatHTTPDate(day * 86400);
    constexpr size_t kTimeOfDay = std::string_view("00:00:00 GMT").size();
    midnight.resize(midnight.size() - kTimeOfDay);
    dateDayText_ = std::move(midnight);
    dateDay_ = day;
  }
  Append(dateDayText_);
  const int h = static_cast<int>(secs / 3600);
  const int m = static_cast<int>(secs / 60 % 60);
  const int sec = static_cast<int>(secs % 60);
  const char time[] = {static_cast<char>('0' + h / 10),
                       static_cast<char>('0' + h % 10),
                       ':',
                       static_cast<char>('0' + m / 10),
                       static_cast<char>('0' + m % 10),
                       ':',
                       static_cast<char>('0' + sec / 10),
                       static_cast<char>('0' + sec % 10),
                       ' ',
                       'G',
                       'M',
                       'T'};
  Append(std::string_view(time, sizeof time));
}

void MultiStatus::flush() {
  // Once the client is gone, the rest is dropped: the status cannot change.
  if (!failed_ && len_ > 0 && !w_.Write(std::string_view(buf_.get(), len_))) failed_ = true;
  len_ = 0;
}

void MultiStatus::Finish() {
  Append("</d:multistatus>");
  flush();
}

namespace {

// The decimal digits of a number, made once for the properties that repeat it.
struct digits {
  explicit digits(int64_t v)
      : len(static_cast<size_t>(std::to_chars(text, text + sizeof text, v).ptr - text)) {}
  std::string_view view() const { return std::string_view(text, len); }
  char text[24];
  size_t len;
};

}  // namespace

void writeEntry(const Server& srv, MultiStatus& out, const store::Node& node, const EntryInfo& e) {
  out.Append("<d:response><d:href>");
  out.AppendEscaped(e.href);
  out.Append("</d:href><d:propstat><d:prop><d:getlastmodified>");
  out.AppendHTTPDate(node.Mtime);
  if (node.IsDir) {
    out.Append(
        "</d:getlastmodified><d:resourcetype><d:collection/></d:resourcetype>"
        "<d:quota-used-bytes>");
    out.AppendInt(e.size);
    out.Append(
        "</d:quota-used-bytes><d:quota-available-bytes>-3</d:quota-available-bytes>"
        "<d:getetag>\"");
  } else {
    out.Append("</d:getlastmodified><d:resourcetype/><d:getcontentlength>");
    out.AppendInt(node.Size);
    out.Append("</d:getcontentlength><d:getcontenttype>");
    if (!e.contentType.empty()) {
      out.Append(e.contentType);
    } else {
      out.AppendEscaped(mimeOf(lastSegment(node.Path)));
    }
    out.Append("</d:getcontenttype><d:getetag>\"");
  }
  out.Append(e.etag);
  out.Append("\"</d:getetag><oc:id>");
  const digits id(node.ID);
  if (node.ID < 0) {
    out.Append(srv.fileID(node.ID));
  } else {
    // The file id: the index id in at least eight digits, then the instance id.
    if (id.len < 8) out.Append(std::string_view("00000000", 8 - id.len));
    out.Append(id.view());
    out.Append(srv.instanceID());
  }
  out.Append("</oc:id><oc:fileid>");
  out.Append(id.view());
  out.Append("</oc:fileid><oc:permissions>");
  out.Append(davPerms(e.readOnly, e.shareRoot, node.IsDir));
  out.Append("</oc:permissions><oc:size>");
  out.AppendInt(e.size);
  out.Append(e.favorite ? "</oc:size><oc:favorite>1</oc:favorite><oc:owner-id>"
                        : "</oc:size><oc:favorite>0</oc:favorite><oc:owner-id>");
  out.AppendEscaped(node.Owner);
  out.Append("</oc:owner-id><oc:owner-display-name>");
  out.AppendEscaped(node.Owner);
  out.Append("</oc:owner-display-name><oc:comments-unread>0</oc:comments-unread><oc:share-types/>");
  out.Append(e.hasPreview
                 ? "<nc:has-preview>true</nc:has-preview><nc:is-encrypted>0</nc:is-encrypted>"
                   "<nc:creation_time>"
                 : "<nc:has-preview>false</nc:has-preview><nc:is-encrypted>0</nc:is-encrypted>"
                   "<nc:creation_time>");
  const digits mtime(node.Mtime);
  out.Append(mtime.view());
  out.Append("</nc:creation_time><nc:upload_time>");
  out.Append(mtime.view());
  out.Append(
      "</nc:upload_time></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
      "</d:response>");
}

// ---- PROPPATCH bodies ----

void PatchReader::operator()(const xml::Token& t) {
  switch (t.kind) {
    case xml::Token::Kind::kStart: {
      ++depth_;
      const std::string& local = t.name->local;
      if (propDepth_ > 0 && depth_ == propDepth_ + 1) {
        props_.push_back(PatchProp{.name = *t.name, .remove = action_ == Action::kRemove});
        inProp_ = true;
      } else if (depth_ == 2 && (local == "set" || local == "remove")) {
        action_ = local == "set" ? Action::kSet : Action::kRemove;
      } else if (propDepth_ == 0 && local == "prop") {
        propDepth_ = depth_;
      }
      break;
    }
    case xml::Token::Kind::kEnd:
      if (propDepth_ > 0 && depth_ == propDepth_ + 1) inProp_ = false;
      if (depth_ == propDepth_) propDepth_ = 0;
      if (depth_ == 2) action_ = Action::kNone;
      --depth_;
      break;
    case xml::Token::Kind::kText:
      if (inProp_ && depth_ == propDepth_ + 1) props_.back().value.append(t.text);
      break;
  }
}

// ---- the methods ----

void davReq::propfind() {
  readBody(r, [](std::string_view) { return true; });
  const bool shallow = r.Header().Get("Depth") == "0";
  Result<std::unordered_set<int64_t>> favSet = srv.st().FavoriteSet(user);
  if (!favSet) return fail(favSet.error());
  const std::unordered_set<int64_t>& favs = *favSet;

  Result<store::Node> target = srv.fs().NodeFor(owner, path);
  if (!target) return fail(target.error());
  std::vector<store::Node> children;
  // The size shown for each child (a folder's total), and their sum, which is
  // the listed folder's own total: its rows are the listing's, and each
  // child's total covers what lies below it. Hidden folders count.
  std::vector<int64_t> sizes;
  int64_t childTotal = 0;
  const bool listing = target->IsDir && !shallow;
  if (listing) {
    // The folder's own row comes with the listing, read with its entries'
    // rows: a change among them has given it a new tag. A database that
    // cannot give it fails the listing.
    Result<std::vector<store::Node>> listed = srv.fs().ListDir(owner, path, &*target);
    if (!listed) return fail(listed.error());
    children = std::move(*listed);
    // The child folders' totals come from one pass over the rows below.
    std::unordered_map<std::string, int64_t> dirTotals;
    if (std::any_of(children.begin(), children.end(),
                    [](const store::Node& c) { return c.IsDir; })) {
      Result<std::unordered_map<std::string, int64_t>> totals =
          srv.st().ChildDirSizes(owner, target->Path);
      if (!totals) return fail(totals.error());
      dirTotals = std::move(*totals);
    }
    sizes.reserve(children.size());
    for (const store::Node& c : children) {
      int64_t size = c.Size;
      if (c.IsDir) {
        auto it = dirTotals.find(std::string(lastSegment(c.Path)));
        size = it == dirTotals.end() ? 0 : it->second;
      }
      sizes.push_back(size);
      childTotal += size;
    }
  }

  struct share {
    const vfs::Mount* m;
    store::Node n;
    int64_t size = 0;  // the shared folder's total
  };
  std::vector<share> shares;
  const std::shared_ptr<const std::vector<vfs::Mount>> mounts =
      rel.empty() ? srv.fs().Mounts(user) : nullptr;
  if (mounts) {
    for (const vfs::Mount& m : *mounts) {
      Result<store::Node> n = srv.fs().NodeFor(m.Owner, m.Path);
      // A shared folder that its owner removed or cannot reach on disk is left
      // out; one whose row the database cannot give fails the listing, as
      // leaving it out would show a total and a tag without it.
      if (!n && !unreachable(n.error())) return fail(n.error());
      if (!n || !n->IsDir) continue;
      Result<int64_t> size = srv.st().DirSize(n->Owner, n->Path);
      if (!size) return fail(size.error());
      shares.push_back(share{.m = &m, .n = std::move(*n), .size = *size});
    }
  }
  // A real folder named like a mount is hidden by the mount.
  auto hidden = [&](std::string_view name) {
    return mounts && std::any_of(mounts->begin(), mounts->end(),
                                 [&](const vfs::Mount& m) { return m.Name == name; });
  };

  // The target's own total when it is not the sum of a listing. Every size
  // is known before the first byte of the reply, so that a failing database
  // is answered with an error instead of a wrong size.
  int64_t ownTotal = 0;
  if (target->IsDir && !listing) {
    Result<int64_t> total = srv.st().DirSize(owner, target->Path);
    if (!total) return fail(total.error());
    ownTotal = *total;
  }

  MultiStatus out(w);
  const preview::Manager& pvs = srv.pv();
  {
    const std::string href = davHref(base, rel, target->IsDir);
    EntryInfo e{.favorite = favs.contains(target->ID),
                .href = href,
                .etag = target->ETag,
                .readOnly = ro,
                .shareRoot = shareRoot};
    std::string tag;
    if (target->IsDir) {
      e.size = listing ? childTotal : ownTotal;
      if (!shares.empty()) {
        std::string joined = target->ETag;
        for (const share& s : shares) {
          e.size += s.size;
          joined += s.n.ETag;
        }
        tag = sha256hex(joined).substr(0, 16);
        e.etag = tag;
      }
    } else {
      e.size = target->Size;
      e.hasPreview = canPreview(pvs, target->Path);
    }
    writeEntry(srv, out, *target, e);
  }
  // A child's href is the folder's (escaped once) and its escaped name.
  const std::string childPrefix = davHref(base, rel, true);
  std::string href;
  typeCache types(pvs);
  for (size_t i = 0; i < children.size(); ++i) {
    const store::Node& c = children[i];
    const std::string_view name = lastSegment(c.Path);
    if (hidden(name)) continue;
    href.assign(childPrefix);
    appendSegment(href, name);
    if (c.IsDir) href += '/';
    const typeCache::Kind* kind = c.IsDir ? nullptr : &types.of(name);
    EntryInfo e{.favorite = favs.contains(c.ID),
                .href = href,
                .etag = c.ETag,
                .size = sizes[i],
                .readOnly = ro,
                .shareRoot = false,
                .hasPreview = kind != nullptr && kind->preview,
                .contentType = kind != nullptr ? std::string_view(kind->type) : std::string_view()};
    writeEntry(srv, out, c, e);
  }
  if (!shallow) {
    for (const share& s : shares) {
      const std::string href = davHref(base, s.m->Name, true);
      EntryInfo e{.favorite = favs.contains(s.n.ID),
                  .href = href,
                  .etag = s.n.ETag,
                  .size = s.size,
                  .readOnly = s.m->ReadOnly,
                  .shareRoot = true};
      writeEntry(srv, out, s.n, e);
    }
  }
  out.Finish();
}

void davReq::proppatch() {
  PatchReader reader;
  {
    xml::Tokenizer tok([&](const xml::Token& t) { reader(t); }, static_cast<size_t>(kMaxBody));
    bool ok = true;
    readBody(r, [&](std::string_view piece) {
      ok = tok.Feed(piece).has_value();
      return ok;
    });
    // A body cut off by an error keeps the properties read before it.
    if (ok) (void)tok.Finish();
  }
  Result<store::Node> target = srv.fs().NodeFor(owner, path);
  if (!target) return fail(target.error());
  for (const PatchProp& p : reader.props()) {
    if (p.name.ns != kNSOwnCloud || p.name.local != "favorite") continue;
    const bool on = !p.remove && trimSpace(p.value) == "1";
    if (Status s = srv.st().SetFavorite(user, target->ID, on); !s) return fail(s.error());
  }

  MultiStatus out(w, /*withSabre=*/false);
  out.Append("<d:response><d:href>");
  out.Append(xesc(r.EscapedPath()));
  out.Append("</d:href><d:propstat><d:prop>");
  for (const PatchProp& p : reader.props()) {
    const std::string_view prefix = echoPrefix(p.name.ns);
    if (!prefix.empty()) {
      out.Append("<");
      out.Append(prefix);
      out.Append(":");
      out.Append(p.name.local);
      out.Append("/>");
    } else if (p.name.ns.empty()) {
      // No namespace: a prefix cannot be bound to none, so the name stands
      // bare with the default namespace undone.
      out.Append("<");
      out.Append(p.name.local);
      out.Append(" xmlns=\"\"/>");
    } else {
      out.Append("<x:");
      out.Append(p.name.local);
      out.Append(" xmlns:x=\"");
      out.Append(xesc(p.name.ns));
      out.Append("\"/>");
    }
  }
  out.Append("</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>");
  out.Finish();
}

void davReq::report() {
  const std::string body = readBodyText(r);
  static const RE2 kFavoriteFilter(R"(favorite[^>]*>\s*1\s*<)");
  const bool favorites =
      body.find("filter-files") != std::string::npos && RE2::PartialMatch(body, kFavoriteFilter);
  struct item {
    std::string rel;
    bool ro = false;
    store::Node n;
    int64_t size = 0;  // a folder's total
  };
  std::vector<item> items;
  if (favorites) {
    Result<std::vector<store::Node>> nodes = srv.st().FavoriteNodes(user);
    if (!nodes) return fail(nodes.error());
    for (const store::Node& n : *nodes) {
      vfs::Visible v = srv.fs().VisiblePath(user, n);
      if (!v.Found) continue;
      if (!rel.empty() && v.Path != rel &&
          !(v.Path.size() > rel.size() && v.Path.starts_with(rel) && v.Path[rel.size()] == '/')) {
        continue;
      }
      Result<store::Node> fresh = srv.fs().NodeFor(n.Owner, n.Path);
      if (!fresh) continue;
      int64_t size = fresh->Size;
      if (fresh->IsDir) {
        Result<int64_t> total = srv.st().DirSize(fresh->Owner, fresh->Path);
        if (!total) return fail(total.error());
        size = *total;
      }
      items.push_back(
          item{.rel = std::move(v.Path), .ro = v.ReadOnly, .n = std::move(*fresh), .size = size});
    }
    std::sort(items.begin(), items.end(),
              [](const item& a, const item& b) { return a.rel < b.rel; });
  }
  MultiStatus out(w);
  const preview::Manager& pvs = srv.pv();
  for (const item& it : items) {
    const std::string href = davHref(base, it.rel, it.n.IsDir);
    EntryInfo e{.favorite = true,
                .href = href,
                .etag = it.n.ETag,
                .size = it.size,
                .readOnly = it.ro,
                .shareRoot = false,
                .hasPreview = !it.n.IsDir && canPreview(pvs, it.n.Path)};
    writeEntry(srv, out, it.n, e);
  }
  out.Finish();
}

}  // namespace fh::server
