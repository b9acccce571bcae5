// The HTTP transport on loopback: body cap before the API lock, requests
// served by workers up to the limit (the rest wait their turn), connections
// held by the loop until their head is in (floods give way to each other, not
// to a kept-alive client), bodies charged to the memory bound for what they
// received and ended when too slow, cut bodies kept from handlers, framing
// faults answered at once, half-closed clients, one segment per small reply,
// streaming bodies into files and replies from files, the after-write hook,
// time-outs for stalled clients, CORS, the static trees and path cleaning.

#include "http/cors.h"
#include "http/middleware.h"
#include "http/router.h"
#include "http/static_files.h"
#include "http/transport.h"
#include "response.h"
#include "util/app.h"
#include "util/files.h"
#include "../server_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace vx;
using namespace std::chrono_literals;

namespace {
std::string readReply(int fd, int seconds = 20);
std::string fileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// The reply body of a raw exchange ("" when no complete head came).
std::string replyBody(const std::string &reply) {
    const std::size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}
} // namespace

namespace {

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        http::ignoreSigpipe();
        char tmpl[] = "/tmp/vx-transport-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        ::mkdir((dir_ + "/client").c_str(), 0755);
        ::mkdir((dir_ + "/client/sub").c_str(), 0755);
        ::mkdir((dir_ + "/stor").c_str(), 0755);
        std::ofstream(dir_ + "/client/app.js") << "var x;";
        std::ofstream(dir_ + "/client/sub/index.html") << "<p>index</p>";
        std::ofstream(dir_ + "/stor/icon.png") << "\x89PNG";
        std::ofstream(dir_ + "/secret") << "outside";

        router_.use(http::cacheControl);
        http::Router &api = router_.subrouter("/vx/v1");
        api.handle("GET", "/ping", [](http::ResponseWriter &w, http::Request &) { Response(w).SendJSON("{}"); });
        api.handle("POST", "/echo", http::api_sync([](http::ResponseWriter &w, http::Request &r) {
            Response(w).SendJSON(std::to_string(r.body.size()));
        }));
        api.handle("POST", "/form", http::api_sync([](http::ResponseWriter &w, http::Request &r) {
            const http::FormFile *f = r.file("icon");
            w.write(f ? f->filename + ":" + f->content + ":" + r.formValue("note") : "none");
        }));
        api.handle("POST", "/import", http::api_sync(http::maxBytes([](http::ResponseWriter &w, http::Request &r) {
            w.write("import " + std::to_string(r.body.size()) + " " + r.formValue("a"));
        }))).streamBody();
        api.handle("GET", "/wait", [this](http::ResponseWriter &w, http::Request &) {
            std::unique_lock<std::mutex> l(m_);
            ++inside_;
            cv_.notify_all();
            cv_.wait_for(l, 10s, [&] { return inside_ >= kParallel || release_; });
            w.write(std::to_string(inside_));
        });
        api.handle("PUT", "/reboot", [this](http::ResponseWriter &w, http::Request &) {
            Response(w).Finish();
            w.afterWrite([this] {
                // The reply must already be with the client: wait for it to say so.
                std::unique_lock<std::mutex> l(m_);
                hookSawReply_ = cv_.wait_for(l, 10s, [&] { return clientGotReply_; });
                hookRan_ = true;
                cv_.notify_all();
            });
        });
        // Streams its body into upload.bin under the lock; answers the outcome.
        api.handle("POST", "/upload", http::api_sync([this](http::ResponseWriter &w, http::Request &r) {
            const std::string path = dir_ + "/upload.bin";
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            http::StreamLimits lim;
            lim.maxBytes = 1000;
            lim.total = uploadTotal_;
            lim.field = "file";
            http::StreamedBody b = r.streamBodyTo(fd, lim);
            ::close(fd);
            static const char *const names[] = {"ok", "too-large", "timed-out", "unreadable", "write-failed"};
            if (b.status != http::StreamedBody::Status::Ok) ::unlink(path.c_str());
            w.write(std::string(names[static_cast<int>(b.status)]) + " " + std::to_string(b.bytes) + " " +
                    b.filename + " " + r.formValue("note") + " " + std::to_string(r.body.size()));
        })).streamBody();
        api.handle("GET", "/download", [this](http::ResponseWriter &w, http::Request &) {
            int fd = ::open((dir_ + "/download.bin").c_str(), O_RDONLY | O_CLOEXEC);
            if (Error e = w.sendFile(fd, "application/octet-stream")) w.write("failed " + e.message());
        });
        // Holds its connection until released (one by one, or all at TearDown).
        api.handle("GET", "/hold", [this](http::ResponseWriter &w, http::Request &) {
            std::unique_lock<std::mutex> l(m_);
            ++holding_;
            cv_.notify_all();
            cv_.wait_for(l, 60s, [&] { return release_ || releaseOne_ > 0; });
            if (!release_ && releaseOne_ > 0) --releaseOne_;
            w.write("held");
        });
        api.handle("POST", "/order", [this](http::ResponseWriter &w, http::Request &r) {
            std::lock_guard<std::mutex> l(m_);
            order_.push_back(r.header("X-Client"));
            w.write(r.readError() ? "cut" : std::to_string(r.body.size()));
        });
        // Applies whatever body reaches it, as a handler that does not look
        // at the read error would.
        api.handle("POST", "/apply", [this](http::ResponseWriter &w, http::Request &r) {
            std::lock_guard<std::mutex> l(m_);
            applied_ += r.body;
            w.write("applied");
        });
        api.handle("GET", "/var/{v}", [](http::ResponseWriter &w, http::Request &r) { w.write(r.var("v")); });
        api.handle("GET", "/throw", [](http::ResponseWriter &, http::Request &) -> void {
            throw std::runtime_error("boom");
        });

