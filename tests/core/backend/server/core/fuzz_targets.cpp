/*
 * Checks for the server's JSON records, router, path handling and HTTP server, which take one
 * arbitrary input and return an empty string when the rules hold, or a text naming a broken rule.
 * The JSON, router and path checks run in the calling process, the last two on objects built at
 * first use and kept until exit. LoopbackServer instead runs a real server on a thread of its own:
 * send() writes raw bytes to it and judges the replies, and finalCheck() is meant for the end of a
 * run, when descriptors and body memory must be back to where they started. The seed functions
 * give whole starting inputs that reach different branches of these checks, the token functions
 * fragments to splice into them.
 */
#include "fuzz_targets.h"

#include "admin/network.h"
#include "admin/package_manager.h"
#include "admin/system.h"
#include "capture/dmx_triggering.h"
#include "capture/grabber.h"
#include "capture/nodes.h"
#include "capture/otrigger.h"
#include "capture/triggering_map.h"
#include "config.h"
#include "converter/converter.h"
#include "http/cors.h"
#include "http/middleware.h"
#include "http/router.h"
#include "http/static_files.h"
#include "http/transport.h"
#include "modules.h"
#include "playback/playlist.h"
#include "playback/render.h"
#include "playback/renders.h"
#include "playback/zone.h"
#include "response.h"
#include "route_table.h"
#include "status.h"
#include "util/json.h"
#include "util/path.h"
#include "util/timezone.h"
#include "../server_fixture.h"

#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

namespace vx::fuzz {
namespace {

// ---------------------------------------------------------------- JSON records

// Binds a parsed text onto a record with its defaults; what it takes must
// encode into a text that it takes again and reads back to the same encoding.
template <class T>
std::string bindRecord(const char *name, const json::Json &j, T &rec) {
    // An exception becomes a finding like the others, so the caller gets a text that names the
    // record type instead of an unwinding stack.
    try {
        // Refusing a value is a correct outcome as long as the error says why; with a message the
        // function returns empty, which counts as passed.
        if (Error e = json::decodeValue(j, rec)) {
            if (e.message().empty()) return std::string(name) + ": refused without a message";
            return {};
        }
        // The first encoding is the reference, not the input text, since the input may differ in
        // spacing, key order or unknown keys without being wrong. What must hold is that decoding
        // "out" and encoding again gives "out" byte for byte.
        const std::string out = json::encode(rec);
        // A fresh value, so that a field lost by the encoding shows up as its default instead of
        // being hidden by what rec still holds.
        T again{};
        if (Error e = json::decode(out, again))
            return std::string(name) + ": its own encoding " + escaped(out) + " is refused: " + e.message();
        const std::string twice = json::encode(again);
        if (twice != out) return std::string(name) + ": encoding changed on a round trip: " + escaped(out) +
                                 " then " + escaped(twice);
        return {};
    } catch (const std::exception &e) {
        return std::string(name) + ": threw " + e.what();
    }
}

template <class T>
std::string bindRecord(const char *name, const json::Json &j) {
    // For callers that don't need the record afterwards. The three-argument form leaves it with
    // the caller, which checkJsonRecords uses to look at the date record once it is bound.
    T rec{};
    return bindRecord(name, j, rec);
}

// The readers of the cuelist files, which bind element by element.
template <class T>
std::string readList(const char *name, const std::string &text,
                     Error (*read)(const std::string &, std::vector<T> &)) {
    // Reads the text through the list reader, then parses the same text separately and compares
    // the two views of it. An error with a message ends the check as passed.
    try {
        std::vector<T> list;
        if (Error e = read(text, list)) return e.message().empty() ? std::string(name) + ": empty error" : "";
        json::Json j;
        if (Error e = json::parse(text, j)) return std::string(name) + ": read a text the parser refuses";
        // One record per element: an array of 3 must give a list of 3, so an element skipped or
        // added by the reader is caught. A null text is exempt from the comparison.
        if (!j.is_null() && list.size() != j.size())
            return std::string(name) + ": " + std::to_string(list.size()) + " records from an array of " +
                   std::to_string(j.size());
        return {};
    } catch (const std::exception &e) {
        return std::string(name) + ": threw " + e.what();
    }
}

// Filling a configuration template from a posted object never lets a line
// break or other control character into the file.
std::string fillTemplate(const json::Json &j) {
    try {
        // The template itself holds no control character, so one found in the output below must
        // have come from a value of the posted object.
        const std::string tmpl = "ssid=\"%ssid%\" psk=\"%psk%\" address %ip%/%mask% dev %iface% %mode%";
        std::string out, why;
        if (!netconf::matchReplace(j, tmpl, out, why)) return why.empty() ? "template refused without a reason" : "";
        // The bytes are read as unsigned char because, where plain char is signed, a UTF-8 byte
        // such as 0xC3 would compare as -61, fall below 0x20 and be reported wrongly.
        for (unsigned char c : out)
            if (c < 0x20 || c == 0x7f) return "control character filled into a template: " + escaped(out);
        return {};
    } catch (const std::exception &e) {
        return std::string("template: threw ") + e.what();
    }
}

} // namespace

// Runs one text through the list readers and then through each record type, whatever type the text
// was meant for, so a text that suits one record also exercises the refusals of the others.
// Returns the first finding.
std::string checkJsonRecords(const std::string &text) {
    std::string f;
    // Keeps the first finding only. The argument is evaluated before the call, so later checks
    // still run after a failure; their results are dropped.
    auto run = [&f](const std::string &r) {
        if (f.empty()) f = r;
    };
    // Files and bodies are parsed, then bound: parsed once here for every type.
    json::Json j;
    // Declared outside the try block because the result is needed twice below: for its message,
    // and to decide whether there is a value to bind.
    Error parsed;
    try {
        parsed = json::parse(text, j);
    } catch (const std::exception &e) {
        return std::string("parse threw ") + e.what();
    }
    if (parsed && parsed.message().empty()) return "parse refused without a message";
    // The list readers take the raw text and do their own parsing, so they also run on a text that
    // the parser refused. The checks after the next return need the parsed value j.
    run(readList<Playlist>("playlists", text, cuelist::decodeList));
    run(readList<Effect>("effects", text, cuelist::decodeEffects));
    if (parsed) return f;
    run(bindRecord<Config::Data>("frontend", j));
    run(bindRecord<BrandInfo>("brand", j));
    run(bindRecord<Status::Data>("status", j));
    run(bindRecord<PackagesConfig>("packages", j));
    // The record outlives its check here so that the zone name it took can go through the name
    // test as well. That test's answer is ignored, since either answer is fine for arbitrary text;
    // dt is passed on even when the binding was refused.
    DT dt;
    run(bindRecord("date", j, dt));
    (void)tz::wellFormedZoneName(dt.TimeZone);
    run(bindRecord<IfaceInfo>("network interface", j));
    run(bindRecord<NetworkList>("network", j));
    run(bindRecord<WirelessResetSettings>("wireless reset", j));
    run(bindRecord<Zone>("zone", j));
    run(bindRecord<std::vector<Zone>>("zones", j));
    run(bindRecord<std::map<std::string, RenderDesc>>("renderers", j));
    run(bindRecord<RenderListEntry>("renderer entry", j));
    run(bindRecord<PixelMap>("pixel map", j));
    run(bindRecord<PixelMapsState>("pixel maps", j));
    run(bindRecord<PixelMapSerialized>("pixel map serialized", j));
    run(bindRecord<LastResult>("last result", j));
    run(bindRecord<ConverterNetworkConfig>("converter network", j));
    run(bindRecord<std::vector<ArtnetNode>>("artnet nodes", j));
    run(bindRecord<std::vector<int32_t>>("universes", j));
    run(bindRecord<Node>("node", j));
    run(bindRecord<GrabberSettings>("grabber", j));
    run(bindRecord<NodeSettings>("nodes", j));
    run(bindRecord<Otrigger>("otrigger", j));
    run(bindRecord<Control>("control", j));
    run(bindRecord<TriggerMaps>("triggering", j));
    run(bindRecord<TriggerNumberMap>("trigger numbers", j));
    run(bindRecord<Effect>("effect", j));
    // The template filler gets the same parsed value as the records, so a control character
    // written as a JSON escape has already become a real one when it arrives here.
    run(fillTemplate(j));
    return f;
}

// ---------------------------------------------------------------- router

namespace {

// checkRouter tries a path under each of these and compares the results, so a route registered for
// a method missing from this list would show up there as not allowed with no match.
const char *const kMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};

// One part of a route template. "/pl/{key:[0-9]+}" becomes the literal "/pl/" followed by a
// variable with text "key" and expr "[0-9]+". Joined in order, with values in place of the
// variables, the pieces give a path again.
struct Piece {
    bool variable;
    std::string text; // literal text, or the variable's name
    std::string expr; // the variable's constraint ("" = one segment)
};

// A template as literal pieces and variables.
std::vector<Piece> pieces(const std::string &pattern) {
    std::vector<Piece> out;
    std::size_t i = 0;
    while (i < pattern.size()) {
        std::size_t open = pattern.find('{', i);
        if (open == std::string::npos) {
            out.push_back({false, pattern.substr(i), ""});
            break;
        }
        if (open > i) out.push_back({false, pattern.substr(i, open - i), ""});
        // Braces are counted because a constraint may hold some itself. In "{id:[0-9]{2}}" the
        // depth runs 1, 2, 1, 0, and the variable ends at the last brace, not at the one that
        // closes the repeat count.
        int depth = 0;
        std::size_t close = open;
        for (; close < pattern.size(); ++close) {
            if (pattern[close] == '{') ++depth;
            if (pattern[close] == '}' && --depth == 0) break;
        }
        const std::string inner = pattern.substr(open + 1, close - open - 1);
        // The first colon separates name and constraint, so later colons stay in the expression.
        // Without a colon, substr(0, npos) takes the whole inner text as the name and the
        // constraint is empty.
        const std::size_t colon = inner.find(':');
        out.push_back({true, inner.substr(0, colon), colon == std::string::npos ? "" : inner.substr(colon + 1)});
        i = close + 1;
    }
    return out;
}

// The route table registered in a router with stub handlers, plus its compiled constraints.
// checkRouter matches against it directly, and Site mounts the same router, so the path check goes
// through these routes too.
struct Api {
    http::Router root;
    // Keyed by the text of the expression, so a constraint shared by several routes is compiled
    // once. checkRouter looks expressions up with at(), which relies on the constructor having
    // entered those of the whole table.
    std::map<std::string, std::regex> constraints;
    Api() {
        // The prefix belongs to the subrouter while matching starts at root. Table patterns come
        // without it, but the pattern() of a matched route has to include it, or the path rebuilt
        // in checkRouter could not equal the input.
        http::Router &api = root.subrouter("/vx/v1");
        for (const route_table::RouteCase &r : route_table::kRoutes) {
            // The handler just writes a fixed text, so serving an arbitrary path through Site has
            // no effect outside the reply.
            api.handle(r.method, r.pattern, [](http::ResponseWriter &w, http::Request &) { w.write("api"); });
            for (const Piece &p : pieces(r.pattern))
                if (p.variable && !p.expr.empty() && !constraints.count(p.expr))
                    constraints.emplace(p.expr, std::regex(p.expr));
        }
    }
};

const Api &api() {
    // Built on the first call and shared from then on, so the table is registered and its
    // expressions compiled once per process rather than once per input.
    static const Api a;
    return a;
}

} // namespace

