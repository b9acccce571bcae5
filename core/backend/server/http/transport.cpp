#include "http/transport.h"

#include "http/compression.h"
#include "http/middleware.h"
#include "http/multipart.h"

#include "response.h"
#include "util/app.h"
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
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <list>
#include <thread>
#include <unordered_map>

namespace vx::http {
namespace {

const char *const kTooLarge = "http: request body too large";
const char *const kTooSlow = "http: request body not received in time";
const char *const kNoRoom = "http: no memory for the request body";

// The transport's replies.
void tooLarge(ResponseWriter &w, Request &) { Response(w).Send(413, kTooLarge); }
Handler envelope(int status, const char *text) {
    return [status, text](ResponseWriter &w, Request &) { Response(w).Send(status, text); };
}
Handler plainError(int status, const char *text) {
    return [status, text](ResponseWriter &w, Request &) { textError(w, status, text); };
}

bool charge(std::size_t n);

// The time by which what is being read must be in: a request head (from its
// first byte, kHeadSeconds), or a body. Reads wait no longer than that, so a
// client that sends a byte now and then cannot outlast the limit.
thread_local std::chrono::steady_clock::time_point t_readDeadline{};

// Set while an in-memory body is read: each byte received moves the deadline
// on by its share of the minimum rate, never beyond kBodyCreditSeconds ahead;
// each is charged to the body memory bound.
thread_local bool t_paced = false;
// Set when a read failed because the memory bound had no room.
thread_local bool t_budgetRefused = false;
// Set while the library reads a body itself: what is received is charged.
thread_local bool t_chargeReads = false;

// Set once the library has parsed a request head and routes the request.
thread_local bool t_routed = false;

// Where a request head ends in `s` (from `from`), or npos: a blank line.
std::size_t headEnd(const std::string &s, std::size_t from = 0) {
    for (std::size_t i = s.find('\n', from); i != std::string::npos; i = s.find('\n', i + 1)) {
        if (i + 1 < s.size() && s[i + 1] == '\n') return i + 2;
        if (i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] == '\n') return i + 3;
    }
    return std::string::npos;
}

// The socket of one connection as cpp-httplib's stream: reads wait at most the
// time-out for progress; writes are gathered (up to kGather bytes) and sent
// before the next read and at the end of each reply, so a small reply leaves
// in one send. Writing goes on after the peer has closed its sending side.
class ConnStream : public httplib::Stream {
public:
    ConnStream(int fd, int timeoutMs, std::string first)
        : fd_(fd), timeoutMs_(timeoutMs), in_(std::move(first)) {}

    bool is_readable() const override { return inPos_ < in_.size() || waitFor(POLLIN); }
    bool is_writable() const override { return !failed_; }

    // Served from a buffer: the library reads request heads byte by byte.
    ssize_t read(char *ptr, size_t size) override {
        if (inPos_ == in_.size()) {
            if (!flush()) return -1;
            in_.resize(kReadSize);
            inPos_ = 0;
            ssize_t n;
            for (;;) {
                n = ::recv(fd_, &in_[0], in_.size(), MSG_DONTWAIT);
                if (n >= 0) break;
                if (errno == EINTR) continue;
                if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(POLLIN)) {
                    in_.clear();
                    return -1;
                }
            }
            in_.resize(static_cast<std::size_t>(n));
            if (n == 0) return 0;
            if (t_paced) {
                const auto now = std::chrono::steady_clock::now();
                t_readDeadline = std::min(t_readDeadline + std::chrono::microseconds(
                                                               n * 1000000LL / static_cast<long long>(kMinBodyBytesPerSecond)),
                                          now + std::chrono::seconds(kBodyCreditSeconds));
                if (t_chargeReads && !charge(static_cast<std::size_t>(n))) {
                    t_budgetRefused = true;
                    in_.clear();
                    return -1;
                }
            }
        }
        const std::size_t n = std::min(size, in_.size() - inPos_);
        std::memcpy(ptr, in_.data() + inPos_, n);
        inPos_ += n;
        return static_cast<ssize_t>(n);
    }
    // True when a whole request head is already buffered.
    bool headBuffered() const { return headEnd(in_, inPos_) != std::string::npos; }
    // The bytes read and not yet used.
    std::string rest() const { return in_.substr(inPos_); }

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
    static constexpr std::size_t kReadSize = 4096;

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
    std::string in_;
    std::size_t inPos_ = 0;
    std::size_t written_ = 0;
    bool failed_ = false;
};

