/*
 * Moves selected request headers under a private prefix and back. hideFromLibrary must run first:
 * it drops names that arrive with the prefix, which fromLibrary would otherwise strip and pass to
 * handlers as ordinary headers.
 */
#include "http/hidden_headers.h"

#include "http/multipart.h"
#include "util/format.h"

namespace vx::http::detail {
namespace {

const std::string kHiddenHeader = "X-Vx-Hidden-";

bool hiddenName(const std::string &name) {
    // Strictly longer, so stripping the prefix never leaves an empty name.
    return name.size() > kHiddenHeader.size() &&
           lowerAscii(name.substr(0, kHiddenHeader.size())) == lowerAscii(kHiddenHeader);
}

} // namespace

void hideFromLibrary(httplib::Request &q) {
    httplib::Headers kept;
    for (auto &h : q.headers) {
        if (hiddenName(h.first)) continue; // never the client's own
        // The length test (15 letters in "accept-encoding") spares other names the lowering.
        const bool hide = (h.first.size() == 15 && lowerAscii(h.first) == "accept-encoding") ||
                          (h.first.size() == 12 && lowerAscii(h.first) == "content-type" &&
                           beginsLikeMultipartForm(h.second));
        // The value stays as it came; only the name changes.
        kept.emplace(hide ? kHiddenHeader + h.first : h.first, h.second);
    }
    q.headers.swap(kept);
}

// The request as handlers see it, without its body.
Request fromLibrary(const httplib::Request &q) {
    Request r;
    r.method = q.method;
    r.path = q.path;
    r.target = q.target;
    r.remoteAddr = q.remote_addr;
    for (const auto &h : q.headers)
        r.headers.emplace(hiddenName(h.first) ? h.first.substr(kHiddenHeader.size()) : h.first, h.second);
    for (const auto &p : q.params) r.form.emplace(p.first, p.second);
    return r;
}

} // namespace vx::http::detail
