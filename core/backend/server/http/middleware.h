#pragma once

#include "http/request.h"

#include <cstddef>
#include <string>

namespace vx::http {

// The no-cache header of every API route and static tree.
extern const char *const kCacheControlValue; // "no-store, no-cache, must-revalidate, post-check=0, pre-check=0"

// Body cap of the cuelist archive import.
constexpr std::size_t kMaxImportBytes = 209715200u;

// Sets "Cache-Control" (replacing any value), then runs the handler.
Handler cacheControl(Handler next);

// Runs the handler under the process-wide API lock; the lock is released on
// every way out, also when the handler throws.
Handler api_sync(Handler next);

// For streaming routes inside api_sync: reads the body (at most 200 MiB) and
// parses the form data; answers 400 "Bad Request" (plain text) when that fails.
Handler maxBytes(Handler next);

} // namespace vx::http
