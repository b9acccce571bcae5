// libFuzzer targets for the server's request path (built with -DVOMIRA_FUZZ=ON
// and clang). VX_FUZZ_TARGET picks the target; tests/support/fuzz runs it.
#include "fuzz_targets.h"

#include <string>

vxfuzz::Target vxfuzz::makeTarget() {
#if VX_FUZZ_TARGET == 1
    return {vx::fuzz::checkJsonRecords, vx::fuzz::jsonSeeds()};
#elif VX_FUZZ_TARGET == 2
    return {vx::fuzz::checkRouter, vx::fuzz::routeSeeds()};
#elif VX_FUZZ_TARGET == 3
    return {vx::fuzz::checkPath, vx::fuzz::pathSeeds()};
#else
    // Plain requests and multipart bodies both go to the one loopback server.
    std::vector<std::string> seeds = vx::fuzz::requestSeeds();
    for (std::string &s : vx::fuzz::multipartSeeds()) seeds.push_back(std::move(s));
    static vx::fuzz::LoopbackServer *server = new vx::fuzz::LoopbackServer;
    return {[](const std::string &in) { return server->send(in); }, seeds};
#endif
}
