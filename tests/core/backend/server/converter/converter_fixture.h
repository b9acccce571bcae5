/*
 * Runs converter requests in-process, with no network between test and handler. SetUp() makes a
 * temporary directory tree, opens the session bus and builds a router and a converter on them;
 * serve() then passes a hand-built request to that router and returns the outcome as a Reply.
 * Uploaded files arrive through a body streamer and file replies leave through a content provider,
 * both played here in place of the HTTP transport. The LogSink is one per process and shared
 * between tests, so SetUp() clears it. A further makeConverter() call gives a fresh converter over
 * the same directory and bus.
 */
#pragma once

// The converter component in the test process, over the sandbox's private
// bus, with its routes on a router, its files in a fresh directory and its log
// lines captured from a datagram socket.

#include "bus/dbus_client.h"
#include "converter/converter.h"
#include "fake_pixel_mapper.h"
#include "http/router.h"
#include "util/files.h"
#include "util/syslog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vxtest {

// Receives the log lines the component writes (the log's test socket).
class LogSink {
public:
    // Never destroyed: its reader thread runs until the process ends, so the
    // sink must outlive every static destructor.
    static LogSink &get() {
        static LogSink *sink = new LogSink;
        return *sink;
    }
    // Everything logged since the last clear.
    std::string text() {
        std::lock_guard<std::mutex> g(mu_);
        // Picks up datagrams still queued in the socket, so a line sent just before this call is
        // found without waiting for the reader thread.
        drainLocked();
        return text_;
    }
    bool has(const std::string &s) { return text().find(s) != std::string::npos; }
    std::size_t count(const std::string &s) {
        const std::string t = text();
        std::size_t n = 0;
        // Advances by one character, not by the length of the match, so overlapping matches count:
        // "aa" occurs twice in "aaa".
        for (std::size_t i = t.find(s); i != std::string::npos; i = t.find(s, i + 1)) ++n;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mu_);
        // Queued lines must be pulled in before the wipe, or they would turn up later as if logged
        // after the clear.
        drainLocked();
        text_.clear();
    }

private:
    LogSink() {
        path_ = "/tmp/converter-log." + std::to_string(::getpid()) + ".sock";
        ::unlink(path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
        ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        int size = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        // The socket is bound before the logger learns its path, because a datagram sent to a path
        // nobody has bound fails.
        vx::log::setSocketPathForTest(path_);
        vx::log::openSyslog("convtest");
        // The socket's queue is short: a reader keeps it empty so that no
        // writer waits.
        std::thread([this] {
            for (;;) {
                pollfd p{fd_, POLLIN, 0};
                ::poll(&p, 1, 50);
                std::lock_guard<std::mutex> g(mu_);
                drainLocked();
            }
        }).detach();
    }
    // The caller must hold mu_, as the reader thread and the test both drain the socket. Each
    // datagram becomes one line of text_, and the loop ends when nothing is queued, since
    // MSG_DONTWAIT makes recv() fail instead of block.
    void drainLocked() {
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            text_.append(buf, static_cast<std::size_t>(n));
            text_ += "\n";
        }
    }
    std::mutex mu_;
    int fd_ = -1;
    std::string path_;
    std::string text_;
};

