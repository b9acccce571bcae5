#include "http/transport.h"

#include "http/compression.h"
#include "http/middleware.h"
#include "http/multipart.h"

#include "response.h"
#include "util/files.h"
#include "util/path.h"
#include "util/syslog.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace vx::http {
namespace {

const char *const kTooLarge = "http: request body too large";

// The transport's replies.
void tooLarge(ResponseWriter &w, Request &) { Response(w).Send(413, kTooLarge); }
Handler plainError(int status, const char *text) {
    return [status, text](ResponseWriter &w, Request &) { textError(w, status, text); };
}

// The time by which what is being read must be in: a request head (from its
// first byte, kHeadSeconds), or a body that streams into a file. Reads wait no
// longer than that, so a client that sends a byte now and then cannot outlast
// the limit.
thread_local std::chrono::steady_clock::time_point t_readDeadline{};

// Set once the library has parsed a request head and routes the request.
thread_local bool t_routed = false;

// The socket of one connection as cpp-httplib's stream: reads wait at most the
// time-out for progress; writes are gathered (up to kGather bytes) and sent
// before the next read and at the end of each reply, so a small reply leaves
// in one send. Writing goes on after the peer has closed its sending side.
class ConnStream : public httplib::Stream {
public:
    ConnStream(int fd, int timeoutMs) : fd_(fd), timeoutMs_(timeoutMs) {}

    bool is_readable() const override { return inPos_ < inLen_ || waitFor(POLLIN); }
    bool is_writable() const override { return !failed_; }

    // Served from a buffer: the library reads request heads byte by byte.
    ssize_t read(char *ptr, size_t size) override {
        if (inPos_ == inLen_) {
            if (!flush()) return -1;
            inPos_ = inLen_ = 0;
            ssize_t n;
            for (;;) {
                n = ::recv(fd_, in_, sizeof in_, MSG_DONTWAIT);
                if (n >= 0) break;
                if (errno == EINTR) continue;
                if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(POLLIN)) return -1;
            }
            if (n == 0) return 0;
            inLen_ = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min(size, inLen_ - inPos_);
        std::memcpy(ptr, in_ + inPos_, n);
        inPos_ += n;
        return static_cast<ssize_t>(n);
    }
    // True when bytes of a next request are already buffered.
    bool buffered() const { return inPos_ < inLen_; }

    ssize_t write(const char *ptr, size_t size) override {
        if (failed_) return -1;
        written_ += size;
        if (out_.size() + size > kGather && !flush()) return -1;
        if (size > kGather) return sendAll(ptr, size) ? static_cast<ssize_t>(size) : -1;
        out_.append(ptr, size);
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override { name(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string &ip, int &port) const override { name(::getsockname, ip, port); }
    socket_t socket() const override { return fd_; }

    bool flush() {
        if (out_.empty()) return !failed_;
        const bool ok = sendAll(out_.data(), out_.size());
        out_.clear();
        return ok;
    }
    bool failed() const { return failed_; }
    // Bytes handed to write() so far.
    std::size_t written() const { return written_; }

private:
    static constexpr std::size_t kGather = 64 * 1024;

    bool waitFor(short events) const {
        pollfd p{fd_, events, 0};
        int wait = timeoutMs_;
        if (events == POLLIN && t_readDeadline != std::chrono::steady_clock::time_point{}) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                                  t_readDeadline - std::chrono::steady_clock::now()).count();
            wait = static_cast<int>(std::max<long long>(0, std::min<long long>(wait, left)));
        }
        int r;
        do {
            r = ::poll(&p, 1, wait);
        } while (r < 0 && errno == EINTR);
        return r > 0;
    }
    bool sendAll(const char *p, std::size_t n) {
        while (n > 0 && !failed_) {
            ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) {
                p += w;
                n -= static_cast<std::size_t>(w);
            } else if (w < 0 && errno == EINTR) {
                continue;
            } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!waitFor(POLLOUT)) failed_ = true;
            } else {
                failed_ = true;
            }
        }
        return !failed_;
    }
    template <class F>
    void name(F fn, std::string &ip, int &port) const {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        ip.clear();
        port = 0;
        if (fn(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) return;
        char buf[INET6_ADDRSTRLEN] = {};
        if (a.ss_family == AF_INET) {
            auto *v4 = reinterpret_cast<sockaddr_in *>(&a);
            ::inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
            port = ntohs(v4->sin_port);
        } else if (a.ss_family == AF_INET6) {
            auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a);
            ::inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
            port = ntohs(v6->sin6_port);
        }
        ip = buf;
    }

    int fd_;
    int timeoutMs_;
    std::string out_;
    char in_[4096];
    std::size_t inPos_ = 0, inLen_ = 0;
    std::size_t written_ = 0;
    bool failed_ = false;
};

