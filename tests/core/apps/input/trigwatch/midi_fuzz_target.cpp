/*
 * Checks the MIDI reader against a second, independent statement of its rules. checkMidi cuts an
 * input into reads, passes each to one long-lived MidiTrigger and compares the events it emits
 * with the result of expected(). It stops at the first difference and returns a text describing
 * it, or an empty string when all reads agree. midiSeeds builds starting inputs in the same
 * layout, so a change to the size byte must be made in both.
 */
#include "midi_fuzz_target.h"

#include "MidiTrigger.h"

#include <corvid/logger.h>

#include <optional>
#include <utility>

namespace trigwatch_fuzz {
namespace {

using Event = std::pair<int, int>;

// Skips to the first status byte and needs two data bytes after it. For 3C 90 3D 50 that byte is
// at index 1, index 3 is still inside the read, and the result is {3, 61}.
std::optional<Event> expected(const unsigned char* b, int n)
{
    int i = 0;
    while (i < n && b[i] < 0x80)
        ++i;
    // A byte with bit 7 set is a status byte, never a data byte.
    if (i + 2 >= n || b[i + 1] >= 0x80 || b[i + 2] >= 0x80)
        return std::nullopt;
    // The upper half of the status byte gives the kind of message. The lower half, the channel, is
    // ignored, so 0x90 and 0x95 act alike.
    switch (b[i] >> 4) {
    case 0x9:
        // The velocity is left out, so a note-on with velocity 0 still counts as an event.
        return Event{3, b[i + 1]};
    case 0xB:
        // Controllers 0 and 1 move to keys 4 and 40, the others keep their number. Controller 4
        // therefore shares key 4 with controller 0.
        return Event{b[i + 1] == 0 ? 4 : b[i + 1] == 1 ? 40 : b[i + 1], b[i + 2]};
    default:
        return std::nullopt;
    }
}

std::string hex(const unsigned char* b, int n)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (int k = 0; k < n; ++k) {
        s += k ? " " : "";
        s += d[b[k] >> 4];
        s += d[b[k] & 15];
    }
    return s;
}

} // namespace

std::string checkMidi(const std::string& input)
{
    // Built once and kept for all inputs, with logging turned off for speed over many runs.
    static MidiTrigger* midi = [] {
        corvid::Logger::instance().setOutput(corvid::Logger::None);
        corvid::Logger::instance().setLevel(-100);
        return new MidiTrigger;
    }();
    std::vector<Event> events;
    const QMetaObject::Connection c =
        QObject::connect(midi, &MidiTrigger::Trigger, [&](int key, int subkey) { events.emplace_back(key, subkey); });
    std::string fault;
    for (std::size_t at = 0; at < input.size() && fault.empty();) {
        // The size byte maps to 1 up to kReadSize and is then cut to the bytes left: with a read
        // size of 4, 0x03 asks for 4 bytes and 0x90 for 1. A size byte at the very end leaves n at
        // 0, which ends the loop.
        const int n = std::min<int>(static_cast<unsigned char>(input[at]) % MidiTrigger::kReadSize + 1,
                                    static_cast<int>(input.size() - at - 1));
        const auto* read = reinterpret_cast<const unsigned char*>(input.data() + at + 1);
        at += 1 + static_cast<std::size_t>(std::max(n, 0));
        if (n <= 0)
            break;
        events.clear();
        midi->handle(read, n);
        const std::optional<Event> want = expected(read, n);
        // Tested first, since more than one event is wrong whatever expected() gives.
        if (events.size() > 1)
            fault = std::to_string(events.size()) + " events from one read of " + hex(read, n);
        else if (want && (events.empty() || events[0] != *want))
            fault = "the read " + hex(read, n) + " gives " +
                    (events.empty() ? std::string("nothing")
                                    : std::to_string(events[0].first) + "," + std::to_string(events[0].second)) +
                    " where the rules give " + std::to_string(want->first) + "," + std::to_string(want->second);
        else if (!want && !events.empty())
            fault = "the read " + hex(read, n) + " gives " + std::to_string(events[0].first) + "," +
                    std::to_string(events[0].second) + " where the rules give nothing";
    }
    // The reader outlives this call while the lambda refers to the local events, so the connection
    // must not stay.
    QObject::disconnect(c);
    return fault;
}

std::vector<std::string> midiSeeds()
{
    auto reads = [](std::initializer_list<std::initializer_list<unsigned char>> list) {
        std::string s;
        for (const auto& r : list) {
            // The inverse of the size rule in checkMidi: a read of three bytes is stored with size
            // byte 2.
            s += static_cast<char>(r.size() - 1);
            for (unsigned char b : r)
                s += static_cast<char>(b);
        }
        return s;
    };
    return {
        reads({{0x90, 0x3C, 0x64}, {0x95, 0x3C, 0x00}, {0xB0, 0x00, 0x7F}, {0xB0, 0x01, 0x10}, {0xB3, 0x07, 0x64}}),
        reads({{0x80, 0x3C, 0x40}, {0x3C, 0x90, 0x3D, 0x50}, {0x3C, 0x40}, {0x90, 0x3C}, {0x3C, 0x3C, 0x3C, 0x90}}),
        reads({{0xFE}, {0x90, 0x3C, 0x64, 0x90}, {0x3D, 0x64}, {0x90, 0xF8, 0x3C, 0x64}, {0xC0, 0x05, 0x00}}),
    };
}

} // namespace trigwatch_fuzz
