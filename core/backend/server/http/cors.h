#pragma once

#include "http/request.h"

namespace vx::http {

// CORS layer of the API mount: any origin (the request's Origin is echoed, with
// "Vary: Origin"), credentials allowed, methods OPTIONS, DELETE, GET, POST, PUT,
// request headers Cache-Control, Pragma, Content-Type. Preflight requests
// (OPTIONS with Access-Control-Request-Method) are answered here with 200;
// everything else passes to `next`.
Handler cors(Handler next);

} // namespace vx::http