        mux_.handle("/", http::cacheControl(http::fileServer(dir_ + "/client")));
        mux_.handle("/stor/", http::cacheControl(http::fileServer(dir_ + "/stor", "/stor")));
        mux_.handleRouter("/vx/", router_, http::cors);
        // The usual time-outs: a loaded machine can keep a client from sending
        // for a second or more after it connected. Tests of stalled clients use
        // hasty_, whose 1 s time-out notices the stall quickly.
        server_ = std::make_unique<http::Server>(mux_);
        ASSERT_TRUE(server_->bind("127.0.0.1:0").ok());
        thread_ = std::thread([this] { server_->serve(); });
        hasty_ = std::make_unique<http::Server>(mux_);
        hasty_->setTimeouts(1);
        ASSERT_TRUE(hasty_->bind("127.0.0.1:0").ok());
        hastyThread_ = std::thread([this] { hasty_->serve(); });
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> l(m_);
            release_ = true;
            clientGotReply_ = true;
        }
        cv_.notify_all();
        server_->stop();
        hasty_->stop();
        thread_.join();
        hastyThread_.join();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    // A plain TCP connection to the server (server_ unless given), for
    // requests the client library won't send.
    int rawConnect(const http::Server *to = nullptr) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>((to ? to : server_.get())->port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    // Everything the server sends until it closes (closed = true) or a read
    // waits that long.
    static std::string readUntilClosed(int fd, bool &closed, int seconds = 15) {
        timeval tv{seconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[512];
        ssize_t n;
        std::string got;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
        closed = n == 0;
        return got;
    }
    httplib::Client client() {
        httplib::Client c("127.0.0.1", server_->port());
        c.set_read_timeout(20, 0);
        return c;
    }

    static constexpr int kParallel = 12;
    std::string dir_;
    http::Router router_;
    http::Mux mux_;
    std::unique_ptr<http::Server> server_;
    std::unique_ptr<http::Server> hasty_;
    std::thread thread_;
    std::thread hastyThread_;
    std::mutex m_;
    std::condition_variable cv_;
    int inside_ = 0;
    bool release_ = false;
    bool clientGotReply_ = false;
    bool hookSawReply_ = false;
    bool hookRan_ = false;
    std::chrono::milliseconds uploadTotal_{10000};
    int holding_ = 0;
    int releaseOne_ = 0;
    std::vector<std::string> order_;
    std::string applied_;
};

TEST_F(TransportTest, OversizedBodyIsRefusedBeforeTheApiLock) {
    std::unique_lock<std::mutex> held(app::apiLock()); // a locked handler is running
    auto c = client();
    auto res = c.Post("/vx/v1/echo", std::string(http::kMaxBodyBytes + 1, 'x'), "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(res->body, R"({"Code":413,"Message":"http: request body too large"})");
    held.unlock();
    auto ok = client().Post("/vx/v1/echo", std::string(1000, 'x'), "application/octet-stream");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body, "1000");
}

TEST_F(TransportTest, ClientStillSendingAnOversizedBodyReadsThe413) {
    // As curl or a browser upload does: the whole declared body goes out
    // before the client reads anything, long after the server has answered.
    // Closing on the unread body would reset the connection and the reply
    // would be lost at the client.
    std::unique_lock<std::mutex> held(app::apiLock());
    int fd = rawConnect();
    ASSERT_GE(fd, 0);
    const std::size_t declared = http::kMaxBodyBytes + 1;
    const std::string head = "POST /vx/v1/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
                             "Content-Length: " + std::to_string(declared) + "\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // The reply is in before the body is sent.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "no reply to the head";
    const std::string chunk(64 * 1024, 'x');
    std::size_t sent = 0;
    while (sent < declared) {
        const std::size_t n = std::min(chunk.size(), declared - sent);
        const ssize_t w = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += static_cast<std::size_t>(w);
    }
    EXPECT_EQ(sent, declared) << "the server stopped taking the body: " << std::strerror(errno);
    bool closed = false;
    const std::string got = readUntilClosed(fd, closed);
    ::close(fd);
    EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got;
    EXPECT_EQ(replyBody(got), R"({"Code":413,"Message":"http: request body too large"})") << got;
    EXPECT_TRUE(closed);
}

TEST_F(TransportTest, RefusedBodiesCarryTheHeadersOfEveryReply) {
    // A front end on another origin can only read a 413 that carries the CORS
    // headers; and like every reply it must not be cached.
    struct Case {
        const char *name;
        std::string head;
        std::string body;
        bool cors; // the API mount's CORS headers expected
    };
    const std::string big = std::to_string(http::kMaxBodyBytes + 1);
    const std::string origin = "Origin: http://front.example\r\n";
    const std::string chunked = [] {
        std::string b;
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", http::kMaxBodyBytes + 1);
        b = size + std::string(http::kMaxBodyBytes + 1, 'x') + "\r\n0\r\n\r\n";
        return b;
    }();
    const Case cases[] = {
        {"declared length beyond the cap", "POST /vx/v1/echo HTTP/1.1\r\nHost: x\r\n" + origin + "Content-Length: " + big + "\r\n\r\n",
         "", true},
        {"chunked body beyond the cap", "POST /vx/v1/echo HTTP/1.1\r\nHost: x\r\n" + origin + "Transfer-Encoding: chunked\r\n\r\n",
         chunked, true},
        {"declared length beyond the cap, static tree",
         "POST /app.js HTTP/1.1\r\nHost: x\r\n" + origin + "Content-Length: " + big + "\r\n\r\n", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = rawConnect();
        ASSERT_GE(fd, 0);
        const std::string req = c.head + c.body;
        std::size_t sent = 0;
        while (sent < req.size()) {
            const ssize_t w = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
            if (w <= 0) break;
            sent += static_cast<std::size_t>(w);
        }
        // The send loop ends once the last bytes are in the socket buffers:
        // megabytes the server still reads (and drops) before it answers,
        // which a sanitizer build on a busy machine does slowly.
        bool closed = false;
        const std::string got = readUntilClosed(fd, closed, 90);
        ::close(fd);
        const std::string head = got.substr(0, got.find("\r\n\r\n"));
        EXPECT_EQ(head.rfind("HTTP/1.1 413", 0), 0u) << head;
        EXPECT_EQ(replyBody(got), R"({"Code":413,"Message":"http: request body too large"})");
        EXPECT_NE(head.find(std::string("\r\nCache-Control: ") + http::kCacheControlValue + "\r\n"), std::string::npos)
            << head;
        EXPECT_EQ(head.find("\r\nAccess-Control-Allow-Origin: http://front.example\r\n") != std::string::npos, c.cors)
            << head;
        EXPECT_EQ(head.find("\r\nAccess-Control-Allow-Credentials: true\r\n") != std::string::npos, c.cors) << head;
    }
}

TEST_F(TransportTest, DeclaredLengthBeyondEveryCapIs413Too) {
    // Beyond the import cap the body is refused from its declared length: the
    // reply is the 413 of an oversized body, not a 400.
    int fd = rawConnect();
    ASSERT_GE(fd, 0);
    const std::string head = "POST /vx/v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                             std::to_string(http::kMaxImportBytes + 1) + "\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    bool closed = false;
    const std::string got = readUntilClosed(fd, closed);
    ::close(fd);
    EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got;
    EXPECT_NE(got.find(R"({"Code":413,"Message":"http: request body too large"})"), std::string::npos) << got;
}

TEST(MaxBytes, UnreadableOrOversizedBodyAnswersPlainBadRequestWithoutTheHandler) {
    struct Case {
        const char *name;
        vx::Error readResult;
        bool handlerRuns;
    };
    const Case cases[] = {
        {"body over the cap", vx::Error("http: request body too large"), false},
        {"broken body", vx::Error("http: error reading the request body"), false},
        {"readable body", vx::Error(), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t askedLimit = 0;
        http::Request req;
        req.bodyReader = [&](http::Request &, std::size_t limit) {
            askedLimit = limit;
            return c.readResult;
        };
        bool ran = false;
        httplib::Response raw;
        http::ResponseWriter w(raw);
        http::maxBytes([&](http::ResponseWriter &, http::Request &) { ran = true; })(w, req);
        EXPECT_EQ(askedLimit, 209715200u);
        EXPECT_EQ(ran, c.handlerRuns);
        if (!c.handlerRuns) {
            EXPECT_EQ(w.status(), 400);
            EXPECT_EQ(raw.body, "Bad Request");
            EXPECT_EQ(raw.get_header_value("Content-Type").rfind("text/plain", 0), 0u);
        }
    }
}

TEST_F(TransportTest, MultipartPartsReachTheHandler) {
    httplib::MultipartFormDataItems items = {{"icon", "PNGDATA", "a.PNG", "image/png"}, {"note", "hello", "", ""}};
    auto res = client().Post("/vx/v1/form", items);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "a.PNG:PNGDATA:hello");
}

TEST_F(TransportTest, StreamingRouteReadsItsBodyInsideTheLock) {
    auto res = client().Post("/vx/v1/import", "a=1&b=2", "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "import 7 1");
}

TEST_F(TransportTest, EveryConnectionHasItsOwnTask) {
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < kParallel; ++i)
        clients.emplace_back([&] {
            auto res = client().Get("/vx/v1/wait");
            if (res && res->status == 200 && std::stoi(res->body) >= kParallel) ++ok;
        });
    for (auto &t : clients) t.join();
    // Each handler only returns once all of them were inside at the same time.
    EXPECT_EQ(ok.load(), kParallel);
}

TEST_F(TransportTest, AfterWriteHookRunsOnceTheReplyIsOut) {
    auto res = client().Put("/vx/v1/reboot");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    {
        std::lock_guard<std::mutex> l(m_);
        clientGotReply_ = true;
    }
    cv_.notify_all();
    std::unique_lock<std::mutex> l(m_);
    ASSERT_TRUE(cv_.wait_for(l, 10s, [&] { return hookRan_; }));
    EXPECT_TRUE(hookSawReply_);
}

TEST_F(TransportTest, StalledClientIsDisconnectedAndFreesTheLock) {
    int fd = rawConnect(hasty_.get());
    ASSERT_GE(fd, 0);
    const std::string head = "POST /vx/v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789";
    ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    // The body never completes: the lock must stay free meanwhile and the
    // server must give up on the connection.
    EXPECT_TRUE(app::apiLock().try_lock());
    app::apiLock().unlock();
    bool closed = false;
    readUntilClosed(fd, closed);
    EXPECT_TRUE(closed) << "connection not closed by the server";
    ::close(fd);
}

TEST_F(TransportTest, RequestWithoutLengthHasAnEmptyBody) {
    // curl -X PUT sends neither Content-Length nor Transfer-Encoding: the reply
    // must come without waiting for the client to close.
    struct Case {
        const char *request;
        const char *body;
    } cases[] = {
        {"POST /vx/v1/echo HTTP/1.1\r\nHost: x\r\n\r\n", "0"},
        {"POST /vx/v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "3"},
    };
    for (const Case &c : cases) {
        int fd = rawConnect();
        ASSERT_GE(fd, 0);
        const std::string req = c.request;
        ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string got;
        char buf[512];
        ssize_t n;
        while (got.find("\r\n\r\n") == std::string::npos || got.size() < got.find("\r\n\r\n") + 4 + std::string(c.body).size()) {
            n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << c.request << " got: " << got;
        EXPECT_EQ(got.substr(got.find("\r\n\r\n") == std::string::npos ? got.size() : got.find("\r\n\r\n") + 4), c.body);
    }
}

TEST_F(TransportTest, HandlerExceptionAnswers500AndReleasesNothingTwice) {
    auto res = client().Get("/vx/v1/throw");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    auto again = client().Get("/vx/v1/ping");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
}

TEST_F(TransportTest, Cors) {
    auto c = client();
    httplib::Headers pre = {{"Origin", "http://front.example"},
                            {"Access-Control-Request-Method", "PUT"},
                            {"Access-Control-Request-Headers", "content-type, pragma"}};
    auto res = c.Options("/vx/v1/anything", pre);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "http://front.example");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), "OPTIONS, DELETE, GET, POST, PUT");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"), "content-type, pragma");

    httplib::Headers bad = {{"Origin", "http://front.example"},
                            {"Access-Control-Request-Method", "PATCH"}};
    res = c.Options("/vx/v1/ping", bad);
    ASSERT_TRUE(res);
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
    httplib::Headers badHeader = {{"Origin", "http://front.example"},
                                  {"Access-Control-Request-Method", "GET"},
                                  {"Access-Control-Request-Headers", "X-Secret"}};
    res = c.Options("/vx/v1/ping", badHeader);
    ASSERT_TRUE(res);
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));

    res = c.Get("/vx/v1/ping", httplib::Headers{{"Origin", "http://other"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "http://other");
    EXPECT_EQ(res->get_header_value("Cache-Control"), http::kCacheControlValue);
}

TEST_F(TransportTest, RouterMissesCarryNoCacheHeader) {
    auto c = client();
    auto nf = c.Get("/vx/v1/nothing");
    ASSERT_TRUE(nf);
    EXPECT_EQ(nf->status, 404);
    EXPECT_FALSE(nf->has_header("Cache-Control"));
    auto na = c.Put("/vx/v1/ping");
    ASSERT_TRUE(na);
    EXPECT_EQ(na->status, 405);
    EXPECT_FALSE(na->has_header("Cache-Control"));
}

TEST_F(TransportTest, ControlCharactersInAPathReachTheRouterAndTheStaticTrees) {
    // Every control character, percent-encoded: the API route gets it in its
    // variable, the static tree refuses it with its own 404 (and the tree's
    // no-cache header); neither may be left to the HTTP library's empty 404.
    auto c = client();
    std::vector<int> chars;
    for (int ch = 0; ch < 0x20; ++ch) chars.push_back(ch);
    chars.push_back(0x7f);
    for (int ch : chars) {
        char enc[4];
        std::snprintf(enc, sizeof enc, "%%%02X", ch);
        SCOPED_TRACE(enc);
        auto api = c.Get((std::string("/vx/v1/var/a") + enc + "b").c_str());
        ASSERT_TRUE(api);
        EXPECT_EQ(api->status, 200);
        EXPECT_EQ(api->body, std::string("a") + static_cast<char>(ch) + "b");
        EXPECT_EQ(api->get_header_value("Cache-Control"), http::kCacheControlValue);
        auto file = c.Get((std::string("/app") + enc + ".js").c_str());
        ASSERT_TRUE(file);
        EXPECT_EQ(file->status, 404);
        EXPECT_EQ(file->body, "404 page not found\n");
        EXPECT_EQ(file->get_header_value("Cache-Control"), http::kCacheControlValue);
    }
}

TEST_F(TransportTest, StaticTrees) {
    auto c = client();
    struct Case {
        const char *path;
        int status;
        const char *type;     // expected Content-Type prefix, or nullptr
        const char *location; // expected Location, or nullptr
        const char *body;     // expected body, or nullptr
    };
    const Case cases[] = {
        {"/app.js", 200, "text/javascript", nullptr, "var x;"},
        {"/stor/icon.png", 200, "image/png", nullptr, nullptr},
        {"/sub", 301, nullptr, "sub/", nullptr},
        {"/sub/", 200, "text/html", nullptr, "<p>index</p>"},
        {"/sub/index.html", 301, nullptr, "./", nullptr},
        {"/", 200, "text/html", nullptr, nullptr}, // listing
        {"/missing.js", 404, nullptr, nullptr, nullptr},
        {"/stor/../secret", 301, nullptr, "/secret", nullptr},
        {"/stor", 301, nullptr, "/stor/", nullptr},
        {"//app.js", 301, nullptr, "/app.js", nullptr},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.path);
        auto res = c.Get(k.path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, k.status);
        if (k.type) {
            EXPECT_EQ(res->get_header_value("Content-Type").rfind(k.type, 0), 0u);
        }
        if (k.location) {
            EXPECT_EQ(res->get_header_value("Location"), k.location);
        }
        if (k.body) {
            EXPECT_EQ(res->body, k.body);
        }
        if (k.status == 200) {
            EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
            EXPECT_EQ(res->get_header_value("Cache-Control"), http::kCacheControlValue);
        }
    }
    auto listing = c.Get("/");
    ASSERT_TRUE(listing);
    EXPECT_NE(listing->body.find("<a href=\"sub/\">sub/</a>"), std::string::npos);
    // Encoded dot segments cannot leave the tree either.
    auto enc = c.Get("/stor/%2e%2e/secret");
    ASSERT_TRUE(enc);
    EXPECT_NE(enc->body, "outside");
}

