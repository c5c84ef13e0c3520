// The namespace methods MKCOL, DELETE, MOVE and COPY: each parses its
// request, runs one operation of the file tree and answers.
#include <optional>
#include <string>
#include <utility>

#include "http/status.h"
#include "server/dav.h"
#include "tree/tree.h"
#include "util/strings.h"

namespace fh::server {

void davReq::mkcol() {
  Result<store::Node> node = srv.tree().MakeFolder(user, rel);
  if (!node) return fail(node.error());
  fileHeaders(*node);
  status(http::kStatusCreated);
}

void davReq::del() {
  std::optional<tree::NodeCheck> check = preconditions();
  if (!check) return http::Error(w, "Bad Request", http::kStatusBadRequest);
  if (Status s = srv.tree().Delete(user, rel, *check); !s) return fail(s.error());
  status(http::kStatusNoContent);
}

void davReq::moveCopy() {
  // A Destination inside the photos tree adds the file to an album.
  if (albumDestination()) return;
  std::optional<std::string> target = destination();
  if (!target) return http::Error(w, "Bad Request", http::kStatusBadRequest);
  tree::MoveCopy how;
  how.move = r.Method() == "MOVE";
  how.overwrite = !EqualsIgnoreAsciiCase(TrimBlanks(r.Header().Get("Overwrite")), "F");
  if (!how.move && r.Header().Has("Depth")) {
    // A copy of a folder is either the folder alone (0) or everything in it
    // (infinity); one level is not a copy the protocol knows.
    const std::string field = r.Header().Get("Depth");
    const std::string_view depth = TrimBlanks(field);
    if (depth == "0") {
      how.shallow = true;
    } else if (!EqualsIgnoreAsciiCase(depth, "infinity")) {
      return http::Error(w, "Bad Request", http::kStatusBadRequest);
    }
  }
  std::optional<tree::NodeCheck> check = preconditions();
  if (!check) return http::Error(w, "Bad Request", http::kStatusBadRequest);
  how.check = std::move(*check);
  Result<tree::Placed> done = srv.tree().MoveOrCopy(user, rel, *target, how);
  if (!done) return fail(done.error());
  fileHeaders(done->node);
  status(done->replaced ? http::kStatusNoContent : http::kStatusCreated);
}

}  // namespace fh::server
