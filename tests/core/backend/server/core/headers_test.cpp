// Reply headers never carry a control character: a request's text echoed into
// a header (a redirect's location, the CORS origin) cannot split the reply. A
// redirect's location is the escaped path, so a "?", "%" or "#" of the path
// stays part of it.

#include "http/cors.h"
#include "http/request.h"
#include "http/router.h"
#include "http/static_files.h"
#include "http/transport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

using namespace vx;

namespace {

bool anyControl(const httplib::Headers &headers) {
    for (const auto &h : headers)
        for (unsigned char c : h.first + h.second)
            if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    return false;
}

} // namespace

TEST(ReplyHeaders, FieldsWithControlCharactersAreNotSet) {
    struct Case {
        std::string name, value;
        bool set;
    };
    const Case cases[] = {
        {"X-Plain", "value", true},
        {"X-Tab", "a\tb", true},
        {"X-Text", "caf\xc3\xa9", true},
        {"X-Crlf", "a\r\nSet-Cookie: x=1", false},
        {"X-Cr", "a\rb", false},
        {"X-Lf", "a\nb", false},
        {"X-Nul", std::string("a\0b", 3), false},
        {"X-Del", "a\x7f", false},
        {"X Space", "v", false},
        {"X-Colon:", "v", false},
        {"", "v", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name + "=" + c.value);
        httplib::Response res;
        http::ResponseWriter w(res);
        w.setHeader(c.name, c.value);
        EXPECT_EQ(res.headers.count(c.name), c.set ? 1u : 0u);
        httplib::Response added;
        http::ResponseWriter a(added);
        a.addHeader(c.name, c.value);
        EXPECT_EQ(added.headers.count(c.name), c.set ? 1u : 0u);
    }
    // A refused value replaces nothing with itself: the old one goes too.
    httplib::Response res;
    http::ResponseWriter w(res);
    w.setHeader("Location", "/old");
    w.setHeader("Location", "/new\r\nX: y");
    EXPECT_FALSE(anyControl(res.headers));
    EXPECT_EQ(w.header("Location"), "");
}

TEST(ReplyHeaders, EchoedRequestTextCannotSplitTheReply) {
    http::Router router;
    router.handle("GET", "/vx/v1/ping", [](http::ResponseWriter &w, http::Request &) { w.write("pong"); });
    http::Mux mux;
    mux.handleRouter("/vx/", router, http::cors);
    struct Case {
        const char *what;
        std::string path, origin;
        int status;
    };
    const Case cases[] = {
        // An unclean path is redirected to its clean form, which echoes it.
        {"redirect", "/vx/v1/../v1/ping\r\nSet-Cookie: x=1", "", 404},
        {"redirect with a bare CR", "//vx/v1/ping\rX: y", "", 404},
        // The CORS layer echoes the origin.
        {"origin", "/vx/v1/ping", "http://device.local\rSet-Cookie: x=1", 200},
        {"origin with a line feed", "/vx/v1/ping", "http://a\nX: y", 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        http::Request req;
        req.method = "GET";
        req.path = c.path;
        req.target = c.path;
        if (!c.origin.empty()) req.headers.emplace("Origin", c.origin);
        httplib::Response res;
        http::ResponseWriter w(res);
        mux.resolve(req).handler(w, req);
        EXPECT_EQ(w.status(), c.status);
        EXPECT_FALSE(anyControl(res.headers));
    }
    // A plain origin is still echoed.
    http::Request req;
    req.method = "GET";
    req.path = req.target = "/vx/v1/ping";
    req.headers.emplace("Origin", "http://device.local");
    httplib::Response res;
    http::ResponseWriter w(res);
    mux.resolve(req).handler(w, req);
    EXPECT_EQ(w.header("Access-Control-Allow-Origin"), "http://device.local");
}

TEST(ReplyHeaders, RedirectsEscapeThePath) {
    char tmpl[] = "/tmp/vx-headers-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    ::mkdir((dir + "/a?b").c_str(), 0755);
    ::mkdir((dir + "/50%").c_str(), 0755);
    http::Mux mux;
    mux.handle("/", http::fileServer(dir));
    struct Case {
        std::string path; // decoded, as the transport hands it on
        std::string location;
    };
    const Case cases[] = {
        {"//x?y/z", "/x%3Fy/z?a=1"},               // the dispatcher's clean-path redirect
        {"/50%/../50%2525//", "/50%252525/?a=1"},
        {"//caf\xc3\xa9 #1", "/caf%C3%A9%20%231?a=1"},
        {"/a?b", "a%3Fb/?a=1"},                     // the file server's directory redirect
        {"/50%", "50%25/?a=1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        http::Request req;
        req.method = "GET";
        req.path = c.path;
        req.target = "/ignored?a=1";
        httplib::Response res;
        http::ResponseWriter w(res);
        mux.resolve(req).handler(w, req);
        EXPECT_EQ(w.status(), 301);
        EXPECT_EQ(w.header("Location"), c.location);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}
