#pragma once

// One connection's socket as cpp-httplib's stream, served by one worker:
//  - every read and write waits at most the time-out for progress, and a read
//    never past the thread's read deadline (a request head's, or a body's):
//    a client that sends a byte now and then cannot outlast the limit;
//  - reads are served from a buffer (the library reads heads byte by byte);
//    an in-memory body's bytes are paced and charged as they arrive
//    (http/body_budget.h);
//  - writes are gathered and sent before the next read and at the end of each
//    reply, so a small reply leaves in one send; writing goes on after the
//    peer has closed its sending side.
#include <httplib.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace vx::http::detail {

// The time by which what is being read on this thread must be in: a request
// head (from its first byte), or a body. Unset (the epoch) for no deadline.
extern thread_local std::chrono::steady_clock::time_point t_readDeadline;

// Where a request head ends in `s` (from `from`), or npos: a blank line.
std::size_t headEnd(const std::string &s, std::size_t from = 0);

class ConnStream : public httplib::Stream {
public:
    // `first`: bytes of the connection already read.
    ConnStream(int fd, int timeoutMs, std::string first)
        : fd_(fd), timeoutMs_(timeoutMs), in_(std::move(first)) {}

    bool is_readable() const override { return inPos_ < in_.size() || waitFor(POLLIN); }
    bool is_writable() const override { return !failed_; }

    ssize_t read(char *ptr, size_t size) override;
    // True when a whole request head is already buffered.
    bool headBuffered() const { return headEnd(in_, inPos_) != std::string::npos; }
    // The bytes read and not yet used.
    std::string rest() const { return in_.substr(inPos_); }

    ssize_t write(const char *ptr, size_t size) override;
    void get_remote_ip_and_port(std::string &ip, int &port) const override;
    void get_local_ip_and_port(std::string &ip, int &port) const override;
    socket_t socket() const override { return fd_; }

    // Sends what is gathered; false once the connection has failed.
    bool flush();
    bool failed() const { return failed_; }
    // Bytes handed to write() so far.
    std::size_t written() const { return written_; }

private:
    static constexpr std::size_t kGather = 64 * 1024;
    static constexpr std::size_t kReadSize = 4096;

    bool waitFor(short events) const;
    bool sendAll(const char *p, std::size_t n);
    template <class F>
    void name(F fn, std::string &ip, int &port) const;

    int fd_;
    int timeoutMs_;
    std::string out_;
    std::string in_;
    std::size_t inPos_ = 0;
    std::size_t written_ = 0;
    bool failed_ = false;
};

} // namespace vx::http::detail