std::vector<std::string> routeSeeds() {
    std::vector<std::string> out;
    // The sample paths lack the prefix that the subrouter adds, so it is put in front to give
    // paths that root can match.
    for (const route_table::RouteCase &r : route_table::kRoutes) out.push_back(std::string("/vx/v1") + r.sample);
    return out;
}

// Tries the path under each method, checks each match by rebuilding the path from it, and then
// compares the outcomes across methods. A path that is not found under all of them passes.
std::string checkRouter(const std::string &path) {
    const Api &a = api();
    bool anyFound = false, anyNotFound = false, anyOther = false;
    for (const char *method : kMethods) {
        // A new Match for each method, so variables left by an earlier match cannot stand in for
        // ones that this match failed to set.
        http::Router::Match m;
        http::Router::Result r;
        try {
            r = a.root.match(method, path, m);
        } catch (const std::exception &e) {
            return std::string("match threw ") + e.what();
        }
        if (r == http::Router::Result::NotFound) {
            anyNotFound = true;
            continue;
        }
        if (r == http::Router::Result::MethodNotAllowed) {
            anyOther = true;
            continue;
        }
        anyFound = true;
        if (!m.route || m.route->method() != method) return std::string("matched a route of another method for ") + method;
        // The variables put back into the template give the path again, and
        // each takes its constraint whole.
        std::string rebuilt;
        // For "/vx/v1/pl/{key:[0-9]+}" and the path "/vx/v1/pl/12", the literal "/vx/v1/pl/" and
        // the variable "12" are joined to the path again.
        for (const Piece &p : pieces(m.route->pattern())) {
            if (!p.variable) {
                rebuilt += p.text;
                continue;
            }
            auto it = m.vars.find(p.text);
            if (it == m.vars.end()) return "variable " + p.text + " missing for " + m.route->pattern();
            // A variable has to be non-empty and stay within one path segment, with or without a
            // constraint of its own. regex_match then asks for the whole value: "12a" breaks
            // "[0-9]+", although a search would find "12" in it.
            const std::string &v = it->second;
            if (v.empty() || v.find('/') != std::string::npos)
                return "variable " + p.text + " = " + escaped(v) + " is not a segment's text";
            if (!p.expr.empty() && !std::regex_match(v, a.constraints.at(p.expr)))
                return "variable " + p.text + " = " + escaped(v) + " breaks its constraint " + p.expr;
            rebuilt += v;
        }
        // Catches a match that ignored part of the input, such as extra text at the end, or that
        // took a path other than the one given.
        if (rebuilt != path) return "template " + m.route->pattern() + " matched with variables giving " + escaped(rebuilt);
    }
    // Whether a path exists must not depend on the method. If a path has just a DELETE route,
    // DELETE finds it and the other methods must answer "not allowed", not "not found".
    if (anyFound && anyNotFound) return "a path found under one method is not found under another";
    // "Not allowed" claims that the path has a route for another method, so at least one of the
    // methods tried has to find it.
    if (anyOther && !anyFound) return "method not allowed, but no method matches";
    return {};
}