// A server of the fixture's routes whose time-out (10 minutes) outlasts every
// wait of a test: what its clients hold, they hold until told to let go (also
// a body's minimum rate, unless a shorter grace is given).
struct PatientServer {
    explicit PatientServer(http::Mux &mux, std::chrono::milliseconds bodyGrace = 600s) : server(mux) {
        server.setTimeouts(600);
        server.setBodyGrace(bodyGrace);
        bound = server.bind("127.0.0.1:0").ok();
        thread = std::thread([this] { server.serve(); });
    }
    ~PatientServer() {
        server.stop();
        thread.join();
    }
    http::Server server;
    bool bound = false;
    std::thread thread;
};
} // namespace

TEST_F(TransportTest, StreamedBodyGoesToTheFileWithinTheRoutesCap) {
    const std::string multipart = "--BB\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n"
                                  "--BB\r\nContent-Disposition: form-data; name=\"other\"; filename=\"o.bin\"\r\n\r\nOTHER\r\n"
                                  "--BB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.tar\"\r\n"
                                  "Content-Type: application/x-tar\r\n\r\nTARBYTES\r\n--BB--\r\n";
    struct Case {
        const char *name;
        std::string request;
        std::string reply; // reply body
        std::string file;  // upload.bin afterwards ("-" when removed)
    };
    const std::string body1000(1000, 'a');
    const Case cases[] = {
        {"raw body at the cap",
         "POST /vx/v1/upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1000\r\n\r\n" + body1000,
         "ok 1000   0", body1000},
        {"multipart: only the named file part, fields to the form",
         "POST /vx/v1/upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: multipart/form-data; boundary=BB\r\n"
         "Content-Length: " + std::to_string(multipart.size()) + "\r\n\r\n" + multipart,
         "ok 8 a.tar hi 0", "TARBYTES"},
        {"chunked body",
         "POST /vx/v1/upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
         "ok 11   0", "hello world"},
        {"chunked body past the cap",
         "POST /vx/v1/upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" + std::string(1001, 'b') +
             "\r\n0\r\n\r\n",
         "too-large", "-"},
        // Refused from the declared length alone: the body is never sent, so
        // waiting for it would end in the read time-out (unreadable) instead.
        {"declared length past the cap",
         "POST /vx/v1/upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1001\r\n\r\n", "too-large 0   0", "-"},
        {"body without a length", "POST /vx/v1/upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "ok 0   0", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((dir_ + "/upload.bin").c_str());
        int fd = rawConnect();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, c.request.data(), c.request.size(), 0), static_cast<ssize_t>(c.request.size()));

        bool closed = false;
        const std::string got = readUntilClosed(fd, closed);
        ::close(fd);
        EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
        const std::string body = replyBody(got);
        if (c.reply == "too-large") EXPECT_EQ(body.rfind("too-large ", 0), 0u) << body;
        else EXPECT_EQ(body, c.reply);
        if (c.file == "-") EXPECT_FALSE(files::exists(dir_ + "/upload.bin"));
        else EXPECT_EQ(fileText(dir_ + "/upload.bin"), c.file);
    }
}

