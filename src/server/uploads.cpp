// Uploads in pieces over WebDAV: "/remote.php/dav/uploads/<user>/<transfer>
// [/<chunk>]", and the same handler for the web interface's copy of that
// route. The transfers themselves are the chunk module's; this is the
// routing, the replies and the final step shared with PUT.
#include <optional>
#include <string>
#include <string_view>

#include "chunk/transfers.h"
#include "http/content.h"
#include "http/mux.h"
#include "http/status.h"
#include "server/dav.h"
#include "server/server.h"
#include "server/text.h"
#include "util/log.h"
#include "util/strings.h"

namespace fh::server {

namespace {

// Stands for the assembled file: a MOVE of this name joins the pieces at the Destination. It is
// compared by itself, apart from the names of chunks.
constexpr std::string_view kFileName = ".file";

// Headers have to be set before WriteHeader sends them. The result of the write is dropped because
// the status is already out and could not be changed.
void multistatus(http::ResponseWriter& w, const std::string& body) {
  w.Header().Set("Content-Type", "application/xml; charset=utf-8");
  w.WriteHeader(http::kStatusMultiStatus);
  (void)w.Write(body);
}

// Leaves the multistatus element open; whoever uses it appends the entries and the closing tag.
constexpr std::string_view kXMLHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<d:multistatus xmlns:d=\"DAV:\">";

}  // namespace

// OPTIONS is answered before credentials are asked for. The min keeps substr from throwing when
// the path is shorter than the prefix; the rest is then empty.
void Server::handleUploads(http::ResponseWriter& w, http::Request& r) {
  if (r.Method() == "OPTIONS") return davOptions(w);
  std::optional<std::string> user = authed(w, r);
  if (!user) return;
  const UploadRoute route;
  UploadsAs(w, r, *user, r.Path().substr(std::min(r.Path().size(), route.uploads.size())), route);
}

// The caller must have authenticated `user` already; here it is only compared with the owner in
// the path. The owner, transfer and chunk names are checked before a method gets to act on them.
void Server::UploadsAs(http::ResponseWriter& w, http::Request& r, const std::string& user,
                       std::string_view rest, const UploadRoute& route) {
  // Takes the piece up to the next slash and moves `rest` past it. From "alice/t1/00001" the two
  // calls give "alice" and "t1", and "00001" remains as the chunk name; when nothing is left it
  // gives an empty piece.
  auto next = [&rest]() {
    const size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    return piece;
  };
  const std::string_view owner = next();
  const std::string_view transfer = next();
  std::string_view chunkName = rest;
  if (chunkName.ends_with('/')) chunkName.remove_suffix(1);
  const std::string_view m = r.Method();
  if (owner != user) return http::Error(w, "Forbidden", http::kStatusForbidden);
  // The user's own collection of uploads always lists as empty, whatever transfers exist.
  if (transfer.empty()) {
    if (m == "PROPFIND") return multistatus(w, std::string(kXMLHead) + "</d:multistatus>\n");
    return http::NotFound(w, r);
  }
  // An empty chunk name means the transfer itself, and ".file" is let past the check for chunk
  // names.
  const bool isFile = chunkName == kFileName;
  if (!chunk::ValidTransfer(transfer) ||
      (!chunkName.empty() && !isFile && !chunk::ValidChunk(chunkName))) {
    return http::Error(w, "Bad Request", http::kStatusBadRequest);
  }
  chunk::Transfers& t = *transfers_;
  // Only errors that map to status 500 are logged; the others just go back to the client.
  auto fail = [&](const Error& e) {
    if (httpStatus(e).first == http::kStatusInternalServerError) {
      LogError("upload request failed", {{"m", m}, {"user", user}, {"err", e}});
    }
    errorReply(w, e);
  };

  if (m == "MKCOL" && chunkName.empty()) {
    if (Status s = t.Make(user, transfer); !s) return fail(s.error());
    return emptyReply(w, http::kStatusCreated);
  }
  if (m == "PUT" && !chunkName.empty() && !isFile) {
    Status s = t.Put(user, transfer, chunkName, r);
    if (s) return emptyReply(w, http::kStatusCreated);
    // As for a single-request upload: no reply a client that went away or
    // sent too little could take for success.
    if (http::IsBodyIncomplete(s.error())) return w.CloseWithoutReply();
    // Turned into its own reply here, ahead of the general mapping in fail().
    if (http::IsBodyTooLarge(s.error())) {
      return http::Error(w, "Request Entity Too Large", http::kStatusRequestEntityTooLarge);
    }
    return fail(s.error());
  }
  // The target comes from the Destination header, taken relative to the user's files, so the
  // request object below carries that path and not the one in the URL.
  if (m == "MOVE" && isFile) {
    const std::string base = route.files + user;
    std::optional<std::string> target = destinationRel(r.Header().Get("Destination"), base);
    if (!target || target->empty()) return http::Error(w, "Bad Request", http::kStatusBadRequest);
    davReq d{.srv = *this,
             .w = w,
             .r = r,
             .user = user,
             .rel = *target,
             .base = base,
             .owner = std::string(),
             .path = std::string()};
    // The preconditions are worked out here but handed on to Assemble with the rest of `finish`.
    std::optional<tree::TargetCheck> check = d.targetPreconditions();
    if (!check) return http::Error(w, "Bad Request", http::kStatusBadRequest);
    chunk::Finish finish{.totalLength = std::nullopt,
                         .mtime = clientMtime(r),
                         .check = std::move(*check),
                         .replaced = route.replaced};
    // Without the header the total stays unset, which differs from a stated total of 0.
    if (r.Header().Has("OC-Total-Length")) {
      finish.totalLength = ParseInt64(TrimBlanks(r.Header().Get("OC-Total-Length")));
    }
    Result<tree::Written> done = t.Assemble(user, transfer, *target, finish);
    if (!done) return d.fail(done.error());
    return d.written(*done);
  }
  if (m == "DELETE" && chunkName.empty()) {
    if (Status s = t.Remove(user, transfer); !s) return fail(s.error());
    return emptyReply(w, http::kStatusNoContent);
  }
  // The chunks are fetched before any output, so a failure can still be answered with an error
  // status.
  if (m == "PROPFIND" && chunkName.empty()) {
    Result<std::vector<chunk::Chunk>> chunks = t.List(user, transfer);
    if (!chunks) return fail(chunks.error());
    const std::string href = route.uploads + user + "/" + std::string(transfer);
    std::string body(kXMLHead);
    body += "<d:response><d:href>" + xesc(href) +
            "/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype>"
            "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
    // A missing Depth header lists the chunks too; only "0" leaves them out.
    if (TrimBlanks(r.Header().Get("Depth")) != "0") {
      for (const chunk::Chunk& c : *chunks) {
        body += "<d:response><d:href>" + xesc(href + "/" + c.name) +
                "</d:href><d:propstat><d:prop><d:getcontentlength>" + std::to_string(c.size) +
                "</d:getcontentlength><d:resourcetype/></d:prop><d:status>HTTP/1.1 200 OK"
                "</d:status></d:propstat></d:response>";
      }
    }
    body += "</d:multistatus>\n";
    return multistatus(w, body);
  }
  // Reached by known paths with a method that does not fit them, such as DELETE on a single chunk
  // or PUT on the transfer itself.
  http::Error(w, "Method Not Allowed", http::kStatusMethodNotAllowed);
}

}  // namespace fh::server