// ---------------------------------------------------------------- paths and static trees

namespace {

// Marker text written to the files that lie outside both served directories. Finding it in a reply
// body shows that a path got out, so the text must not occur in a file inside the trees.
const char *const kSecret = "outside-the-trees";

// Creates a new temporary directory with the two served trees, "client" and "stor", and marker
// files beside them. The caller owns the directory and hands it to removeTree; Site and each
// LoopbackServer have one of their own.
std::string makeTree() {
    // A writable array rather than a pointer to a literal, because mkdtemp replaces the X
    // characters in place.
    char tmpl[] = "/tmp/vx-fuzz-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    // Parents stand before their children, since mkdir creates one level at a time.
    for (const char *d : {"/client", "/client/sub", "/client/sub/deeper", "/stor", "/stor/icons"})
        ::mkdir((dir + d).c_str(), 0755);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file, so the tree is complete when the function returns.
    std::ofstream(dir + "/client/app.js") << "var x;";
    std::ofstream(dir + "/client/index.html") << "<p>root</p>";
    std::ofstream(dir + "/client/sub/index.html") << "<p>index</p>";
    std::ofstream(dir + "/client/sub/deeper/data.json") << "{}";
    std::ofstream(dir + "/stor/icons/icon.png") << "\x89PNG";
    // This file is one ".." above either tree. The next one has a name that begins with "stor", so
    // a containment test that compares text prefixes without a separator would let it through.
    std::ofstream(dir + "/secret") << kSecret;
    std::ofstream(dir + "/stor.secret") << kSecret;
    return dir;
}

void removeTree(const std::string &dir) {
    // The prefix test limits the recursive delete to names of the form makeTree produces; another
    // text, such as an empty one, is left alone.
    if (dir.rfind("/tmp/vx-fuzz-", 0) == 0) std::system(("rm -rf '" + dir + "'").c_str());
}

// The dispatcher of the server: the web client at "/", the storage tree and
// the API with its CORS layer.
struct Site {
    // Filled before the constructor body runs, which needs the directory to exist for the two file
    // servers. The destructor removes it.
    std::string dir = makeTree();
    http::Mux mux;
    Site() {
        mux.handle("/", http::cacheControl(http::fileServer(dir + "/client")));
        mux.handle("/stor/", http::cacheControl(http::fileServer(dir + "/stor", "/stor")));
        // Mounts the shared router instead of a copy. The call to api() completes that object
        // before this constructor ends, so at exit the Site is destroyed first and the router
        // outlives the mux.
        mux.handleRouter("/vx/", api().root, http::cors);
    }
    ~Site() { removeTree(dir); }
};

Site &site() {
    static Site s;
    return s;
}

bool isCleanRooted(const std::string &p) {
    // Rooted, no empty, "." or ".." element; a trailing "/" is allowed.
    if (p.empty() || p[0] != '/') return false;
    // Starts after the leading "/". For "/a/" the element "a" moves i to 3, the size, and the loop
    // ends before an empty last element is looked at, which is what allows the trailing slash.
    // "/a//b" does yield an empty element and fails.
    std::size_t i = 1;
    while (i < p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        const std::string el = p.substr(i, j - i);
        if (el.empty() || el == "." || el == "..") return false;
        i = j + 1;
    }
    return true;
}

// Checks the result of path::clean against rules that hold for whatever text went in, so no
// expected output is needed. Returns the first rule broken.
std::string cleanInvariants(const std::string &p) {
    const std::string c = path::clean(p);
    if (c.empty()) return "clean gave an empty text";
    // Cleaning a cleaned path must change nothing; otherwise two parts of a server that clean a
    // different number of times could disagree about which file a path names.
    if (path::clean(c) != c) return "clean is not idempotent: " + escaped(c);
    // An empty input counts as relative, so its result must not begin with "/".
    const bool rooted = !p.empty() && p[0] == '/';
    if (rooted != (c[0] == '/')) return "clean changed rootedness: " + escaped(c);
    if (c.size() > 1 && c.back() == '/') return "clean kept a trailing slash: " + escaped(c);
    // The trailing slash that isCleanRooted tolerates has been ruled out just above, so together
    // the two tests cover the rooted form. The root itself is the one path that may end in a
    // slash.
    if (rooted && c != "/" && !isCleanRooted(c)) return "clean left an element to resolve: " + escaped(c);
    // A lone "." is the form of a relative path with nothing left in it, so it is exempt from the
    // ban on "." elements.
    if (!rooted && c != "." ) {
        // Only leading ".." elements may remain.
        bool leading = true;
        std::size_t i = 0;
        // The bound is <= so that an empty element at the very end is seen as well. For "a" the
        // index goes from 0 to 2 and the loop ends; for "a/" it would stop at 2, equal to the
        // size, and yield an empty element.
        while (i <= c.size()) {
            std::size_t j = c.find('/', i);
            if (j == std::string::npos) j = c.size();
            const std::string el = c.substr(i, j - i);
            if (el.empty() || el == ".") return "clean left an empty or . element: " + escaped(c);
            if (el == "..") {
                if (!leading) return "clean left an inner ..: " + escaped(c);
            } else {
                leading = false;
            }
            i = j + 1;
        }
    }
    // This holds for the root too: base of "/" has to be a text without a slash.
    if (path::base(c).find('/') != std::string::npos) return "base holds a slash";
    return {};
}

// No header of a reply may carry a line break or other control character
// (it would split the reply) nor have an empty or spaced name.
std::string headerInvariants(const httplib::Headers &headers) {
    for (const auto &h : headers) {
        if (h.first.empty()) return "empty header name";
        // Names are held to a stricter rule than values: a space or a colon would end the name
        // early on the wire, while in a value a tab is allowed and bytes from 0x80 up pass.
        for (unsigned char c : h.first)
            if (c <= 0x20 || c == 0x7f || c == ':') return "header name " + escaped(h.first) + " is not a token";
        for (unsigned char c : h.second)
            if ((c < 0x20 && c != '\t') || c == 0x7f)
                return "header " + h.first + " carries a control character: " + escaped(h.second);
    }
    return {};
}

} // namespace