TEST_F(TransportTest, SlowUploadEndsAtTheTotalLimitAndFreesTheLock) {
    // One byte every 300 ms keeps making progress, on a server whose time-out
    // no late byte of a busy machine can reach; only the total limit ends it.
    uploadTotal_ = std::chrono::milliseconds(1000);
    PatientServer patient(mux_);
    ASSERT_TRUE(patient.bound);
    int fd = rawConnect(&patient.server);
    ASSERT_GE(fd, 0);
    const std::string head = "POST /vx/v1/upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 100\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    pollfd p{fd, POLLIN, 0};
    for (int i = 0; i < 40 && ::poll(&p, 1, 300) == 0; ++i) ::send(fd, "x", 1, MSG_NOSIGNAL);
    bool closed = false;
    const std::string got = readUntilClosed(fd, closed);
    ::close(fd);
    EXPECT_EQ(replyBody(got).rfind("timed-out ", 0), 0u) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    EXPECT_FALSE(files::exists(dir_ + "/upload.bin"));
    EXPECT_TRUE(app::apiLock().try_lock());
    app::apiLock().unlock();
}

TEST_F(TransportTest, SilentUploadEndsAtTheTotalLimitNotAtTheTimeOut) {
    // The usual 60 s time-out: only the total limit can end this upload before
    // the client's 20 s.
    uploadTotal_ = std::chrono::milliseconds(500);
    int fd = rawConnect();
    ASSERT_GE(fd, 0);
    const std::string head = "POST /vx/v1/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc";
    ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    const std::string got = readReply(fd);
    ::close(fd);
    EXPECT_EQ(replyBody(got).rfind("timed-out ", 0), 0u) << got;
    EXPECT_FALSE(files::exists(dir_ + "/upload.bin"));
}

