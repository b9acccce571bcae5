#pragma once
// The device on a real network: nodes switched off, an address that changes, a
// cable pulled. The server runs as at boot and is driven over HTTP; nodes and a
// console sit in the peer namespace; eth0 is changed with `ip` in the device's
// own namespace (and the peer's end with sandbox-peer where the field changes too).

#include "server_fixture.h"
#include "support.h"
#include "support/processes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fieldnet {

using Bytes = st::Bytes;
using namespace std::chrono_literals;
const std::string kData = "/opt/vomira/data";

// Runs a shell command on the device (its network namespace); true on exit 0.
inline bool sh(const std::string &command) { return std::system(command.c_str()) == 0; }

// Frame k of the show on universe u, 512 slots (as the player sends every
// frame): slots 0 and 1 carry k, slot 2 the universe, slot 3 a mark.
inline Bytes showPacket(int k, int u) {
    Bytes values(512, 0);
    values[0] = static_cast<std::uint8_t>(k >> 8);
    values[1] = static_cast<std::uint8_t>(k);
    values[2] = static_cast<std::uint8_t>(u);
    values[3] = 0x5A;
    return st::art_dmx(u, values, static_cast<std::uint8_t>(k % 255 + 1));
}

// The frame number a show datagram carries, -1 for anything else.
inline int showFrame(const Bytes &p) {
    if (p.size() < 22 || std::string(p.begin(), p.begin() + 8) != std::string("Art-Net\0", 8) || p[8] != 0x00 ||
        p[9] != 0x50 || p[21] != 0x5A)
        return -1;
    return p[18] << 8 | p[19];
}

// Cuelist 5, looping, one effect: `frames` frames 25 ms apart (40 fps), every
// universe of `universes` in each, played to `outputs` (addresses "ip:port").
inline void writeShow(int frames, const std::vector<int> &universes, const std::vector<std::string> &outputs) {
    ::mkdir((kData + "/effects").c_str(), 0755);
    ::mkdir((kData + "/effects/5").c_str(), 0755);
    std::string cue;
    bool first = true;
    for (int k = 0; k < frames; ++k)
        for (int u : universes) {
            if (!first) {
                const std::uint64_t ns = u == universes.front() ? 25'000'000 : 0;
                cue.append("Art-Net\0\xFE\x00", 10);
                for (int i = 0; i < 8; ++i) cue.push_back(static_cast<char>(ns >> (8 * i)));
            }
            first = false;
            const Bytes p = showPacket(k, u);
            cue.append(reinterpret_cast<const char *>(p.data()), p.size());
        }
    vxtest::writeFile(kData + "/effects/show.cue", cue);
    std::string out, unis;
    for (const auto &o : outputs) out += (out.empty() ? "\"*:" : ",\"*:") + o + "\"";
    for (int u : universes) unis += (unis.empty() ? "" : ",") + std::string(R"({"id":)") + std::to_string(u) + R"(,"zone":-1})";
    vxtest::writeFile(kData + "/playlists/playlists.json", R"([{"Id":5,"Name":"show","Loop":true}])");
    vxtest::writeFile(kData + "/playlists/5.json", R"([{"Id":1,"path":"effects/show.cue","name":"cue","fps":-1,"outputs":[)" +
                                                       out + R"(],"universes":[)" + unis + "]}]");
    vxtest::writeFile(kData + "/cfg/status.json", R"({"UpdateUID":0,"Renderer":"framecast"})");
}

// The Art-Net datagrams a peer socket receives until the deadline.
inline std::vector<Bytes> receiveFor(int fd, std::chrono::milliseconds window) {
    std::vector<Bytes> out;
    const auto end = std::chrono::steady_clock::now() + window;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        Bytes p;
        if (st::receive(fd, p, static_cast<int>(left.count()))) out.push_back(std::move(p));
    }
    return out;
}

// Dotted text of four bytes of a datagram.
inline std::string dotted(const Bytes &p, std::size_t at) {
    if (p.size() < at + 4) return "(short)";
    return std::to_string(p[at]) + "." + std::to_string(p[at + 1]) + "." + std::to_string(p[at + 2]) + "." +
           std::to_string(p[at + 3]);
}

// The device's answer to an ArtPoll from the peer socket fd sent to `to`: its IP
// and BindIp fields ("ip/bindip"), "" when none came within a second.
inline std::string pollAnswer(int fd, const char *to) {
    st::drain(fd);
    st::send_to(fd, st::art_poll(), to, 6454);
    const auto end = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < end) {
        Bytes r;
        if (st::receive(fd, r, 100) && r.size() == 239 && r[8] == 0x00 && r[9] == 0x21)
            return dotted(r, 10) + "/" + dotted(r, 207);
    }
    return "";
}

// Waits (generously: the machine is shared) until the device answers polls to
// `to` with `want` as "ip/bindip"; the last answer seen.
inline std::string awaitPollAnswer(int fd, const char *to, const std::string &want,
                                   std::chrono::milliseconds deadline = 30s) {
    std::string last;
    vxtest::waitFor(
        [&] {
            last = pollAnswer(fd, to);
            return last == want;
        },
        deadline);
    return last;
}

inline bool put(httplib::Client &c, const std::string &path) {
    auto r = c.Put(("/vx/v1" + path).c_str());
    return r && r->status == 200;
}

// Every case starts and ends with the sandbox's network (10.66.0.1/24 and the
// peer at 10.66.0.2/24) and with services the bus has yet to start, so that each
// case sees the services start on the network it sets up.
template <class Base>
class FieldDevice : public Base {
protected:
    void SetUp() override {
        testsupport::endServices();
        restoreNetwork();
    }
    void TearDown() override {
        server.stop();
        testsupport::endServices();
        restoreNetwork();
    }
    static void restoreNetwork() {
        sh("ip link set eth0 up && ip addr flush dev eth0 && "
           "ip addr add 10.66.0.1/24 broadcast 10.66.0.255 dev eth0 && "
           "ip route replace default via 10.66.0.2 dev eth0 onlink");
        sh("sandbox-peer sh -c 'ip addr flush dev peer0 && "
           "ip addr add 10.66.0.2/24 broadcast 10.66.0.255 dev peer0'");
    }
    bool startServer() {
        if (!server.start()) return false;
        http = server.client();
        return true;
    }

    vxtest::ServerProcess server;
    std::unique_ptr<httplib::Client> http;
};

} // namespace fieldnet
