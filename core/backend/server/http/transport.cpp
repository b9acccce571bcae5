/*
 * Runs the server's life cycle and passes connections between the event loop and a pool of worker
 * threads. After bind, serve runs the loop; dispatch queues a connection, work takes it from the
 * queue, serveHanded answers its requests, and giveBack returns it through returned_ and a byte on
 * the wake pipe. The mutex m_ guards both lists, the worker counts and looping_, and cv_ announces
 * changes to them. A connection has one owner at a time, and that owner closes it. stop may come
 * from another thread, and serve then waits for the workers before it returns.
 */
#include "http/transport.h"

#include "http/body_budget.h"
#include "http/engine.h"
#include "http/event_loop.h"
#include "http/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace vx::http {
using namespace detail;

namespace {
using Clock = std::chrono::steady_clock;
} // namespace

Server::Server(const Mux &mux) : mux_(mux) {
    // Non-blocking, so a worker or stop() cannot hang on a full pipe; a full pipe already holds a
    // wake-up, and one more byte would add nothing. The value -1 marks a pair that could not be
    // made.
    if (::pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0) stopPipe_[0] = stopPipe_[1] = -1;
    if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) wakePipe_[0] = wakePipe_[1] = -1;
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    configure();
}

Server::~Server() {
    stop();
    {
        std::unique_lock<std::mutex> l(m_);
        // The loop and the workers use the descriptors closed below, so both must be done first.
        cv_.wait(l, [&] { return workers_ == 0 && !looping_; });
    }
    for (std::thread &t : threads_)
        if (t.joinable()) t.join();
    svr_->setRunning(false, -1);
    if (listenFd_ >= 0) ::close(listenFd_);
    for (int fd : {stopPipe_[0], stopPipe_[1], wakePipe_[0], wakePipe_[1], epollFd_})
        if (fd >= 0) ::close(fd);
}

Error Server::bind(const std::string &address) {
    std::string host, portText;
    // An IPv6 address has colons of its own, hence the brackets: in "[::1]:8080" the closing one
    // is at 4, the host is "::1" and the port text starts at 6.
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
    // strtol reads an empty text as 0, which would pass for "any free port", so that is tested
    // apart. A number too large for long comes back as the largest long and fails the range test.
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
    // Keeps the reason of the latest failed attempt for the message below; the first address that
    // both binds and listens ends the search.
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
            // Saved before close, which may change errno.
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
    // Asks the socket instead of using the requested number, because for port 0 the system has
    // chosen one.
    port_ = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in *>(&a)->sin_port);
    return {};
}

std::string Server::selfHost() const {
    if (host_ == "0.0.0.0" || host_.empty()) return "127.0.0.1";
    if (host_ == "::") return "::1";
    return host_;
}


// Needs a successful bind first. Blocks until the loop ends, then closes the waiting connections
// and joins the workers.
Error Server::serve() {
    if (listenFd_ < 0) return Error("http: Server closed");
    {
        std::lock_guard<std::mutex> g(m_);
        looping_ = true;
    }
    Error result;
    {
        EventLoop loop(*this);
        result = loop.run();
        // The loop's connections close with it; those with a worker are
        // closed by their worker.
        std::lock_guard<std::mutex> g(m_);
        // Cleared under the same lock that empties the lists: a worker that gives a connection
        // back later sees false and closes it itself, so none is left behind in returned_.
        // Requests still queued are closed without a reply.
        looping_ = false;
        for (Handed &h : queue_) ::close(h.fd);
        queue_.clear();
        for (Handed &h : returned_) ::close(h.fd);
        returned_.clear();
    }
    // The loop may have ended on an error with nobody having called stop(). Workers leave only
    // once stopping_ is set, so without this the wait below would not end.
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
    // Starts a thread only when the waiting connections outnumber the idle workers: with 2 idle
    // and 3 queued one is added, with 3 idle none.
    if (idleWorkers_ < queue_.size() && workers_ < kMaxRequests) {
        try {
            threads_.emplace_back([this] { work(); });
            // Counted here, under the lock, and not by the new thread, so the next dispatch
            // already sees it. If the thread cannot be created, both counts stay as they were.
            ++workers_;
            ++idleWorkers_;
        } catch (const std::system_error &) {
            // No thread to be had: the request waits for one that is.
        }
    }
    cv_.notify_one();
}

// Starts out counted as idle by dispatch. On stopping, it still takes what is queued before it
// ends.
void Server::work() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
        cv_.wait(l, [&] { return !queue_.empty() || stopping_.load(); });
        if (queue_.empty()) break;
        Handed h = std::move(queue_.front());
        queue_.pop_front();
        --idleWorkers_;
        // Released while serving, so that other workers can go on and giveBack, called from
        // serveHanded, can take the same mutex.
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
            // Moving the struct only copies the number, so it is reset by hand to show that the
            // loop now owns the descriptor; otherwise it would be closed below.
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

// Serves one request after another on the connection, then hands it back in one of three states:
// kept for a further request, drained after a last reply, or closed.
void Server::serveHanded(Handed h) {
    t_stopping = &stopping_;
    t_bodyGrace = bodyGrace_;
    // Whether the connection ends right after a reply, perhaps with the rest
    // of the request still coming.
    bool replied = false;
    bool keep = false;
    ConnStream strm(h.fd, timeoutSeconds_ * 1000, std::move(h.bytes));
    for (;;) {
        // The head has come once it begins: it must be in whole soon.
        t_readDeadline = h.head + std::chrono::seconds(kHeadSeconds);
        // The count only grows, so a difference after the request means that some reply was
        // written.
        const std::size_t before = strm.written();
        const bool closed = !svr_->serveRequest(strm, stopping_.load());
        // These settings belong to the thread and to the request just served; left set, they would
        // limit or charge later reads.
        t_readDeadline = {};
        t_paced = t_chargeReads = false;
        strm.flush();
        replied = strm.written() != before;
        releaseBody();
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
        // Bytes already taken from the socket will not be reported as readable again, so they must
        // travel with the connection or the start of the next request is lost.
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

// May be called repeatedly, as serve() and the destructor do. The flag is set before the pipe is
// written, so a loop woken by the byte finds it set.
void Server::stop() {
    stopping_.store(true);
    svr_->setRunning(false, -1);
    if (stopPipe_[1] >= 0) {
        const char c = 1;
        (void)!::write(stopPipe_[1], &c, 1);
    }
    // Without the lock, a worker that has just found the flag unset but is not yet waiting would
    // miss the notification and sleep on.
    std::lock_guard<std::mutex> g(m_);
    cv_.notify_all();
}

// Writes to a closed peer then fail with EPIPE instead of ending the process. ConnStream asks for
// the same on each send through MSG_NOSIGNAL; a plain write to a pipe or socket depends on this
// call.
void ignoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }

} // namespace vx::http
