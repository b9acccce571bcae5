#pragma once

#include "http/request.h"

#include <string>

namespace vx::http {

// Serves files and directory listings under `root`. `stripPrefix` is removed
// from the request path before the lookup (empty: none). The path is cleaned
// lexically, so it never leaves the tree. A directory without a trailing "/" is
// redirected to it; a directory with index.html serves that file. Replies carry
// "X-Content-Type-Options: nosniff" and a content type from the extension.
Handler fileServer(const std::string &root, const std::string &stripPrefix = "");

// Content type for a file name by its extension ("application/octet-stream"
// when unknown).
std::string contentTypeFor(const std::string &name);

} // namespace vx::http