TEST_F(TransportTest, StalledUploadIsUnreadable) {
    int fd = rawConnect(hasty_.get());
    ASSERT_GE(fd, 0);
    const std::string head = "POST /vx/v1/upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 100\r\n\r\nabc";
    ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    bool closed = false;
    const std::string got = readUntilClosed(fd, closed);
    ::close(fd);
    EXPECT_EQ(replyBody(got).rfind("unreadable ", 0), 0u) << got;
    EXPECT_TRUE(closed);
}

TEST_F(TransportTest, ReplyFromAFileCarriesItsLengthAhead) {
    std::string data;
    for (int i = 0; i < 300000; ++i) data += static_cast<char>('a' + i % 26 + (i / 26) % 3);
    std::ofstream(dir_ + "/download.bin", std::ios::binary) << data;
    int fd = rawConnect();
    ASSERT_GE(fd, 0);
    const std::string req = "GET /vx/v1/download HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    bool closed = false;
    const std::string got = readUntilClosed(fd, closed);
    ::close(fd);
    const std::string head = got.substr(0, got.find("\r\n\r\n"));
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Length: 300000"), std::string::npos) << head;
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: application/octet-stream"), std::string::npos) << head;
    EXPECT_TRUE(replyBody(got) == data) << "body differs, " << replyBody(got).size() << " bytes" << head;

    // A missing file is the handler's failure, not a reply.
    ::unlink((dir_ + "/download.bin").c_str());
    auto res = client().Get("/vx/v1/download");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body.rfind("failed ", 0), 0u) << res->body;
}

