#pragma once

#include <corvid/ipv4.h>

#include <cstdint>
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

    // One datagram of the batch calls. ip and port (host order) are the sender for a
    // receive and the destination for a send.
    struct Datagram
    {
        char* data = nullptr;  // receive: where it goes; send: what goes
        unsigned size = 0;     // receive: room at data; send: bytes to send
        unsigned length = 0;   // receive: its full length, above size when it was cut
        std::uint32_t ip = 0;
        int port = 0;
    };
    // The datagrams queued right now, up to count, without waiting: one system call for
    // the lot. Answers how many, or -1 with errno (EAGAIN when none is queued).
    int receiveDatagrams(Datagram* datagrams, int count);
    // Sends the datagrams in order with as few system calls as it can (ports within
    // 0..65535). Answers how many went before the first that failed (count when none
    // did); errno tells why that one failed.
    int sendDatagrams(const Datagram* datagrams, int count);
    // Asks for a receive queue of the given bytes, beyond the system's cap where the
    // process may (SO_RCVBUFFORCE), else up to the cap. Answers the size the kernel
    // reports afterwards, or -1.
    int setReceiveBufferSize(int bytes);
    // The same for the send queue (SO_SNDBUFFORCE, else SO_SNDBUF up to the cap).
    int setSendBufferSize(int bytes);

    // Readiness wait: 1 ready, 0 time-out, -1 failure; negative ms waits for ever.
    int select_with_tm(int milliseconds, bool read) const;
    bool waitForReadyRead(int milliseconds);

private:
    int descriptor_;
    bool initialised_;
};

} // namespace net
} // namespace corvid
