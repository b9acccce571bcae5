/*
 * Wraps a handler in a layer that acts before it: a header, a lock, or a body read that can refuse
 * the request.
 */
#include "http/middleware.h"

#include "util/app.h"

#include <mutex>

namespace vx::http {

const char *const kCacheControlValue = "no-store, no-cache, must-revalidate, post-check=0, pre-check=0";

Handler cacheControl(Handler next) {
    return [next = std::move(next)](ResponseWriter &w, Request &r) {
        // Set before the handler runs, so a handler that sets the header itself replaces this
        // value.
        w.setHeader("Cache-Control", kCacheControlValue);
        next(w, r);
    };
}

Handler api_sync(Handler next) {
    return [next = std::move(next)](ResponseWriter &w, Request &r) {
        app::ApiLockGuard lock;
        next(w, r);
    };
}

Handler maxBytes(Handler next) {
    return [next = std::move(next)](ResponseWriter &w, Request &r) {
        if (Error e = r.readBody(kMaxImportBytes)) {
            textError(w, 400, "Bad Request");
            return;
        }
        next(w, r);
    };
}

} // namespace vx::http
