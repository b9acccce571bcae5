// Runs in the peer namespace for the player benchmark: prints the monotonic
// time in nanoseconds of every ArtDmx datagram that reaches port 6454, one per
// line, until its standard input closes or the time limit passes.
//   player_bench_peer <seconds>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

int main(int argc, char **argv) {
    const long limit = argc > 1 ? std::atol(argv[1]) : 60;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(6454);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return 2;
    std::printf("ready\n");
    std::fflush(stdout);
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > limit) return 0;
        pollfd p[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
        if (::poll(p, 2, 100) <= 0) continue;
        if (p[1].revents) {
            char c;
            if (::read(0, &c, 1) <= 0) return 0;
        }
        if (!(p[0].revents & POLLIN)) continue;
        unsigned char buf[2048];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (n < 10 || std::memcmp(buf, "Art-Net\0\x00\x50", 10) != 0) continue;
        std::printf("%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        std::fflush(stdout);
    }
}
