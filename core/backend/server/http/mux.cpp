/*
 * Chooses what answers a request from a list of path prefixes. Resolving first settles redirects,
 * then takes the longest matching mount; a router mount is matched at once, so that the caller
 * learns whether the route streams before any body is read. The chosen handler carries that match
 * along and is run later by the caller. Mounts are kept as added, and routers by pointer, so a
 * router must outlive the Mux.
 */
#include "http/mux.h"

#include "http/middleware.h"
#include "util/path.h"

#include <memory>

namespace vx::http {
namespace {

// Go-style cleaning of a request path: keeps a trailing slash.
std::string cleanRequestPath(const std::string &p) {
    if (p.empty()) return "/";
    std::string np = path::clean(p[0] == '/' ? p : "/" + p);
    // The trailing slash is put back after cleaning, except on the root, which would become "//".
    if (p.back() == '/' && np != "/") np += '/';
    return np;
}

Mux::Target notFound() {
    return {[](ResponseWriter &w, Request &) {
                w.setHeader("Content-Type", "text/plain; charset=utf-8");
                w.writeHeader(404);
                w.write("404 page not found\n");
            },
            false};
}

} // namespace

void redirectTo(ResponseWriter &w, const Request &r, const std::string &to) {
    std::string target = path::escape(to);
    std::size_t q = r.target.find('?');
    if (q != std::string::npos) target += r.target.substr(q);
    w.setHeader("Location", target);
    w.writeHeader(301);
}

void Mux::handle(const std::string &prefix, Handler h) { mounts_.push_back({prefix, std::move(h), nullptr, {}}); }

void Mux::handleRouter(const std::string &prefix, const Router &router, Middleware wrap) {
    mounts_.push_back({prefix, {}, &router, std::move(wrap)});
}

const Mux::Mount *Mux::mountFor(const std::string &path) const {
    const Mount *best = nullptr;
    for (const Mount &m : mounts_) {
        const bool match = path.compare(0, m.prefix.size(), m.prefix) == 0;
        // Of two mounts with the same prefix the earlier one wins, since a later one must be
        // strictly longer.
        if (match && (!best || m.prefix.size() > best->prefix.size())) best = &m;
    }
    return best;
}

void Mux::answer(ResponseWriter &w, Request &req, const Handler &reply) const {
    Handler h = cacheControl(reply);
    const Mount *m = mountFor(req.path);
    // The wrapper goes outside the no-cache layer, and a path without a mount still gets the
    // no-cache header.
    if (m && m->wrap) h = m->wrap(h);
    h(w, req);
}

Mux::Target Mux::resolve(const Request &req) const {
    const std::string clean = cleanRequestPath(req.path);
    if (clean != req.path) {
        // A path with a control character is never echoed into a redirect.
        for (unsigned char c : clean)
            if (c < 0x20 || c == 0x7f) return notFound();
        return {[clean](ResponseWriter &w, Request &r) { redirectTo(w, r, clean); }, false};
    }
    const Mount *best = mountFor(req.path);
    // "/vx-admin" is sent to "/vx-admin/" when that tree is mounted.
    for (const Mount &m : mounts_) {
        // A "/" mount also matches "/vx-admin", so this check must come before that mount's
        // handler is returned.
        if (m.prefix.size() > 1 && m.prefix.back() == '/' && req.path + "/" == m.prefix &&
            (!best || best->prefix.size() < m.prefix.size())) {
            std::string to = m.prefix;
            return {[to](ResponseWriter &w, Request &r) { redirectTo(w, r, to); }, false};
        }
    }
    if (!best) return notFound();
    if (!best->router) return {best->handler, false};
    // Shared, because the handler outlives this call and may be copied.
    auto match = std::make_shared<Router::Match>();
    const Router::Result result = best->router->match(req.method, req.path, *match);
    Handler h = [match, result](ResponseWriter &w, Request &r) { Router::serveMatch(*match, result, w, r); };
    if (best->wrap) h = best->wrap(h);
    // The route is set only on Found, so the result is tested before the pointer is followed.
    return {h, result == Router::Result::Found && match->route->streaming()};
}

} // namespace vx::http