struct Reply {
    int status = 0;
    std::string body;
    httplib::Headers headers;
    std::string header(const std::string &name) const {
        // httplib compares header names without regard to case. A missing header and an empty one
        // both give an empty string.
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// A file that cannot be opened reads as empty, so use present() where absence matters.
inline std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void spit(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

// Uses lstat(), so a symbolic link counts as present even when its target is gone.
inline bool present(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t modeOf(const std::string &path) {
    struct stat st {};
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644
    // becomes 0644. A missing path gives 0.
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

inline bool waitUntil(const std::function<bool()> &pred, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    // The condition is tested before the clock, so it runs at least once even with a zero
    // deadline, and again after the last sleep.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class ConverterFixture : public ::testing::Test {
public:
    void SetUp() override {
        ::umask(022);
        LogSink::get().clear();
        // mkdtemp() writes the chosen name into this buffer, so it has to be a writable array.
        char tmpl[] = "/tmp/converter.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        for (const char *sub : {"cfg", "pixelmaps", "import", "nodes"})
            ASSERT_EQ(::mkdir((dir_ + "/" + sub).c_str(), 0755), 0);
        vx::Error err;
        bus_ = vx::bus::Connection::session(err);
        ASSERT_TRUE(bus_) << err.message();
        makeConverter();
    }

    void makeConverter(std::chrono::milliseconds timeout = vx::Converter::kCallTimeout) {
        // On a rebuild the old router goes first, while the converter whose routes it holds is
        // still alive.
        root_ = std::make_unique<vx::http::Router>();
        conv_ = std::make_unique<vx::Converter>(dir_, bus_.get(), timeout);
        conv_->registerRoutes(root_->subrouter("/vx/v1"));
    }

    // bodyError: the transport could not read the body whole; `body` is what
    // arrived before it broke off.
    Reply serve(const std::string &method, const std::string &path, const std::string &body = {},
                const vx::http::FormFile *file = nullptr, const vx::Error &bodyError = {}) {
        httplib::Response raw;
        vx::http::ResponseWriter w(raw);
        vx::http::Request r;
        r.method = method;
        r.path = "/vx/v1" + path;
        r.target = r.path;
        r.body = body;
        // Marks the body as already read, since there is no socket behind this request to read it
        // from.
        r.bodyRead_ = true;
        r.bodyComplete_ = !bodyError;
        r.bodyError_ = bodyError;
        // Uploads stream as the transport streams them: the first file part
        // of the wanted field goes to the descriptor.
        r.bodyStreamer = [file](vx::http::Request &, int fd, const vx::http::StreamLimits &lim) {
            vx::http::StreamedBody out;
            // An empty lim.field accepts a part of whatever name. A part without a file name is
            // not streamed; the result then keeps its defaults and nothing reaches the descriptor.
            if (file && !file->filename.empty() && (lim.field.empty() || file->field == lim.field)) {
                out.filename = file->filename;
                if (!vx::files::writeAll(fd, file->content)) {
                    out.status = vx::http::StreamedBody::Status::WriteFailed;
                    out.error = vx::Error("write failed");
                }
                out.bytes = file->content.size();
            }
            return out;
        };
        root_->serve(w, r);
        Reply reply{raw.status, raw.body, raw.headers};
        if (raw.content_provider_) {
            // A reply sent from a file: read it as the transport would.
            httplib::DataSink sink;
            std::size_t offset = 0;
            sink.write = [&](const char *d, std::size_t n) {
                reply.body.append(d, n);
                // The write callback moves the offset, so the loop below asks for the next
                // stretch, or stops once content_length_ bytes have come.
                offset += n;
                return true;
            };
            while (offset < raw.content_length_)
                if (!raw.content_provider_(offset, raw.content_length_ - offset, sink)) break;
            // Headers is a multimap, so this adds an entry and does not replace a Content-Length
            // the handler set itself.
            reply.headers.emplace("Content-Length", std::to_string(raw.content_length_));
        }
        return reply;
    }

    static vx::http::FormFile upload(const std::string &content, const std::string &field = "file",
                                     const std::string &name = "upload.bin") {
        vx::http::FormFile f;
        f.field = field;
        f.filename = name;
        f.contentType = "application/octet-stream";
        f.content = content;
        return f;
    }

    std::string path(const std::string &rel) const { return dir_ + "/" + rel; }
    std::string pixelMapsFile() const { return slurp(path("cfg/pixelmaps.json")); }
    std::string list() { return serve("GET", "/converter/pixel-map/list").body; }
    LogSink &log() { return LogSink::get(); }

    // Members are destroyed in reverse order: the converter goes before the router, and both
    // before the connection, which the converter was given as a bare pointer.
    std::string dir_;
    std::unique_ptr<vx::bus::Connection> bus_;
    std::unique_ptr<vx::http::Router> root_;
    std::unique_ptr<vx::Converter> conv_;
};

} // namespace vxtest
