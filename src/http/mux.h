// Routing requests by path, and the small standard replies.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/handler.h"
#include "util/error.h"

namespace fh::http {

// The plain error reply: `status`, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", and `message` plus a line feed as the
// body. A Content-Length the handler set before is dropped.
void Error(ResponseWriter& w, std::string_view message, int status);

// 404 with the text "404 page not found".
void NotFound(ResponseWriter& w, Request& r);

// A redirect to `url` with `status` (301, 302, 303, 307, 308). A relative
// `url` is made absolute against the request's path and cleaned (keeping a
// trailing slash); non-ASCII bytes are %-escaped. For GET and HEAD without a
// Content-Type set, the reply is a short HTML page linking to the target.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int status);

// A router that picks a handler by the request path.
//
// A pattern names a fixed path ("/status.php") or, ending in "/", a subtree
// ("/remote.php/dav/" matches every path below it). The longest matching
// pattern wins, a fixed path over a subtree of the same text. Requests are
// redirected with 301 (keeping the query) when their path is not in clean
// form (empty, "." or ".." segments; a trailing slash is kept), and when the
// path names a subtree pattern without its trailing slash and that exact path
// is not registered itself. CONNECT requests are matched as sent. No match
// gives 404 "404 page not found".
class ServeMux {
 public:
  // Registers `handler` for `pattern`, which must start with "/" and not be
  // registered already. Not safe to call while requests are being served.
  Status Handle(std::string_view pattern, Handler handler);

  // Serves a request with the handler its path selects.
  void ServeHTTP(ResponseWriter& w, Request& r) const;

  // The mux as a Handler (it must outlive the handler).
  Handler AsHandler() const {
    return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
  }

  // What the mux does with a request: a 301 to `redirect` when it is not
  // empty, otherwise the handler of `pattern` (none when `pattern` is empty).
  struct Route {
    std::string pattern;
    std::string redirect;
    const Handler* handler = nullptr;
  };
  Route Find(std::string_view method, std::string_view path, std::string_view raw_query) const;

 private:
  // The longest pattern matching `path` and its handler, or none.
  const std::pair<const std::string, Handler>* Match(std::string_view path) const;
  bool ShouldRedirectToSlash(std::string_view path) const;

  // Looked up by string_view, so that routing a request copies no path.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Handler, TextHash, std::equal_to<>> exact_;
  // Subtree patterns, longest first.
  std::vector<const std::pair<const std::string, Handler>*> subtrees_;
};

// The path in clean form as the mux wants it: "/" prefixed, empty, "." and
// ".." segments resolved, a trailing slash kept; "" becomes "/".
std::string CleanRequestPath(std::string_view path);

}  // namespace fh::http
