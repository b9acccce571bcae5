// Bounded seeded fuzzing of the server's request path: raw requests through
// the transport on loopback (heads, bodies, chunked and multipart framing),
// the router's templates, the JSON binder on every record type the server
// reads, and path cleaning with the static trees. Runs in every build; the
// sanitizer build turns any memory or undefined-behaviour fault into a failure.
//
// Each input is made from the seed and its index alone, so a failure is
// reproduced by its seed and count. A run by hand may go further:
//   VOMIRA_FUZZ_SEED=<n> VOMIRA_FUZZ_COUNT=<inputs> VOMIRA_FUZZ_SECONDS=<limit>
#include "fuzz_targets.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs `count` inputs (fewer when the time limit is reached first); fails at
// the first fault.
void fuzz(const char *what, std::size_t count, unsigned long seconds, const std::vector<std::string> &seeds,
          const std::vector<std::string> &tokens, const vxfuzz::Check &check) {
    EXPECT_EQ(vxfuzz::runBounded(what, count, seconds, seeds, tokens, check), "");
}

} // namespace

TEST(RequestFuzz, JsonRecords) {
    fuzz("json records", 5000, 40, vx::fuzz::jsonSeeds(), vx::fuzz::jsonTokens(), vx::fuzz::checkJsonRecords);
}

TEST(RequestFuzz, RouterTemplates) {
    fuzz("router templates", 20000, 30, vx::fuzz::routeSeeds(), vx::fuzz::pathTokens(), vx::fuzz::checkRouter);
}

TEST(RequestFuzz, PathCleaning) {
    fuzz("path cleaning", 20000, 30, vx::fuzz::pathSeeds(), vx::fuzz::pathTokens(), vx::fuzz::checkPath);
}

TEST(RequestFuzz, RawRequestsOverLoopback) {
    vx::fuzz::LoopbackServer server;
    fuzz("raw requests", 3000, 60, vx::fuzz::requestSeeds(), vx::fuzz::requestTokens(),
         [&](const std::string &in) { return server.send(in); });
    EXPECT_EQ(server.finalCheck(), "");
}

TEST(RequestFuzz, MultipartBodiesOverLoopback) {
    vx::fuzz::LoopbackServer server;
    fuzz("multipart bodies", 1500, 45, vx::fuzz::multipartSeeds(), vx::fuzz::requestTokens(),
         [&](const std::string &in) { return server.send(in); });
    EXPECT_EQ(server.finalCheck(), "");
}