// The memory that in-memory request bodies hold together, shared by every
// connection of the process. A request takes its whole share before its body
// is read (so holders never wait for each other) and gives it back when the
// request is done.
class BodyBudget {
public:
    // Waits for n bytes (at most the whole budget); false when `stop` is set.
    bool acquire(std::size_t n, const std::atomic<bool> *stop) {
        if (n > kBodyMemoryBytes) n = kBodyMemoryBytes;
        std::unique_lock<std::mutex> l(m_);
        while (free_ < n) {
            if (stop && stop->load()) return false;
            cv_.wait_for(l, std::chrono::milliseconds(100));
        }
        free_ -= n;
        t_held += n;
        return true;
    }
    // Gives back everything this thread holds.
    void releaseAll() {
        if (t_held == 0) return;
        {
            std::lock_guard<std::mutex> g(m_);
            free_ += t_held;
        }
        t_held = 0;
        cv_.notify_all();
    }

    std::size_t inUse() {
        std::lock_guard<std::mutex> g(m_);
        return kBodyMemoryBytes - free_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::size_t free_ = kBodyMemoryBytes;
    static thread_local std::size_t t_held;
};
thread_local std::size_t BodyBudget::t_held = 0;

BodyBudget &bodyBudget() {
    static BodyBudget b;
    return b;
}

// The stop flag of the server whose connection this thread serves.
thread_local const std::atomic<bool> *t_stopping = nullptr;

// Set when the reply being written ends its connection.
thread_local bool t_closeAfterReply = false;

void closeAfterReply(httplib::Response &res) {
    res.set_header("Connection", "close");
    t_closeAfterReply = true;
}

// Request headers the library is not shown: a multipart Content-Type (the
// library's multipart reader needs a whole delimiter line in one read; bodies
// are read here through MultipartParser) and Accept-Encoding (replies are
// compressed here, at a cost chosen here). They travel under this prefix.
const std::string kHiddenHeader = "X-Vx-Hidden-";

bool hiddenName(const std::string &name) {
    return name.size() > kHiddenHeader.size() &&
           lowerAscii(name.substr(0, kHiddenHeader.size())) == lowerAscii(kHiddenHeader);
}

void hideFromLibrary(httplib::Request &q) {
    httplib::Headers kept;
    for (auto &h : q.headers) {
        if (hiddenName(h.first)) continue; // never the client's own
        const bool hide = (h.first.size() == 15 && lowerAscii(h.first) == "accept-encoding") ||
                          (h.first.size() == 12 && lowerAscii(h.first) == "content-type" && isMultipartForm(h.second));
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

// Content-Length of a request: absent (-1), its value, or -2 when a value is
// not a plain decimal number or two values differ.
long long contentLength(const httplib::Request &q) {
    long long found = -1;
    auto range = q.headers.equal_range("Content-Length");
    for (auto it = range.first; it != range.second; ++it) {
        const std::string &v = it->second;
        if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) return -2;
        const long long n = std::stoll(v);
        if (found >= 0 && n != found) return -2;
        found = n;
    }
    return found;
}

std::string urlDecode(const std::string &s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

void parseUrlEncoded(const std::string &text, std::multimap<std::string, std::string> &form) {
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t j = text.find('&', i);
        if (j == std::string::npos) j = text.size();
        std::string kv = text.substr(i, j - i);
        if (!kv.empty()) {
            std::size_t eq = kv.find('=');
            form.emplace(urlDecode(kv.substr(0, eq)), eq == std::string::npos ? "" : urlDecode(kv.substr(eq + 1)));
        }
        i = j + 1;
    }
}

// Reads a multipart body through the library's plain reader: false when it
// cannot be read, is malformed, a callback stops it, or it ends before its
// closing delimiter.
bool readMultipart(const httplib::ContentReader &reader, const Request &r, const MultipartParser::PartFn &onPart,
                   const MultipartParser::DataFn &onData) {
    std::string boundary;
    if (!multipartBoundary(r.header("Content-Type"), boundary)) return false;
    MultipartParser parser(boundary, onPart, onData);
    return reader([&parser](const char *data, std::size_t n) { return parser.feed(data, n); }) && parser.complete();
}

Error readBodyWith(const httplib::ContentReader &reader, const httplib::Request &hreq, Request &r,
                   std::size_t limit) {
    const bool multipart = isMultipartForm(r.header("Content-Type"));
    const long long declared = contentLength(hreq);
    if (declared > 0 && static_cast<unsigned long long>(declared) > limit) return Error(kTooLarge);
    // The body's share of the memory bound: its declared length, else the cap.
    const std::size_t share = declared >= 0 ? static_cast<std::size_t>(declared) : limit;
    if (share > 0 && !bodyBudget().acquire(share, t_stopping)) return Error("http: server stopping");
    if (declared > 0 && !multipart) r.body.reserve(static_cast<std::size_t>(declared));
    std::size_t total = 0;
    bool tooLarge = false;
    bool ok = false;
    if (multipart) {
        std::string *sink = nullptr;
        ok = readMultipart(
            reader, r,
            [&](const PartHead &part) {
                if (part.filename.empty()) {
                    auto it = r.form.emplace(part.name, std::string());
                    sink = &it->second;
                } else {
                    FormFile f;
                    f.field = part.name;
                    f.filename = part.filename;
                    f.contentType = part.contentType;
                    auto it = r.files.emplace(part.name, std::move(f));
                    sink = &it->second.content;
                }
                return true;
            },
            [&](const char *data, std::size_t n) {
                // Past the cap the rest is read and dropped, so the client
                // still gets the 413 on a connection in step.
                total += n;
                if (total > limit) tooLarge = true;
                else if (sink) sink->append(data, n);
                return true;
            });
    } else {
        ok = reader([&](const char *data, std::size_t n) {
            total += n;
            if (total > limit) tooLarge = true;
            else r.body.append(data, n);
            return true;
        });
        const std::string type = hreq.get_header_value("Content-Type");
        if (ok && type.rfind("application/x-www-form-urlencoded", 0) == 0) parseUrlEncoded(r.body, r.form);
    }
    if (tooLarge) {
        r.body.clear();
        r.files.clear();
        return Error(kTooLarge);
    }
    if (!ok) {
        // A declared length beyond the transport's own cap is refused (and
        // skipped) by the library before anything reaches the receiver.
        const std::string cl = hreq.get_header_value("Content-Length");
        if (!cl.empty() && std::strtoull(cl.c_str(), nullptr, 10) > limit) return Error(kTooLarge);
        return Error("http: error reading the request body");
    }
    return {};
}

// Streams a body into fd: the raw bytes, or for a multipart body the content of
// the kept file part (its text fields go to r.form, capped).
StreamedBody streamBodyWith(const httplib::ContentReader &reader, const httplib::Request &hreq, Request &r, int fd,
                            const StreamLimits &lim) {
    using Status = StreamedBody::Status;
    StreamedBody out;
    auto fail = [&out](Status st, const std::string &msg) {
        if (out.status == Status::Ok) {
            out.status = st;
            out.error = Error(msg);
        }
        return false;
    };
    const std::string cl = hreq.get_header_value("Content-Length");
    if (!cl.empty() && std::strtoull(cl.c_str(), nullptr, 10) > lim.maxBytes) {
        fail(Status::TooLarge, kTooLarge);
        return out;
    }
    const auto deadline = std::chrono::steady_clock::now() + lim.total;
    std::size_t total = 0, formBytes = 0;
    enum class Sink { None, File, Field } sink = Sink::File;
    std::string *field = nullptr;
    bool kept = false;
    auto onData = [&](const char *data, std::size_t n) {
        total += n;
        if (total > lim.maxBytes) return fail(Status::TooLarge, kTooLarge);
        if (std::chrono::steady_clock::now() > deadline)
            return fail(Status::TimedOut, "http: request body not received in time");
        if (sink == Sink::File) {
            if (!files::writeAll(fd, std::string(data, n)))
                return fail(Status::WriteFailed, std::string("write: ") + std::strerror(errno ? errno : EIO));
            out.bytes += n;
        } else if (sink == Sink::Field) {
            formBytes += n;
            if (formBytes > kMaxStreamedFormBytes) return fail(Status::TooLarge, kTooLarge);
            field->append(data, n);
        }
        return true;
    };
    bool ok;
    struct DeadlineScope {
        explicit DeadlineScope(std::chrono::steady_clock::time_point d) { t_readDeadline = d; }
        ~DeadlineScope() { t_readDeadline = {}; }
    } scope(deadline);
    if (isMultipartForm(r.header("Content-Type"))) {
        ok = readMultipart(
            reader, r,
            [&](const PartHead &part) {
                if (part.filename.empty()) {
                    field = &r.form.emplace(part.name, std::string())->second;
                    sink = Sink::Field;
                } else if (!kept && (lim.field.empty() || part.name == lim.field)) {
                    kept = true;
                    out.filename = part.filename;
                    sink = Sink::File;
                } else {
                    sink = Sink::None;
                }
                return true;
            },
            onData);
    } else {
        ok = reader(onData);
    }
    if (!ok && std::chrono::steady_clock::now() >= deadline)
        fail(Status::TimedOut, "http: request body not received in time");
    if (!ok) fail(Status::Unreadable, "http: error reading the request body");
    return out;
}

// Go-style cleaning of a request path: keeps a trailing slash.
std::string cleanRequestPath(const std::string &p) {
    if (p.empty()) return "/";
    std::string np = path::clean(p[0] == '/' ? p : "/" + p);
    if (p.back() == '/' && np != "/") np += '/';
    return np;
}

// Redirects to a path (escaped here), keeping the request's query.
void redirectTo(ResponseWriter &w, const Request &r, const std::string &to) {
    std::string target = path::escape(to);
    std::size_t q = r.target.find('?');
    if (q != std::string::npos) target += r.target.substr(q);
    w.setHeader("Location", target);
    w.writeHeader(301);
}

} // namespace

std::size_t bodyMemoryInUse() { return bodyBudget().inUse(); }

void Mux::handle(const std::string &prefix, Handler h) { mounts_.push_back({prefix, std::move(h), nullptr, {}}); }

void Mux::handleRouter(const std::string &prefix, const Router &router, Middleware wrap) {
    mounts_.push_back({prefix, {}, &router, std::move(wrap)});
}

const Mux::Mount *Mux::mountFor(const std::string &path) const {
    const Mount *best = nullptr;
    for (const Mount &m : mounts_) {
        const bool match = path.compare(0, m.prefix.size(), m.prefix) == 0;
        if (match && (!best || m.prefix.size() > best->prefix.size())) best = &m;
    }
    return best;
}

void Mux::answer(ResponseWriter &w, Request &req, const Handler &reply) const {
    Handler h = cacheControl(reply);
    const Mount *m = mountFor(req.path);
    if (m && m->wrap) h = m->wrap(h);
    h(w, req);
}

namespace {
Mux::Target notFound() {
    return {[](ResponseWriter &w, Request &) {
                w.setHeader("Content-Type", "text/plain; charset=utf-8");
                w.writeHeader(404);
                w.write("404 page not found\n");
            },
            false};
}
} // namespace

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
        if (m.prefix.size() > 1 && m.prefix.back() == '/' && req.path + "/" == m.prefix &&
            (!best || best->prefix.size() < m.prefix.size())) {
            std::string to = m.prefix;
            return {[to](ResponseWriter &w, Request &r) { redirectTo(w, r, to); }, false};
        }
    }
    if (!best) return notFound();
    if (!best->router) return {best->handler, false};
    auto match = std::make_shared<Router::Match>();
    const Router::Result result = best->router->match(req.method, req.path, *match);
    Handler h = [match, result](ResponseWriter &w, Request &r) { Router::serveMatch(*match, result, w, r); };
    if (best->wrap) h = best->wrap(h);
    return {h, result == Router::Result::Found && match->route->streaming()};
}


