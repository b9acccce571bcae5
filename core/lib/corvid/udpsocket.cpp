#include <corvid/udpsocket.h>

#include <arpa/inet.h>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvid {
namespace net {

namespace {

constexpr int peek_buffer_size = 8192;

bool valid_port(int port) { return port >= 0 && port <= 65535; }

} // namespace

bool is_dotted_ipv4(const std::string& text, std::uint32_t* host_order)
{
    in_addr a;
    if (text.size() > 15 || text.find('\0') != std::string::npos ||
        ::inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    if (host_order)
        *host_order = ntohl(a.s_addr);
    return true;
}

UdpSocket::UdpSocket() : descriptor_(-1), initialised_(false) {}

UdpSocket::~UdpSocket()
{
    if (descriptor_ != -1)
        ::close(descriptor_);
}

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
    const int flags = ::fcntl(fd, F_GETFL, 0);
    const int one = 1;
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) < 0) {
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
    char* dest = max_size == 0 ? &scratch : data;
    const size_t limit = max_size == 0 ? 1 : max_size;
    ssize_t r;
    do {
        from_len = sizeof from;
        r = ::recvfrom(descriptor_, dest, limit, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    } while (r < 0 && errno == EINTR);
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
    if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1)
        return -1;
    const ssize_t r = ::sendto(descriptor_, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return r < 0 ? -1 : static_cast<int>(r);
}

int UdpSocket::receiveDatagram(char* data, unsigned max_size, std::uint32_t* sender_ip,
                               int* sender_port)
{
    if (!initialised_) {
        errno = EBADF;
        return -1;
    }
    sockaddr_in from;
    socklen_t from_len;
    ssize_t r;
    do {
        from_len = sizeof from;
        r = ::recvfrom(descriptor_, data, max_size, MSG_TRUNC | MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&from), &from_len);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return -1;
    const bool known = from_len >= sizeof from && from.sin_family == AF_INET;
    if (sender_ip)
        *sender_ip = known ? ntohl(from.sin_addr.s_addr) : 0;
    if (sender_port)
        *sender_port = known ? ntohs(from.sin_port) : 0;
    return r > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(r);
}

int UdpSocket::setReceiveBufferSize(int bytes)
{
    if (!initialize() || bytes < 0)
        return -1;
    if (::setsockopt(descriptor_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(descriptor_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    int obtained = 0;
    socklen_t len = sizeof obtained;
    if (::getsockopt(descriptor_, SOL_SOCKET, SO_RCVBUF, &obtained, &len) != 0)
        return -1;
    return obtained;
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
