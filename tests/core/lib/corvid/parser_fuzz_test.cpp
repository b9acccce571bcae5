// Bounded fuzzing of the parser: seeded random and mutated inputs, run in every build
// (the sanitizer build turns any out-of-bounds access into a failure).
#include "parser_fuzz_target.h"

#include <corvid/ArtNetParser.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string mutate(std::string s, std::mt19937& rng)
{
    std::uniform_int_distribution<int> op(0, 6);
    const int steps = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < steps; ++k) {
        const size_t pos = s.empty() ? 0 : rng() % s.size();
        switch (op(rng)) {
        case 0: // flip a bit
            if (!s.empty())
                s[pos] = static_cast<char>(s[pos] ^ (1 << (rng() % 8)));
            break;
        case 1: // random byte
            if (!s.empty())
                s[pos] = static_cast<char>(rng());
            break;
        case 2: // insert bytes
            s.insert(pos, std::string(1 + rng() % 16, static_cast<char>(rng())));
            break;
        case 3: // erase bytes
            if (!s.empty())
                s.erase(pos, 1 + rng() % 32);
            break;
        case 4: // truncate
            s.resize(pos);
            break;
        case 5: // plant an ID with a random OpCode and length field
        {
            std::string id("Art-Net", 8);
            const std::uint16_t ops[] = {0x2000, 0x2100, 0x5000, 0x00FF, 0x00FE, 0x9900};
            const std::uint16_t opc = ops[rng() % 6];
            id += static_cast<char>(opc & 0xFF);
            id += static_cast<char>(opc >> 8);
            for (int i = 0; i < 8; ++i)
                id += static_cast<char>(rng());
            s.insert(pos, id);
            break;
        }
        default: // duplicate a slice
            if (!s.empty())
                s.insert(pos, s.substr(rng() % s.size(), rng() % 600));
            break;
        }
    }
    return s;
}

// Parses and checks the invariants a consumer relies on.
void parse_checked(ArtNetParser& parser, const std::string& input, bool with_callbacks)
{
    ASSERT_EQ(parser_fuzz::check(parser, input, with_callbacks), "");
}

} // namespace

TEST(ArtNetParserFuzz, MutatedFixtures)
{
    const auto corpus = parser_fuzz::seeds();
    std::mt19937 rng(20261216);
    ArtNetParser parser;
    for (int i = 0; i < 100000; ++i) {
        const std::string input = mutate(corpus[i % corpus.size()], rng);
        parse_checked(parser, input, i % 5 != 0);
        if (HasFatalFailure()) {
            ADD_FAILURE() << "iteration " << i;
            return;
        }
    }
}

TEST(ArtNetParserFuzz, RandomBytes)
{
    std::mt19937 rng(7);
    ArtNetParser parser;
    for (int i = 0; i < 10000; ++i) {
        std::string input(rng() % 2048, '\0');
        // Small alphabet so that pieces of the ID occur often.
        const char alphabet[] = {'A', 'r', 't', '-', 'N', 'e', 't', '\0', '\x50', '\x21', '\x02', '\xff'};
        for (auto& c : input)
            c = alphabet[rng() % sizeof alphabet];
        parse_checked(parser, input, true);
        if (HasFatalFailure()) {
            ADD_FAILURE() << "iteration " << i;
            return;
        }
    }
}