// cpp-httplib's request parsing and reply writing, run on sockets this file
// accepts.
class Engine : public httplib::Server {
public:
    bool serveRequest(httplib::Stream &strm, bool closeAfter, bool &closed) {
        return process_request(strm, closeAfter, closed, hideFromLibrary);
    }
    // The library stops writing replies from a content provider once it
    // believes its own listening socket closed: it is told about ours.
    void setRunning(bool running, int fd) { svr_sock_ = running ? fd : INVALID_SOCKET; }
};

Server::Server(const Mux &mux) : mux_(mux) {
    if (::pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0) stopPipe_[0] = stopPipe_[1] = -1;
    configure();
}

Server::~Server() {
    stop();
    {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return active_ == 0; });
    }
    svr_->setRunning(false, -1);
    if (listenFd_ >= 0) ::close(listenFd_);
    for (int fd : stopPipe_)
        if (fd >= 0) ::close(fd);
}

void Server::configure() {
    svr_ = std::make_unique<Engine>();
    svr_->set_payload_max_length(kMaxImportBytes);

    // Framing, before any body is read: a broken Content-Length is refused, a
    // declared length beyond every cap answered 413 at once. Methods whose
    // bodies the library reads itself (GET, HEAD, OPTIONS) take their share
    // of the body memory here and need a length.
    svr_->set_pre_routing_handler([this](const httplib::Request &q, httplib::Response &s) {
        t_routed = true;
        t_readDeadline = {};
        const long long cl = contentLength(q);
        ResponseWriter w(s);
        // Refused before any body is read; the connection ends with the reply.
        auto refuse = [&](const Handler &reply) {
            closeAfterReply(s);
            Request r = fromLibrary(q);
            mux_.answer(w, r, reply);
            return httplib::Server::HandlerResponse::Handled;
        };
        if (cl == -2) return refuse(plainError(400, "Bad Request"));
        const bool libraryReads = !(q.method == "POST" || q.method == "PUT" || q.method == "PATCH" ||
                                    q.method == "DELETE");
        std::size_t cap = kMaxBodyBytes;
        if (!libraryReads && cl > static_cast<long long>(kMaxBodyBytes)) {
            Request probe;
            probe.method = q.method;
            probe.path = q.path;
            probe.target = q.target;
            if (mux_.resolve(probe).streaming) cap = kMaxImportBytes;
        }
        if (cl > static_cast<long long>(cap)) return refuse(tooLarge);
        if (libraryReads && q.has_header("Transfer-Encoding")) return refuse(plainError(411, "Length Required"));
        if (libraryReads && cl > 0 && !bodyBudget().acquire(static_cast<std::size_t>(cl), &stopping_))
            return refuse(plainError(503, "Service Unavailable"));
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // Replies the library makes itself (a head it could not parse, a request
    // line too long) end the connection: what follows cannot be trusted to
    // start a request.
    svr_->set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request &, httplib::Response &s) {
            if (!t_routed) s.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Unhandled;
        }));

    auto serveOne = [this](const httplib::Request &hreq, httplib::Response &hres,
                           const httplib::ContentReader *reader) {
        Request req = fromLibrary(hreq);
        ResponseWriter w(hres);
        Mux::Target target = mux_.resolve(req);
        // A request with neither Content-Length nor Transfer-Encoding has no body
        // (RFC 9112); the library would otherwise wait for the peer to close.
        if (reader && !hreq.has_header("Content-Length") && !hreq.has_header("Transfer-Encoding")) {
            reader = nullptr;
        }
        if (reader) {
            req.bodyReader = [reader, &hreq](Request &r, std::size_t limit) {
                return readBodyWith(*reader, hreq, r, limit);
            };
            req.bodyStreamer = [reader, &hreq](Request &r, int fd, const StreamLimits &lim) {
                return streamBodyWith(*reader, hreq, r, fd, lim);
            };
            if (!target.streaming) {
                // Over the cap the transport answers; a body that could not be
                // read whole goes to the handler as its read error.
                if (Error e = req.readBody(kMaxBodyBytes)) {
                    if (e.message() == kTooLarge) {
                        closeAfterReply(hres);
                        mux_.answer(w, req, tooLarge);
                        return;
                    }
                }
            }
        } else {
            req.body = hreq.body;
            req.bodyRead_ = true;
            req.bodyComplete_ = true;
            req.bodyStreamer = [&hreq](Request &, int fd, const StreamLimits &lim) {
                StreamedBody out;
                if (hreq.body.size() > lim.maxBytes) {
                    out.status = StreamedBody::Status::TooLarge;
                    out.error = Error(kTooLarge);
                } else if (!files::writeAll(fd, hreq.body)) {
                    out.status = StreamedBody::Status::WriteFailed;
                    out.error = Error(std::string("write: ") + std::strerror(errno ? errno : EIO));
                } else {
                    out.bytes = hreq.body.size();
                }
                return out;
            };
        }
        try {
            target.handler(w, req);
        } catch (const std::exception &e) {
            log::printf("[http] %s %s: handler failed: %s", req.method, req.path, e.what());
            if (!w.statusWritten()) Response(w).Send(500, "Internal Server Error");
        } catch (...) {
            log::printf("[http] %s %s: handler failed", req.method, req.path);
            if (!w.statusWritten()) Response(w).Send(500, "Internal Server Error");
        }
        if (!req.bodyComplete_) {
            // A body left unread or read only in part: the connection is out
            // of step and cannot be reused.
            closeAfterReply(hres);
        }
        if (!w.statusWritten()) w.writeHeader(200);
        compressReply(req, hres);
    };
    auto plain = [serveOne](const httplib::Request &q, httplib::Response &s) { serveOne(q, s, nullptr); };
    auto withBody = [serveOne](const httplib::Request &q, httplib::Response &s, const httplib::ContentReader &c) {
        serveOne(q, s, &c);
    };
    // Every path, also one with a line break in it ("." stops at one).
    const char *const anyPath = "[\\s\\S]*";
    svr_->Get(anyPath, plain);
    svr_->Options(anyPath, plain);
    svr_->Post(anyPath, withBody);
    svr_->Put(anyPath, withBody);
    svr_->Patch(anyPath, withBody);
    svr_->Delete(anyPath, withBody);
}

