#pragma once
// Watches a start from outside the programs: a bus monitor (a second libdbus
// connection that becomes a monitor on the session bus) stamps every trigger
// signal, play_playlist call and method return as its own thread reads it, and a
// packet socket on lo stamps every ProxyFrame from the player to the recorder
// with the kernel's receive time. All times are CLOCK_REALTIME in ns, as are the
// kernel's stamps at the node.

#include "support/timestamped_node.h"

#include <dbus/dbus.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hoptrace {

inline std::int64_t realtimeNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One message the monitor saw.
struct BusEvent {
    enum Kind { Trigger, PlayCall, Return } kind;
    std::int64_t at = 0;
    std::string member;      // Trigger: the signal's member
    std::string sender;      // PlayCall: the caller
    std::string destination; // Return: the caller it answers
    std::uint32_t serial = 0;      // PlayCall
    std::uint32_t replySerial = 0; // Return
};

class BusMonitor {
public:
    // Connects to `address` and becomes a monitor for the trigger signals of the
    // recorder and the input service, play_playlist calls and every method return.
    explicit BusMonitor(const std::string &address) {
        DBusError err;
        dbus_error_init(&err);
        conn_ = dbus_connection_open_private(address.c_str(), &err);
        if (!conn_ || !dbus_bus_register(conn_, &err)) {
            error_ = err.message ? err.message : "cannot connect";
            dbus_error_free(&err);
            return;
        }
        const char *rules[] = {
            "type='signal',interface='com.vomiraserver.Streamtap.Dump',member='OnArtnetTrigger'",
            "type='signal',interface='com.vomiraserver.Input.Trigger'",
            "type='method_call',member='play_playlist'",
            "type='method_return'",
        };
        DBusMessage *m = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus.Monitoring", "BecomeMonitor");
        DBusMessageIter it, arr;
        dbus_message_iter_init_append(m, &it);
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &arr);
        for (const char *r : rules) dbus_message_iter_append_basic(&arr, DBUS_TYPE_STRING, &r);
        dbus_message_iter_close_container(&it, &arr);
        const dbus_uint32_t flags = 0;
        dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &flags);
        DBusMessage *reply = dbus_connection_send_with_reply_and_block(conn_, m, 5000, &err);
        dbus_message_unref(m);
        if (!reply) {
            error_ = err.message ? err.message : "BecomeMonitor failed";
            dbus_error_free(&err);
            return;
        }
        dbus_message_unref(reply);
        ok_ = true;
        reader_ = std::thread([this] { run(); });
    }
    ~BusMonitor() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (conn_) {
            dbus_connection_close(conn_);
            dbus_connection_unref(conn_);
        }
    }
    BusMonitor(const BusMonitor &) = delete;
    BusMonitor &operator=(const BusMonitor &) = delete;

    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }

    // The events seen at or after `from`.
    std::vector<BusEvent> since(std::int64_t from) const {
        std::lock_guard<std::mutex> g(m_);
        std::vector<BusEvent> out;
        for (const BusEvent &e : events_)
            if (e.at >= from) out.push_back(e);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_);
        events_.clear();
    }

private:
    void run() {
        while (!stop_) {
            // Reads what the socket holds, then stamps each whole message it gave.
            if (!dbus_connection_read_write(conn_, 50)) break;
            const std::int64_t now = realtimeNs();
            while (DBusMessage *msg = dbus_connection_pop_message(conn_)) {
                note(msg, now);
                dbus_message_unref(msg);
            }
        }
    }
    void note(DBusMessage *msg, std::int64_t at) {
        BusEvent e{BusEvent::Trigger, at, {}, {}, {}, 0, 0};
        const int type = dbus_message_get_type(msg);
        const char *member = dbus_message_get_member(msg);
        if (type == DBUS_MESSAGE_TYPE_SIGNAL) {
            const char *iface = dbus_message_get_interface(msg);
            if (!iface || !member) return;
            if (std::strcmp(iface, "org.freedesktop.DBus.Local") == 0) return;
            e.member = member;
        } else if (type == DBUS_MESSAGE_TYPE_METHOD_CALL) {
            if (!member || std::strcmp(member, "play_playlist") != 0) return;
            e.kind = BusEvent::PlayCall;
            const char *s = dbus_message_get_sender(msg);
            e.sender = s ? s : "";
            e.serial = dbus_message_get_serial(msg);
        } else if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN) {
            e.kind = BusEvent::Return;
            const char *d = dbus_message_get_destination(msg);
            e.destination = d ? d : "";
            e.replySerial = dbus_message_get_reply_serial(msg);
        } else {
            return;
        }
        std::lock_guard<std::mutex> g(m_);
        if (events_.size() < 200000) events_.push_back(std::move(e));
    }

    DBusConnection *conn_ = nullptr;
    bool ok_ = false;
    std::string error_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    mutable std::mutex m_;
    std::vector<BusEvent> events_;
};

