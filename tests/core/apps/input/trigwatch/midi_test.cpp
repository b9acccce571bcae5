// The MIDI byte tables: what one read of the device turns into.
#include "MidiTrigger.h"

#include <corvid/logger.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct Case
{
    const char* name;
    std::vector<unsigned char> bytes; // one read
    // Empty when the read must not trigger anything.
    std::optional<std::pair<int, int>> event;
};

TEST(Midi, OneReadGivesAtMostOneEvent)
{
    using E = std::pair<int, int>;
    // The key tells the kind of event: 0x90 0x3C gives {3, 60}, with the note in decimal, while a
    // control change carries its value as the subkey. The rows "first 4 of two messages" and "tail
    // of the second message" are the two halves of one six-byte burst: the tail has no status byte
    // and gives nothing, as no message is pieced together across reads.
    const Case cases[] = {
        {"note-on", {0x90, 0x3C, 0x64}, E{3, 60}},
        {"note-on, other channel, velocity 0", {0x95, 0x3C, 0x00}, E{3, 60}},
        {"note-on, largest values", {0x9F, 0x7F, 0x7F}, E{3, 127}},
        {"controller 0", {0xB0, 0x00, 0x7F}, E{4, 127}},
        {"controller 1", {0xB0, 0x01, 0x10}, E{40, 16}},
        {"controller 7", {0xB3, 0x07, 0x64}, E{7, 100}},
        {"controller 4 shares key 4", {0xB0, 0x04, 0x05}, E{4, 5}},
        {"controller 127", {0xB0, 0x7F, 0x00}, E{127, 0}},
        {"note-off", {0x80, 0x3C, 0x40}, std::nullopt},
        {"stray data byte first", {0x3C, 0x90, 0x3D, 0x50}, E{3, 61}},
        {"data bytes only", {0x3C, 0x40}, std::nullopt},
        {"note-on cut off", {0x90, 0x3C}, std::nullopt},
        {"status byte last", {0x3C, 0x3C, 0x3C, 0x90}, std::nullopt},
        {"active sensing", {0xFE}, std::nullopt},
        {"first 4 of two messages", {0x90, 0x3C, 0x64, 0x90}, E{3, 60}},
        {"tail of the second message", {0x3D, 0x64}, std::nullopt},
        {"real-time byte as first data byte", {0x90, 0xF8, 0x3C, 0x64}, std::nullopt},
        {"real-time byte as second data byte", {0xB0, 0x07, 0xF8, 0x64}, std::nullopt},
        {"program change", {0xC0, 0x05, 0x00}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each row, so nothing can carry over from the read before.
        MidiTrigger midi;
        std::vector<std::pair<int, int>> events;
        QObject::connect(&midi, &MidiTrigger::Trigger,
                         [&](int key, int subkey) { events.emplace_back(key, subkey); });
        midi.handle(c.bytes.data(), int(c.bytes.size()));
        if (c.event) {
            // Has to stop the test when it fails, because events[0] does not exist in an empty
            // list.
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0], *c.event);
        } else {
            EXPECT_TRUE(events.empty());
        }
    }
}

// What one read writes to the log: the level-1 or level-3 line, and at level 6
// the dump of every byte read (none when no status byte was found).
TEST(Midi, LogLinesAndDumpOfARead)
{
    struct LogCase
    {
        std::vector<unsigned char> bytes;
        int level;
        const char* text;
    };
    // The whole text is compared, so a surplus line fails as well. Notes and dumped bytes are in
    // hex without padding (0x01 prints as 1), control changes in decimal (0x10 prints as 16). When
    // no status byte is found, the index equals the number of bytes read, as in "status index 2"
    // for two data bytes. That line appears even at level 1, while a note needs level 3.
    const LogCase cases[] = {
        {{0x90, 0x3C, 0x64}, 6, "on note: pitch 3c, velocity 64\nMIDI Dump: \n90\n3c\n64\n"},
        {{0x90, 0x3C, 0x64}, 3, "on note: pitch 3c, velocity 64\n"},
        {{0xB0, 0x01, 0x10}, 6, "on control change: 1, value 16\nMIDI Dump: \nb0\n1\n10\n"},
        {{0x3C, 0x90, 0x3D, 0x50}, 6,
         "on note: pitch 3d, velocity 50\nMIDI Dump: \n3c\n90\n3d\n50\n"},
        {{0xFE}, 6, "on unknow: cid f, cn e, status index 0, buffer len 1\nMIDI Dump: \nfe\n"},
        {{0x90, 0x3C}, 6,
         "on unknow: cid 9, cn 0, status index 0, buffer len 2\nMIDI Dump: \n90\n3c\n"},
        {{0x3C, 0x40}, 6, "status index 2 out of border\n"},
        {{0x3C, 0x40}, 1, "status index 2 out of border\n"},
        {{0x90, 0x3C, 0x64}, 1, ""},
    };
    corvid::Logger& logger = corvid::Logger::instance();
    // The logger is shared by the whole process, so the level is put back after the loop for the
    // tests that follow.
    const int saved = logger.getLevel();
    logger.setOutput(corvid::Logger::Console);
    for (const LogCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes) + " at level " + std::to_string(c.level));
        MidiTrigger midi;
        logger.setLevel(c.level);
        // Captures only what handle() writes; creating the object and setting the level stay
        // outside.
        testing::internal::CaptureStderr();
        midi.handle(c.bytes.data(), int(c.bytes.size()));
        const std::string text = testing::internal::GetCapturedStderr();
        EXPECT_EQ(text, c.text);
    }
    logger.setLevel(saved);
}

TEST(Midi, MissingDeviceLeavesTheSourceUnconfigured)
{
    if (::access("/dev/midi", F_OK) == 0)
        GTEST_SKIP() << "this machine has a /dev/midi";
    MidiTrigger midi;
    EXPECT_FALSE(midi.configure());
    // The second call shows that the first failure left the object in a state where configure can
    // run again.
    EXPECT_FALSE(midi.configure()) << "a failed configure can be retried";
}

} // namespace