namespace {
// Reads one reply (head and a body of its Content-Length) from fd, waiting at
// most that long for each read; "" when none came.
std::string readReply(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    for (;;) {
        const std::size_t end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            const std::size_t cl = got.find("Content-Length: ");
            const std::size_t len = cl == std::string::npos || cl > end ? 0 : std::stoul(got.substr(cl + 16));
            if (got.size() >= end + 4 + len) return got;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return got;
        got.append(buf, static_cast<std::size_t>(n));
    }
}
} // namespace

TEST_F(TransportTest, FramingFaultsAreAnsweredAtOnce) {
    // The usual 60 s time-out: a reply that waited for a body that never comes
    // would miss the client's 20 s.
    struct Case {
        const char *name;
        std::string request;
        bool halfClose;
        std::string status; // start of the reply
        std::string body;   // reply body ("" = not checked)
    };
    const std::string post = "POST /vx/v1/echo HTTP/1.1\r\nHost: x\r\n";
    const Case cases[] = {
        {"length beyond the route's cap, body not sent", post + "Content-Length: 16777217\r\n\r\n", false,
         "HTTP/1.1 413", R"({"Code":413,"Message":"http: request body too large"})"},
        {"length beyond every cap", post + "Content-Length: 9999999999\r\n\r\n", false, "HTTP/1.1 413", ""},
        {"negative length", post + "Content-Length: -1\r\n\r\n", false, "HTTP/1.1 400", "Bad Request"},
        {"length that is not a number", post + "Content-Length: 3x\r\n\r\nabc", false, "HTTP/1.1 400", "Bad Request"},
        {"two different lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", false, "HTTP/1.1 400",
         "Bad Request"},
        {"the same length twice", post + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", false, "HTTP/1.1 200",
         "3"},
        {"client closes its sending side after the request", post + "Content-Length: 3\r\n\r\nabc", true,
         "HTTP/1.1 200", "3"},
        {"half-closed GET", "GET /vx/v1/ping HTTP/1.1\r\nHost: x\r\n\r\n", true, "HTTP/1.1 200", "{}"},
        {"GET body without a length", "GET /vx/v1/ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
         false, "HTTP/1.1 411", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = rawConnect();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, c.request.data(), c.request.size(), 0), static_cast<ssize_t>(c.request.size()));
        if (c.halfClose) ::shutdown(fd, SHUT_WR);
        const std::string got = readReply(fd);
        ::close(fd);
        EXPECT_EQ(got.rfind(c.status, 0), 0u) << got;
        if (!c.body.empty()) {
            EXPECT_EQ(replyBody(got), c.body);
        }
    }
}

TEST_F(TransportTest, KeepAliveReplyLeavesInOneSegment) {
    // Head and body sent apart, without TCP_NODELAY, hold the body back until
    // the client acknowledges the head: the first read would end after the
    // head. Each reply must come whole in the first read.
    int fd = rawConnect();
    ASSERT_GE(fd, 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string req = "GET /vx/v1/ping HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        const std::string got(buf, static_cast<std::size_t>(n));
        EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
        EXPECT_EQ(replyBody(got), "{}") << got;
    }
    ::close(fd);
}

