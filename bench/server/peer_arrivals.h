#pragma once

// The arrivals of ArtDmx in the peer namespace, for the benchmarks that time a
// show's first frame: the peer program (player_bench_peer) prints the
// monotonic time of every datagram, read here on a thread.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace vxbench {

// The peer program in the peer namespace: one line per ArtDmx with its
// monotonic arrival time; ends when its standard input closes.
class Peer {
public:
    Peer(const char *program, int seconds) {
        int out[2], in[2];
        if (::pipe(out) != 0 || ::pipe(in) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            const std::string limit = std::to_string(seconds);
            ::execlp("sandbox-peer", "sandbox-peer", program, limit.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        reader_ = std::thread([this, fd = out[0]] {
            FILE *f = ::fdopen(fd, "r");
            char line[64];
            while (f && std::fgets(line, sizeof line, f)) {
                std::lock_guard<std::mutex> g(m_);
                if (std::strncmp(line, "ready", 5) == 0)
                    ready_ = true;
                else
                    arrivals_.push_back(std::atoll(line));
                cv_.notify_all();
            }
            if (f) std::fclose(f);
        });
    }
    ~Peer() {
        if (stdin_ >= 0) ::close(stdin_);
        if (reader_.joinable()) reader_.join();
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    bool waitReady() {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, std::chrono::seconds(10), [&] { return ready_; });
    }
    void drain() {
        std::lock_guard<std::mutex> g(m_);
        arrivals_.clear();
    }
    // The first arrival at or after t (monotonic ns); -1 after the deadline.
    long long firstAfter(long long t, std::chrono::milliseconds deadline) {
        std::unique_lock<std::mutex> l(m_);
        long long found = -1;
        cv_.wait_for(l, deadline, [&] {
            for (long long a : arrivals_)
                if (a >= t) {
                    found = a;
                    return true;
                }
            return false;
        });
        return found;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    bool ready_ = false;
    std::deque<long long> arrivals_;
};

inline long long monoNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

} // namespace vxbench
