/*
 * Matches a method and a path against route patterns and runs the handler that fits. Patterns are
 * cut at slashes and compiled when a route is added, so a request costs one split of its path and
 * a comparison per segment. Routes and subrouters share one ordered list, and the first fit in it
 * wins. A match holds pointers to the route and to the middleware of the routers around it, so the
 * routers must outlive the match and stay unchanged while it is in use.
 */
#include "http/router.h"

#include <stdexcept>

namespace vx::http {
namespace {

// Longest path segment that a variable segment is matched against.
constexpr std::size_t kMaxVariableSegment = 1024;

// Empty segments are kept: "/a/b" gives "", "a", "b", and "/a/" gives "", "a", "", so a trailing
// slash makes a different path.
std::vector<std::string> splitPath(const std::string &path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    for (;;) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) {
            out.push_back(path.substr(i));
            return out;
        }
        out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
}

// Splits a pattern at "/" outside braces.
std::vector<std::string> splitPattern(const std::string &pattern) {
    std::vector<std::string> out(1);
    int depth = 0;
    for (char c : pattern) {
        if (c == '{') ++depth;
        if (c == '}') --depth;
        if (depth < 0) throw std::invalid_argument("unbalanced braces in route " + pattern);
        // A slash inside braces belongs to the expression. "/x/{id:[0-9]{1,3}}" gives "", "x" and
        // "{id:[0-9]{1,3}}".
        if (c == '/' && depth == 0) out.emplace_back();
        else out.back() += c;
    }
    if (depth != 0) throw std::invalid_argument("unbalanced braces in route " + pattern);
    return out;
}

std::string escapeRegex(const std::string &s) {
    static const std::string special = "\\^$.|?*+()[]{}";
    std::string out;
    for (char c : s) {
        // The fixed text around a variable must match as written: the dot in "{name}.json" becomes
        // "\." and fits no other character.
        if (special.find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

} // namespace

bool Route::matchPath(const std::string &path, std::map<std::string, std::string> &vars) const {
    return matchSegments(splitPath(path), vars);
}

bool Route::matchSegments(const std::vector<std::string> &segs, std::map<std::string, std::string> &vars) const {
    if (segs.size() != segments_.size()) return false;
    // Values are gathered aside, so the caller's map stays as it was when a later segment fails.
    std::map<std::string, std::string> found;
    for (std::size_t i = 0; i < segs.size(); ++i) {
        const Segment &s = segments_[i];
        if (s.literal) {
            if (s.text != segs[i]) return false;
            continue;
        }
        // The expression engine recurses once per character: a longer text
        // (no variable of the API comes near it) is no match, not a stack
        // overflow.
        if (segs[i].size() > kMaxVariableSegment) return false;
        std::smatch m;
        if (!std::regex_match(segs[i], m, s.re)) return false;
        for (const auto &g : s.groups) found[g.first] = m[g.second].str();
    }
    vars = std::move(found);
    return true;
}

Router::Router(std::string prefix) : prefix_(std::move(prefix)) {}

Route &Router::handle(const std::string &method, const std::string &pattern, Handler handler) {
    auto r = std::make_unique<Route>();
    r->method_ = method;
    r->pattern_ = prefix_ + pattern;
    r->handler_ = std::move(handler);
    if (r->pattern_.empty() || r->pattern_[0] != '/')
        throw std::invalid_argument("route must start with /: " + r->pattern_);
    // Everything that can be wrong with a pattern throws before the route is stored, so a refused
    // route leaves the router unchanged.
    for (const std::string &seg : splitPattern(r->pattern_)) {
        Route::Segment s;
        if (seg.find('{') == std::string::npos) {
            if (seg.find('}') != std::string::npos) throw std::invalid_argument("stray } in route " + r->pattern_);
            s.text = seg;
            r->segments_.push_back(std::move(s));
            continue;
        }
        s.literal = false;
        std::string re = "^";
        std::size_t group = 1;
        std::size_t i = 0;
        while (i < seg.size()) {
            std::size_t open = seg.find('{', i);
            if (open == std::string::npos) {
                re += escapeRegex(seg.substr(i));
                break;
            }
            re += escapeRegex(seg.substr(i, open - i));
            // Find the matching close brace.
            int depth = 0;
            std::size_t close = open;
            for (; close < seg.size(); ++close) {
                if (seg[close] == '{') ++depth;
                // Nested braces are counted, so the "}" of a repeat such as {1,3} does not end the
                // variable. The pattern was found balanced when it was split, so a match exists.
                if (seg[close] == '}' && --depth == 0) break;
            }
            const std::string inner = seg.substr(open + 1, close - open - 1);
            std::size_t colon = inner.find(':');
            // The first colon parts name and expression, so an expression may hold colons itself;
            // without one the whole text is the name.
            std::string name = inner.substr(0, colon);
            std::string expr = colon == std::string::npos ? "[^/]+" : inner.substr(colon + 1);
            if (name.empty() || expr.empty()) throw std::invalid_argument("bad variable in route " + r->pattern_);
            std::regex check;
            try {
                // Compiled alone as well, to count its groups and to refuse text that only becomes
                // valid inside the added parentheses, such as "a)(b".
                check = std::regex(expr);
            } catch (const std::regex_error &e) {
                throw std::invalid_argument("bad expression in route " + r->pattern_ + ": " + e.what());
            }
            s.groups.emplace_back(name, group);
            // Groups inside an expression shift the numbers after it. In "{a:(x|y)z}-{b}" a is
            // group 1, its inner group is 2, and b is group 3.
            group += 1 + check.mark_count();
            re += "(" + expr + ")";
            i = close + 1;
        }
        re += "$";
        try {
            s.re = std::regex(re);
        } catch (const std::regex_error &e) {
            throw std::invalid_argument("bad expression in route " + r->pattern_ + ": " + e.what());
        }
        r->segments_.push_back(std::move(s));
    }
    Route &ref = *r;
    // The route lives on the heap, so the returned reference and the pointer in the ordered list
    // stay valid as the vector grows.
    routes_.push_back(std::move(r));
    order_.emplace_back(&ref, nullptr);
    return ref;
}

Router &Router::subrouter(const std::string &prefix) {
    auto sub = std::make_unique<Router>(prefix_ + prefix);
    Router &ref = *sub;
    subs_.push_back(std::move(sub));
    // An entry holds either a route or a subrouter, never both. A subrouter is tried at the place
    // where it was created, also for routes added to it later.
    order_.emplace_back(nullptr, &ref);
    return ref;
}

// Middleware is looked up when a request is matched, so it also applies to routes added before
// this call. Growing the vector can move its elements, which would leave an existing match with
// dangling pointers.
void Router::use(Middleware m) { middleware_.push_back(std::move(m)); }

bool Router::matchInto(const std::string &method, const std::vector<std::string> &segs, Match &m,
                       bool &otherMethod) const {
    for (const auto &entry : order_) {
        if (entry.first) {
            std::map<std::string, std::string> vars;
            if (!entry.first->matchSegments(segs, vars)) continue;
            if (entry.first->method() != method) {
                // The path fits but the method does not: note it and go on, since a later route
                // may take the same path with this method.
                otherMethod = true;
                continue;
            }
            m.route = entry.first;
            m.vars = std::move(vars);
            for (const auto &mw : middleware_) m.middleware.push_back(&mw);
            return true;
        }
        std::size_t before = m.middleware.size();
        if (entry.second->matchInto(method, segs, m, otherMethod)) {
            // Outer middleware first.
            std::vector<const Middleware *> outer;
            for (const auto &mw : middleware_) outer.push_back(&mw);
            // The subrouter has already added its own list, so this router's goes in front: A here
            // and B below give A, B.
            m.middleware.insert(m.middleware.begin() + static_cast<long>(before), outer.begin(), outer.end());
            return true;
        }
    }
    return false;
}

Router::Result Router::match(const std::string &method, const std::string &path, Match &m) const {
    m = Match{};
    bool otherMethod = false;
    if (matchInto(method, splitPath(path), m, otherMethod)) return Result::Found;
    // A wrong method is reported only when no route took the request.
    return otherMethod ? Result::MethodNotAllowed : Result::NotFound;
}

void Router::serveMatch(const Match &m, Result r, ResponseWriter &w, Request &req) {
    if (r == Result::NotFound) {
        textError(w, 404, "404 page not found\n");
        return;
    }
    // Neither this reply nor the 404 above passes through the middleware, since no route was
    // chosen to collect it.
    if (r == Result::MethodNotAllowed) {
        w.writeHeader(405);
        return;
    }
    req.vars = m.vars;
    Handler h = m.route->handler();
    // Wrapping from the last to the first leaves the first outermost: the list A, B gives
    // A(B(handler)).
    for (auto it = m.middleware.rbegin(); it != m.middleware.rend(); ++it) h = (**it)(h);
    h(w, req);
}

void Router::serve(ResponseWriter &w, Request &req) const {
    Match m;
    Result r = match(req.method, req.path, m);
    serveMatch(m, r, w, req);
}

// Walks the list in the order that matching uses and enters a subrouter at its place, so a route
// listed earlier is also tried earlier.
void Router::collect(std::vector<const Route *> &out) const {
    for (const auto &entry : order_) {
        if (entry.first) out.push_back(entry.first);
        else entry.second->collect(out);
    }
}

std::vector<const Route *> Router::routes() const {
    std::vector<const Route *> out;
    collect(out);
    return out;
}

} // namespace vx::http
