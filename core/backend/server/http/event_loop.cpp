#include "http/event_loop.h"

#include "http/stream.h"
#include "http/transport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vx::http {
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

using detail::headEnd;

} // namespace

// Accepts connections, reads their request heads, hands complete ones to the
// workers and takes the connections back between requests; drains the rest of
// a refused body after the reply.
struct EventLoop::Impl {
public:
    using Handed = Server::Handed;

    explicit Impl(Server &s) : s_(s), limit_(heldLimit()), ep_(s.epollFd_) {}
    ~Impl() {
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

EventLoop::EventLoop(Server &s) : impl_(std::make_unique<Impl>(s)) {}
EventLoop::~EventLoop() = default;
Error EventLoop::run() { return impl_->run(); }

} // namespace vx::http
