#include "server/dav.h"

#include "http/status.h"

namespace fh::server {

// Methods of the protocol this server does not answer yet.
void davReq::mkcol() { http::Error(w, "Not Implemented", http::kStatusNotImplemented); }
void davReq::del() { http::Error(w, "Not Implemented", http::kStatusNotImplemented); }
void davReq::moveCopy() { http::Error(w, "Not Implemented", http::kStatusNotImplemented); }

}  // namespace fh::server
