#pragma once
// A node's socket that stamps every datagram with the kernel's receive time, and a
// reader of cue files by the format's own rules (not by the recorder's or the
// player's code), for the tests that run the whole device in the sandbox.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

// One datagram as the node received it.
struct TimedDatagram {
    std::int64_t at = -1; // kernel receive time stamp, ns; -1 when none came with it
    Bytes bytes;
    int sequence() const { return bytes[12]; }
    int universe() const { return bytes[14] | (bytes[15] << 8); }
    int length() const { return (bytes[16] << 8) | bytes[17]; }
    bool isArtDmx() const { return bytes.size() >= 18 && std::memcmp(bytes.data(), "Art-Net\0\x00\x50", 10) == 0; }
};

// Receives one datagram into buf with the kernel's receive time stamp (ns; -1 when
// none came with it: SO_TIMESTAMPNS is off); the datagram's length, or -1.
inline ssize_t receiveStamped(int fd, std::uint8_t *buf, std::size_t size, std::int64_t &at) {
    char control[256];
    iovec iov{buf, size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, 0);
    at = -1;
    if (n < 0) return n;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts{};
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            at = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
        }
    return n;
}

// Owns a bound UDP socket (made by the caller, e.g. in the peer namespace) and has the
// kernel stamp what it receives.
class TimestampedNode {
public:
    explicit TimestampedNode(int fd) : fd_(fd) {
        int one = 1;
        stamped_ = ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) == 0;
    }
    ~TimestampedNode() { ::close(fd_); }
    TimestampedNode(const TimestampedNode &) = delete;
    TimestampedNode &operator=(const TimestampedNode &) = delete;

    int fd() const { return fd_; }
    bool stamped() const { return stamped_; }

    // Receives one datagram within the time-out; false on time-out.
    bool receive(TimedDatagram &d, int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return false;
        std::uint8_t buf[2048];
        const ssize_t n = receiveStamped(fd_, buf, sizeof buf, d.at);
        if (n < 0) return false;
        d.bytes.assign(buf, buf + n);
        return true;
    }

    // ArtDmx datagrams until `count` came or the deadline passed; the deadline starts
    // again at each one when `quiet` is given (nothing for that long after one ends it).
    // The deadline ends the wait only when nothing is waiting in the socket: a reader
    // the machine kept from running past it still takes what came meanwhile.
    std::vector<TimedDatagram> artDmx(std::size_t count, std::chrono::milliseconds first,
                                      std::chrono::milliseconds quiet = std::chrono::milliseconds(0)) {
        std::vector<TimedDatagram> out;
        auto end = std::chrono::steady_clock::now() + first;
        while (out.size() < count) {
            TimedDatagram d;
            if (receive(d, 50) && d.isArtDmx()) {
                out.push_back(std::move(d));
                if (quiet.count() > 0) end = std::chrono::steady_clock::now() + quiet;
            } else if (std::chrono::steady_clock::now() >= end) {
                break;
            }
        }
        return out;
    }

    void drain() {
        TimedDatagram d;
        while (receive(d, 0)) {
        }
    }

private:
    int fd_;
    bool stamped_ = false;
};

// A cue file split into its records: the first datagram, then a timing record and a
// datagram for each further one.
struct CueRecords {
    std::vector<Bytes> packets;        // ArtDmx records in file order
    std::vector<std::uint64_t> delays; // ns, one per packet after the first
    Bytes rest;                        // a cut last record (from its timing record on), empty when none
    bool wellFormed = true;            // every whole record where one belongs
};

inline CueRecords splitCue(const std::string &file) {
    CueRecords cue;
    const auto *p = reinterpret_cast<const std::uint8_t *>(file.data());
    std::size_t at = 0;
    std::size_t timingAt = 0;
    bool wantTiming = false;
    while (at < file.size()) {
        const std::size_t left = file.size() - at;
        if (left < 12) break;
        if (std::memcmp(p + at, "Art-Net\0", 8) != 0) {
            cue.wellFormed = false;
            break;
        }
        const int op = p[at + 8] | p[at + 9] << 8;
        if (wantTiming) {
            if (op != 0x00FE) {
                cue.wellFormed = false;
                break;
            }
            if (left < 18) break;
            std::uint64_t ns = 0;
            for (int i = 7; i >= 0; --i) ns = ns << 8 | p[at + 10 + i];
            cue.delays.push_back(ns);
            timingAt = at;
            at += 18;
            wantTiming = false;
            continue;
        }
        if (op != 0x5000) {
            cue.wellFormed = false;
            break;
        }
        if (left < 18) break;
        const std::size_t len = static_cast<std::size_t>(p[at + 16] << 8 | p[at + 17]);
        if (left < 18 + len) break;
        cue.packets.emplace_back(p + at, p + at + 18 + len);
        at += 18 + len;
        wantTiming = true;
    }
    // A timing record without its whole datagram is the start of a cut record.
    if (!cue.packets.empty() && cue.delays.size() == cue.packets.size()) {
        cue.delays.pop_back();
        at = timingAt;
    }
    cue.rest.assign(p + at, p + file.size());
    return cue;
}

} // namespace testsupport