Error Server::bind(const std::string &address) {
    std::string host, portText;
    if (!address.empty() && address[0] == '[') {
        std::size_t close = address.find(']');
        if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':')
            return Error("listen tcp " + address + ": missing port in address");
        host = address.substr(1, close - 1);
        portText = address.substr(close + 2);
    } else {
        std::size_t colon = address.rfind(':');
        if (colon == std::string::npos) return Error("listen tcp " + address + ": missing port in address");
        host = address.substr(0, colon);
        portText = address.substr(colon + 1);
    }
    char *end = nullptr;
    long port = std::strtol(portText.c_str(), &end, 10);
    if (portText.empty() || *end != '\0' || port < 0 || port > 65535)
        return Error("listen tcp " + address + ": invalid port");
    if (host.empty()) host = "0.0.0.0";
    host_ = host;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *list = nullptr;
    const int gai = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (gai != 0) return Error("listen tcp " + address + ": " + ::gai_strerror(gai));
    int err = EADDRNOTAVAIL;
    for (addrinfo *ai = list; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            err = errno;
            ::close(fd);
            continue;
        }
        listenFd_ = fd;
        svr_->setRunning(true, fd);
        break;
    }
    ::freeaddrinfo(list);
    if (listenFd_ < 0) return Error("listen tcp " + address + ": bind: " + std::strerror(err));
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in *>(&a)->sin_port);
    return {};
}

