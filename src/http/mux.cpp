/*
 * Picks the handler for a request path and writes the small replies that need no handler of their
 * own: errors, not found and redirects. ServeHTTP asks Find for a route, which holds a redirect
 * target, a handler or neither, and acts on it in that order. Patterns live in exact_, while
 * subtrees_ points at those ending in a slash, longest first. Find and its helpers are const and
 * only read these tables, which Handle fills.
 */
#include "http/mux.h"

#include <algorithm>

#include "http/status.h"
#include "http/url.h"
#include "util/strings.h"

namespace fh::http {

void Error(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.Header();
  // A length set earlier for another body would not fit this message. All header changes come
  // before WriteHeader.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", kStatusNotFound); }

namespace {

// Byte 0xC3 becomes "%c3". ASCII passes through unchanged, percent signs included, so escapes
// already in the text are not escaped twice.
std::string HexEscapeNonAscii(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool HasScheme(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && !(i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string CleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p(path);
  if (p.front() != '/') p.insert(p.begin(), '/');
  std::string clean = CleanPath(p);
  // Puts back the slash that marks a subtree, turning "/b" into "/b/"; the root already ends in
  // one.
  if (p.back() == '/' && clean != "/") clean += '/';
  return clean;
}

void Redirect(ResponseWriter& w, Request& r, std::string_view url, int status) {
  std::string target(url);
  if (!HasScheme(target) && !target.starts_with("//")) {
    if (!target.starts_with('/')) {
      // A relative target replaces what follows the last slash of the request path: "c" requested
      // from "/a/b" becomes "/a/c".
      std::string_view old = r.Path().empty() ? "/" : r.Path();
      target = std::string(old.substr(0, old.rfind('/') + 1)) + target;
    }
    std::string query;
    // The query is set aside so that dots and slashes in it are not cleaned as if they were path
    // elements.
    if (size_t q = target.find('?'); q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    bool trailing = target.ends_with('/');
    target = CleanPath(target);
    if (trailing && !target.ends_with('/')) target += '/';
    target += query;
  }
  Headers& h = w.Header();
  // Must be read before the type is set below, or the body would never be written. A handler that
  // chose its own type gets no HTML body here.
  bool hadType = h.Has("Content-Type");
  h.Set("Location", HexEscapeNonAscii(target));
  bool getOrHead = r.Method() == "GET" || r.Method() == "HEAD";
  if (!hadType && getOrHead) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  // HEAD gets the same type as GET but no body.
  if (!hadType && r.Method() == "GET") {
    std::string body =
        "<a href=\"" + HtmlEscape(target) + "\">" + std::string(StatusText(status)) + "</a>.\n\n";
    (void)w.Write(body);
  }
}

Status ServeMux::Handle(std::string_view pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    return Fail("http: invalid pattern " + Quote(pattern));
  }
  if (!handler) return Fail("http: nil handler for " + Quote(pattern));
  // A second registration fails and leaves the first in place.
  auto [it, inserted] = exact_.emplace(std::string(pattern), std::move(handler));
  if (!inserted) return Fail("http: multiple registrations for " + Quote(pattern));
  if (pattern.back() == '/') {
    // Points at the element inside exact_, so elements must not move or be removed while subtrees_
    // refers to them.
    subtrees_.push_back(&*it);
    // With the longest first, Match can take the first prefix that fits: "/a/b/c" meets "/a/b/"
    // before "/a/".
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](auto* a, auto* b) { return a->first.size() > b->first.size(); });
  }
  return Ok();
}

const std::pair<const std::string, Handler>* ServeMux::Match(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &*it;
  for (const auto* e : subtrees_) {
    if (path.starts_with(e->first)) return e;
  }
  return nullptr;
}

bool ServeMux::ShouldRedirectToSlash(std::string_view path) const {
  if (path.empty() || path.back() == '/') return false;
  if (exact_.contains(path)) return false;
  // Is `path` plus a slash a pattern? Those are the subtrees.
  for (const auto* e : subtrees_) {
    // "/docs" has 5 characters and "/docs/" has 6, so length plus prefix is enough: a subtree
    // pattern always ends in the slash.
    if (e->first.size() == path.size() + 1 && e->first.starts_with(path)) return true;
  }
  return false;
}

ServeMux::Route ServeMux::Find(std::string_view method, std::string_view path,
                               std::string_view raw_query) const {
  Route route;
  auto withQuery = [&](std::string p) {
    // Only the path is escaped; the query is appended just as it came in.
    std::string url = EscapeURLPath(p);
    if (!raw_query.empty()) {
      url += '?';
      url += raw_query;
    }
    return url;
  };
  // A CONNECT path is matched as it stands, without cleaning.
  std::string clean = method == "CONNECT" ? std::string(path) : CleanRequestPath(path);
  // Tested on the cleaned path and before the comparison below, so a path that needs both cleaning
  // and a slash gets there in one redirect.
  if (ShouldRedirectToSlash(clean)) {
    route.pattern = clean + "/";
    route.redirect = withQuery(clean + "/");
    return route;
  }
  if (clean != path) {
    // The pattern is filled in for a redirect too, but the handler stays null.
    if (const auto* m = Match(clean)) route.pattern = m->first;
    route.redirect = withQuery(clean);
    return route;
  }
  if (const auto* m = Match(path)) {
    route.pattern = m->first;
    route.handler = &m->second;
  }
  return route;
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  Route route = Find(r.Method(), r.Path(), r.RawQuery());
  // An empty redirect means there is none, so it has to be tested before the handler.
  if (!route.redirect.empty()) {
    Redirect(w, r, route.redirect, kStatusMovedPermanently);
  } else if (route.handler != nullptr) {
    (*route.handler)(w, r);
  } else {
    NotFound(w, r);
  }
}

}  // namespace fh::http
