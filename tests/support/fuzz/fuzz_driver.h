#pragma once

// What every fuzz harness shares: the deterministic mutator of the seeded
// bounded runs, the bounded run itself, and the target that a coverage-guided
// fuzzer (fuzzer_main.cpp) drives. A check takes one input and answers an
// empty text when it was handled as it must be, else what went wrong.

#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace vxfuzz {

using Check = std::function<std::string(const std::string &)>;

// Deterministic mutation: a few steps of bit flips, random bytes, erasures,
// truncation, duplicated slices, planted tokens and long runs of a token.
// Inputs stay below maxInput bytes.
std::string mutate(std::string s, std::mt19937 &rng, const std::vector<std::string> &tokens,
                   std::size_t maxInput = 256 * 1024);

// Printable form of an input for failure messages.
std::string escaped(const std::string &s, std::size_t max = 400);

// Runs `count` inputs (fewer when `seconds` run out first): the seeds as they
// are, then mutations of them, each made from the seed and its index alone.
// Answers "" or the first fault with the input that caused it and how to run
// it again. VOMIRA_FUZZ_SEED, VOMIRA_FUZZ_COUNT and VOMIRA_FUZZ_SECONDS in the
// environment override the seed, the count and the time limit.
std::string runBounded(const char *what, std::size_t count, unsigned long seconds,
                       const std::vector<std::string> &seeds, const std::vector<std::string> &tokens,
                       const Check &check, std::size_t maxInput = 256 * 1024);

// What a coverage-guided fuzzer runs: its check and the seeds it starts from.
struct Target {
    Check check;
    std::vector<std::string> seeds;
};

// Defined once by each fuzzer; called once, before the first input.
Target makeTarget();

} // namespace vxfuzz