std::string Server::selfHost() const {
    if (host_ == "0.0.0.0" || host_.empty()) return "127.0.0.1";
    if (host_ == "::") return "::1";
    return host_;
}

Error Server::serve() {
    if (listenFd_ < 0) return Error("http: Server closed");
    Error result("http: Server closed");
    while (!stopping_.load()) {
        {
            // A free place first: until then new connections wait in the backlog.
            std::unique_lock<std::mutex> l(m_);
            cv_.wait(l, [&] { return active_ < kMaxConnections || stopping_.load(); });
        }
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(p, stopPipe_[0] >= 0 ? 2 : 1, stopPipe_[0] >= 0 ? -1 : 200) < 0 && errno != EINTR) {
            result = Error(std::string("poll: ") + std::strerror(errno));
            break;
        }
        if (stopping_.load()) break;
        if (!(p[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            result = Error(std::string("accept: ") + std::strerror(errno));
            break;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            std::lock_guard<std::mutex> g(m_);
            ++active_;
        }
        try {
            std::thread([this, fd] {
                serveConnection(fd);
                std::lock_guard<std::mutex> g(m_);
                --active_;
                cv_.notify_all();
            }).detach();
        } catch (const std::system_error &) {
            // No thread to be had: the client is let go, never served here.
            ::close(fd);
            {
                std::lock_guard<std::mutex> g(m_);
                --active_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return active_ == 0; });
    return result;
}

bool Server::placeWanted() {
    {
        std::lock_guard<std::mutex> g(m_);
        if (active_ < kMaxConnections) return false;
    }
    pollfd p{listenFd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

bool Server::waitForRequest(int fd) {
    // Waits in ticks, at most the time-out. A connection that has sent
    // nothing gives its place up when every place is taken and another
    // connection waits in the backlog: silent ones cannot starve the rest.
    const int tick = 100;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds_);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        int r = ::poll(p, stopPipe_[0] >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(tick, left)));
        if (r < 0 && errno == EINTR) continue;
        if (stopping_.load() || r < 0) return false;
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) return true;
        if (placeWanted()) return false;
    }
}

