// The front end's load on the real server inside the device sandbox (run it with
// --seed): many keep-alive clients poll GET /vx/v1/player/status and GET
// /vx/v1/playlists (half the clients each) while two cuelists loop to the peer
// namespace and the recorder records the peer's stream.
//
//   front_end_bench [--clients N] [--seconds S]      (default 100 clients, 60 s)
//
// Figures per route: requests, requests per second, p50, p99, max, errors; the
// server's RSS before the load and after it.

#include "player_load.h"

#include <cstring>
#include <sys/stat.h>

using namespace vxtest;
using namespace vxbench;

int main(int argc, char **argv) {
    int clients = 100, seconds = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--clients")) clients = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
    }
    if (clients < 2 || seconds < 1) {
        std::fprintf(stderr, "usage: front_end_bench [--clients N>=2] [--seconds S]\n");
        return 2;
    }
    const std::string data = "/opt/vomira/data";
    ::mkdir((data + "/effects/1").c_str(), 0755);
    ::mkdir((data + "/effects/2").c_str(), 0755);
    if (!record(ROAD_PEER, data + "/effects/1/a")) {
        std::fprintf(stderr, "recording the cue failed\n");
        return 1;
    }
    writeFile(data + "/playlists/playlists.json",
              R"([{"Id":1,"Name":"a","Loop":true,"Unique":false},{"Id":2,"Name":"b","Loop":true,"Unique":false}])");
    const std::string effects = R"([{"Id":1,"path":"effects/1/a","name":"a","fps":-1,"outputs":["*:10.66.0.2:6454"],)"
                                R"("universes":[{"id":0,"zone":-1},{"id":3,"zone":-1}]}])";
    for (const char *id : {"1", "2"}) writeFile(data + "/playlists/" + id + ".json", effects);
    writeFile(data + "/cfg/status.json", R"({"UpdateUID":0,"Renderer":"framecast"})");

    ServerProcess server;
    if (!server.start()) {
        std::fprintf(stderr, "the server did not start: %s\n", readFile("/sandbox/server.stderr").c_str());
        return 1;
    }
    auto c = server.client();
    for (const char *path : {"/vx/v1/player/status", "/vx/v1/playlists"}) {
        auto r = c->Get(path);
        if (!r || r->status != 200) {
            std::fprintf(stderr, "GET %s failed\n", path);
            return 1;
        }
    }
    const long rssBefore = rssKiB(server.pid());
    for (int id : {1, 2})
        if (!playCuelist(*c, id)) return 1;
    // The recording runs through the whole load: the peer sends its stream meanwhile.
    if (!grab(data + "/effects/2/rec")) {
        std::fprintf(stderr, "starting the recording failed\n");
        return 1;
    }
    std::thread sender([&] { std::system(peerSendCommand(ROAD_PEER, seconds * 25 + 25, 40).c_str()); });

    std::printf("front end: %d clients for %d s, 2 cuelists playing, a recording running\n", clients, seconds);
    const std::vector<std::string> paths = {"/vx/v1/player/status", "/vx/v1/playlists"};
    auto figures = poll(server.port(), paths, clients, seconds);
    sender.join();
    const bool stopped = grab("");
    figures[0].print("GET /player/status");
    figures[1].print("GET /playlists");
    const long rssAfter = rssKiB(server.pid());
    std::printf("server RSS before %.1f MiB  after %.1f MiB  (%+.1f MiB)\n", rssBefore / 1024.0, rssAfter / 1024.0,
                (rssAfter - rssBefore) / 1024.0);
    struct stat st{};
    std::printf("recording stopped: %s  its cue file: %lld bytes\n", stopped ? "yes" : "no",
                ::stat((data + "/effects/2/rec").c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1LL);
    c->Put("/vx/v1/player/stop");
    return 0;
}
