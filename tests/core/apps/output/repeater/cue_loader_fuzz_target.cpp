/*
 * Checks the cue loader against a second, simpler implementation of the loading rules. checkCue
 * takes settings from the first two input bytes, writes the rest as a cue with a cuelist around
 * it, and loads that through PlaylistParser and PlaylistLoader. From the same bytes, records lists
 * the cue's events and loadCue turns them into the expected queue, which is then compared packet
 * by packet. An empty result means agreement; other text describes the first difference. The calls
 * share one scratch directory and overwrite its files, so they must not run at the same time.
 */
#include "cue_loader_fuzz_target.h"

#include "../../../lib/corvid/artnet_fixtures.h"
#include "CueMemory.h"
#include "PlaylistLoader.h"
#include "PlaylistParser.h"

#include <corvid/ArtNetParser.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <thread>

namespace framecast_fuzz {
namespace {

// The mask in settingsOf needs exactly eight entries here. Values of zero or below mean no fixed
// rate, so the timing records decide the delays.
constexpr int kFps[] = {-1, 25, 40, 0, 1, 1000, 3, -7};

struct Settings {
    int fps;
    int ppf;
    bool twice;
};

// Bytes 0x83 and 2 give index 3, so fps 0, then ppf 2 - 1 = 1, and the cue twice because bit 7 is
// set. A missing byte counts as 0, which gives fps -1, ppf -1 and the cue once.
Settings settingsOf(const std::string &input)
{
    const unsigned char a = input.size() > 0 ? static_cast<unsigned char>(input[0]) : 0;
    // Read as unsigned so that b % 6 stays within 0 to 5 and ppf within -1 to 4.
    const unsigned char b = input.size() > 1 ? static_cast<unsigned char>(input[1]) : 0;
    return {kFps[a & 7], static_cast<int>(b % 6) - 1, (a & 0x80) != 0};
}

struct Packet {
    int universe;
    std::string data;
    // Nanoseconds to wait after this packet, before the next one.
    std::int64_t delay;
};

// A record of the cue as the parser hands it over.
struct Event {
    enum Kind { Dmx, Delay } kind;
    Packet packet;
};

// Rebuilds the 18 header bytes and the payload from the parsed fields. Net goes in unmasked, so
// bit 7 survives in the data although the universe number drops it.
std::string wireForm(const ArtDmx &d)
{
    // The count of 8 takes in the terminating zero, which belongs to the packet's ID.
    std::string w("Art-Net", 8);
    // The opcode 0x5000 goes low byte first, unlike the length further down, which goes high byte
    // first.
    w += static_cast<char>(0x00);
    w += static_cast<char>(0x50);
    w += static_cast<char>(d.ProtVerHi);
    w += static_cast<char>(d.ProtVerLo);
    w += static_cast<char>(d.Sequence);
    w += static_cast<char>(d.Physical);
    w += static_cast<char>(d.SubUni);
    w += static_cast<char>(d.Net);
    w += static_cast<char>(d.Length >> 8);
    w += static_cast<char>(d.Length & 0xFF);
    w.append(reinterpret_cast<const char *>(d.Data), d.Length);
    return w;
}

// Assembled byte by byte, so neither alignment nor the host's byte order matters. Eight 0xFF bytes
// come out as -1.
std::int64_t le64(const void *p)
{
    std::uint64_t v = 0;
    const auto *b = static_cast<const unsigned char *>(p);
    for (int i = 7; i >= 0; --i)
        v = v << 8 | b[i];
    return static_cast<std::int64_t>(v);
}

// Widened from an unsigned value, so four 0xFF bytes give 4294967295 and not -1, and the product
// with 1000000 still fits in 64 bits.
std::int64_t le32(const void *p)
{
    std::uint32_t v = 0;
    const auto *b = static_cast<const unsigned char *>(p);
    for (int i = 3; i >= 0; --i)
        v = v << 8 | b[i];
    return static_cast<std::int64_t>(v);
}

// The cue's records in order; false when the cue fails (an error that ends the parse).
bool records(const std::string &cue, std::vector<Event> &out)
{
    ArtNetParser parser;
    parser.on_artdmx = [&](ArtDmx &d) {
        // Net 0x81 with SubUni 0x01 gives universe 0x0101, the same as Net 0x01.
        out.push_back({Event::Dmx, {d.SubUni | (d.Net & 0x7F) << 8, wireForm(d), 0}});
    };
    parser.on_artoemvfps = [&](ArtOemVfps &r) { out.push_back({Event::Delay, {0, {}, le32(&r.delay) * 1000000}}); };
    parser.on_artoemvfpsns = [&](ArtOemVfpsNs &r) { out.push_back({Event::Delay, {0, {}, le64(&r.delay)}}); };
    std::istringstream in(cue);
    std::error_code ec;
    // Events found before an error stay in out, because the packets ahead of the failure still
    // count.
    parser.parse(in, ec);
    return !ec;
}

// The queue that loading one cue adds, by the loading rules; false when the cue fails.
bool loadCue(const std::vector<Event> &events, bool ok, const Settings &s, std::vector<Packet> &queue)
{
    const bool fixed = s.fps > 0;
    int ppf = fixed && s.ppf == -1 ? -1 : s.ppf;
    int count = 0;
    std::vector<int> seen;
    bool pending = false;
    Packet held{};
    // A packet's delay depends on what follows it, so each one is held back until the next packet
    // or the cue's end, and only then queued.
    auto flush = [&](bool frameEnd) {
        if (!pending)
            return;
        pending = false;
        // At a fixed rate only the last packet of a frame waits, for the whole frame time:
        // 40000000 ns at 25 fps. The others keep 0.
        if (frameEnd && fixed)
            held.delay = 1000000000LL / s.fps;
        queue.push_back(held);
        ++count;
    };
    for (const Event &e : events) {
        if (e.kind == Event::Delay) {
            // The last timing record before the next packet wins, and one ahead of the first
            // packet is dropped. A fixed rate ignores them all.
            if (!fixed && pending)
                held.delay = e.packet.delay;
            continue;
        }
        bool frameEnd = false;
        if (ppf == -1) {
            // The first repeated universe sets the frame size. For universes 0, 1, 2, 0 it becomes
            // 3 with two packets counted and the third held, so (2 + 1) % 3 is 0 and the third
            // ends the frame.
            if (std::find(seen.begin(), seen.end(), e.packet.universe) != seen.end()) {
                ppf = static_cast<int>(seen.size());
                frameEnd = (count + 1) % ppf == 0;
            } else {
                seen.push_back(e.packet.universe);
            }
        } else {
            // A ppf of 0 must not reach the modulo; it means that no frame ends before the cue
            // does.
            frameEnd = ppf != 0 && (count + 1) % ppf == 0;
        }
        // frameEnd speaks of the held packet, so it has to be flushed before the new one takes its
        // place.
        flush(frameEnd);
        held = e.packet;
        held.delay = 0;
        pending = true;
    }
    // A failing cue keeps what is already queued but loses the held packet: two packets and then
    // an error leave one.
    if (!ok)
        return false;
    // This replaces even a timing record that came after the last packet.
    if (!fixed && pending)
        held.delay = 30000000;
    // The last packet closes a frame whatever the count: with three packets, ppf 2 and 25 fps, the
    // third also waits 40 ms.
    flush(true);
    return true;
}

struct Scratch {
    QTemporaryDir dir;
    Scratch() { QDir(dir.path()).mkpath("effects/1"); }
};

std::string hex(const std::string &s)
{
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s.substr(0, 40)) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace

std::string checkCue(const std::string &input)
{
    static Scratch scratch;
    const Settings s = settingsOf(input);
    const std::string cue = input.size() > 2 ? input.substr(2) : std::string();
    {
        // The block closes the file, and so flushes it, before the loader opens it. Truncation
        // keeps the tail of a longer earlier cue out.
        QFile f(scratch.dir.path() + "/effects/1/a.vx");
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(cue.data(), static_cast<qint64>(cue.size()));
    }

    // The effects as the cuelist parser makes them.
    QJsonArray effects;
    for (int i = 0; i < (s.twice ? 2 : 1); ++i) {
        QJsonObject fx{{"path", "effects/1/a.vx"}, {"fps", s.fps}, {"ppf", s.ppf}, {"outputs", QJsonArray()}};
        effects.append(fx);
    }
    {
        QFile list(scratch.dir.path() + "/playlists.json");
        list.open(QIODevice::WriteOnly | QIODevice::Truncate);
        list.write(R"([{"Id":1}])");
    }
    QDir(scratch.dir.path()).mkpath("playlists");
    {
        QFile f(scratch.dir.path() + "/playlists/1.json");
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(QJsonDocument(effects).toJson());
    }
    Playlist pl;
    pl.set_root_dir(scratch.dir.path());
    PlaylistParser parser;
    // A refusal here concerns the generated cuelist and not the cue, so it gets its own message.
    try {
        parser.parse_desc(1, "playlists.json", pl);
        parser.parse_effects(pl);
    } catch (const std::exception &e) {
        return std::string("the cuelist of the harness is refused: ") + e.what();
    }

    std::vector<Event> events;
    const bool ok = records(cue, events);
    std::vector<Packet> want;
    bool allLoaded = loadCue(events, ok, s, want);
    // Loading ends at a failing cue, so the second copy adds packets only if the first one loaded
    // whole.
    if (allLoaded && s.twice)
        allLoaded = loadCue(events, ok, s, want);

    const std::int64_t estimate = cue_memory::needed(pl);
    PlaylistLoader loader;
    loader.start(pl);
    loader.wait_ready();
    // The comparison needs the final queue, so being ready is not enough and the loop waits for
    // the loader to end.
    while (!loader.done())
        std::this_thread::yield();

    // Equal counts are settled first, which keeps the index into want within range below.
    if (pl.packets_loaded() != static_cast<int>(want.size()))
        return std::to_string(pl.packets_loaded()) + " packets loaded where the rules give " +
               std::to_string(want.size()) + (ok ? "" : " (the cue fails)");
    for (int i = 0; i < pl.packets_loaded(); ++i) {
        Playlist::Packet p;
        if (!pl.packet(i, p))
            return "packet " + std::to_string(i) + " is counted but not held";
        const Packet &w = want[static_cast<std::size_t>(i)];
        const std::string data(p.data.begin(), p.data.end());
        if (p.universe != w.universe)
            return "packet " + std::to_string(i) + " in universe " + std::to_string(p.universe) +
                   " where its record gives " + std::to_string(w.universe);
        if (data != w.data)
            return "packet " + std::to_string(i) + " holds " + hex(data) + " where its record is " + hex(w.data);
        if (p.delay != w.delay)
            return "packet " + std::to_string(i) + " waits " + std::to_string(p.delay) + " ns where the rules give " +
                   std::to_string(w.delay);
    }
    // What the estimate counts is what a whole load of a short cue holds.
    if (allLoaded && cue.size() <= 8192 && estimate != loader.held_bytes())
        return "memory estimate " + std::to_string(estimate) + " for a load that holds " +
               std::to_string(loader.held_bytes());
    return {};
}

std::vector<std::string> cueSeeds()
{
    auto with = [](unsigned char a, unsigned char b, const std::string &cue) {
        return std::string(1, static_cast<char>(a)) + static_cast<char>(b) + cue;
    };
    // A sender that sets bit 7 of the Net byte: the universe keeps 15 bits.
    std::string netHigh = fixtures::dmx(0x0101, 1, 2);
    // Offset 15 is the Net byte: 8 bytes of ID, 2 of opcode, 2 of version, then sequence, physical
    // and SubUni.
    netHigh[15] = static_cast<char>(netHigh[15] | 0x80);
    const std::string frames = fixtures::dmx(0, 1, 8) + fixtures::dmx(1, 2, 8) + fixtures::dmx(0, 3, 8) +
                               fixtures::dmx(1, 4, 8);
    return {
        with(0, 0, fixtures::cue_file(6, 16)),                                    // timing records
        with(1, 3, frames),                                                        // 25 fps, 2 per frame
        with(1, 0, fixtures::dmx(0, 1, 4) + fixtures::dmx(1, 1, 4) + fixtures::dmx(2, 1, 4) +
                       fixtures::dmx(0, 2, 4) + fixtures::dmx(1, 2, 4) + fixtures::dmx(2, 2, 4)), // derived 3
        with(2, 1, frames + fixtures::vfps(40)),                                   // 40 fps, ppf 0
        with(0x80, 0, fixtures::vfpsns(5) + fixtures::dmx(3, 1, 512) + fixtures::vfps(12) +
                          fixtures::dmx(0x7FFF, 2, 1) + fixtures::vfpsns(1) + fixtures::header(0x1234)),
        with(0, 0, netHigh + fixtures::dmx(0x0001, 2, 2)),                           // Net bit 7 set
        with(0x83, 2, fixtures::cue_file(3, 2).substr(0, 40)),                      // cut off: fails
        with(0, 0, ""),                                                            // empty: fails
        with(0, 0, fixtures::poll() + fixtures::trigger(1, 2, 3)),                 // no packet
    };
}

std::vector<std::string> cueTokens()
{
    // Explicit lengths keep the zero bytes that a plain C string would cut off. The all-ones
    // nanosecond value reads back as a delay of -1.
    return {fixtures::header(0x5000), fixtures::dmx(1, 1, 2), fixtures::dmx(0x7FFF, 9, 0), fixtures::vfps(40),
            fixtures::vfpsns(40000000), fixtures::vfpsns(~0ull), fixtures::header(0x00FE), fixtures::header(0x00FF),
            fixtures::header(0x2000), fixtures::poll(), std::string("Art-Net", 8), std::string("\x80", 1),
            std::string("\x02\x01", 2), std::string(4, '\0')};
}

} // namespace framecast_fuzz
