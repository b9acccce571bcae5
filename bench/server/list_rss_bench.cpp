// The server's resident memory while a large cuelist list changes and is
// fetched, with the real server in the device sandbox (run it through the
// sandbox with --seed): versions of a 3,000-cuelist list (one brightness
// changed each time), each fetched once without compression, then as many
// versions fetched as a browser asks (brotli), beside the compressed copies'
// bound. The first phase is the baseline of the same run.
//   list_rss_bench [--versions V] [--cuelists N]

#include "http/compression.h"
#include "player_load.h"
#include "store_data.h"

using namespace vxtest;
using namespace vxbench;

namespace {

const std::string kData = "/opt/vomira/data";

} // namespace

int main(int argc, char **argv) {
    int versions = 80, cuelists = 3000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--versions")) versions = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--cuelists")) cuelists = std::atoi(argv[i + 1]);
    }
    writeStore(kData, cuelists, 0);
    ServerProcess server;
    if (!server.start()) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    httplib::Client c("127.0.0.1", server.port());
    c.set_keep_alive(true);
    c.set_decompress(false);
    c.set_read_timeout(30, 0);
    auto list = c.Get("/vx/v1/playlists", {{"Accept-Encoding", "identity"}});
    if (!list || list->status != 200) {
        std::fprintf(stderr, "GET /playlists failed\n");
        return 1;
    }
    std::printf("cuelists=%d versions=%d list=%zu bytes bound=%zu KiB\n", cuelists, versions, list->body.size(),
                vx::http::kCacheBytes / 1024);
    const long base = rssKiB(server.pid());
    std::printf("server RSS at start:             %6ld KiB\n", base);

    // One version: cuelist v+1 gets another brightness, and the list is fetched.
    long compressedBytes = 0;
    int failures = 0;
    auto phase = [&](int first, const char *acceptEncoding) {
        for (int v = first; v < first + versions; ++v) {
            const std::string put = "/vx/v1/player/pl/" + std::to_string(v % cuelists + 1) + "/brightness/" +
                                    std::to_string(v % 90 + 1);
            auto p = c.Put(put);
            auto g = c.Get("/vx/v1/playlists", {{"Accept-Encoding", acceptEncoding}});
            if (!p || p->status != 200 || !g || g->status != 200) ++failures;
            else compressedBytes = static_cast<long>(g->body.size());
        }
    };
    phase(0, "identity");
    const long identity = rssKiB(server.pid());
    std::printf("after %3d versions, identity:    %6ld KiB (+%ld)\n", versions, identity, identity - base);
    phase(versions, "gzip, deflate, br");
    const long compressed = rssKiB(server.pid());
    std::printf("after %3d versions, compressed:  %6ld KiB (+%ld; %ld bytes a reply)\n", versions, compressed,
                compressed - identity, compressedBytes);
    std::printf("growth over the identity phase as a share of the bound: %.2f\n",
                static_cast<double>(compressed - identity) / static_cast<double>(vx::http::kCacheBytes / 1024));
    if (failures) std::printf("failed requests: %d\n", failures);
    return 0;
}
