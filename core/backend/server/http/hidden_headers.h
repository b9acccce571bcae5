#pragma once

// Request headers that cpp-httplib is not shown, and the request as handlers
// see it:
//  - a Content-Type that is, or merely begins like, multipart/form-data (the
//    library's multipart reader needs a whole delimiter line in one read, and
//    it would take "multipart/form-dataX" for one and read it with callbacks
//    the server does not give it; bodies are read through MultipartParser, and
//    isMultipartForm alone decides which are multipart) and
//    Accept-Encoding (replies are compressed by http/compression at a cost
//    chosen there) travel under a private prefix while the library parses;
//  - a client's own header under that prefix is dropped, never passed on;
//  - handlers see every header under its own name again.
#include "http/request.h"

#include <httplib.h>

namespace vx::http::detail {

// Renames the hidden headers of a request the library has parsed.
void hideFromLibrary(httplib::Request &q);

// The request as handlers see it, without its body.
Request fromLibrary(const httplib::Request &q);

} // namespace vx::http::detail