// The memory that in-memory request bodies hold together, shared by every
// connection of the process. A request is charged for the bytes of its body
// as they arrive and gives them back when it is done. One that finds no room
// waits only while bodies read in whole (which give theirs back without
// asking for more) hold enough to make room, and never under the API lock:
// holders that still read could otherwise wait for each other.
class BodyBudget {
public:
    // Charges n bytes to this thread's request; false when there is no room
    // and none to be had (or `stop` is set, or the read deadline passes).
    bool charge(std::size_t n, const std::atomic<bool> *stop) {
        std::unique_lock<std::mutex> l(m_);
        for (;;) {
            if (free_ >= n) {
                free_ -= n;
                t_held += n;
                if (t_complete) completeHeld_ += n;
                return true;
            }
            if (free_ + completeHeld_ < n || app::holdsApiLock() || (stop && stop->load())) return false;
            if (t_readDeadline != std::chrono::steady_clock::time_point{} &&
                std::chrono::steady_clock::now() >= t_readDeadline)
                return false;
            cv_.wait_for(l, std::chrono::milliseconds(100));
        }
    }
    // This thread's body has been read in whole.
    void complete() {
        if (t_complete) return;
        std::lock_guard<std::mutex> g(m_);
        completeHeld_ += t_held;
        t_complete = true;
    }
    // Gives back everything this thread holds.
    void releaseAll() {
        if (t_held == 0) {
            t_complete = false;
            return;
        }
        {
            std::lock_guard<std::mutex> g(m_);
            free_ += t_held;
            if (t_complete) completeHeld_ -= t_held;
        }
        t_held = 0;
        t_complete = false;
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
    std::size_t completeHeld_ = 0;
    static thread_local std::size_t t_held;
    static thread_local bool t_complete;
};
thread_local std::size_t BodyBudget::t_held = 0;
thread_local bool BodyBudget::t_complete = false;

BodyBudget &bodyBudget() {
    static BodyBudget b;
    return b;
}

// The stop flag of the server whose connection this thread serves.
thread_local const std::atomic<bool> *t_stopping = nullptr;

bool charge(std::size_t n) { return bodyBudget().charge(n, t_stopping); }

// Paces and charges the in-memory body read while it lives: from now, the
// grace, then the minimum rate.
struct PacedBody {
    explicit PacedBody(std::chrono::milliseconds grace) {
        t_readDeadline = std::chrono::steady_clock::now() + grace;
        t_paced = true;
        t_budgetRefused = false;
    }
    ~PacedBody() { end(); }
    void end() {
        t_paced = false;
        t_readDeadline = {};
    }
};
// The grace of the server whose connection this thread serves.
thread_local std::chrono::milliseconds t_bodyGrace{kBodyGraceSeconds * 1000};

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
    const auto formBefore = r.form;
    PacedBody paced(t_bodyGrace);
    std::size_t total = 0;
    bool tooLarge = false;
    // What is kept is charged to the memory bound as it comes.
    auto keep = [&](std::string &sink, const char *data, std::size_t n) {
        total += n;
        // Past the cap the rest is read and dropped, so the client still gets
        // the 413 on a connection in step.
        if (total > limit) {
            tooLarge = true;
            return true;
        }
        if (!charge(n)) {
            t_budgetRefused = true;
            return false;
        }
        sink.append(data, n);
        return true;
    };
    bool ok = false;
    if (multipart) {
        std::string *sink = nullptr;
        std::string dropped;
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
            [&](const char *data, std::size_t n) { return keep(sink ? *sink : dropped, data, n); });
    } else {
        ok = reader([&](const char *data, std::size_t n) { return keep(r.body, data, n); });
        const std::string type = hreq.get_header_value("Content-Type");
        if (ok && !tooLarge && type.rfind("application/x-www-form-urlencoded", 0) == 0) parseUrlEncoded(r.body, r.form);
    }
    const bool late = !ok && std::chrono::steady_clock::now() >= t_readDeadline;
    paced.end();
    if (ok && !tooLarge) {
        bodyBudget().complete();
        return {};
    }
    // Nothing of a body not read in whole reaches the handler.
    r.body.clear();
    r.files.clear();
    r.form = formBefore;
    if (tooLarge) return Error(kTooLarge);
    // A declared length beyond the transport's own cap is refused (and
    // skipped) by the library before anything reaches the receiver.
    const std::string cl = hreq.get_header_value("Content-Length");
    if (!cl.empty() && std::strtoull(cl.c_str(), nullptr, 10) > limit) return Error(kTooLarge);
    if (t_budgetRefused) return Error(kNoRoom);
    if (late) return Error(kTooSlow);
    return Error("http: error reading the request body");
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
    if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) wakePipe_[0] = wakePipe_[1] = -1;
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    configure();
}

