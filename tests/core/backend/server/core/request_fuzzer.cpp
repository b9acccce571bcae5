// libFuzzer entries for the server's request path (built with -DVOMIRA_FUZZ=ON
// and clang). VX_FUZZ_TARGET picks the target; any fault aborts with its text.
#include "fuzz_targets.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string check(const std::string &in) {
#if VX_FUZZ_TARGET == 1
    return vx::fuzz::checkJsonRecords(in);
#elif VX_FUZZ_TARGET == 2
    return vx::fuzz::checkRouter(in);
#elif VX_FUZZ_TARGET == 3
    return vx::fuzz::checkPath(in);
#else
    static vx::fuzz::LoopbackServer server;
    return server.send(in);
#endif
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string fault = check(std::string(reinterpret_cast<const char *>(data), size));
    if (!fault.empty()) {
        std::fprintf(stderr, "fault: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