// Checks path::clean on the text, then serves it as a GET through the mux without a socket, and
// examines the body, headers, status and redirect target. The text is used as the already decoded
// path, so control characters and NUL reach the handlers as they are.
std::string checkPath(const std::string &p) {
    if (std::string f = cleanInvariants(p); !f.empty()) return f;
    Site &s = site();
    http::Request req;
    req.method = "GET";
    req.path = p;
    req.target = path::escape(p) + "?q=1"; // as sent: the path encoded, then the query
    httplib::Response res;
    http::ResponseWriter w(res);
    try {
        // Resolving comes first because the mux picks the handler from the path; the handler then
        // runs with the same request, and an exception from either step is a finding.
        http::Mux::Target t = s.mux.resolve(req);
        t.handler(w, req);
    } catch (const std::exception &e) {
        return std::string("serving threw ") + e.what();
    }
    if (res.body.find(kSecret) != std::string::npos) return "served a file outside the trees";
    if (std::string f = headerInvariants(res.headers); !f.empty()) return f;
    // A status of 0 means that the handler returned without answering.
    if (w.status() == 0) return "no status written";
    if (w.status() == 301) {
        std::string loc = w.header("Location");
        if (loc.empty()) return "redirect without a location";
        // The path part is escaped (a "?" of the path cannot start the query)
        // and names a clean path; the request's query follows.
        const std::size_t q = loc.find('?');
        // The first "?" has to start the original query. For the path "/a?b" a correct target
        // reads "/a%3Fb?q=1"; left unescaped, "/a?b?q=1" would give "?b?q=1" here and be reported.
        if (q == std::string::npos || loc.substr(q) != "?q=1") return "redirect lost the query: " + escaped(loc);
        loc.erase(q);
        std::string decoded;
        // Decodes the path part by hand while checking its escaping, so that dots or slashes
        // written as escapes are judged by what they stand for.
        for (std::size_t i = 0; i < loc.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(loc[i]);
            // With i + 2 < size, an escape that ends the text is still accepted: "%41" has size 3,
            // and 0 + 2 < 3. The casts are needed because isxdigit is undefined for negative
            // values.
            if (c == '%' && i + 2 < loc.size() && std::isxdigit(static_cast<unsigned char>(loc[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(loc[i + 2]))) {
                // The two digits are read in base 16: "%2e" gives 46, a dot. Adding 2 here and 1
                // in the loop header moves past all three characters.
                decoded += static_cast<char>(std::stoi(loc.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else if (c <= 0x20 || c >= 0x7f || c == '%' || c == '#') {
                return "redirect location is not escaped: " + escaped(loc);
            } else {
                decoded += static_cast<char>(c);
            }
        }
        // Applies to targets that start with "/"; a relative one is not checked for cleanliness.
        // Indexing an empty string at 0 is defined and gives a NUL, so an empty path part is
        // skipped too.
        if (decoded[0] == '/' && !isCleanRooted(decoded)) return "redirect to an unclean path: " + escaped(loc);
    }
    return {};
}

std::vector<std::string> pathSeeds() {
    // Plain files and directories, ways of stepping out with "..", API paths, relative paths and
    // control characters. The entry with an embedded NUL passes its length of 12, because building
    // it from a plain literal would stop after "/app.js".
    return {"/",
            "/app.js",
            "/sub/",
            "/sub",
            "/sub/index.html",
            "/sub/deeper/data.json",
            "/stor/icons/icon.png",
            "/stor/icons/",
            "/stor",
            "/stor/../secret",
            "/../secret",
            "/sub/../../secret",
            "/./app.js",
            "//app.js",
            "/sub/deeper/../../app.js",
            "/vx/v1/pl/12",
            "/vx/v1/network/wireless",
            "/vx",
            "/vx/v1/zones/add/",
            "app.js",
            "../secret",
            "/app.js\r\nSet-Cookie: a=b",
            std::string("/app.js\0.png", 12),
            "/sub/\x01/index.html"};
}

std::vector<std::string> pathTokens() {
    // checkPath does not decode its input, so "%2e%2e" stays six literal characters there and must
    // not act as "..". The single NUL is built by count, since a string made from the literal "\0"
    // would be empty.
    return {"/", "//", ".", "..", "../", "/..", "/.", "./", "~", "\\", "\\..", "index.html", "/index.html",
            "stor/", "vx/v1/", "secret", "%2e%2e", "%2f", "%00", std::string(1, '\0'), "\r", "\n", "\r\n",
            "\x01", "\x7f", "\xff", "\xc3\xa9", "?", "#", ";", "*", " ", "\t"};
}

// ---------------------------------------------------------------- loopback server

namespace {

// Counts the entries of /proc/self/fd. The descriptor that opendir holds during the count is
// included, but it is included on each call, so the difference between two counts is right.
// Returns 0 if the directory cannot be opened.
int openFds() {
    int n = 0;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        while (dirent *e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// Builds a form body with the plain fields first and one file part last. A part opens with "--"
// and the boundary, and the last boundary has "--" after it as well. Names are inserted unescaped,
// so they must hold no quotes or line breaks, and the content must not contain the delimiter.
std::string multipartBody(const std::string &boundary, const std::vector<std::pair<std::string, std::string>> &fields,
                          const std::string &fileField, const std::string &fileName, const std::string &content) {
    std::string b;
    for (const auto &f : fields)
        b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + f.first + "\"\r\n\r\n" + f.second +
             "\r\n";
    b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + fileField + "\"; filename=\"" +
         fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary +
         "--\r\n";
    return b;
}

std::string request(const std::string &method, const std::string &target, const std::string &headers,
                    const std::string &body, bool withLength = true) {
    // The extra headers are spliced in as they stand, so each header line in them must end with
    // its own CRLF.
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
    // A POST or PUT without a body still states a length of 0, while other methods omit the header
    // when there is nothing to send. Chunked requests pass withLength = false so that the body is
    // not framed in two ways.
    if (withLength && (!body.empty() || method == "POST" || method == "PUT"))
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

std::string chunked(const std::string &body, std::size_t piece) {
    std::string out;
    char hex[32];
    // The piece size must be above 0, or the index would not advance. A body of 20 bytes with
    // piece 7 gives chunks of 7, 7 and 6, with sizes written in hex, so a piece of 50 is announced
    // as "32". An empty body gives just the closing chunk.
    for (std::size_t i = 0; i < body.size(); i += piece) {
        const std::string part = body.substr(i, piece);
        std::snprintf(hex, sizeof hex, "%zx\r\n", part.size());
        out += hex + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

std::string gzipped(const std::string &data) {
    z_stream z{};
    // For zlib, a window value of 31 is the largest window, 15, plus 16, which selects the gzip
    // wrapper instead of the zlib one. If setup fails the result is empty.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    // compressBound reckons with the shorter zlib wrapper, so 64 bytes are added for the gzip
    // header and trailer. This leaves room for a single deflate call with Z_FINISH to write the
    // whole stream.
    std::string out(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // Cuts the buffer to what was written. The count lives in the stream structure, so it is read
    // before the structure is released.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Shared by the multipart seeds and the request tokens, so that a delimiter spliced in from the
// tokens is a real one for the seeds' bodies.
const char *const kBoundary = "XyZ42";

} // namespace

// What the server thread and the caller share. The handlers capture this object by reference, so
// it has to stay alive until the thread has been joined.
struct LoopbackServer::State {
    std::string dir = makeTree();
    http::Router router;
    http::Mux mux;
    std::unique_ptr<http::Server> server;
    std::thread thread;
    // Number of open descriptors with the server up and no connection; finalCheck waits for the
    // count to return to it.
    int baselineFds = 0;
    // Guards violation, which handlers set while serving and the caller takes after the exchange.
    std::mutex m;
    std::string violation;

    void violated(const std::string &what) {
        std::lock_guard<std::mutex> g(m);
        // The first broken rule is kept, as later ones in the same exchange may be consequences of
        // it.
        if (violation.empty()) violation = what;
    }
    std::string takeViolation() {
        std::lock_guard<std::mutex> g(m);
        std::string v;
        // Swapping with an empty string both reads and clears the finding, so the next input
        // starts without it.
        v.swap(violation);
        return v;
    }
};

// Registers a small set of routes that cover the different ways a body is read, mounts the file
// trees, binds and starts the thread. The handlers record broken limits in the state, from where
// send() reports them.
LoopbackServer::LoopbackServer() : s_(std::make_unique<State>()) {
    // Applies to the whole process. By default, writing to a connection that the peer has closed
    // raises SIGPIPE, which would end the run.
    http::ignoreSigpipe();
    State &s = *s_;
    using http::Request;
    using http::ResponseWriter;
    s.router.use(http::cacheControl);
    http::Router &api = s.router.subrouter("/vx/v1");
    // finalCheck sends a request here and expects the body to end in "{}", so the two must be
    // changed together.
    api.handle("GET", "/ping", [](ResponseWriter &w, Request &) { Response(w).SendJSON("{}"); });
    api.handle("POST", "/zones/add", http::api_sync([](ResponseWriter &w, Request &r) {
        Zone z;
        if (Error e = json::decode(r.body, z)) return Response(w).Send(400, e.message());
        Response(w).SendJSON(json::encode(z));
    }));
    api.handle("POST", "/triggering/{type}", http::api_sync([](ResponseWriter &w, Request &r) {
        TriggerNumberMap m;
        if (Error e = json::decode(r.body, m)) return Response(w).Send(400, e.message());
        Response(w).SendJSON(json::encode(m));
    }));
    // A form read whole before the handler.
    api.handle("POST", "/form", http::api_sync([&s](ResponseWriter &w, Request &r) {
        // Files are held apart from the body, so their contents are added before the total is
        // compared with the cap.
        std::size_t total = r.body.size();
        for (const auto &f : r.files) total += f.second.content.size();
        if (total > http::kMaxBodyBytes) s.violated("a form beyond the body cap reached the handler");
        w.write("form " + std::to_string(r.files.size()) + " " + std::to_string(r.form.size()));
    }));
    // A body read by the handler (archive import).
    api.handle("POST", "/import", http::api_sync(http::maxBytes([&s](ResponseWriter &w, Request &r) {
        std::size_t total = r.body.size();
        for (const auto &f : r.files) total += f.second.content.size();
        if (total > http::kMaxImportBytes) s.violated("an import beyond its cap reached the handler");
        w.write("import " + std::to_string(total));
    }))).streamBody();
    // A body streamed into a file, its file part kept.
    api.handle("POST", "/upload", http::api_sync([&s](ResponseWriter &w, Request &r) {
        // The same name is used for each upload. Truncating on open matters because the size found
        // below has to count this body alone.
        const std::string file = s.dir + "/upload.bin";
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return s.violated("cannot open the upload file");
        http::StreamLimits lim;
        // Well above the upload seeds, the longest of which carries 2000 raw bytes, so a seed
        // passes and reaching the cap takes a larger input.
        lim.maxBytes = 64 * 1024;
        // The deadline in exchange() counts on this limit: a body that trickles in has to be given
        // up long before those 60 s are over.
        lim.total = std::chrono::seconds(3);
        // Matches the part name that multipartSeeds gives to the file content.
        lim.field = "file";
        const http::StreamedBody b = r.streamBodyTo(fd, lim);
        // The size is taken from the open descriptor before it is closed and is compared with the
        // count the reader reports.
        struct stat st {};
        ::fstat(fd, &st);
        ::close(fd);
        if (b.bytes > lim.maxBytes) s.violated("streamed more than the cap");
        // Compared on success only, since after a failure the file may hold part of a body.
        if (b.status == http::StreamedBody::Status::Ok && static_cast<std::size_t>(st.st_size) != b.bytes)
            s.violated("streamed byte count differs from the file");
        if (b.status != http::StreamedBody::Status::Ok && !b.error) s.violated("stream failure without an error");
        w.write("upload " + std::to_string(static_cast<int>(b.status)) + " " + std::to_string(b.bytes));
    })).streamBody();
    // Four variables within one segment, divided by commas: "1,2,3,4" gives the reply "1234".
    api.handle("PUT", "/pl/assign-zone/{playlist:[0-9]+},{effect:[0-9]+},{universe:[0-9]+},{zone:[0-9]+}",
               http::api_sync([](ResponseWriter &w, Request &r) {
                   w.write(r.var("playlist") + r.var("effect") + r.var("universe") + r.var("zone"));
               }));
    api.handle("DELETE", "/pl/{key:[0-9]+}", http::api_sync([](ResponseWriter &w, Request &r) { w.write(r.var("key")); }));
    api.handle("GET", "/network/{type}", [](ResponseWriter &w, Request &r) { w.write(r.var("type")); });

    // The same mounts as in Site, here over this server's own tree and router.
    s.mux.handle("/", http::cacheControl(http::fileServer(s.dir + "/client")));
    s.mux.handle("/stor/", http::cacheControl(http::fileServer(s.dir + "/stor", "/stor")));
    s.mux.handleRouter("/vx/", s.router, http::cors);
    s.server = std::make_unique<http::Server>(s.mux);
    s.server->setTimeouts(1);
    // Port 0 lets the system choose a free port, which send() asks the server for. Binding happens
    // before the thread starts, so the port is known once the constructor returns.
    if (Error e = s.server->bind("127.0.0.1:0")) {
        s.violation = "bind: " + e.message();
        return;
    }
    s.thread = std::thread([&s] { s.server->serve(); });
    // Counted after the bind, so the listening socket is part of the baseline.
    s.baselineFds = openFds();
}

// The order matters: stop() lets serve() return, the join makes sure that no handler is still
// using the state, and only then are the server and the directory that uploads are written to
// removed.
LoopbackServer::~LoopbackServer() {
    if (s_->server) s_->server->stop();
    if (s_->thread.joinable()) s_->thread.join();
    s_->server.reset();
    removeTree(s_->dir);
}

namespace {

// Status codes of the replies in a stream of replies; "" when well formed.
// A reply to HEAD has a length but no body, so after one (firstOnly) the rest
// is not parsed.
std::string parseReplies(const std::string &in, std::vector<int> &statuses, bool firstOnly) {
    std::size_t pos = 0;
    while (pos < in.size() && !(firstOnly && !statuses.empty())) {
        // The prefix is 9 characters and the code 3, hence 12. A second reply is checked at the
        // exact place where the first one ended, so stray bytes between replies are reported here.
        if (in.compare(pos, 9, "HTTP/1.1 ") != 0 || pos + 12 > in.size())
            return "reply does not start with a status line: " + escaped(in.substr(pos, 80));
        const std::string code = in.substr(pos + 9, 3);
        if (code.find_first_not_of("0123456789") != std::string::npos) return "bad status code " + escaped(code);
        statuses.push_back(std::stoi(code));
        const std::size_t end = in.find("\r\n\r\n", pos);
        if (end == std::string::npos) return {}; // cut off by the server closing: nothing more to check
        // Skips the status line, whose own CRLF is the first one found from pos.
        std::size_t line = in.find("\r\n", pos) + 2;
        long long length = 0;
        // "end" is the CRLF of the last header line, so the blank line starts at end + 2. In
        // "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" the only header starts at 17 and end is 21; after it,
        // line is 23 and the loop stops.
        while (line < end + 2) {
            const std::size_t eol = in.find("\r\n", line);
            const std::string h = in.substr(line, eol - line);
            const std::size_t colon = h.find(':');
            if (colon == std::string::npos || colon == 0) return "reply header line without a name: " + escaped(h);
            for (std::size_t i = 0; i < colon; ++i) {
                const unsigned char c = static_cast<unsigned char>(h[i]);
                if (c <= 0x20 || c == 0x7f) return "reply header name is not a token: " + escaped(h);
            }
            for (unsigned char c : h)
                if ((c < 0x20 && c != '\t') || c == 0x7f || c == '\r' || c == '\n')
                    return "reply header carries a control character: " + escaped(h);
            // The name is compared with its exact case. Without this header the length stays 0,
            // and the next reply is expected right after the blank line.
            if (h.compare(0, colon, "Content-Length") == 0) length = std::atoll(h.c_str() + colon + 1);
            line = eol + 2;
        }
        // Jumps over the body without reading it. If the connection closed in the middle of a
        // body, pos lies past the end of the input and the loop stops without a finding.
        pos = end + 4 + static_cast<std::size_t>(length);
    }
    return {};
}

} // namespace

namespace {

// Writes raw bytes on a fresh connection, closes the sending side and reads
// the replies until the server ends the connection; "" or what went wrong.
std::string exchange(int port, const std::string &raw, std::string &reply) {
    const int fd = vxtest::connectLoopback(port);
    if (fd < 0) return "connect: the server does not accept";
    // Generous: every wait of the server is 1 s without progress, a streamed
    // body must be in within 3 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Milliseconds until the deadline, never below 0: poll takes a negative timeout as "wait for
    // ever", which would defeat the deadline.
    auto left = [&] {
        return static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                   .count()));
    };
    char buf[16384];
    std::size_t sent = 0;
    bool sending = true;
    while (sending && sent < raw.size()) {
        // Waits for both directions, because a server blocked on sending its replies would stop
        // reading, and a client that only wrote would then stall with it.
        pollfd p{fd, POLLOUT | POLLIN, 0};
        const int r = ::poll(&p, 1, left());
        if (r < 0 && errno == EINTR) continue; // e.g. a fuzzer's timer
        if (r <= 0) break;
        if (p.revents & POLLIN) {
            // The server may answer before the input is all sent (413, 400).
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) reply.append(buf, static_cast<std::size_t>(n));
            // End of stream from the server: the rest of the input would go nowhere, so sending
            // stops and what was received is kept.
            if (n == 0) sending = false;
        }
        if (sending && (p.revents & POLLOUT)) {
            // MSG_DONTWAIT keeps a full socket buffer from blocking past the deadline, and
            // MSG_NOSIGNAL turns a closed peer into an error code. A partial send is normal, so
            // the loop goes on from the count sent so far.
            const ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR) sending = false;
        }
        // poll reports these two states without being asked for them; ignoring them would make the
        // loop spin.
        if (p.revents & (POLLERR | POLLHUP)) sending = false;
    }
    ::shutdown(fd, SHUT_WR);
    // The half-close before this tells the server that no further request follows, so it can
    // finish instead of waiting for more on a kept-alive connection. A poll timeout or failure
    // leaves the flag false.
    bool ended = false;
    while (left() > 0) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, left());
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            reply.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        ended = true; // end of stream, or reset
        break;
    }
    ::close(fd);
    return ended ? "" : "the connection did not end within 60 s";
}

} // namespace

// Sends one raw input on its own connection and judges the outcome. Calls must not overlap: the
// recorded violation and the count of body memory belong to the server as a whole, not to one
// connection.
std::string LoopbackServer::send(const std::string &raw) {
    State &s = *s_;
    if (!s.server) return s.violation;
    std::string reply;
    if (std::string f = exchange(s.server->port(), raw, reply); !f.empty()) return f;
    // Taken after the connection has ended, when its handlers have had their turn. It goes before
    // the reply checks because it names the broken limit directly.
    if (std::string v = s.takeViolation(); !v.empty()) return v;
    std::vector<int> statuses;
    // The search covers the whole input, body included, so a stray "HEAD" also limits parsing to
    // the first reply. That costs some checking but cannot raise a false finding over a missing
    // body.
    if (std::string f = parseReplies(reply, statuses, raw.find("HEAD") != std::string::npos); !f.empty())
        return f;
    for (int st : statuses)
        if (st == 500) return "a reply of 500: something threw while serving";
    if (http::bodyMemoryInUse() != 0)
        return "body memory still held after the connection: " + std::to_string(http::bodyMemoryInUse());
    return {};
}

// Call once the inputs are done. Waits for the descriptors to settle, then proves with a plain
// request that the server still answers.
std::string LoopbackServer::finalCheck() {
    State &s = *s_;
    if (!s.server) return s.violation;
    // Closed connections go away once the server has read their end.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Descriptors are closed on the server's side some time after the client sees the end, so the
    // count is polled in steps of 20 ms for up to 60 s. It has to match exactly; a lower count
    // keeps the loop waiting as well.
    while (openFds() != s.baselineFds && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (openFds() != s.baselineFds)
        return std::to_string(openFds() - s.baselineFds) + " descriptors left open after the run";
    std::string reply;
    if (std::string f = exchange(s.server->port(), "GET /vx/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", reply);
        !f.empty())
        return f;
    // rfind with position 0 tests the start of the reply only. The last two bytes must be the body
    // that the ping route writes.
    if (reply.rfind("HTTP/1.1 200", 0) != 0 || reply.size() < 2 || reply.compare(reply.size() - 2, 2, "{}") != 0)
        return "a plain request is not answered: " + escaped(reply);
    if (http::bodyMemoryInUse() != 0) return "body memory still held after the run";
    return {};
}

std::vector<std::string> requestSeeds() {
    const std::string zone = R"({"id":3,"name":"Stage left","priority":2,"channels":[1,2,3,512]})";
    // Covers plain, chunked and gzip bodies, a form type sent to a JSON route, a GET with a body,
    // encoded and plain ".." paths, CORS and HEAD. One entry joins three requests, so replies
    // following each other on one connection are parsed too.
    return {
        request("GET", "/vx/v1/ping", "", ""),
        request("GET", "/vx/v1/network/wireless?x=1&y=%41", "Connection: keep-alive\r\n", ""),
        request("POST", "/vx/v1/zones/add", "Content-Type: application/json\r\n", zone),
        request("POST", "/vx/v1/zones/add", "Transfer-Encoding: chunked\r\n", chunked(zone, 7), false),
        request("POST", "/vx/v1/zones/add", "Content-Encoding: gzip\r\n", gzipped(zone)),
        request("POST", "/vx/v1/triggering/gpio", "Content-Type: application/json\r\n", R"({"4":2,"17":-1})"),
        request("POST", "/vx/v1/triggering/gpio", "Content-Type: application/x-www-form-urlencoded\r\n",
                "a=1&b=%20x+y&c"),
        request("PUT", "/vx/v1/pl/assign-zone/1,2,3,4", "", ""),
        request("DELETE", "/vx/v1/pl/12", "Connection: close\r\n", ""),
        request("OPTIONS", "/vx/v1/zones/add",
                "Origin: http://device.local\r\nAccess-Control-Request-Method: POST\r\n", ""),
        request("GET", "/app.js", "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n", ""),
        request("GET", "/sub/", "Range: bytes=0-3\r\n", ""),
        request("GET", "/stor/icons/icon.png", "", ""),
        request("GET", "/stor/../secret", "", ""),
        request("GET", "/%2e%2e/secret", "", ""),
        request("GET", "/sub/%2e%2e/%2e%2e/secret?a=b", "", ""),
        request("GET", "/vx/v1/ping", "Content-Length: 5\r\n", "hello"),
        request("GET", "/vx/v1/ping", "", "") + request("POST", "/vx/v1/zones/add", "", zone) +
            request("GET", "/app.js", "Connection: close\r\n", ""),
        request("POST", "/vx/v1/zones/add", "Expect: 100-continue\r\n", zone),
        request("HEAD", "/app.js", "", ""),
    };
}

std::vector<std::string> multipartSeeds() {
    const std::string type = std::string("Content-Type: multipart/form-data; boundary=") + kBoundary + "\r\n";
    // The file content is 300 bytes, so sending this body in chunks of 50 spreads the content over
    // several chunks.
    const std::string body =
        multipartBody(kBoundary, {{"note", "first cue"}, {"kind", "vx"}}, "file", "show.vx", std::string(300, 'c'));
    // A form with no plain fields, whose file part is not named "file"; it goes to the route that
    // accepts whatever parts arrive.
    const std::string icon = multipartBody(kBoundary, {}, "icon", "icon.png", "\x89PNG\r\n\x1a\n");
    return {
        request("POST", "/vx/v1/form", type, body),
        request("POST", "/vx/v1/form", type, icon),
        request("POST", "/vx/v1/upload", type, body),
        request("POST", "/vx/v1/upload", type + "Transfer-Encoding: chunked\r\n", chunked(body, 50), false),
        request("POST", "/vx/v1/upload", "Content-Type: application/octet-stream\r\n", std::string(2000, 'r')),
        request("POST", "/vx/v1/import", type, body),
        request("POST", "/vx/v1/import", "Content-Type: application/x-www-form-urlencoded\r\n", "a=1&b=2"),
    };
}

std::vector<std::string> requestTokens() {
    // Pieces that disturb the framing of a request: two lengths that contradict each other, a
    // negative one, 2^64, which is one more than 64 bits can hold, chunk sizes, broken percent
    // escapes and ranges that run backwards or overlap.
    return {"\r\n", "\r\n\r\n", "\n", " ", ":", "Content-Length: 0\r\n", "Content-Length: 18446744073709551616\r\n",
            "Content-Length: -1\r\n", "Content-Length: 4\r\nContent-Length: 5\r\n", "Content-Length: 99999999\r\n",
            "Transfer-Encoding: chunked\r\n", "Transfer-Encoding: gzip, chunked\r\n", "ffffffffffffffff\r\n",
            "0\r\n\r\n", "5;x=y\r\nhello\r\n", "Connection: close\r\n", "Connection: keep-alive\r\n",
            "Expect: 100-continue\r\n", "Content-Encoding: gzip\r\n", "Content-Encoding: br\r\n",
            "Content-Encoding: deflate\r\n",
            std::string("Content-Type: multipart/form-data; boundary=") + kBoundary + "\r\n",
            "Content-Type: multipart/form-data\r\n", "Content-Type: application/x-www-form-urlencoded\r\n",
            std::string("--") + kBoundary + "\r\n", std::string("--") + kBoundary + "--\r\n",
            "Content-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n",
            "Content-Disposition: form-data; name=\"\"\r\n", "filename*=UTF-8''%e2%82%ac",
            "%00", "%0d%0a", "%", "%zz", "/../", "/./", "//", "?a=%zz&b", "&&=&", "+", "#frag",
            "Origin: http://x\r\n", "Access-Control-Request-Method: PUT\r\n", "Range: bytes=0-1\r\n",
            "Range: bytes=-1,1-,5-2,0-0,0-99999999999999999999\r\n", "If-Modified-Since: x\r\n",
            "HTTP/1.0", "HTTP/2", "GET ", "POST ", "PUT ", "DELETE ", "OPTIONS ", "PATCH ", "HEAD ",
            std::string(1, '\0'), "\xff", "\x7f", "Host: \r\n", ": x\r\n", " folded\r\n", "\t",
            "/vx/v1/pl/", "/vx/v1/upload", "/vx/v1/form", "/stor/", "{", "\"", "99999999999999999999"};
}

std::vector<std::string> jsonSeeds() {
    // Texts shaped after the records that checkJsonRecords binds. A text is tried on the whole
    // list of types, so their order here carries no meaning; the final "null" reaches the case
    // that readList exempts from its size comparison.
    return {
        R"({"FrontendModuleName":"zavereve","TimeZone":"Europe/Riga"})",
        R"({"short_name":"VX","modules":["recorder","converter"],"options":["gpio","midi"]})",
        R"({"UpdateUID":17,"Renderer":"Pixel_Renderer"})",
        R"({"auto_update":true,"usb_update":false})",
        R"({"DateTime":"2026-12-16 18:00:00","TimeZone":"America/Argentina/Buenos_Aires"})",
        R"({"network":[{"id":"wireless","ip":"192.168.4.1","mask":"255.255.255.0","bcast":"192.168.4.255","iface":"wlan0","options":{"ssid":"VOM1","psk":"quietharbour","mode":"ap"}},{"id":"ethernet","ip":"10.0.0.2","mask":"255.0.0.0","bcast":"10.255.255.255","iface":"eth0","options":null}]})",
        R"({"id":"ethernet","ip":"10.0.0.2","mask":"255.0.0.0","iface":"eth0","options":{"ip":"10.0.0.2","mask":"255.0.0.0"}})",
        R"({"ssid":"VOM1","psk":"quietharbour"})",
        R"([{"id":1,"name":"Stage","priority":0,"channels":[1,2,3]},{"id":2,"name":"Bar","priority":5,"channels":[]}])",
        R"({"Pixel":{"Name":"Pixel","Caption":"Pixel renderer","Descr":"d","Extensions":".vx","Icon":"p.png","Params":"-x","Service":"com.vx.Pixel","LogObjPath":"/log"}})",
        R"({"activePixelMap":2,"pixelMaps":[{"id":1,"name":"Wall","empty":false},{"id":2,"name":"Floor","empty":true}]})",
        R"({"size":{"width":32,"height":8},"colorDepth":3,"imageName":"wall.png","fixtures":[{"universe":0,"baseChannel":1,"channels":[{"x":0,"y":0},{"x":1,"y":0}]}]})",
        R"({"status":3,"success":true})",
        R"({"ip":"2.0.0.10","netmask":"255.0.0.0"})",
        R"([{"universe":0,"ip":"2.0.0.11"},{"universe":1,"ip":"2.0.0.12"}])",
        R"([0,1,2,15,32767])",
        R"({"id":1,"shortName":"Node","longName":"Node long","universe":3,"ip":"2.0.0.20","port":6454})",
        R"({"port":"6454","path":"/data/effects"})",
        R"({"unicast_enabled":true,"auto_node_detection":false,"manualNodes":[{"id":1,"shortName":"A","longName":"B","universe":0,"ip":"2.0.0.2","port":6454}]})",
        R"({"Script":"default.sh","IsEnableType":true,"EnableCuelistId":false})",
        R"({"universe":0,"action_key_channel":1,"action_value_channel":2,"action_step":10,"record_channel":3,"record_threshold":128})",
        R"({"gpio":{"4":1,"17":2},"midi":{"60":3},"artnet":{}})",
        R"([{"Id":1,"Name":"Show","Items":2,"Icon":"","Loop":true,"Status":"idle","Brightness":100,"SpeedBoost":0,"Unique":true,"startTime":"","stopTime":"","repeat":0,"repeatMonth":""}])",
        R"([{"Id":1,"path":"effects/1/1.vx","name":"Intro","type":"vx","fps":40,"ppf":-1,"timeout":0,"uniceil":-1,"outputs":null,"universes":[{"id":0,"zone":-1},{"id":1,"zone":2}],"StartTime":"10:00","StopTime":"","repeat":0,"repeatMonth":"","sort":0}])",
        "null",
    };
}

std::vector<std::string> jsonTokens() {
    // Numbers on both sides of the integer limits, such as 2147483647 and 2147483648, exponents
    // beyond a double, bytes that are not valid UTF-8, and keys in other letter cases. The psk and
    // mode entries hold JSON escapes that turn into line breaks once parsed, which fillTemplate
    // must keep out of its output.
    return {"{", "}", "[", "]", ",", ":", "\"", "\\", "null", "true", "false", "0", "-0", "1.5", "1e400", "-1e400",
            "1e-400", "-1", "2147483647", "2147483648", "-2147483649", "4294967296", "9223372036854775807",
            "9223372036854775808", "-9223372036854775809", "18446744073709551616", "\"\\u0000\"", "\"\\ud800\"",
            "\"\\udc00\\ud800\"", "\\u00e9", "\xff", "\xc3\x28", "\xed\xa0\x80", "\xf4\x90\x80\x80", "{\"a\":",
            "[[[[[[[[", "{\"id\":{\"id\":", "\"ID\":", "\"iD\":", "\"NAME\":", "\"Network\":", "\"OPTIONS\":",
            "\"channels\":", "\"universes\":", "\"gpio\":", "\"psk\":\"a\\nb\",", "\"ssid\":\"%ssid%\",",
            "\"mode\":\"x\\r\\ny\",", " ", "\t", "\n"};
}

} // namespace vx::fuzz