void Server::serveConnection(int fd) {
    t_stopping = &stopping_;
    // Whether the connection ends right after a reply, perhaps with the rest
    // of the request still coming.
    bool replied = false;
    {
        ConnStream strm(fd, timeoutSeconds_ * 1000);
        while (strm.buffered() || waitForRequest(fd)) {
            bool closed = false;
            t_closeAfterReply = false;
            t_routed = false;
            // The head has come once it begins: it must be in whole soon.
            t_readDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(kHeadSeconds);
            const std::size_t before = strm.written();
            try {
                // False: nothing more to read, or a request it could not parse.
                if (!svr_->serveRequest(strm, stopping_.load(), closed)) closed = true;
            } catch (...) {
                closed = true;
            }
            t_readDeadline = {};
            if (t_closeAfterReply || !t_routed) closed = true;
            strm.flush();
            replied = strm.written() != before;
            bodyBudget().releaseAll();
            // Actions that wait for the reply to be with the client.
            detail::runAfterWrite();
            if (closed || strm.failed() || stopping_.load()) break;
            replied = false;
        }
        bodyBudget().releaseAll();
        detail::runAfterWrite();
    }
    if (!replied) {
        // Nothing of the client's is waiting for an answer.
        ::close(fd);
        t_stopping = nullptr;
        return;
    }
    // Orderly close after a reply: what the client still sends (the rest of a
    // refused body) is read and dropped, at most 30 s and while it keeps
    // coming, so the reply is not lost to a reset.
    ::shutdown(fd, SHUT_WR);
    char buf[16384];
    const int idleMs = std::min(timeoutSeconds_ * 1000, 5000);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, idleMs) <= 0) break;
        if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
    ::close(fd);
    t_stopping = nullptr;
}

Error Server::listenAndServe(const std::string &address) {
    if (Error e = bind(address)) return e;
    return serve();
}

void Server::stop() {
    stopping_.store(true);
    svr_->setRunning(false, -1);
    if (stopPipe_[1] >= 0) {
        const char c = 1;
        (void)!::write(stopPipe_[1], &c, 1);
    }
    std::lock_guard<std::mutex> g(m_);
    cv_.notify_all();
}

void ignoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }

} // namespace vx::http
