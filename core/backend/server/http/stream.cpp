/*
 * Carries bytes between one socket and cpp-httplib through an input and an output buffer. Sends
 * and receives do not block; when the socket is not ready they wait in waitFor, where the time-out
 * and the read deadline apply. A read that needs new input first sends the gathered output, so the
 * peer is not left waiting for a reply while the server waits for the peer. A failed send sets
 * failed_ for good, and later writes are refused.
 */
#include "http/stream.h"

#include "http/body_budget.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vx::http::detail {

// Belongs to the thread, not the connection, so whoever sets it must clear it before the thread
// turns to other reads.
thread_local std::chrono::steady_clock::time_point t_readDeadline{};

// Returns the index just past the blank line and accepts bare line feeds too. For "A\r\n\r\n" the
// first line feed is at 2, the next two characters match, and the result is 5.
std::size_t headEnd(const std::string &s, std::size_t from) {
    for (std::size_t i = s.find('\n', from); i != std::string::npos; i = s.find('\n', i + 1)) {
        if (i + 1 < s.size() && s[i + 1] == '\n') return i + 2;
        if (i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] == '\n') return i + 3;
    }
    return std::string::npos;
}

// Returns what is buffered, perhaps less than asked; 0 when the peer has closed its sending side,
// -1 on an error or time-out.
ssize_t ConnStream::read(char *ptr, size_t size) {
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
                // The buffer was resized for recv and holds no received data; left as it is, the
                // next read would hand out its zero bytes.
                in_.clear();
                return -1;
            }
        }
        in_.resize(static_cast<std::size_t>(n));
        if (n == 0) return 0;
        if (!paceReceived(static_cast<std::size_t>(n))) {
            in_.clear();
            return -1;
        }
    }
    const std::size_t n = std::min(size, in_.size() - inPos_);
    std::memcpy(ptr, in_.data() + inPos_, n);
    inPos_ += n;
    return static_cast<ssize_t>(n);
}

ssize_t ConnStream::write(const char *ptr, size_t size) {
    if (failed_) return -1;
    written_ += size;
    // With 60 KB gathered, a further 8 KB sends the 60 first. A piece above 64 KB always passes
    // this flush, so sending it directly below keeps the order.
    if (out_.size() + size > kGather && !flush()) return -1;
    if (size > kGather) return sendAll(ptr, size) ? static_cast<ssize_t>(size) : -1;
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
}

void ConnStream::get_remote_ip_and_port(std::string &ip, int &port) const { name(::getpeername, ip, port); }
void ConnStream::get_local_ip_and_port(std::string &ip, int &port) const { name(::getsockname, ip, port); }

bool ConnStream::flush() {
    if (out_.empty()) return !failed_;
    const bool ok = sendAll(out_.data(), out_.size());
    out_.clear();
    return ok;
}

// True also when poll reports an error or hang-up; the send or recv that follows then finds the
// cause.
bool ConnStream::waitFor(short events) const {
    pollfd p{fd_, events, 0};
    int wait = timeoutMs_;
    if (events == POLLIN && t_readDeadline != std::chrono::steady_clock::time_point{}) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                              t_readDeadline - std::chrono::steady_clock::now()).count();
        // With a 60 s time-out and 2.5 s left, the wait is 2500 ms. A deadline already past gives
        // 0, which still accepts data that is there. Rounding up keeps a last fraction of a
        // millisecond from becoming 0.
        wait = static_cast<int>(std::max<long long>(0, std::min<long long>(wait, left)));
    }
    int r;
    do {
        r = ::poll(&p, 1, wait);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

// The time-out applies to each wait for room, not to the whole transfer, so a slow peer that keeps
// reading is served to the end.
bool ConnStream::sendAll(const char *p, std::size_t n) {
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

// On failure, or for another address family, ip stays empty and port 0.
template <class F>
void ConnStream::name(F fn, std::string &ip, int &port) const {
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

} // namespace vx::http::detail
