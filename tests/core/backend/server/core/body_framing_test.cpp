// Where a request's body ends on a kept-alive connection: one test of what is
// a multipart body for the server's readers and the HTTP library alike, no
// reply that carries an exception's text, and no byte of a body that is ever
// read as a request of its own, whatever the reply to the request it belongs to.

#include "http/mux.h"
#include "http/router.h"
#include "http/transport.h"
#include "response.h"
#include "../server_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace vx;

namespace {

class BodyFraming : public ::testing::Test {
protected:
    void SetUp() override {
        http::ignoreSigpipe();
        char tmpl[] = "/tmp/vx-framing-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        http::Router &api = router_.subrouter("/vx/v1");
        api.handle("GET", "/ping", [](http::ResponseWriter &w, http::Request &) { w.write("pong"); });
        // A smuggled request would be answered with its own path.
        api.handle("GET", "/echo-path/{v}", [](http::ResponseWriter &w, http::Request &r) {
            w.write("smuggled " + r.var("v"));
        });
        // Read before the handler, in memory.
        api.handle("POST", "/size", [](http::ResponseWriter &w, http::Request &r) {
            w.write(r.readError() ? "unreadable" : "size " + std::to_string(r.body.size()));
        });
        api.handle("POST", "/form", [](http::ResponseWriter &w, http::Request &r) {
            const http::FormFile *f = r.file("icon");
            w.write(f ? "file " + f->filename + " " + std::to_string(f->content.size()) : "no file");
        });
        // Streamed by the handler into a file.
        api.handle("POST", "/upload", [this](http::ResponseWriter &w, http::Request &r) {
            int fd = ::open((dir_ + "/upload").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            http::StreamLimits lim;
            lim.maxBytes = 100000;
            lim.total = std::chrono::seconds(30);
            lim.field = "icon";
            const http::StreamedBody b = r.streamBodyTo(fd, lim);
            ::close(fd);
            if (b.status != http::StreamedBody::Status::Ok) return Response(w).Send(400, "Upload unreadable");
            w.write("upload " + std::to_string(b.bytes) + " " + b.filename);
        }).streamBody();
        mux_.handleRouter("/vx/", router_);
        server_ = std::make_unique<http::Server>(mux_);
        ASSERT_TRUE(server_->bind("127.0.0.1:0").ok());
        thread_ = std::thread([this] { server_->serve(); });
    }
    void TearDown() override {
        server_->stop();
        thread_.join();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // The replies of one connection, `first` sent whole before `rest`.
    std::vector<vxtest::RawReply> exchange(const std::string &first, const std::string &rest) {
        return vxtest::splitReplies(vxtest::sendInPieces(server_->port(), {first, rest}));
    }

    std::string dir_;
    http::Router router_;
    http::Mux mux_;
    std::unique_ptr<http::Server> server_;
    std::thread thread_;
};

const std::string kPart = "--XyZ\r\nContent-Disposition: form-data; name=\"icon\"; filename=\"a.png\"\r\n\r\n";
// A request inside the body, after the head of its first part.
const std::string kSmuggled = "GET /vx/v1/echo-path/inside HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kEnd = "\r\n--XyZ--\r\n";
// Sent after the body: the last request of the connection.
const std::string kLast = "GET /vx/v1/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

TEST_F(BodyFraming, WhatIsMultipartIsDecidedOnceAndNoBodyByteStartsARequest) {
    const std::string body = kPart + kSmuggled + kEnd;
    const std::string size = std::to_string(body.size());
    const std::string inside = std::to_string(kSmuggled.size()); // the part's content
    struct Case {
        const char *type;
        const char *path;
        // The replies of the connection, each "status-code body" (the body
        // unchecked when it is left out).
        std::vector<std::string> replies;
    };
    const Case cases[] = {
        // Types that only begin like multipart/form-data are what they are:
        // a body of their own, read whole, on a connection that goes on.
        {"multipart/form-dataX; boundary=XyZ", "/size", {"200 size " + size, "200 pong"}},
        {"multipart/form-data,boundary=XyZ", "/size", {"200 size " + size, "200 pong"}},
        {"multipart/form-dataX; boundary=XyZ", "/form", {"200 no file", "200 pong"}},
        {"multipart/form-data,boundary=XyZ", "/upload", {"200 upload " + size + " ", "200 pong"}},
        // Also to a route that does not exist.
        {"multipart/form-dataX; boundary=XyZ", "/nowhere", {"404", "200 pong"}},
        // Multipart, in any letter case: its parts are read.
        {"multipart/form-data; boundary=XyZ", "/form", {"200 file a.png " + inside, "200 pong"}},
        {"Multipart/Form-Data; boundary=XyZ", "/upload", {"200 upload " + inside + " a.png", "200 pong"}},
        // Multipart without a boundary cannot be read: the body is left
        // unread, and the connection ends with the reply.
        {"multipart/form-data", "/form", {"200 no file"}},
        {"multipart/form-data", "/upload", {"400"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " to " + c.path);
        const std::string head = std::string("POST /vx/v1") + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Type: " +
                                 c.type + "\r\nContent-Length: " + size + "\r\n\r\n";
        const std::vector<vxtest::RawReply> got = exchange(head + kPart, kSmuggled + kEnd + kLast);
        for (const auto &r : got) EXPECT_FALSE(vxtest::headMentions(r, "exception")) << r.head;
        EXPECT_EQ(vxtest::describeLike(got, c.replies), c.replies);
    }
}

TEST_F(BodyFraming, BodyOfAMethodNoRouteTakesIsNeverReadAsARequest) {
    for (const char *method : {"TRACE", "CONNECT"}) {
        SCOPED_TRACE(method);
        const std::string head = std::string(method) + " /vx/v1/ping HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                 std::to_string(kSmuggled.size()) + "\r\n\r\n";
        const std::vector<vxtest::RawReply> got = exchange(head, kSmuggled + kLast);
        ASSERT_EQ(got.size(), 1u) << (got.size() > 1 ? got[1].status + " " + got[1].body : "");
        EXPECT_EQ(got[0].status.rfind("HTTP/1.1 4", 0), 0u) << got[0].status;
    }
}

} // namespace
