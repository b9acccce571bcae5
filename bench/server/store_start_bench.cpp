// Figures of the cuelist store at several sizes, with the real server, recorder
// and player in the device sandbox (run it through the sandbox with --seed):
//  - the fsyncs of a start over unchanged cuelists, and the effects files it
//    wrote (a file put in place anew has a new inode);
//  - the fsyncs of a POST /vx/v1/playlists that renames one cuelist;
//  - the server's start to the first ArtDmx of the replayed show at the peer,
//    in ms and as a ratio to the smallest size, measured first and last in the
//    same window.
// fsyncs are counted by strace on a start of their own, never on a timed one.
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

std::vector<ino_t> effectsInodes(int n) {
    std::vector<ino_t> out;
    for (int id = 1; id <= n; ++id) {
        struct stat st {};
        out.push_back(::stat((kData + "/playlists/" + std::to_string(id) + ".json").c_str(), &st) == 0 ? st.st_ino : 0);
    }
    return out;
}

int changed(const std::vector<ino_t> &a, const std::vector<ino_t> &b) {
    int n = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) n += a[i] != b[i];
    return n;
}

// fsync and fdatasync calls in strace's output so far.
int fsyncs(const std::string &trace) {
    std::ifstream in(trace);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.find("fsync(") != std::string::npos || line.find("fdatasync(") != std::string::npos;
    return n;
}

// The count once it has stayed the same for 500 ms (strace writes as calls come).
int settledFsyncs(const std::string &trace) {
    int last = -1;
    for (int same = 0; same < 5;) {
        const int now = fsyncs(trace);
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
    std::vector<std::pair<int, std::vector<double>>> starts;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const int n = order[k];
        const bool again = k + 1 == order.size();
        writeStore(kData, n, 1);
        {
            // A first start makes every file what the server writes.
            ServerProcess server;
            if (!server.start()) {
                std::fprintf(stderr, "the server did not start\n");
                return 1;
            }
            if (peer.firstAfter(0, std::chrono::seconds(30)) < 0) std::printf("warning: no frame reached the peer\n");
            stopShow(server, server.pid(), n);
        }
        if (!again) {
            const std::string trace = "/tmp/store_start_bench.strace";
            ::unlink(trace.c_str());
            const auto before = effectsInodes(n);
            ServerProcess server;
            ServerProcess::Options o;
            o.wrapper = {"strace", "-f", "-qq", "-e", "trace=fsync,fdatasync", "-o", trace};
            if (!server.start(o)) {
                std::fprintf(stderr, "the traced server did not start\n");
                return 1;
            }
            const pid_t pid = childOf(server.pid());
            peer.drain();
            peer.firstAfter(0, std::chrono::seconds(30));
            const int atStart = settledFsyncs(trace);
            const int written = changed(before, effectsInodes(n));
            auto c = server.client();
            auto r = c->Post("/vx/v1/playlists", cuelistList(n, 1, "renamed show"), "application/json");
            const int afterRename = settledFsyncs(trace);
            std::printf("%5d cuelists: start fsyncs=%d effects files written=%d of %d; "
                        "POST /playlists rename of one: status=%d fsyncs=%d\n",
                        n, atStart, written, n, r ? r->status : -1, afterRename - atStart);
            std::fflush(stdout);
            stopShow(server, pid, n);
        }
        std::vector<double> ms;
        for (int i = 0; i < rounds; ++i) {
            peer.drain();
            const long long t0 = monoNs();
            ServerProcess server;
            if (!server.start()) {
                std::fprintf(stderr, "the server did not start\n");
                return 1;
            }
            const long long seen = peer.firstAfter(t0, std::chrono::seconds(60));
            if (seen > 0) ms.push_back((seen - t0) / 1e6);
            stopShow(server, server.pid(), n);
        }
        starts.emplace_back(n, ms);
    }
    const double base = (mean(starts.front().second) + mean(starts.back().second)) / 2;
    for (const auto &s : starts) {
        auto v = s.second;
        std::sort(v.begin(), v.end());
        std::printf("%5d cuelists: start to first frame n=%zu median=%.1f ms max=%.1f ms ratio to %d=%.2f\n", s.first,
                    v.size(), v.empty() ? 0 : v[v.size() / 2], v.empty() ? 0 : v.back(), sizes.front(),
                    base > 0 ? mean(s.second) / base : 0);
    }
    return 0;
}