Server::~Server() {
    stop();
    {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return workers_ == 0 && !looping_; });
    }
    for (std::thread &t : threads_)
        if (t.joinable()) t.join();
    svr_->setRunning(false, -1);
    if (listenFd_ >= 0) ::close(listenFd_);
    for (int fd : {stopPipe_[0], stopPipe_[1], wakePipe_[0], wakePipe_[1], epollFd_})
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
        if (libraryReads && cl > 0) {
            // The library reads this body next: paced and charged as it comes.
            t_readDeadline = std::chrono::steady_clock::now() + bodyGrace_;
            t_paced = true;
            t_chargeReads = true;
            t_budgetRefused = false;
        }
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
        if (t_chargeReads) {
            // The library has read the body in whole.
            t_paced = t_chargeReads = false;
            t_readDeadline = {};
            bodyBudget().complete();
        }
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
                // Too slow or no room: answered here, the handler never runs.
                if (Error e = req.readBody(kMaxBodyBytes)) {
                    const Handler reply = e.message() == kTooLarge ? Handler(tooLarge)
                                          : e.message() == kTooSlow ? envelope(408, kTooSlow)
                                          : e.message() == kNoRoom  ? envelope(503, kNoRoom)
                                                                    : Handler();
                    if (reply) {
                        closeAfterReply(hres);
                        mux_.answer(w, req, reply);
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

namespace {
using Clock = std::chrono::steady_clock;

// Connections held by the loop: the descriptor limit (raised towards what the
// loop needs, within the hard limit) leaves room for the files, pipes and bus
// connections of the rest of the process.
std::size_t heldLimit() {
    rlimit r{};
    std::size_t limit = kMaxHeldConnections;
    const rlim_t want = kMaxHeldConnections + 1024;
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < want && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max == RLIM_INFINITY ? want : std::min(want, r.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY) {
        const std::size_t room = r.rlim_cur > 256 ? static_cast<std::size_t>(r.rlim_cur) - 128 : 128;
        limit = std::min(limit, room);
    }
    return limit;
}
} // namespace

// The event loop: accepts connections, reads their request heads, hands
// complete ones to the workers and takes the connections back between
// requests; drains the rest of a refused body after the reply. Runs on the
// thread that calls serve().
class Server::Loop {
public:
    explicit Loop(Server &s) : s_(s), limit_(heldLimit()), ep_(s.epollFd_) {}
    ~Loop() {
        for (auto &c : conns_) ::close(c.first);
        for (int fd : {s_.listenFd_, s_.stopPipe_[0], s_.wakePipe_[0]})
            if (fd >= 0) ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    }

    Error run() {
        if (ep_ < 0) return Error("epoll: no descriptor");
        const int fl = ::fcntl(s_.listenFd_, F_GETFL);
        ::fcntl(s_.listenFd_, F_SETFL, fl | O_NONBLOCK);
        watch(s_.listenFd_, EPOLLIN);
        if (s_.stopPipe_[0] >= 0) watch(s_.stopPipe_[0], EPOLLIN);
        if (s_.wakePipe_[0] >= 0) watch(s_.wakePipe_[0], EPOLLIN);
        epoll_event ev[256];
        auto sweep = Clock::now();
        while (!s_.stopping_.load()) {
            const int n = ::epoll_wait(ep_, ev, 256, 100);
            if (n < 0 && errno != EINTR) return Error(std::string("epoll_wait: ") + std::strerror(errno));
            for (int i = 0; i < n && !s_.stopping_.load(); ++i) {
                const int fd = ev[i].data.fd;
                if (fd == s_.listenFd_) {
                    if (Error e = accept()) return e;
                } else if (fd == s_.wakePipe_[0]) {
                    takeBack();
                } else if (fd != s_.stopPipe_[0]) {
                    readable(fd);
                }
            }
            const auto now = Clock::now();
            if (now - sweep >= std::chrono::milliseconds(100)) {
                sweep = now;
                expire(now);
            }
        }
        return Error("http: Server closed");
    }

private:
    enum class Kind { Drain, Fresh, Served }; // also the order in which they give way
    struct Conn {
        std::string in;
        Clock::time_point head{};  // first byte of the head being read
        Clock::time_point since{}; // accepted, back from a worker, or last drained byte
        Clock::time_point drainUntil{};
        Kind kind = Kind::Fresh;
        std::list<int>::iterator pos;
    };

    void watch(int fd, uint32_t events) {
        epoll_event e{};
        e.events = events;
        e.data.fd = fd;
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
    }
    void listenFor(bool on) {
        if (on == accepting_) return;
        accepting_ = on;
        epoll_event e{};
        e.events = on ? static_cast<uint32_t>(EPOLLIN) : 0u;
        e.data.fd = s_.listenFd_;
        ::epoll_ctl(ep_, EPOLL_CTL_MOD, s_.listenFd_, &e);
    }

    void add(int fd, Kind kind, std::string in, Clock::time_point head) {
        Conn &c = conns_[fd];
        c.in = std::move(in);
        c.head = head;
        c.since = Clock::now();
        c.kind = kind;
        if (kind == Kind::Drain) c.drainUntil = c.since + std::chrono::seconds(30);
        std::list<int> &l = order_[static_cast<int>(kind)];
        c.pos = l.insert(l.end(), fd);
        watch(fd, EPOLLIN | EPOLLRDHUP);
        // One more that can give way to a connection in the backlog.
        listenFor(true);
    }
    // Forgets a connection the loop holds (it goes to a worker, or is closed).
    void forget(int fd) {
        auto it = conns_.find(fd);
        order_[static_cast<int>(it->second.kind)].erase(it->second.pos);
        conns_.erase(it);
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    }
    void close(int fd) {
        // Closing takes it out of the epoll set.
        auto it = conns_.find(fd);
        order_[static_cast<int>(it->second.kind)].erase(it->second.pos);
        conns_.erase(it);
        closed(fd);
    }
    // A connection is gone, from the loop or from a worker.
    void closed(int fd) {
        ::close(fd);
        --held_;
        listenFor(true);
    }
    // The oldest connection of the first kind that has any gives way.
    bool evict() {
        for (std::list<int> &l : order_) {
            if (l.empty()) continue;
            close(l.front());
            return true;
        }
        return false;
    }

    Error accept() {
        for (;;) {
            if (held_ >= limit_ && !evict()) {
                // Every place is being served: the rest wait in the backlog.
                listenFor(false);
                return {};
            }
            int fd = ::accept4(s_.listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
                if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors: one held connection gives way, or
                    // the loop waits a moment.
                    if (!evict()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    return {};
                }
                return Error(std::string("accept: ") + std::strerror(errno));
            }
            ++held_;
            add(fd, Kind::Fresh, std::string(), Clock::time_point{});
        }
    }

    void readable(int fd) {
        auto it = conns_.find(fd);
        if (it == conns_.end()) return;
        Conn &c = it->second;
        char buf[8192];
        ssize_t n;
        do {
            n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            // Gone, or nothing more to come: a head not in whole is never
            // answered.
            close(fd);
            return;
        }
        const auto now = Clock::now();
        if (c.kind == Kind::Drain) {
            c.since = now;
            return;
        }
        if (c.in.empty()) c.head = now;
        const std::size_t from = c.in.size() > 2 ? c.in.size() - 2 : 0;
        c.in.append(buf, static_cast<std::size_t>(n));
        // A head in whole, or more than any head the library takes (it
        // answers that itself), goes to a worker.
        if (headEnd(c.in, from) == std::string::npos && c.in.size() < kMaxHeadBytes) return;
        Handed h;
        h.fd = fd;
        h.bytes = std::move(c.in);
        h.head = c.head;
        const bool first = c.kind == Kind::Fresh;
        forget(fd);
        if (first) {
            // Its first request: replies go out at once.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        s_.dispatch(std::move(h));
    }

    void takeBack() {
        char drop[256];
        while (::read(s_.wakePipe_[0], drop, sizeof drop) > 0) {
        }
        std::vector<Handed> back;
        {
            std::lock_guard<std::mutex> g(s_.m_);
            back.swap(s_.returned_);
        }
        for (Handed &h : back) {
            if (h.close) closed(h.fd);
            else add(h.fd, h.drain ? Kind::Drain : Kind::Served, std::move(h.bytes), h.head);
        }
    }

    // Closes connections past their limits: a head not in whole within
    // kHeadSeconds of its first byte, no byte within the idle limit, a drain
    // at its end.
    void expire(Clock::time_point now) {
        const auto idle = std::chrono::seconds(s_.timeoutSeconds_);
        const auto drainIdle = std::min<Clock::duration>(idle, std::chrono::seconds(5));
        std::vector<int> over;
        for (const auto &e : conns_) {
            const Conn &c = e.second;
            bool past;
            if (c.kind == Kind::Drain) past = now >= c.drainUntil || now - c.since >= drainIdle;
            else if (!c.in.empty()) past = now - c.head >= std::chrono::seconds(kHeadSeconds);
            else past = now - c.since >= idle;
            if (past) over.push_back(e.first);
        }
        for (int fd : over) close(fd);
    }

    // Bytes of a head beyond every limit of the library.
    static constexpr std::size_t kMaxHeadBytes = 64 * 1024;

    Server &s_;
    const std::size_t limit_;
    const int ep_;
    bool accepting_ = true;
    std::size_t held_ = 0;
    std::unordered_map<int, Conn> conns_;
    std::list<int> order_[3];
};

Error Server::serve() {
    if (listenFd_ < 0) return Error("http: Server closed");
    {
        std::lock_guard<std::mutex> g(m_);
        looping_ = true;
    }
    Error result;
    {
        Loop loop(*this);
        result = loop.run();
        // The loop's connections close with it; those with a worker are
        // closed by their worker.
        std::lock_guard<std::mutex> g(m_);
        looping_ = false;
        for (Handed &h : queue_) ::close(h.fd);
        queue_.clear();
        for (Handed &h : returned_) ::close(h.fd);
        returned_.clear();
    }
    stop();
    {
        std::unique_lock<std::mutex> l(m_);
        cv_.notify_all();
        cv_.wait(l, [&] { return workers_ == 0; });
    }
    for (std::thread &t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
    {
        std::lock_guard<std::mutex> g(m_);
        cv_.notify_all();
    }
    return result;
}

void Server::dispatch(Handed h) {
    std::lock_guard<std::mutex> g(m_);
    queue_.push_back(std::move(h));
    if (idleWorkers_ < queue_.size() && workers_ < kMaxRequests) {
        try {
            threads_.emplace_back([this] { work(); });
            ++workers_;
            ++idleWorkers_;
        } catch (const std::system_error &) {
            // No thread to be had: the request waits for one that is.
        }
    }
    cv_.notify_one();
}

void Server::work() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
        cv_.wait(l, [&] { return !queue_.empty() || stopping_.load(); });
        if (queue_.empty()) break;
        Handed h = std::move(queue_.front());
        queue_.pop_front();
        --idleWorkers_;
        l.unlock();
        serveHanded(std::move(h));
        l.lock();
        ++idleWorkers_;
    }
    --idleWorkers_;
    --workers_;
    cv_.notify_all();
}

void Server::giveBack(Handed h) {
    {
        std::lock_guard<std::mutex> g(m_);
        if (looping_) {
            returned_.push_back(std::move(h));
            h.fd = -1;
        }
    }
    if (h.fd >= 0) {
        ::close(h.fd);
        return;
    }
    const char c = 1;
    (void)!::write(wakePipe_[1], &c, 1);
}

void Server::serveHanded(Handed h) {
    t_stopping = &stopping_;
    t_bodyGrace = bodyGrace_;
    // Whether the connection ends right after a reply, perhaps with the rest
    // of the request still coming.
    bool replied = false;
    bool keep = false;
    ConnStream strm(h.fd, timeoutSeconds_ * 1000, std::move(h.bytes));
    for (;;) {
        bool closed = false;
        t_closeAfterReply = false;
        t_routed = false;
        // The head has come once it begins: it must be in whole soon.
        t_readDeadline = h.head + std::chrono::seconds(kHeadSeconds);
        const std::size_t before = strm.written();
        try {
            // False: nothing more to read, or a request it could not parse.
            if (!svr_->serveRequest(strm, stopping_.load(), closed)) closed = true;
        } catch (...) {
            closed = true;
        }
        t_readDeadline = {};
        t_paced = t_chargeReads = false;
        if (t_closeAfterReply || !t_routed) closed = true;
        strm.flush();
        replied = strm.written() != before;
        bodyBudget().releaseAll();
        // Actions that wait for the reply to be with the client.
        detail::runAfterWrite();
        if (closed || strm.failed() || stopping_.load()) break;
        replied = false;
        // The next request: served here when its head is in, else the
        // connection waits in the loop.
        h.head = Clock::now();
        if (!strm.headBuffered()) {
            keep = true;
            break;
        }
    }
    t_stopping = nullptr;
    Handed back;
    back.fd = h.fd;
    if (keep) {
        back.bytes = strm.rest();
        back.head = h.head;
    } else if (replied) {
        // Orderly close after a reply: what the client still sends (the rest
        // of a refused body) is read and dropped by the loop, at most 30 s and
        // while it keeps coming, so the reply is not lost to a reset.
        ::shutdown(h.fd, SHUT_WR);
        back.drain = true;
    } else {
        // Nothing of the client's is waiting for an answer.
        back.close = true;
    }
    giveBack(std::move(back));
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
