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

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

unsigned long envNumber(const char *name, unsigned long fallback) {
    const char *v = std::getenv(name);
    return v && *v ? std::strtoul(v, nullptr, 10) : fallback;
}

// Runs `count` inputs (fewer when the time limit is reached first): the seeds
// as they are, then mutations of them. Stops at the first fault.
void fuzz(const char *what, std::size_t count, unsigned long seconds, const std::vector<std::string> &seeds,
          const std::vector<std::string> &tokens, const std::function<std::string(const std::string &)> &check) {
    const unsigned long seed = envNumber("VOMIRA_FUZZ_SEED", 20261216);
    count = envNumber("VOMIRA_FUZZ_COUNT", count);
    seconds = envNumber("VOMIRA_FUZZ_SECONDS", seconds);
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::seconds(seconds);
    std::size_t i = 0;
    for (; i < count; ++i) {
        if (std::chrono::steady_clock::now() > until) break;
        std::string input;
        if (i < seeds.size()) {
            input = seeds[i];
        } else {
            std::seed_seq ss{seed, static_cast<unsigned long>(i)};
            std::mt19937 rng(ss);
            input = vx::fuzz::mutate(seeds[rng() % seeds.size()], rng, tokens);
        }
        const std::string fault = check(input);
        if (!fault.empty()) {
            FAIL() << what << ": " << fault << "\n  input " << i << " (VOMIRA_FUZZ_SEED=" << seed
                   << " VOMIRA_FUZZ_COUNT=" << i + 1 << "): " << vx::fuzz::escaped(input, 2000);
        }
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << what << ": " << i << " inputs in " << took << " s (seed " << seed << ")" << std::endl;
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
