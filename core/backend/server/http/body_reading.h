#pragma once

// Reading a request's body through cpp-httplib's content reader, for the
// handler's Request::readBody and Request::streamBody:
//  - in memory (readBodyWith): at most the route's limit, paced and charged
//    to the body memory bound (http/body_budget.h); of a body not read in
//    whole nothing reaches the handler (no body, files or form fields), and
//    its error says why: too large, too slow, no room, or unreadable;
//    a body past the limit is still read to its end and dropped, so the 413
//    goes out on a connection in step;
//  - streamed into a file (streamBodyWith): the raw bytes, or the content of
//    the one kept file part of a multipart body, within the route's size and
//    time limits; its text fields go to the form, capped;
//  - URL-encoded bodies fill the form; multipart bodies are parsed here,
//    whatever the library's own reader would do with them;
//  - a throw while reading is caught here and makes the body unreadable
//    (kBroken); it never reaches the library, and its text no reply.
#include "http/request.h"

#include <httplib.h>

#include <cstddef>

namespace vx::http::detail {

// The errors of a body that could not be read, as the transport answers them.
inline constexpr const char *kTooLarge = "http: request body too large";
inline constexpr const char *kTooSlow = "http: request body not received in time";
inline constexpr const char *kNoRoom = "http: no memory for the request body";
// A read that threw on the way (in the library or in the server's own
// callbacks): the body cannot be read, whatever the exception said.
inline constexpr const char *kBroken = "http: the request body could not be read";

// Content-Length of a request: absent (-1), its value, or -2 when a value is
// not a plain decimal number or two values differ.
long long contentLength(const httplib::Request &q);

Error readBodyWith(const httplib::ContentReader &reader, const httplib::Request &hreq, Request &r,
                   std::size_t limit);

StreamedBody streamBodyWith(const httplib::ContentReader &reader, const httplib::Request &hreq, Request &r, int fd,
                            const StreamLimits &lim);

} // namespace vx::http::detail
