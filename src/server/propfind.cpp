#include "server/dav.h"

#include "http/status.h"

namespace fh::server {

// Methods of the protocol this server does not answer yet.
void davReq::propfind() { http::Error(w, "Not Implemented", http::kStatusNotImplemented); }
void davReq::proppatch() { http::Error(w, "Not Implemented", http::kStatusNotImplemented); }
void davReq::report() { http::Error(w, "Not Implemented", http::kStatusNotImplemented); }

}  // namespace fh::server