// The first play_playlist call at or after `from`, and the return that answers it
// (matched by reply serial and destination); -1 for what was not seen.
inline void playCallAndReturn(const std::vector<BusEvent> &events, std::int64_t &call, std::int64_t &ret) {
    call = ret = -1;
    const BusEvent *c = nullptr;
    for (const BusEvent &e : events) {
        if (!c && e.kind == BusEvent::PlayCall) {
            c = &e;
            call = e.at;
        } else if (c && e.kind == BusEvent::Return && e.replySerial == c->serial && e.destination == c->sender) {
            ret = e.at;
            return;
        }
    }
}

// The first trigger signal with that member at or after `from`; -1 when none.
inline std::int64_t firstTrigger(const std::vector<BusEvent> &events, const std::string &member) {
    for (const BusEvent &e : events)
        if (e.kind == BusEvent::Trigger && e.member == member) return e.at;
    return -1;
}

// A packet socket on lo that keeps the UDP datagrams to 127.0.0.1:port of one size
// (the player's ProxyFrames to the recorder), stamped by the kernel as lo took them.
class LoopbackTap {
public:
    LoopbackTap(int port, std::size_t payload) : port_(port), payload_(payload) {
        fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
        if (fd_ < 0) return;
        sockaddr_ll a{};
        a.sll_family = AF_PACKET;
        a.sll_protocol = htons(ETH_P_IP);
        a.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        const int one = 1, big = 8 << 20;
        if (a.sll_ifindex == 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    }
    ~LoopbackTap() {
        if (fd_ >= 0) ::close(fd_);
    }
    LoopbackTap(const LoopbackTap &) = delete;
    LoopbackTap &operator=(const LoopbackTap &) = delete;

    bool ok() const { return fd_ >= 0; }

    // The kernel time of the first matching datagram stamped at or after `from`,
    // waiting up to timeoutMs; -1 when none came.
    std::int64_t first(std::int64_t from, int timeoutMs) {
        const std::int64_t end = realtimeNs() + static_cast<std::int64_t>(timeoutMs) * 1000000;
        for (;;) {
            const std::int64_t left = (end - realtimeNs()) / 1000000;
            if (left < 0) return -1;
            std::int64_t at = -1;
            if (!next(at, static_cast<int>(left))) return -1;
            if (at >= from) return at;
        }
    }
    // Drops what was queued.
    void drain() {
        std::int64_t at;
        while (next(at, 0)) {
        }
    }

private:
    // One matching datagram; false when none came within the time-out.
    bool next(std::int64_t &at, int timeoutMs) {
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) != 1) return false;
            std::uint8_t buf[2048];
            const ssize_t n = testsupport::receiveStamped(fd_, buf, sizeof buf, at);
            if (n < 0) return false;
            if (!matches(buf, static_cast<std::size_t>(n))) continue;
            if (at < 0) at = realtimeNs();
            return true;
        }
    }
    bool matches(const std::uint8_t *b, std::size_t n) const {
        if (n < sizeof(iphdr)) return false;
        iphdr ip;
        std::memcpy(&ip, b, sizeof ip);
        const std::size_t hl = static_cast<std::size_t>(ip.ihl) * 4;
        if (ip.protocol != IPPROTO_UDP || n < hl + sizeof(udphdr) || ip.daddr != htonl(INADDR_LOOPBACK)) return false;
        udphdr u;
        std::memcpy(&u, b + hl, sizeof u);
        return ntohs(u.dest) == port_ && ntohs(u.len) == payload_ + sizeof(udphdr);
    }

    int fd_ = -1;
    int port_;
    std::size_t payload_;
};

} // namespace hoptrace
