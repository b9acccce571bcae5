#pragma once

#include <string>

namespace corvid {
namespace net {

// An IPv4 address as dotted-decimal text, such as "127.0.0.1".
class HostAddress : public std::string
{
public:
    using std::string::string;
    HostAddress() = default;
    HostAddress(const std::string& s) : std::string(s) {}
    HostAddress(std::string&& s) : std::string(std::move(s)) {}
};

// Thin non-blocking IPv4 UDP socket, broadcast allowed, created on first use.
// Every result is a plain value; errno is left for the caller.
class UdpSocket
{
public:
    UdpSocket();
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool initialize();
    // Only "0.0.0.0" (all interfaces) is accepted as address.
    bool bind(HostAddress address, int port);
    bool bind(int port);

    bool hasPendingDatagrams() const;
    // Size of the next datagram, or -1 (also for datagrams of 8192 bytes or more).
    int pendingDatagramSize() const;
    // Bytes read, or -1; max_size 0 discards the next datagram and returns 0.
    int readDatagram(char* data, unsigned max_size, HostAddress* sender = nullptr,
                     int* sender_port = nullptr);
    int writeDatagram(const char* data, unsigned size, const HostAddress& host, int port);

    // Readiness wait: 1 ready, 0 time-out, -1 failure; negative ms waits for ever.
    int select_with_tm(int milliseconds, bool read) const;
    bool waitForReadyRead(int milliseconds);

private:
    int descriptor_;
    bool initialised_;
};

} // namespace net
} // namespace corvid
