/*
 * Wraps a handler so that preflights are answered without reaching it, while other requests are
 * passed on after their origin, if any, has been echoed. The preflight path first checks the
 * method and header names asked for against two fixed tables. A refused preflight also gets 200,
 * but no Access-Control headers, and their absence makes the browser block the request.
 */
#include "http/cors.h"

#include "util/format.h"

#include <sstream>

namespace vx::http {
namespace {

const char *const kMethods[] = {"OPTIONS", "DELETE", "GET", "POST", "PUT"};
const char *const kHeaders[] = {"Cache-Control", "Pragma", "Content-Type"};

std::string trim(const std::string &s) {
    std::size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return {};
    std::size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

bool headersAllowed(const std::string &list) {
    std::stringstream ss(list);
    std::string item;
    while (std::getline(ss, item, ',')) {
        std::string h = lowerAscii(trim(item));
        if (h.empty()) continue;
        bool ok = false;
        for (const char *a : kHeaders) ok = ok || lowerAscii(a) == h;
        if (!ok) return false;
    }
    return true;
}

void allowOrigin(ResponseWriter &w, const std::string &origin) {
    // Browsers reject "*" here once credentials are allowed, so the origin itself is sent.
    w.setHeader("Access-Control-Allow-Origin", origin);
    w.setHeader("Access-Control-Allow-Credentials", "true");
}

} // namespace

Handler cors(Handler next) {
    return [next = std::move(next)](ResponseWriter &w, Request &r) {
        const std::string origin = r.header("Origin");
        const std::string reqMethod = r.header("Access-Control-Request-Method");
        if (r.method == "OPTIONS" && !reqMethod.empty()) {
            // Added ahead of the checks, so that a refusal carries them as well.
            w.addHeader("Vary", "Origin");
            w.addHeader("Vary", "Access-Control-Request-Method");
            w.addHeader("Vary", "Access-Control-Request-Headers");
            bool methodOk = false;
            // Methods compare with case: "put" does not match "PUT".
            for (const char *m : kMethods) methodOk = methodOk || reqMethod == m;
            const std::string reqHeaders = r.header("Access-Control-Request-Headers");
            if (!origin.empty() && methodOk && headersAllowed(reqHeaders)) {
                allowOrigin(w, origin);
                w.setHeader("Access-Control-Allow-Methods", "OPTIONS, DELETE, GET, POST, PUT");
                if (!trim(reqHeaders).empty()) w.setHeader("Access-Control-Allow-Headers", reqHeaders);
            }
            w.writeHeader(200);
            return;
        }
        if (!origin.empty()) {
            w.addHeader("Vary", "Origin");
            allowOrigin(w, origin);
        }
        next(w, r);
    };
}

} // namespace vx::http