namespace {
// Polls cond for at most 90 s: a sanitizer build on a busy machine takes tens of
// seconds to start hundreds of connection threads.
bool waitUntil(const std::function<bool()> &cond) {
    for (int i = 0; i < 1800; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return cond();
}
} // namespace

TEST_F(TransportTest, ConnectionsBeyondTheLimitWaitInTheBacklog) {
    // Every place taken by a held handler.
    std::vector<int> held;
    const std::string hold = "GET /vx/v1/hold HTTP/1.1\r\nHost: x\r\n\r\n";
    for (std::size_t i = 0; i < http::kMaxRequests; ++i) {
        int fd = rawConnect();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, hold.data(), hold.size(), 0), static_cast<ssize_t>(hold.size()));
        held.push_back(fd);
    }
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> l(m_);
        return holding_ == static_cast<int>(http::kMaxRequests);
    }));
    // Further connections complete in the backlog (a short backlog would drop
    // their handshakes) but are not served yet.
    std::vector<int> extra;
    for (int i = 0; i < 50; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(server_->port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        extra.push_back(fd);
    }
    int connected = 0;
    for (int fd : extra) {
        pollfd p{fd, POLLOUT, 0};
        int err = -1;
        socklen_t len = sizeof err;
        if (::poll(&p, 1, 3000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
            ++connected;
    }
    EXPECT_EQ(connected, 50);
    const std::string ping = "GET /vx/v1/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(extra[0], ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
    pollfd p{extra[0], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 500), 0) << "served beyond the limit";
    // One place frees: the waiting connection is served.
    {
        std::lock_guard<std::mutex> l(m_);
        releaseOne_ = 1;
    }
    cv_.notify_all();
    int flags = ::fcntl(extra[0], F_GETFL);
    ::fcntl(extra[0], F_SETFL, flags & ~O_NONBLOCK);
    bool closed = false;
    const std::string got = readUntilClosed(extra[0], closed);
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    for (int fd : extra) ::close(fd);
    {
        std::lock_guard<std::mutex> l(m_);
        release_ = true;
    }
    cv_.notify_all();
    for (int fd : held) ::close(fd);
}

TEST_F(TransportTest, BodiesAreChargedForWhatTheyHaveReceived) {
    // Two stalled clients whose bodies declare the route's cap (or, chunked,
    // declare nothing) hold only the bytes they sent: a small body sent
    // whole meanwhile is read and answered at once, while both still hold
    // their connections; then their bodies are cut and reach the handler
    // with their error, and give every byte back.
    ASSERT_EQ(http::kBodyMemoryBytes, 2 * http::kMaxBodyBytes);
    struct Case {
        const char *name;
        std::string framing; // header lines of the stalled bodies
        std::string sent;    // what they send of it
        std::size_t bytes;   // the body bytes in that
    };
    const Case cases[] = {
        {"declared length at the cap", "Content-Length: " + std::to_string(http::kMaxBodyBytes) + "\r\n",
         "partial partial", 15},
        {"chunked, 14 bytes", "Transfer-Encoding: chunked\r\n", "e\r\n14 bytes sent!\r\n", 14},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        PatientServer patient(mux_);
        ASSERT_TRUE(patient.bound);
        order_.clear();
        auto start = [&](const std::string &name, const std::string &framing, const std::string &body) {
            int fd = rawConnect(&patient.server);
            const std::string req = "POST /vx/v1/order HTTP/1.1\r\nHost: x\r\nX-Client: " + name +
                                    "\r\nConnection: close\r\n" + framing + "\r\n" + body;
            ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            return fd;
        };
        int a = start("a", k.framing, k.sent);
        int b = start("b", k.framing, k.sent);
        // Both are being read: the bound holds at least what they sent.
        ASSERT_TRUE(waitUntil([&] { return http::bodyMemoryInUse() >= 2 * k.bytes; })) << http::bodyMemoryInUse();
        int c = start("c", "Content-Length: 5\r\n", "whole");
        const std::string gotC = readReply(c, 60);
        // Answered while the stalled ones still hold their connections.
        pollfd held[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        EXPECT_EQ(::poll(held, 2, 0), 0) << "a stalled client was answered before the small body";
        EXPECT_EQ(replyBody(gotC), "5") << gotC;
        bool closed = false;
        ::shutdown(a, SHUT_WR);
        ::shutdown(b, SHUT_WR);
        const std::string gotA = readUntilClosed(a, closed);
        const std::string gotB = readUntilClosed(b, closed);
        for (int fd : {a, b, c}) ::close(fd);
        EXPECT_EQ(replyBody(gotA), "cut") << gotA;
        EXPECT_EQ(replyBody(gotB), "cut") << gotB;
        {
            std::lock_guard<std::mutex> l(m_);
            ASSERT_FALSE(order_.empty());
            EXPECT_EQ(order_.front(), "c");
        }
        EXPECT_TRUE(waitUntil([] { return http::bodyMemoryInUse() == 0; })) << http::bodyMemoryInUse();
    }
}

TEST_F(TransportTest, BodyBelowTheMinimumRateIsAnswered408AndNotRun) {
    // A byte every 200 ms is progress for the read time-out (10 minutes
    // here), far below the minimum rate: the body is ended once its grace
    // (1 s here) is spent, with the transport's reply; the handler never sees
    // the request. The client trickles for at most a minute.
    PatientServer patient(mux_, 1s);
    ASSERT_TRUE(patient.bound);
    struct Case {
        const char *name;
        std::string framing;
        std::string first;
        char drip;
    };
    const Case cases[] = {
        {"declared length", "Content-Length: 1000\r\n", "x", 'x'},
        {"chunked", "Transfer-Encoding: chunked\r\n", "3e8\r\n", 'x'},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        order_.clear();
        int fd = rawConnect(&patient.server);
        ASSERT_GE(fd, 0);
        const std::string head = "POST /vx/v1/order HTTP/1.1\r\nHost: x\r\nX-Client: slow\r\n" + k.framing + "\r\n" + k.first;
        ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
        pollfd p{fd, POLLIN, 0};
        for (int i = 0; i < 300 && ::poll(&p, 1, 200) == 0; ++i) ::send(fd, &k.drip, 1, MSG_NOSIGNAL);
        bool closed = false;
        const std::string got = readUntilClosed(fd, closed);
        ::close(fd);
        EXPECT_EQ(got.rfind("HTTP/1.1 408", 0), 0u) << got;
        EXPECT_EQ(replyBody(got), R"({"Code":408,"Message":"http: request body not received in time"})") << got;
        EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
        EXPECT_TRUE(closed);
        std::lock_guard<std::mutex> l(m_);
        EXPECT_TRUE(order_.empty()) << "the handler ran";
    }
}

TEST_F(TransportTest, BodyOfAClientGoneBeforeItsEndIsNotApplied) {
    // The client closes after a chunk that reads as a whole body, before the
    // chunked body's end: nothing of it reaches a handler, even one that
    // does not look at the read error.
    struct Case {
        const char *name;
        std::string request;
    };
    const Case cases[] = {
        {"chunked, without its last chunk",
         "POST /vx/v1/apply HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n{\"a\":1}\r\n"},
        {"declared length, part sent", "POST /vx/v1/apply HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"a\":1}"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        {
            std::lock_guard<std::mutex> l(m_);
            applied_.clear();
        }
        int fd = rawConnect();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, k.request.data(), k.request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(k.request.size()));
        ::shutdown(fd, SHUT_WR);
        bool closed = false;
        readUntilClosed(fd, closed);
        ::close(fd);
        // The next request on the same server runs after that one's handler.
        auto res = client().Post("/vx/v1/apply", "next", "text/plain");
        ASSERT_TRUE(res);
        std::lock_guard<std::mutex> l(m_);
        EXPECT_EQ(applied_, "next");
    }
}

TEST_F(TransportTest, KeptAliveConnectionKeepsItsPlaceThroughAFlood) {
    // A client that has completed a request keeps its connection while more
    // silent connections come than the server holds: they give way to each
    // other, not to it.
    PatientServer patient(mux_);
    ASSERT_TRUE(patient.bound);
    int fd = rawConnect(&patient.server);
    ASSERT_GE(fd, 0);
    const std::string req = "GET /vx/v1/ping HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    ASSERT_EQ(replyBody(readReply(fd, 60)), "{}");
    // Both ends of every connection are in this process.
    vxtest::raiseFileLimit(2 * (http::kMaxHeldConnections + 100) + 1024);
    vxtest::ConnectionFlood flood(patient.server.port(), static_cast<int>(http::kMaxHeldConnections) + 100, "");
    ASSERT_EQ(flood.opened(), http::kMaxHeldConnections + 100);
    // The last of them has been taken in: the oldest ones gave way for it.
    ASSERT_TRUE(waitUntil([&] { return flood.closedByServer() >= 100; }));
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    const std::string got = readReply(fd, 60);
    ::close(fd);
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    EXPECT_EQ(replyBody(got), "{}");
}

TEST_F(TransportTest, SlowOrSilentConnectionsLeaveRoomForOthers) {
    // More connections than places, each holding one without completing a
    // request: one that sends a header byte every 2 s (each byte is progress
    // for the read time-out), or one that sends nothing. A request made after
    // them must still be answered. The server's time-out is 10 minutes, so
    // without their remedies the floods would hold every place for far longer
    // than the 2 minutes the request waits; those leave room for the head
    // deadline and for a sanitizer build on a busy machine, which takes tens
    // of seconds to serve and drop 2000 connections.
    PatientServer patientServer(mux_);
    ASSERT_TRUE(patientServer.bound);
    http::Server &patient = patientServer.server;
    struct Flood {
        const char *name;
        int count;
        const char *first;
        bool drip;
    };
    const Flood floods[] = {
        {"header bytes dripping in", 300, "G", true},
        {"connections that send nothing", 2000, "", false},
    };
    // Dripping heads are ended at their deadline; a request must not wait
    // for that.
    for (const Flood &f : floods) {
        SCOPED_TRACE(f.name);
        vxtest::ConnectionFlood flood(patient.port(), f.count, f.first);
        ASSERT_EQ(flood.opened(), static_cast<std::size_t>(f.count));
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::thread dripping([&] {
            std::unique_lock<std::mutex> l(m);
            while (f.drip && !cv.wait_for(l, 2s, [&] { return done; })) flood.drip();
        });
        int fd = rawConnect(&patient);
        ASSERT_GE(fd, 0);
        const std::string req = "GET /vx/v1/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
        const std::string got = readReply(fd, 120);
        ::close(fd);
        if (f.drip) {
            EXPECT_EQ(flood.closedByServer(), 0u) << "answered only once dripping connections were closed";
        }
        {
            std::lock_guard<std::mutex> l(m);
            done = true;
        }
        cv.notify_all();
        dripping.join();
        EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
        EXPECT_EQ(replyBody(got), "{}");
    }
}

TEST_F(TransportTest, HeadThatCannotBeParsedEndsItsConnection) {
    // What follows a head the library could not parse cannot be trusted to
    // start a request: the reply is the last one of the connection, and the
    // request sent behind it is not answered.
    struct Case {
        const char *name;
        std::string head;
        const char *status;
    };
    const Case cases[] = {
        {"request line too long", "GET /vx/v1/ping?" + std::string(10000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 414"},
        {"request line without a version", "GET /vx/v1/ping\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
        {"unknown method", "BREW /vx/v1/ping HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
    };
    const std::string next = "GET /vx/v1/ping HTTP/1.1\r\nHost: x\r\n\r\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = rawConnect();
        ASSERT_GE(fd, 0);
        const std::string req = c.head + next;
        ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
        bool closed = false;
        const std::string got = readUntilClosed(fd, closed);
        ::close(fd);
        EXPECT_EQ(got.rfind(c.status, 0), 0u) << got.substr(0, 200);
        EXPECT_TRUE(closed) << "connection kept open";
        EXPECT_NE(got.substr(0, got.find("\r\n\r\n")).find("Connection: close"), std::string::npos) << got.substr(0, 300);
        EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "the request behind it was answered: " << got;
    }
}
