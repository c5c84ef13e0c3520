// What the web interface's handlers share (web.cpp, api.cpp): the request
// record after the session check and the JSON replies.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"
#include "server/server.h"

namespace fh::web {

// Request bodies below the prefix, and the JSON bodies of the POST endpoints.
inline constexpr int64_t kMaxBody = 1 << 20;

// One request with a valid session.
struct webReq {
  server::Server& srv;
  http::ResponseWriter& w;
  http::Request& r;
  std::string user;    // the signed-in user
  std::string cookie;  // the whole session cookie value
};

// A JSON reply as writeJSON writes it, keys in the order they were added.
void sendJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value);
// {"error": text} with `status`.
void sendError(http::ResponseWriter& w, int status, std::string_view text);

// The JSON API and the file endpoints (api.cpp).
void apiList(webReq& q);
void apiTree(webReq& q);
void apiAlbums(webReq& q);
void apiAlbum(webReq& q);
void apiOp(webReq& q);
void apiAlbumOp(webReq& q);
void webFile(webReq& q);
void webPreview(webReq& q);

}  // namespace fh::web
