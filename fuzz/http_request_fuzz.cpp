// Requests off the wire: the header parser with the server's limits, what
// Prepare derives from the head (target parts, host, body framing), the
// fields the handlers read, the router's choice, the access log's redaction,
// the body, and the reply.
//
// Every input is served twice, once read in 64 KiB reads as the connection
// reads and once in reads of a few bytes; both must end the same way.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz.h"
#include "http/content.h"
#include "http/date.h"
#include "http/headers.h"
#include "http/mux.h"
#include "http/request.h"
#include "http/response.h"
#include "http/status.h"
#include "http/url.h"
#include "server/server.h"
#include "util/crypto.h"
#include "util/strings.h"
#include "wire.h"

namespace {

using namespace fh;

constexpr int64_t kBodyLimit = 64 * 1024;
constexpr int64_t kFileSize = 1000;
constexpr int64_t kFileTime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// The content GET and HEAD are answered with.
int File() {
  static const int fd = [] {
    int f = ::memfd_create("content", MFD_CLOEXEC);
    FH_FUZZ_CHECK(f >= 0);
    std::string content;
    while (content.size() < kFileSize) content += "0123456789";
    FH_FUZZ_CHECK(::write(f, content.data(), kFileSize) == kFileSize);
    return f;
  }();
  return fd;
}

// A router with the main listener's patterns: fixed paths, subtrees, and
// subtrees whose slash-less form is registered as well or not.
const http::ServeMux& Mux() {
  static const http::ServeMux* mux = [] {
    auto* m = new http::ServeMux;
    for (std::string_view p :
         {"/status.php", "/ocs/", "/login/v2", "/login/v2/poll", "/login/v2/flow/",
          "/index.php/login/v2", "/index.php/login/v2/poll", "/index.php/login/v2/flow/",
          "/remote.php/dav/files/", "/remote.php/webdav/", "/remote.php/webdav",
          "/remote.php/dav/uploads/", "/remote.php/direct/", "/remote.php/dav/", "/remote.php/dav",
          "/admin", "/admin/", "/"}) {
      FH_FUZZ_CHECK(m->Handle(p, http::NotFound));
    }
    return m;
  }();
  return *mux;
}

// A redirect of the router leads to a path it takes as it is, with the query
// kept.
void CheckRoute(const http::Request& r, const http::ServeMux::Route& route) {
  if (route.redirect.empty() || r.Method() == "CONNECT") return;
  std::string_view to = route.redirect;
  size_t q = to.find('?');
  FH_FUZZ_CHECK(q == std::string_view::npos ? r.RawQuery().empty()
                                            : to.substr(q + 1) == r.RawQuery());
  Result<std::string> path = http::PathUnescape(to.substr(0, q));
  FH_FUZZ_CHECK(path);
  http::ServeMux::Route again = Mux().Find(r.Method(), *path, r.RawQuery());
  FH_FUZZ_CHECK(again.redirect.empty());
  FH_FUZZ_CHECK(again.pattern == route.pattern);
}

// No token of a direct link or a login flow reaches the access log.
void CheckRedacted(std::string_view target) {
  const std::string out = server::redactedTarget(target);
  std::string_view query = out;
  size_t q = query.find('?');
  query = q == std::string_view::npos ? std::string_view() : query.substr(q + 1);
  for (std::string_view part : Split(query, '&')) {
    FH_FUZZ_CHECK(!part.starts_with("token=") || part == "token=***");
  }
  std::string_view path = target.substr(0, target.find('?'));
  constexpr std::string_view kDirect = "/remote.php/direct/";
  if (path.starts_with(kDirect) && path.size() > kDirect.size() && path[kDirect.size()] != '/') {
    FH_FUZZ_CHECK(out.starts_with("/remote.php/direct/***"));
  }
}

void Serve(http::ResponseWriter& w, http::Request& r, std::string* notes) {
  FH_FUZZ_CHECK(http::ValidFieldName(r.Method()));
  for (const auto& [name, value] : r.Header()) {
    FH_FUZZ_CHECK(http::ValidFieldName(name));
    FH_FUZZ_CHECK(fuzz::CleanFieldValue(value));
  }
  // A path written back into a URL reads as the same path.
  Result<std::string> back = http::PathUnescape(http::EscapeURLPath(r.Path()));
  FH_FUZZ_CHECK(back && *back == r.Path());

  *notes += std::string(r.Method()) + " " + Quote(r.Path()) +
            " q=" + std::to_string(r.QueryValues().size()) + " host=" + Quote(r.Host()) +
            " len=" + std::to_string(r.ContentLength()) + " " + std::string(r.Proto()) + "\n";
  (void)r.Query("path");
  (void)r.BasicAuth();
  (void)r.Cookie("oc_sessionPassphrase");
  (void)http::ParseRange(r.Header().Get("Range"), 1000);
  (void)http::ParseHTTPDate(r.Header().Get("If-Modified-Since"));
  (void)http::HasToken(r.Header().Get("Connection"), "close");
  CheckRedacted(r.Target());

  http::ServeMux::Route route = Mux().Find(r.Method(), r.Path(), r.RawQuery());
  CheckRoute(r, route);

  Result<std::string> body = r.ReadAllBody(kBodyLimit);
  if (body) {
    FH_FUZZ_CHECK(static_cast<int64_t>(body->size()) <= kBodyLimit);
    FH_FUZZ_CHECK(r.ContentLength() < 0 || static_cast<int64_t>(body->size()) == r.ContentLength());
    *notes += "body " + std::to_string(body->size()) + " " + sha256hex(*body) + "\n";
  } else {
    *notes += "body error: " + body.error().message() + "\n";
  }

  if (!route.redirect.empty()) {
    http::Redirect(w, r, route.redirect, http::kStatusMovedPermanently);
  } else if (r.Method() == "GET" || r.Method() == "HEAD") {
    // A file with its entity tag and time: preconditions and ranges apply.
    w.Header().Set("ETag", "\"abc\"");
    http::ServeContent(w, r, "file.txt", kFileTime, File(), kFileSize);
  } else {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write(route.pattern);
  }
}

// How a header that is not served ends depends on how its bytes arrive:
// Beast checks a start line it has whole at once, but waits for the blank
// line before it looks again, so a head that never ends that way is refused
// when it comes in one read and waits for the client when it comes in pieces.
// Either way it is not served; what is served must not depend on the reads.
std::string Normalised(const std::string& t) {
  std::string out;
  for (std::string_view line : Split(t, '\n')) {
    out += line.starts_with("header: ") ? "header: ended or refused" : line;
    out += '\n';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view wire(reinterpret_cast<const char*>(data), size);
  fuzz::Wire whole;
  // Now and then a small header limit, so that its edge is reached.
  if (size % 3 == 0) whole.max_header_bytes = 256;
  fuzz::Wire pieces = whole;
  pieces.read_size = 1 + size % 7;
  const std::string a = Normalised(fuzz::ServeWire(wire, whole, Serve));
  const std::string b = Normalised(fuzz::ServeWire(wire, pieces, Serve));
  static const bool trace = std::getenv("FH_FUZZ_TRACE") != nullptr;
  if (trace) std::fprintf(stderr, "%s", a.c_str());
  if (a != b) std::fprintf(stderr, "whole:\n%s\nin pieces:\n%s\n", a.c_str(), b.c_str());
  FH_FUZZ_CHECK(a == b);
  return 0;
}
