#include "server/propfind.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "http/date.h"
#include "http/status.h"
#include "http/url.h"
#include "server/dav.h"
#include "server/text.h"
#include "util/crypto.h"
#include "vfs/vfs.h"

namespace fh::server {

namespace {

constexpr int64_t kMaxBody = 1 << 20;
constexpr size_t kReadPiece = 32 * 1024;
constexpr std::string_view kXMLType = "application/xml; charset=utf-8";
constexpr std::string_view kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

std::string_view lastSegment(std::string_view p) {
  const size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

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

void appendInt(MultiStatus& out, int64_t v) { out.Append(std::to_string(v)); }

// A whole-number property <p:name>value</p:name>.
void intProp(MultiStatus& out, std::string_view tag, int64_t v) {
  out.Append("<");
  out.Append(tag);
  out.Append(">");
  appendInt(out, v);
  out.Append("</");
  out.Append(tag);
  out.Append(">");
}

void textProp(MultiStatus& out, std::string_view tag, std::string_view text) {
  out.Append("<");
  out.Append(tag);
  out.Append(">");
  out.Append(text);
  out.Append("</");
  out.Append(tag);
  out.Append(">");
}

// The prefix of a namespace in PROPPATCH echoes; "" for one without.
std::string_view echoPrefix(std::string_view ns) {
  if (ns == kNSDav) return "d";
  if (ns == kNSOwnCloud) return "oc";
  if (ns == kNSNextcloud) return "nc";
  return "";
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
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
      out += http::PathEscape(seg);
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

bool canPreview(const config::PreviewSettings& settings, std::string_view name) {
  if (!settings.Enabled) return false;
  const std::string type = mimeOf(name);
  if (!type.starts_with("image/") && !type.starts_with("video/") && type != "application/pdf") {
    return false;
  }
  const std::string_view base = lastSegment(name);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return true;
  const std::string ext = lower(base.substr(dot + 1));
  for (const std::string& ex : settings.ExcludeExt) {
    std::string_view e = ex;
    if (e.starts_with('.')) e.remove_prefix(1);
    if (lower(e) == ext) return false;
  }
  return true;
}

// ---- multistatus ----

MultiStatus::MultiStatus(http::ResponseWriter& w, bool withSabre) : w_(w) {
  buf_.reserve(kBufferSize);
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

void MultiStatus::Append(std::string_view text) {
  while (!text.empty()) {
    const size_t room = kBufferSize - buf_.size();
    const size_t n = std::min(room, text.size());
    buf_.append(text.substr(0, n));
    text.remove_prefix(n);
    if (buf_.size() == kBufferSize) flush();
  }
}

void MultiStatus::flush() {
  // Once the client is gone, the rest is dropped: the status cannot change.
  if (!failed_ && !buf_.empty() && !w_.Write(buf_)) failed_ = true;
  buf_.clear();
}

void MultiStatus::Finish() {
  Append("</d:multistatus>");
  flush();
}

void writeEntry(const Server& srv, MultiStatus& out, const store::Node& node, const EntryInfo& e) {
  out.Append("<d:response><d:href>");
  out.Append(xesc(e.href));
  out.Append("</d:href><d:propstat><d:prop>");
  textProp(out, "d:getlastmodified", http::FormatHTTPDate(node.Mtime));
  if (node.IsDir) {
    out.Append("<d:resourcetype><d:collection/></d:resourcetype>");
    intProp(out, "d:quota-used-bytes", e.size);
    out.Append("<d:quota-available-bytes>-3</d:quota-available-bytes>");
  } else {
    out.Append("<d:resourcetype/>");
    intProp(out, "d:getcontentlength", node.Size);
    textProp(out, "d:getcontenttype", xesc(mimeOf(lastSegment(node.Path))));
  }
  out.Append("<d:getetag>\"");
  out.Append(e.etag);
  out.Append("\"</d:getetag>");
  textProp(out, "oc:id", srv.fileID(node.ID));
  intProp(out, "oc:fileid", node.ID);
  textProp(out, "oc:permissions", davPerms(e.readOnly, e.shareRoot, node.IsDir));
  intProp(out, "oc:size", e.size);
  out.Append(e.favorite ? "<oc:favorite>1</oc:favorite>" : "<oc:favorite>0</oc:favorite>");
  const std::string owner = xesc(node.Owner);
  textProp(out, "oc:owner-id", owner);
  textProp(out, "oc:owner-display-name", owner);
  out.Append("<oc:comments-unread>0</oc:comments-unread><oc:share-types/>");
  out.Append(e.hasPreview ? "<nc:has-preview>true</nc:has-preview>"
                          : "<nc:has-preview>false</nc:has-preview>");
  out.Append("<nc:is-encrypted>0</nc:is-encrypted>");
  intProp(out, "nc:creation_time", node.Mtime);
  intProp(out, "nc:upload_time", node.Mtime);
  out.Append("</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>");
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
  const std::unordered_set<int64_t> favs = srv.st().FavoriteSet(user);

  Result<store::Node> target = srv.fs().NodeFor(owner, path);
  if (!target) return fail(target.error());
  std::vector<store::Node> children;
  if (target->IsDir && !shallow) {
    Result<std::vector<store::Node>> listed = srv.fs().ListDir(owner, path);
    if (!listed) return fail(listed.error());
    children = std::move(*listed);
    Result<std::optional<store::Node>> again = srv.st().NodeByPath(owner, target->Path);
    if (again && *again) target = std::move(**again);
  }

  struct share {
    const vfs::Mount* m;
    store::Node n;
  };
  std::vector<share> shares;
  const std::shared_ptr<const std::vector<vfs::Mount>> mounts =
      rel.empty() ? srv.fs().Mounts(user) : nullptr;
  if (mounts) {
    for (const vfs::Mount& m : *mounts) {
      Result<store::Node> n = srv.fs().NodeFor(m.Owner, m.Path);
      if (n && n->IsDir) shares.push_back(share{.m = &m, .n = std::move(*n)});
    }
    // A real folder named like a mount is hidden by the mount.
    std::erase_if(children, [&](const store::Node& c) {
      const std::string_view name = lastSegment(c.Path);
      return std::any_of(mounts->begin(), mounts->end(),
                         [&](const vfs::Mount& m) { return m.Name == name; });
    });
  }

  MultiStatus out(w);
  const config::PreviewSettings& pvs = srv.cfg().Preview;
  {
    const std::string href = davHref(base, rel, target->IsDir);
    EntryInfo e{.favorite = favs.contains(target->ID),
                .href = href,
                .etag = target->ETag,
                .readOnly = ro,
                .shareRoot = shareRoot};
    std::string tag;
    if (target->IsDir) {
      e.size = srv.st().DirSize(owner, target->Path);
      if (!shares.empty()) {
        std::string joined = target->ETag;
        for (const share& s : shares) {
          e.size += srv.st().DirSize(s.n.Owner, s.n.Path);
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
  for (const store::Node& c : children) {
    const std::string_view name = lastSegment(c.Path);
    const std::string childRel = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
    const std::string href = davHref(base, childRel, c.IsDir);
    EntryInfo e{.favorite = favs.contains(c.ID),
                .href = href,
                .etag = c.ETag,
                .size = c.IsDir ? srv.st().DirSize(c.Owner, c.Path) : c.Size,
                .readOnly = ro,
                .shareRoot = false,
                .hasPreview = !c.IsDir && canPreview(pvs, name)};
    writeEntry(srv, out, c, e);
  }
  if (!shallow) {
    for (const share& s : shares) {
      const std::string href = davHref(base, s.m->Name, true);
      EntryInfo e{.favorite = favs.contains(s.n.ID),
                  .href = href,
                  .etag = s.n.ETag,
                  .size = srv.st().DirSize(s.n.Owner, s.n.Path),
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
      items.push_back(item{.rel = std::move(v.Path), .ro = v.ReadOnly, .n = std::move(*fresh)});
    }
    std::sort(items.begin(), items.end(),
              [](const item& a, const item& b) { return a.rel < b.rel; });
  }
  MultiStatus out(w);
  const config::PreviewSettings& pvs = srv.cfg().Preview;
  for (const item& it : items) {
    const std::string href = davHref(base, it.rel, it.n.IsDir);
    EntryInfo e{.favorite = true,
                .href = href,
                .etag = it.n.ETag,
                .size = it.n.IsDir ? srv.st().DirSize(it.n.Owner, it.n.Path) : it.n.Size,
                .readOnly = it.ro,
                .shareRoot = false,
                .hasPreview = !it.n.IsDir && canPreview(pvs, it.n.Path)};
    writeEntry(srv, out, it.n, e);
  }
  out.Finish();
}

}  // namespace fh::server
