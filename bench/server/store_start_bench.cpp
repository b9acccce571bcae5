// Figures of the cuelist store at several sizes, with the real server, recorder
// and player in the device sandbox (run it through the sandbox with --seed):
//  - the fsyncs of a start over unchanged cuelists, and the effects files it
//    wrote (renamed into place);
//  - the same for a POST /vx/v1/playlists that renames one cuelist;
//  - the server's start to the first ArtDmx of the replayed show at the peer,
//    in ms and as a ratio to the smallest size, measured first and last in the
//    same window.
// Calls are counted by strace on a start of their own, never on a timed one.
//   store_start_bench [--rounds R] [--sizes 10,1000,3000]

#include "peer_arrivals.h"
#include "store_data.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

using namespace vxtest;
using namespace vxbench;

namespace {

const std::string kData = "/opt/vomira/data";

// What strace's output holds so far: fsync and fdatasync calls, and renames
// that put an effects file (playlists/<id>.json) in place.
struct Traced {
    int fsyncs = 0;
    int effectsWrites = 0;
    bool operator==(const Traced &o) const { return fsyncs == o.fsyncs && effectsWrites == o.effectsWrites; }
};

Traced traced(const std::string &trace) {
    std::ifstream in(trace);
    std::string line;
    Traced t;
    while (std::getline(in, line)) {
        if (line.find("fsync(") != std::string::npos || line.find("fdatasync(") != std::string::npos) ++t.fsyncs;
        if (line.find("rename") == std::string::npos) continue;
        // The target: the last quoted path of the call.
        const std::size_t close = line.rfind('"');
        const std::size_t open = close == std::string::npos ? close : line.rfind('"', close - 1);
        if (open == std::string::npos) continue;
        const std::string target = line.substr(open + 1, close - open - 1);
        const std::size_t slash = target.rfind('/');
        const std::string name = target.substr(slash == std::string::npos ? 0 : slash + 1);
        t.effectsWrites += target.find("playlists/") != std::string::npos && name.size() > 5 &&
                           name.compare(name.size() - 5, 5, ".json") == 0 &&
                           name.find_first_not_of("0123456789") == name.size() - 5;
    }
    return t;
}

// The figures once they have stayed the same for 500 ms (strace writes as calls come).
Traced settled(const std::string &trace) {
    Traced last{-1, -1};
    for (int same = 0; same < 5;) {
        const Traced now = traced(trace);
        same = now == last ? same + 1 : 0;
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return last;
}

// The traced server's own process: strace's child.
pid_t childOf(pid_t parent) {
    std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    long pid = 0;
    return in >> pid ? static_cast<pid_t>(pid) : -1;
}

// Stops every cuelist, then the server, and puts the list back as it was, so
// that the next start replays cuelist 1 again over unchanged files.
void stopShow(ServerProcess &server, pid_t serverPid, int n) {
    if (auto c = server.client()) c->Put("/vx/v1/player/stop");
    if (serverPid > 0 && serverPid != server.pid()) {
        ::kill(serverPid, SIGTERM);
        waitFor([&] { return ::kill(serverPid, 0) != 0; }, std::chrono::seconds(20));
    }
    server.stop();
    writeFile(kData + "/playlists/playlists.json", cuelistList(n, 1));
}

// The CPU time a process has used, in ms (user and system).
double cpuMs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;
    long long user = 0, system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Starts the server and waits for its answer as long as it keeps starting: a
// start that flushes every cuelist's files takes minutes on a slow card.
bool startPatiently(ServerProcess &server, const ServerProcess::Options &o = {}) {
    if (server.start(o)) return true;
    for (int i = 0; i < 15 && server.running(); ++i)
        if (server.waitReady()) return true;
    return false;
}

double mean(const std::vector<double> &v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / static_cast<double>(v.size());
}

} // namespace

int main(int argc, char **argv) {
    int rounds = 3;
    std::vector<int> sizes = {10, 1000, 3000};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--sizes")) {
            sizes.clear();
            std::stringstream s(argv[i + 1]);
            for (std::string item; std::getline(s, item, ',');) sizes.push_back(std::atoi(item.c_str()));
        }
    }
    if (sizes.empty() || rounds < 1) return 2;
    // The smallest size again at the end: the window's baseline, before and after.
    std::vector<int> order = sizes;
    order.push_back(sizes.front());

    Peer peer(PLAYER_BENCH_PEER, 3600);
    if (!peer.waitReady()) {
        std::fprintf(stderr, "the peer did not start\n");
        return 1;
    }
    std::printf("rounds=%d\n", rounds);
    struct Starts {
        int n;
        std::vector<double> ms, cpu;
    };
    std::vector<Starts> starts;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const int n = order[k];
        const bool again = k + 1 == order.size();
        writeStore(kData, n, 1);
        {
            // A first start makes every file what the server writes.
            ServerProcess server;
            if (!startPatiently(server)) {
                std::fprintf(stderr, "the server did not start\n");
                return 1;
            }
            if (peer.firstAfter(0, std::chrono::seconds(300)) < 0) std::printf("warning: no frame reached the peer\n");
            stopShow(server, server.pid(), n);
        }
        if (!again) {
            const std::string trace = "/tmp/store_start_bench.strace";
            ::unlink(trace.c_str());
            ServerProcess server;
            ServerProcess::Options o;
            o.wrapper = {"strace", "-f", "-qq", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2", "-o", trace};
            if (!startPatiently(server, o)) {
                std::fprintf(stderr, "the traced server did not start\n");
                return 1;
            }
            const pid_t pid = childOf(server.pid());
            peer.drain();
            peer.firstAfter(0, std::chrono::seconds(300));
            const Traced start = settled(trace);
            auto c = server.client();
            auto r = c->Post("/vx/v1/playlists", cuelistList(n, 1, "renamed show"), "application/json");
            const Traced rename = settled(trace);
            std::printf("%5d cuelists: start fsyncs=%d effects files written=%d; "
                        "POST /playlists rename of one: status=%d fsyncs=%d effects files written=%d\n",
                        n, start.fsyncs, start.effectsWrites, r ? r->status : -1, rename.fsyncs - start.fsyncs,
                        rename.effectsWrites - start.effectsWrites);
            std::fflush(stdout);
            stopShow(server, pid, n);
        }
        std::vector<double> ms, cpu;
        for (int i = 0; i < rounds; ++i) {
            peer.drain();
            const long long t0 = monoNs();
            ServerProcess server;
            if (!startPatiently(server)) {
                std::fprintf(stderr, "the server did not start\n");
                return 1;
            }
            const long long seen = peer.firstAfter(t0, std::chrono::seconds(600));
            if (seen > 0) {
                ms.push_back((seen - t0) / 1e6);
                cpu.push_back(cpuMs(server.pid()));
            }
            stopShow(server, server.pid(), n);
        }
        starts.push_back({n, ms, cpu});
    }
    const double base = (mean(starts.front().ms) + mean(starts.back().ms)) / 2;
    for (const auto &s : starts) {
        auto v = s.ms;
        std::sort(v.begin(), v.end());
        std::printf("%5d cuelists: start to first frame n=%zu median=%.1f ms max=%.1f ms ratio to %d=%.2f; "
                    "server CPU by then %.0f ms\n",
                    s.n, v.size(), v.empty() ? 0 : v[v.size() / 2], v.empty() ? 0 : v.back(), sizes.front(),
                    base > 0 ? mean(s.ms) / base : 0, mean(s.cpu));
    }
    return 0;
}
