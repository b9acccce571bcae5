/*
 * Sends and receives IPv4 datagrams over one non-blocking socket, singly or in batches of up to 64
 * per system call. The binding, sending, buffer-size and single-read calls create the socket
 * through initialize() when it is not there yet; the peeks, receiveDatagrams and select_with_tm
 * fail without it. Reads and batch calls cut short by a signal are repeated, while writeDatagram
 * and the poll wait report that as a failure.
 */
#include <corvid/udpsocket.h>

#include <arpa/inet.h>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <algorithm>
#include <sys/socket.h>
#include <unistd.h>

namespace corvid {
namespace net {

namespace {

// A peek that fills this buffer cannot be told from one that was cut, so 8191 is the largest size
// pendingDatagramSize can report.
constexpr int peek_buffer_size = 8192;

bool valid_port(int port) { return port >= 0 && port <= 65535; }

} // namespace

UdpSocket::UdpSocket() : descriptor_(-1), initialised_(false) {}

UdpSocket::~UdpSocket()
{
    if (descriptor_ != -1)
        ::close(descriptor_);
}

// Does nothing once it has succeeded. The members are set only after the options took, so a failed
// attempt keeps no half-configured socket and the next call starts anew.
bool UdpSocket::initialize()
{
    if (initialised_)
        return true;
    if (descriptor_ != -1) {
        // Left over from an attempt that failed part way.
        ::close(descriptor_);
        descriptor_ = -1;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    const int one = 1;
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) < 0) {
        // close() may change errno, and the caller needs the cause of the failure.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return false;
    }
    descriptor_ = fd;
    initialised_ = true;
    return true;
}

bool UdpSocket::bind(HostAddress address, int port)
{
    if (!initialize())
        return false;
    // The address is compared as text, so another spelling of the same address, such as "0", is
    // refused. Port 0 passes and lets the kernel choose one.
    if (address != "0.0.0.0" || !valid_port(port))
        return false;
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    return ::bind(descriptor_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool UdpSocket::bind(int port)
{
    return bind(HostAddress("0.0.0.0"), port);
}

// Peeks at one byte, which leaves the datagram in the queue. An empty datagram gives 0 and still
// counts as pending.
bool UdpSocket::hasPendingDatagrams() const
{
    if (!initialised_)
        return false;
    char byte;
    ssize_t r;
    do {
        r = ::recv(descriptor_, &byte, 1, MSG_PEEK);
    } while (r < 0 && errno == EINTR);
    return r >= 0 || errno == EMSGSIZE;
}

int UdpSocket::pendingDatagramSize() const
{
    if (!initialised_)
        return -1;
    char buffer[peek_buffer_size];
    ssize_t r;
    do {
        r = ::recv(descriptor_, buffer, sizeof buffer, MSG_PEEK);
    } while (r < 0 && errno == EINTR);
    // The count stops at the buffer size however long the datagram is, so a full buffer gives no
    // exact size. A result of 0 is a real, empty datagram.
    if (r < 0 || r == peek_buffer_size)
        return -1;
    return static_cast<int>(r);
}

int UdpSocket::readDatagram(char* data, unsigned max_size, HostAddress* sender, int* sender_port)
{
    if (!initialize())
        return 0;
    sockaddr_in from;
    std::memset(&from, 0, sizeof from);
    socklen_t from_len = sizeof from;
    char scratch;
    // Discarding still takes a read to get the datagram off the queue, so one byte goes to scratch
    // and data is not touched.
    char* dest = max_size == 0 ? &scratch : data;
    const size_t limit = max_size == 0 ? 1 : max_size;
    ssize_t r;
    do {
        // The kernel overwrites the length with the size it stored, so each attempt sets it again.
        from_len = sizeof from;
        r = ::recvfrom(descriptor_, dest, limit, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    } while (r < 0 && errno == EINTR);
    // Turning the sender into text may change errno, so the value of the read is kept and put back
    // below.
    const int saved = errno;
    if (r < 0)
        std::memset(&from, 0, sizeof from);
    if (sender) {
        char text[INET_ADDRSTRLEN] = "0.0.0.0";
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        *sender = HostAddress(text);
    }
    if (sender_port)
        *sender_port = ntohs(from.sin_port);
    errno = saved;
    if (r < 0)
        return -1;
    return max_size == 0 ? 0 : static_cast<int>(r);
}

int UdpSocket::writeDatagram(const char* data, unsigned size, const HostAddress& host, int port)
{
    if (!initialize())
        return -1;
    if (!valid_port(port))
        return -1;
    sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    std::uint32_t address = 0;
    // No name is looked up: a host that is not dotted IPv4 text fails here before anything is
    // sent.
    if (!is_dotted_ipv4(host, &address))
        return -1;
    to.sin_addr.s_addr = htonl(address);
    const ssize_t r = ::sendto(descriptor_, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return r < 0 ? -1 : static_cast<int>(r);
}

namespace {

// Bounds the arrays both batch calls keep on the stack. It caps one receive, while a longer send
// is split.
constexpr int batch_limit = 64;

} // namespace

// Takes at most 64 datagrams however large count is, so a caller that empties the queue calls
// again until EAGAIN. Each entry needs data and size set beforehand.
int UdpSocket::receiveDatagrams(Datagram* datagrams, int count)
{
    if (!initialised_) {
        errno = EBADF;
        return -1;
    }
    if (count > batch_limit)
        count = batch_limit;
    if (count <= 0)
        return 0;
    mmsghdr messages[batch_limit];
    iovec vectors[batch_limit];
    sockaddr_in from[batch_limit];
    std::memset(messages, 0, sizeof(mmsghdr) * static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        vectors[i].iov_base = datagrams[i].data;
        vectors[i].iov_len = datagrams[i].size;
        messages[i].msg_hdr.msg_name = &from[i];
        messages[i].msg_hdr.msg_namelen = sizeof from[i];
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    int r;
    do {
        // MSG_TRUNC: each length is the datagram's own, also when it was cut.
        r = ::recvmmsg(descriptor_, messages, static_cast<unsigned>(count),
                       MSG_DONTWAIT | MSG_TRUNC, nullptr);
    } while (r < 0 && errno == EINTR);
    for (int i = 0; i < r; ++i) {
        // The sender is used only when the kernel stored a whole IPv4 address; otherwise ip and
        // port are 0.
        const bool known = messages[i].msg_hdr.msg_namelen >= sizeof from[i] &&
                           from[i].sin_family == AF_INET;
        datagrams[i].length = messages[i].msg_len;
        datagrams[i].ip = known ? ntohl(from[i].sin_addr.s_addr) : 0;
        datagrams[i].port = known ? ntohs(from[i].sin_port) : 0;
    }
    return r;
}

int UdpSocket::sendDatagrams(const Datagram* datagrams, int count)
{
    if (!initialize())
        return 0;
    mmsghdr messages[batch_limit];
    iovec vectors[batch_limit];
    sockaddr_in to[batch_limit];
    int done = 0;
    while (done < count) {
        // A count of 150 goes out as 64, 64 and 22.
        const int n = std::min(count - done, batch_limit);
        std::memset(messages, 0, sizeof(mmsghdr) * static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            const Datagram& d = datagrams[done + i];
            std::memset(&to[i], 0, sizeof to[i]);
            to[i].sin_family = AF_INET;
            to[i].sin_addr.s_addr = htonl(d.ip);
            to[i].sin_port = htons(static_cast<std::uint16_t>(d.port));
            vectors[i].iov_base = d.data;
            vectors[i].iov_len = d.size;
            messages[i].msg_hdr.msg_name = &to[i];
            messages[i].msg_hdr.msg_namelen = sizeof to[i];
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int r = ::sendmmsg(descriptor_, messages, static_cast<unsigned>(n), 0);
        if (r < 0) {
            // Nothing of this batch went out and done is unchanged, so the same batch is tried
            // again.
            if (errno == EINTR)
                continue;
            return done;
        }
        // Fewer than n: the next one failed, and the next call answers its error.
        done += r;
    }
    return done;
}

namespace {

// Asks for a queue of the given bytes with the forcing option where the process may,
// else with the plain one (the kernel caps it); answers what the kernel reports.
int set_buffer_size(int fd, int force, int plain, int bytes)
{
    // The forcing option needs a privilege; when it is refused, the plain one is tried. Its result
    // is not checked because the size read back below tells what came of it.
    if (::setsockopt(fd, SOL_SOCKET, force, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
    int obtained = 0;
    socklen_t len = sizeof obtained;
    if (::getsockopt(fd, SOL_SOCKET, plain, &obtained, &len) != 0)
        return -1;
    return obtained;
}

} // namespace

int UdpSocket::setReceiveBufferSize(int bytes)
{
    if (!initialize() || bytes < 0)
        return -1;
    return set_buffer_size(descriptor_, SO_RCVBUFFORCE, SO_RCVBUF, bytes);
}

int UdpSocket::setSendBufferSize(int bytes)
{
    if (!initialize() || bytes < 0)
        return -1;
    return set_buffer_size(descriptor_, SO_SNDBUFFORCE, SO_SNDBUF, bytes);
}

int UdpSocket::select_with_tm(int milliseconds, bool read) const
{
    // poll() rather than select(): descriptors above FD_SETSIZE work too.
    if (descriptor_ < 0) {
        errno = EBADF;
        return -1;
    }
    pollfd pfd;
    pfd.fd = descriptor_;
    pfd.events = read ? POLLIN : POLLOUT;
    pfd.revents = 0;
    const int r = ::poll(&pfd, 1, milliseconds < 0 ? -1 : milliseconds);
    // An error on the socket also wakes poll(), so 1 means that the next call will not block, not
    // that data is there.
    if (r > 0)
        return 1;
    return r;
}

bool UdpSocket::waitForReadyRead(int milliseconds)
{
    if (!initialize())
        return false;
    return select_with_tm(milliseconds, true) > 0;
}

} // namespace net
} // namespace corvid
