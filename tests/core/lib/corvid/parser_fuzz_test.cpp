// Bounded fuzzing of the parser: seeded random and mutated inputs, run in every build
// (the sanitizer build turns any out-of-bounds access into a failure).
#include "artnet_fixtures.h"

#include <corvid/ArtNetParser.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> seeds()
{
    fixtures::PollReplyFields f;
    f.short_name = std::string(18, 'S');
    return {
        fixtures::cue_file(12, 24),
        fixtures::dmx(1, 1, 512, 0) + fixtures::dmx(2, 2, 600, 1) + fixtures::dmx(3, 3, 0),
        fixtures::poll_reply(f),
        fixtures::poll_reply(f).substr(0, 40),
        fixtures::poll() + fixtures::trigger(1, 2, 3) + fixtures::vfps(40) + fixtures::vfpsns(1),
        fixtures::header(0x1234) + fixtures::header(0x5000),
    };
}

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
    int delivered = 0;
    if (with_callbacks) {
        parser.on_artdmx = [&](ArtDmx& d) {
            ++delivered;
            ASSERT_LE(+d.Length, 512);
            for (unsigned i = d.Length; i < sizeof d.Data; ++i)
                ASSERT_EQ(d.Data[i], 0);
        };
        parser.on_artpollreply = [&](ArtPollReply& r) {
            ++delivered;
            ASSERT_EQ(r.ShortName[17], '\0');
            ASSERT_EQ(r.LongName[63], '\0');
            ASSERT_EQ(r.NodeReport[63], '\0');
        };
        parser.on_artpoll = [&](ArtPoll&) { ++delivered; };
        parser.on_trigger = [&](ArtTrigger&) { ++delivered; };
        parser.on_artoemvfps = [&](ArtOemVfps&) { ++delivered; };
        parser.on_artoemvfpsns = [&](ArtOemVfpsNs&) { ++delivered; };
        parser.on_unknown = [&](ArtHeader& h) {
            ++delivered;
            ASSERT_EQ(std::memcmp(h.ID, "Art-Net", 8), 0);
        };
        parser.on_error = [&](const std::error_code& e) { ASSERT_EQ(e.value(), 4); };
    } else {
        parser.on_artdmx = nullptr;
        parser.on_artpollreply = nullptr;
        parser.on_artpoll = nullptr;
        parser.on_trigger = nullptr;
        parser.on_artoemvfps = nullptr;
        parser.on_artoemvfpsns = nullptr;
        parser.on_unknown = nullptr;
        parser.on_error = nullptr;
    }
    std::istringstream in(input);
    std::error_code ec;
    parser.parse(in, ec);
    ASSERT_TRUE(ec.value() == 0 || ec.value() == 2 || ec.value() == 3) << ec.value();
    ASSERT_LE(delivered, parser.packet_count);
    if (input.empty()) {
        ASSERT_EQ(ec.value(), 2);
    }
}

} // namespace

TEST(ArtNetParserFuzz, MutatedFixtures)
{
    const auto corpus = seeds();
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
