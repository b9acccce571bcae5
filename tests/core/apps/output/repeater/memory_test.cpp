// A cuelist is held in memory whole: one that does not fit in what the player
// may use is refused at once (false, one line with the needed and the available
// bytes, nothing loaded, nothing sent), and one that fits plays whole.

#include "CueMemory.h"
#include "engine_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

using namespace fctest;

namespace {

constexpr int kPackets = 1000;

// kPackets full universes, 1 ms apart: about 550 KB in the file.
Bytes show(std::uint8_t value)
{
    Bytes out;
    for (int i = 0; i < kPackets; ++i) {
        const Bytes p = dmx(1, Bytes(512, value));
        out.insert(out.end(), p.begin(), p.end());
        if (i + 1 < kPackets) {
            const Bytes t = timing_ns(1 * ms);
            out.insert(out.end(), t.begin(), t.end());
        }
    }
    return out;
}

struct Refusal
{
    bool found = false;
    int id = 0;
    long long needed = 0;
    long long available = 0;
};

Refusal refusal(const std::string& log)
{
    static const std::regex line(
        R"(\[Repeater::load_playlist\] Cuelist does not fit in memory \(playlist_id:(\d+), needed:(\d+), available:(-?\d+)\))");
    std::smatch m;
    Refusal r;
    if (std::regex_search(log, m, line)) {
        r.found = true;
        r.id = std::stoi(m[1]);
        r.needed = std::stoll(m[2]);
        r.available = std::stoll(m[3]);
    }
    return r;
}

class MemoryTest : public EngineTest
{
protected:
    void SetUp() override {}
    void TearDown() override
    {
        EngineTest::TearDown();
        quiet_logger();
    }
    void start(std::int64_t limit)
    {
        memory_limit = limit;
        records.clear();
        ended.clear();
        log->take();
        EngineTest::SetUp();
        corvid::Logger::instance().setOutput(corvid::Logger::Console);
        corvid::Logger::instance().setLevel(3);
        cuelist(1, show(10));
        cuelist(2, show(20));
    }
    // Plays with the log captured; the answer and the log.
    bool play_logged(int id, std::string& log)
    {
        testing::internal::CaptureStderr();
        const bool ok = play(id);
        log = testing::internal::GetCapturedStderr();
        return ok;
    }
    // Runs the engine until cuelist `id` has ended; the frames of its value.
    int frames_until_end(int id, std::uint8_t value)
    {
        for (int i = 0; i < 20 * kPackets && std::none_of(ended.begin(), ended.end(), [id](const End& e) { return e.id == id; }); ++i)
            rep->render_once();
        int n = 0;
        for (const SentFrame& f : log->take())
            n += f.slot(0) == value;
        return n;
    }
    std::int64_t cue_bytes() const { return static_cast<std::int64_t>(show(10).size()); }
};

TEST_F(MemoryTest, ACuelistThatDoesNotFitIsRefusedAtOnceAndOneThatFitsPlaysWhole)
{
    struct Case
    {
        const char* name;
        std::int64_t limit;
        bool fits;
    };
    const Case cases[] = {
        {"far too little", 100000, false},
        {"less than the cue file", 500000, false},
        {"the cue file's bytes but not the packets' memory", 560000, false},
        {"room for the whole show", 2000000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.limit);
        std::string text;
        const bool played = play_logged(1, text);
        const Refusal r = refusal(text);
        EXPECT_EQ(played, c.fits) << text;
        EXPECT_EQ(r.found, !c.fits) << text;
        if (c.fits) {
            ASSERT_NE(rep->find_playlist(1), nullptr);
            EXPECT_EQ(rep->find_playlist(1)->playlist.packets_loaded(), kPackets);
            EXPECT_EQ(frames_until_end(1, 10), kPackets);
        } else {
            EXPECT_EQ(r.id, 1);
            EXPECT_GE(r.needed, cue_bytes());
            EXPECT_EQ(r.available, c.limit);
            EXPECT_NE(text.find("[Repeater::play_playlist] Failed to load cuelist"), std::string::npos) << text;
            EXPECT_EQ(text.find("Load effect"), std::string::npos) << "a cue was read: " << text;
            EXPECT_EQ(rep->find_playlist(1), nullptr);
            turns(50);
            EXPECT_EQ(log->size(), 0u);
            // Nothing loaded: the zone table may change.
            EXPECT_TRUE(rep->init_zones({}));
        }
        TearDown();
    }
}

TEST_F(MemoryTest, WhatTheLoadedCuelistsNeedIsNotGivenTwice)
{
    // Room for one of the two shows, not for both.
    start(1000000);
    std::string text;
    ASSERT_TRUE(play_logged(1, text)) << text;
    const Refusal first = refusal(text);
    EXPECT_FALSE(first.found);

    EXPECT_FALSE(play_logged(2, text));
    const Refusal second = refusal(text);
    ASSERT_TRUE(second.found) << text;
    EXPECT_EQ(second.id, 2);
    EXPECT_LT(second.available, 1000000 - cue_bytes());
    EXPECT_EQ(rep->find_playlist(2), nullptr);
    // Cuelist 1 plays on, whole, and alone.
    EXPECT_EQ(frames_until_end(1, 10), kPackets);

    // Once the first is stopped the second has its room.
    rep->stop_playlist(1);
    ASSERT_TRUE(play_logged(2, text)) << text;
    EXPECT_EQ(frames_until_end(2, 20), kPackets);
}

TEST_F(MemoryTest, TheEnvironmentSetsTheLimit)
{
    struct Case
    {
        const char* value;
        bool refused;
    };
    const Case cases[] = {{"100000", true}, {"5000000", false}, {"many", false}, {"-1", false}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ::setenv(cue_memory::limit_variable, c.value, 1);
        start(-1);
        std::string text;
        EXPECT_EQ(play_logged(1, text), !c.refused) << text;
        EXPECT_EQ(refusal(text).found, c.refused) << text;
        TearDown();
        ::unsetenv(cue_memory::limit_variable);
    }
}

} // namespace
