// Figures of the player API with the real server, recorder and player in the
// device sandbox (run it through the sandbox with --seed):
//  - GET /vx/v1/player/status polled by many clients while two cuelists play:
//    p50, p99, max and errors, beside the same load on GET /vx/v1/zones/list
//    (a route without the API lock) as the baseline of the same window; then
//    both again while another client sends locked PUTs back to back;
//  - PUT /vx/v1/player/pl/{pl}/play to the first ArtDmx seen in the peer
//    namespace: p50, p99 and max over a number of plays.
//   player_bench [--clients N] [--seconds S] [--plays P]
// Defaults are the long run (100 clients, 30 s, 50 plays); CI makes a short one.

#include "peer_arrivals.h"
#include "player_load.h"

#include <atomic>
#include <cstring>
#include <sys/stat.h>

using namespace vxtest;
using namespace vxbench;

int main(int argc, char **argv) {
    int clients = 100, seconds = 30, plays = 50;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--clients")) clients = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--plays")) plays = std::atoi(argv[i + 1]);
    }
    const std::string data = "/opt/vomira/data";
    ::mkdir((data + "/effects/1").c_str(), 0755);
    if (!record(ROAD_PEER, data + "/effects/1/a")) {
        std::fprintf(stderr, "recording the cue failed\n");
        return 1;
    }
    // 1 and 2 loop for the status load; 3 plays once for the play latency.
    writeFile(data + "/playlists/playlists.json",
              R"([{"Id":1,"Name":"a","Loop":true,"Unique":false},{"Id":2,"Name":"b","Loop":true,"Unique":false},)"
              R"({"Id":3,"Name":"c","Loop":false,"Unique":false}])");
    const std::string effects = R"([{"Id":1,"path":"effects/1/a","name":"a","fps":-1,"outputs":["*:10.66.0.2:6454"],)"
                                R"("universes":[{"id":0,"zone":-1},{"id":3,"zone":-1}]}])";
    for (const char *id : {"1", "2", "3"}) writeFile(data + "/playlists/" + id + ".json", effects);
    writeFile(data + "/cfg/status.json", R"({"UpdateUID":0,"Renderer":"framecast"})");

    ServerProcess server;
    if (!server.start()) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    auto c = server.client();
    c->set_tcp_nodelay(true);
    std::printf("clients=%d seconds=%d plays=%d\n", clients, seconds, plays);

    Peer peer(PLAYER_BENCH_PEER, seconds * 2 + plays * 3 + 60);
    if (!peer.waitReady()) {
        std::fprintf(stderr, "the peer did not start\n");
        return 1;
    }
    for (const char *id : {"1", "2"}) {
        auto r = c->Put(std::string("/vx/v1/player/pl/") + id + "/play");
        if (!r || r->status != 200) {
            std::fprintf(stderr, "play %s failed\n", id);
            return 1;
        }
    }
    if (peer.firstAfter(0, std::chrono::seconds(5)) < 0) std::printf("warning: no frame reached the peer\n");

    poll(server.port(), "/vx/v1/player/status", clients, seconds).print("GET /player/status, 2 playing");
    // The idle connections of one phase are gone before the next one starts.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    poll(server.port(), "/vx/v1/zones/list", clients, seconds).print("GET /zones/list (baseline)");

    // The same two while one more client sends locked requests back to back
    // (brightness of cuelist 1, a call to the player each): the status poll
    // should not wait for them.
    for (const char *path : {"/vx/v1/player/status", "/vx/v1/zones/list"}) {
        std::this_thread::sleep_for(std::chrono::seconds(6));
        std::atomic<bool> stop{false};
        std::atomic<long> locked{0};
        std::thread writer([&] {
            auto w = server.client();
            for (int i = 0; !stop; ++i)
                if (auto r = w->Put("/vx/v1/player/pl/1/brightness/" + std::to_string(50 + i % 50)); r && r->status == 200)
                    ++locked;
        });
        const std::string what = std::string("GET ") + (path + 6) + ", locked PUTs";
        poll(server.port(), path, clients, seconds).print(what.c_str());
        stop = true;
        writer.join();
        std::printf("  locked PUTs answered: %ld\n", locked.load());
    }

    // Play latency: only cuelist 3 sends.
    c->Put("/vx/v1/player/stop");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Figures first, reply;
    for (int i = 0; i < plays; ++i) {
        c->Put("/vx/v1/player/pl/3/stop");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        peer.drain();
        const long long t0 = monoNs();
        auto r = c->Put("/vx/v1/player/pl/3/play");
        const long long t1 = monoNs();
        if (!r || r->status != 200) {
            ++first.errors;
            continue;
        }
        reply.ms.push_back((t1 - t0) / 1e6);
        const long long seen = peer.firstAfter(t0, std::chrono::seconds(3));
        if (seen < 0)
            ++first.errors;
        else
            first.ms.push_back((seen - t0) / 1e6);
    }
    reply.print("PUT play, reply");
    first.print("PUT play, first ArtDmx at the peer");
    return 0;
}
