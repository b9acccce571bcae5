#pragma once

// Helpers of the tests that run on the device sandbox: the session bus, the
// device's data directory, a UDP receiver and the syslog sink.

#include "test_support.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QVariant>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

namespace fctest {

inline const QString framecast_service = "com.vomiraserver.Framecast";
inline const QString data_root = "/opt/vomira/data";

// Waits for cond while serving Qt's events (signals delivered to this process).
inline bool wait_events(const std::function<bool()>& cond, int limit_ms = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A call as the control server makes it: no interface field.
inline QDBusMessage call_bare(QDBusConnection& bus, const QString& member, const QVariantList& args = {},
                              const QString& service = framecast_service)
{
    QDBusMessage m = QDBusMessage::createMethodCall(service, "/", "", member);
    m.setArguments(args);
    return bus.call(m, QDBus::Block, 20000);
}

inline bool reply_bool(const QDBusMessage& reply)
{
    return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1 &&
           reply.arguments()[0].toBool();
}

// Writes the cuelist files into the device's data directory.
inline void write_data(const QString& rel, const Bytes& content)
{
    const QString full = data_root + "/" + rel;
    QDir().mkpath(QFileInfo(full).path());
    QFile f(full);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    f.write(reinterpret_cast<const char*>(content.data()), static_cast<int>(content.size()));
}
inline void write_data_text(const QString& rel, const std::string& content)
{
    write_data(rel, Bytes(content.begin(), content.end()));
}

struct Datagram
{
    std::string from;
    int from_port = 0;
    Bytes bytes;
    std::chrono::steady_clock::time_point at;
};

// A UDP socket bound to a port on all interfaces.
class UdpReceiver
{
public:
    explicit UdpReceiver(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~UdpReceiver()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool bound() const { return bound_; }

    // Next datagram within limit_ms, serving Qt events meanwhile.
    bool receive(Datagram& d, int limit_ms = 10000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5) == 1) {
                std::uint8_t buf[2048];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0)
                    continue;
                d.at = std::chrono::steady_clock::now();
                char ip[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
                d.from = ip;
                d.from_port = ntohs(from.sin_port);
                d.bytes.assign(buf, buf + n);
                return true;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        return false;
    }
    // Discards what is queued: until 50 ms pass quietly, or 300 ms at most while a
    // stream keeps coming.
    void drain()
    {
        Datagram d;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < end && receive(d, 50)) {
        }
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool syslog_has(const std::string& text, int limit_ms = 10000)
{
    return wait_events([&] { return read_file("/sandbox/syslog.log").find(text) != std::string::npos; }, limit_ms);
}

// A Qt application for the tests' own bus connections, then the tests.
#define FCTEST_QT_MAIN                                            \
    int main(int argc, char** argv)                               \
    {                                                             \
        QCoreApplication app(argc, argv);                         \
        ::testing::InitGoogleTest(&argc, argv);                   \
        return RUN_ALL_TESTS();                                   \
    }

} // namespace fctest
