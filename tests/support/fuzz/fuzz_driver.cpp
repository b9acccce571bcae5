/*
 * Feeds a check a bounded series of inputs: first the seeds as they stand, then random mutations
 * of them, until a fault, the count or the time limit ends the run. Each mutated input comes from
 * a generator seeded with the run's seed and the input's index alone, so it does not depend on the
 * inputs before it. A fault is returned as text with the settings and the escaped input; an empty
 * result means that none was found.
 */
#include "fuzz/fuzz_driver.h"

#include <chrono>
#include <cstdlib>
#include <iostream>

namespace vxfuzz {
namespace {

// An unset or empty variable gives the fallback, while text that does not start with a number
// gives 0.
unsigned long envNumber(const char *name, unsigned long fallback) {
    const char *v = std::getenv(name);
    return v && *v ? std::strtoul(v, nullptr, 10) : fallback;
}

} // namespace

std::string mutate(std::string s, std::mt19937 &rng, const std::vector<std::string> &tokens, std::size_t maxInput) {
    const int steps = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < steps; ++k) {
        // The position may equal the size, which insert, erase and resize accept. Indexing does
        // not, so the first two cases wrap it: with 4 bytes, position 4 becomes 0.
        const std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 9) {
        case 0: // flip a bit (also changes the case of a letter)
            if (!s.empty()) s[pos % s.size()] = static_cast<char>(s[pos % s.size()] ^ (1 << (rng() % 8)));
            break;
        case 1: // random byte
            if (!s.empty()) s[pos % s.size()] = static_cast<char>(rng());
            break;
        case 2: // a short run of one byte
            s.insert(pos, std::string(1 + rng() % 8, static_cast<char>(rng())));
            break;
        case 3: // erase
            s.erase(pos, 1 + rng() % 24);
            break;
        case 4: // truncate (rarely: most inputs should stay whole)
            if (rng() % 3 == 0) s.resize(pos);
            break;
        case 5: // duplicate a slice
            if (!s.empty()) s.insert(pos, s.substr(rng() % s.size(), rng() % 200));
            break;
        case 6: // a long run of a token: deep nesting, long segments, huge numbers
        {
            if (tokens.empty()) break;
            const std::string &t = tokens[rng() % tokens.size()];
            std::string run;
            const std::size_t times = 16 + rng() % 2000;
            // The size is tested before each append: a 100-byte token stops at 200 copies, while
            // an empty one ends by the copy count.
            for (std::size_t i = 0; i < times && run.size() < 20000; ++i) run += t;
            s.insert(pos, run);
            break;
        }
        // Both 7 and 8 land here, giving this case two chances in nine.
        default: // plant a token
            if (!tokens.empty()) s.insert(pos, tokens[rng() % tokens.size()]);
            break;
        }
        // Trimming after every step keeps repeated growth from piling up.
        if (s.size() > maxInput) s.resize(maxInput);
    }
    return s;
}

std::string escaped(const std::string &s, std::size_t max) {
    static const char *hex = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size() && i < max; ++i) {
        // Unsigned, so that bytes from 0x80 up give a valid index into the hex digits: 0xe9
        // becomes \xe9.
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (s.size() > max) out += "...(" + std::to_string(s.size()) + " bytes)";
    return out + "\"";
}

std::string runBounded(const char *what, std::size_t count, unsigned long seconds,
                       const std::vector<std::string> &seeds, const std::vector<std::string> &tokens,
                       const Check &check, std::size_t maxInput) {
    if (seeds.empty()) return std::string(what) + ": no seeds";
    const unsigned long seed = envNumber("VOMIRA_FUZZ_SEED", 20261216);
    count = envNumber("VOMIRA_FUZZ_COUNT", count);
    seconds = envNumber("VOMIRA_FUZZ_SECONDS", seconds);
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::seconds(seconds);
    std::size_t i = 0;
    for (; i < count; ++i) {
        // The clock is read only between inputs, so a slow check can overrun the limit.
        if (std::chrono::steady_clock::now() > until) break;
        std::string input;
        if (i < seeds.size()) {
            input = seeds[i];
        } else {
            std::seed_seq ss{seed, static_cast<unsigned long>(i)};
            std::mt19937 rng(ss);
            input = mutate(seeds[rng() % seeds.size()], rng, tokens, maxInput);
        }
        const std::string fault = check(input);
        // The count reported is the index plus one, so that a rerun reaches this input: index 41
        // needs a count of 42.
        if (!fault.empty())
            return std::string(what) + ": " + fault + "\n  input " + std::to_string(i) +
                   " (VOMIRA_FUZZ_SEED=" + std::to_string(seed) + " VOMIRA_FUZZ_COUNT=" + std::to_string(i + 1) +
                   "): " + escaped(input, 2000);
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << what << ": " << i << " inputs in " << took << " s (seed " << seed << ")" << std::endl;
    return {};
}

} // namespace vxfuzz
