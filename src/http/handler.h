// The handler type every route is written against.
#pragma once

#include <functional>

#include "http/request.h"
#include "http/response.h"

namespace fh::http {

// Serves one request: reads from `r`, writes the reply to `w`, and returns
// when done. Runs on a worker thread as plain blocking code; many handlers run
// at once on different threads. Whatever is not sent when it returns is sent
// then. A handler that throws gets a 500 if nothing was sent yet, otherwise
// its connection is closed.
using Handler = std::function<void(ResponseWriter& w, Request& r)>;

}  // namespace fh::http
