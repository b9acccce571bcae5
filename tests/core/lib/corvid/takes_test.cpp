// Takes a power cut left unfinished: where their whole records end, their repair, and
// the marker that names the take being recorded.

#include "artnet_fixtures.h"

#include <corvid/ArtNetParser.h>
#include <corvid/cue_takes.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using corvid::takes::Repair;

namespace {

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class Takes : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char name[] = "/tmp/takes-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(name));
        dir = name;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string dir;
};

// What the player reads from a cue file: its ArtDmx packets, and whether the parse
// reached the end without an error.
struct Played
{
    int packets = 0;
    int timings = 0;
    bool clean = false;
};
Played play(const std::string& path)
{
    ArtNetParser parser;
    Played p;
    parser.on_artdmx = [&](ArtDmx&) { ++p.packets; };
    parser.on_artoemvfpsns = [&](ArtOemVfpsNs&) { ++p.timings; };
    std::error_code ec;
    parser.parse(path.c_str(), ec);
    // An empty file answers "unexpected end": nothing to play, nothing torn.
    p.clean = !ec || (ec.value() == 2 && read_file(path).empty());
    return p;
}

} // namespace

// A take cut at any point is cut back to its last whole record: the first datagram,
// or a timing record with the whole ArtDmx packet behind it. What is left is a cue file
// that parses to its end.
TEST_F(Takes, RepairCutsBackToTheLastWholeRecord)
{
    const std::string d0 = fixtures::dmx(0, 1, 512, 7);
    const std::string t1 = fixtures::vfpsns(25000000), d1 = fixtures::dmx(1, 2, 24, 9);
    const std::string t2 = fixtures::vfpsns(25000000), d2 = fixtures::dmx(2, 3, 512, 11);
    const std::string whole = d0 + t1 + d1 + t2 + d2;
    const std::string t3 = fixtures::vfpsns(25000000), d3 = fixtures::dmx(0, 4, 512, 13);
    // Enough records that the scan reads more than one block of 64 KiB from the end.
    std::string many = d0;
    for (int k = 0; k < 200; ++k)
        many += fixtures::vfpsns(25000000) + fixtures::dmx(k % 3, static_cast<std::uint8_t>(k), 512, 5);
    // Zeros that put the start of the last timing record 5 bytes before the first
    // block's start: its id lies across two reads.
    const std::size_t last_timing = many.size() - (18 + 530);
    const std::string across(last_timing + 65536 + 5 - many.size(), '\0');
    // Seven records: the last one lies across the first block boundary (4096).
    std::string seven = d0;
    for (int k = 0; k < 7; ++k)
        seven += fixtures::vfpsns(25000000) + fixtures::dmx(k % 3, static_cast<std::uint8_t>(k), 512, 5);
    const std::size_t six = seven.size() - 548;
    // A packet whose slots from the 200th on are zero: its own values.
    const std::string dark = d3.substr(0, 18 + 199) + std::string(512 - 199, '\0');
    // Records up to just before the boundary, then one with that packet across it.
    std::string lead = d0;
    while (lead.size() < 4096 - 548)
        lead += fixtures::vfpsns(25000000) + fixtures::dmx(1, 1, 512, 5);
    const std::string dark_across = lead + t3 + dark;

    struct Case
    {
        const char* what;
        std::string bytes;
        std::size_t kept;
        int packets;          // what the player finds afterwards
        std::size_t durable;  // bytes noted as on the card
        bool earlier = false; // noted by an earlier recording into the same file
    };
    const Case cases[] = {
        {"empty", "", 0, 0, 0},
        {"whole", whole, whole.size(), 3, 0},
        {"zero tail (the size reached the card before the data)", whole + std::string(2100, '\0'),
         whole.size(), 3, 0},
        {"nothing but zeros", std::string(1800, '\0'), 0, 0, 0},
        {"part of the first datagram", d0.substr(0, 300), 0, 0, 0},
        {"the first datagram and part of a timing record", d0 + t1.substr(0, 9), d0.size(), 1, 0},
        {"part of a timing record", whole + t3.substr(0, 12), whole.size(), 3, 0},
        {"a timing record without its datagram", whole + t3, whole.size(), 3, 0},
        {"a timing record and part of an ArtDmx header", whole + t3 + d3.substr(0, 16),
         whole.size(), 3, 0},
        {"an ArtDmx cut in its slots", whole + t3 + d3.substr(0, 300), whole.size(), 3, 0},
        {"an ArtDmx torn at a block boundary, zeros behind it up to the size",
         seven.substr(0, 4096) + std::string(seven.size() - 4096 + 1000, '\0'), six, 7, 0},
        {"the same, with the bytes before the tear noted as on the card",
         seven.substr(0, 4096) + std::string(seven.size() - 4096 + 1000, '\0'), six, 7, 4000},
        {"a packet whose last slots are zeros, within one block", whole + t3 + dark,
         (whole + t3 + dark).size(), 4, 0},
        {"a packet whose zero slots run across a block boundary, not yet on the card", dark_across,
         lead.size(), static_cast<int>((lead.size() - 530) / 548 + 1), 0},
        {"the same packet on the card", dark_across, dark_across.size(),
         static_cast<int>((lead.size() - 530) / 548 + 2), dark_across.size()},
        {"the same packet, the note an earlier recording's", dark_across, lead.size(),
         static_cast<int>((lead.size() - 530) / 548 + 1), dark_across.size(), true},
        {"other bytes behind the last packet", whole + std::string("\x01\x02garbage\xff", 11),
         whole.size(), 3, 0},
        {"a timing record with an ArtDmx of more than 512 slots",
         whole + t3 + fixtures::header(0x5000) + std::string("\x00\x0e\x00\x00\x00\x00\x02\x01", 8) +
             std::string(513, 'x'),
         whole.size(), 3, 0},
        // Only a cut's tail is torn: bytes before the last whole record are not examined.
        {"bytes between two whole records", d0 + t1 + d1 + "foreign" + t2 + d2,
         (d0 + t1 + d1 + "foreign" + t2 + d2).size(), 3, 0},
        {"a long take with a long zero tail", many + std::string(200000, '\0'), many.size(), 201, 0},
        {"a timing record across the scan's first read", many + across, many.size(), 201, 0},
    };
    ASSERT_EQ(0, std::system(("mkdir -p '" + dir + "/effects/1'").c_str()));
    const std::string marker = corvid::takes::marker_in(dir);
    // The server's start, which keeps the marker.
    auto repair = [&](const std::string& path, const std::string& token) {
        write_file(marker, token + " " + path + "\n");
        const std::vector<corvid::takes::Outcome> out = corvid::takes::repair_marked(marker, false);
        return out.empty() ? corvid::takes::Outcome() : out[0];
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir + "/effects/1/take";
        write_file(path, c.bytes);
        const int fd = ::open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(static_cast<std::int64_t>(c.kept),
                  corvid::takes::whole_length(fd, c.bytes.size(), 4096, c.earlier ? 0 : c.durable));
        const std::string token = "0123456789abcdef";
        if (c.durable > 0) {
            ASSERT_TRUE(corvid::takes::note_durable(fd, c.earlier ? "fedcba9876543210" : token, c.durable));
            EXPECT_EQ(c.earlier ? 0 : c.durable, corvid::takes::durable_of(fd, token));
        }
        ::close(fd);

        const corvid::takes::Outcome o = repair(path, token);
        EXPECT_EQ(c.kept == c.bytes.size() ? Repair::Whole : Repair::Cut, o.result);
        EXPECT_EQ(c.bytes.size(), o.size);
        EXPECT_EQ(c.kept, o.kept);
        EXPECT_TRUE(read_file(path) == c.bytes.substr(0, c.kept)) << read_file(path).size() << " bytes left";
        const Played p = play(path);
        EXPECT_TRUE(p.clean);
        EXPECT_EQ(c.packets, p.packets);
        EXPECT_EQ(c.packets > 0 ? c.packets - 1 : 0, p.timings);
        // What was kept is noted: a second start under the same marker keeps it all.
        const int again = ::open(path.c_str(), O_RDONLY);
        EXPECT_EQ(c.kept, corvid::takes::durable_of(again, token));
        ::close(again);
        EXPECT_EQ(Repair::Whole, repair(path, token).result);
    }
}

// The marker names the take being recorded; a start repairs that take only, leaves a
// take that a recorder still holds alone, and the recorder (drop) removes the marker
// once there is nothing left to do. What a repair kept is noted while the marker
// stands, so that the recorder's repair after the server's keeps the same bytes; the
// recorder's repair leaves the take without a note.
TEST_F(Takes, MarkerNamesTheTakeThatAStartRepairs)
{
    const std::string whole = fixtures::dmx(0, 1, 512) + fixtures::vfpsns(1) + fixtures::dmx(0, 2, 512);
    const std::string torn = whole + std::string(1000, '\0');
    const std::string marker = corvid::takes::marker_in(dir);
    EXPECT_EQ(dir + "/.recording", marker);
    ASSERT_EQ(0, std::system(("mkdir -p '" + dir + "/effects/1'").c_str()));
    const std::string take = dir + "/effects/1/take", other = dir + "/effects/1/other";
    const std::string token = "00c0ffee00c0ffee";

    struct Case
    {
        const char* what;
        bool marked;
        std::string named; // the take in the marker
        bool held;         // a recorder holds the take
        bool drop;
        Repair result;
        bool marker_after;
        bool note_after; // the take notes what the repair kept
    };
    const Case cases[] = {
        {"the recorder's start", true, take, false, true, Repair::Cut, false, false},
        {"the server's start keeps the marker and the note for the recorder", true, take, false, false,
         Repair::Cut, true, true},
        {"a take being recorded", true, take, true, true, Repair::Busy, true, false},
        {"a marked take that is gone", true, dir + "/effects/1/gone", false, true, Repair::Missing, false,
         false},
        {"a marked take whose cuelist directory is gone", true, dir + "/effects/7/take", false, true,
         Repair::Missing, false, false},
        {"no marker", false, take, false, true, Repair::Missing, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(take, torn);
        write_file(other, torn);
        ::removexattr(take.c_str(), "user.vomira.durable");
        ::unlink(marker.c_str());
        if (c.marked) {
            ASSERT_TRUE(corvid::takes::mark(marker, c.named, token));
            EXPECT_EQ(token + " " + c.named + "\n", read_file(marker));
        }
        int holder = -1;
        if (c.held) {
            holder = ::open(take.c_str(), O_WRONLY);
            ASSERT_TRUE(corvid::takes::lock_for_recording(holder));
        }
        const std::vector<corvid::takes::Outcome> out = corvid::takes::repair_marked(marker, c.drop);
        if (holder >= 0)
            ::close(holder);
        if (!c.marked) {
            EXPECT_TRUE(out.empty());
        } else {
            ASSERT_EQ(1u, out.size());
            EXPECT_EQ(c.named, out[0].path);
            EXPECT_EQ(c.result, out[0].result);
        }
        EXPECT_TRUE(read_file(take) == (c.result == Repair::Cut ? whole : torn));
        EXPECT_TRUE(read_file(other) == torn) << "a take the marker does not name was touched";
        struct stat st;
        EXPECT_EQ(c.marker_after, ::stat(marker.c_str(), &st) == 0);
        EXPECT_NE(0, ::stat((marker + ".new").c_str(), &st)) << "the marker's temporary file stayed";
        const int fd = ::open(take.c_str(), O_RDONLY);
        EXPECT_EQ(c.note_after ? whole.size() : 0u, corvid::takes::durable_of(fd, token));
        ::close(fd);
    }
}

// The server's start and then the recorder's on a take whose last packet ends in zero
// slots across a block boundary, on the card by the recording's note: the server keeps
// it, the recorder keeps the same bytes, and the take is left without a note.
TEST_F(Takes, RecorderAfterServerKeepsTheSameBytesAndNoNote)
{
    std::string lead = fixtures::dmx(0, 1, 512, 7);
    while (lead.size() < 4096 - 548)
        lead += fixtures::vfpsns(25000000) + fixtures::dmx(1, 1, 512, 5);
    const std::string dark = fixtures::dmx(0, 4, 512, 13).substr(0, 18 + 199) + std::string(512 - 199, '\0');
    const std::string dark_across = lead + fixtures::vfpsns(25000000) + dark;
    ASSERT_GT(dark_across.size(), 4096u);
    const std::string marker = corvid::takes::marker_in(dir);
    ASSERT_EQ(0, std::system(("mkdir -p '" + dir + "/effects/1'").c_str()));
    const std::string take = dir + "/effects/1/take";
    const std::string token = "0123456789abcdef";
    struct Case
    {
        const char* what;
        std::string bytes;
        Repair server;
    };
    const Case cases[] = {
        {"whole", dark_across, Repair::Whole},
        {"a timing record torn behind it", dark_across + fixtures::vfpsns(1).substr(0, 12), Repair::Cut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(take, c.bytes);
        int fd = ::open(take.c_str(), O_RDWR);
        ASSERT_TRUE(corvid::takes::note_durable(fd, token, dark_across.size()));
        ::close(fd);
        ASSERT_TRUE(corvid::takes::mark(marker, take, token));
        const std::vector<corvid::takes::Outcome> server = corvid::takes::repair_marked(marker, false);
        ASSERT_EQ(1u, server.size());
        EXPECT_EQ(c.server, server[0].result);
        EXPECT_TRUE(read_file(take) == dark_across) << read_file(take).size() << " bytes after the server";
        const std::vector<corvid::takes::Outcome> recorder = corvid::takes::repair_marked(marker, true);
        ASSERT_EQ(1u, recorder.size());
        EXPECT_EQ(Repair::Whole, recorder[0].result);
        EXPECT_TRUE(read_file(take) == dark_across) << read_file(take).size() << " bytes after the recorder";
        fd = ::open(take.c_str(), O_RDONLY);
        char note[64];
        EXPECT_GT(0, ::fgetxattr(fd, "user.vomira.durable", note, sizeof note)) << "the take keeps a note";
        ::close(fd);
    }
}

// A marker that is not whole names nothing: no file changes, the recorder drops it.
TEST_F(Takes, MarkerThatIsNotWholeNamesNothing)
{
    const std::string marker = corvid::takes::marker_in(dir);
    ASSERT_EQ(0, std::system(("mkdir -p '" + dir + "/effects/1'").c_str()));
    const std::string take = dir + "/effects/1/take";
    const std::string torn = fixtures::dmx(0, 1, 512) + std::string(100, '\0');
    for (const std::string& text : {"t " + take, take + "\n", " " + take + "\n", std::string(30, '\0')}) {
        write_file(take, torn);
        write_file(marker, text);
        EXPECT_TRUE(corvid::takes::repair_marked(marker, true).empty());
        EXPECT_TRUE(read_file(take) == torn);
        struct stat st;
        EXPECT_NE(0, ::stat(marker.c_str(), &st));
    }
}

// A whole marker that names anything but a take of the takes directory touches nothing
// at either start: it comes back refused, the server leaves it and the recorder drops
// it, and every file keeps its bytes.
TEST_F(Takes, MarkerThatNamesNoTakeTouchesNothing)
{
    const std::string d = dir + "/data";
    const std::string state = d + "/cfg/frontend.json";
    const std::string torn = fixtures::dmx(0, 1, 512) + std::string(100, '\0');
    ASSERT_EQ(0, std::system(("mkdir -p '" + d + "/cfg' '" + d + "/effects/1/sub' '" + d + "/other/1' '" + dir +
                              "/outside/1'")
                                 .c_str()));
    const std::vector<std::pair<std::string, std::string>> files = {
        {state, "{\"FrontendModuleName\":\"zavereve\"}"},
        {d + "/effects/1/take", torn},
        {d + "/effects/1/take.bak", torn},
        {d + "/effects/1/sub/take", torn},
        {d + "/other/1/take", torn},
        {dir + "/outside/1/take", torn},
    };
    for (const auto& f : files)
        write_file(f.first, f.second);
    ASSERT_EQ(0, ::symlink(state.c_str(), (d + "/effects/1/link").c_str()));
    ASSERT_EQ(0, ::symlink("../../outside/1", (d + "/effects/2").c_str()));
    ASSERT_EQ(0, ::link(state.c_str(), (d + "/effects/1/hard").c_str()));
    ASSERT_EQ(0, ::mkfifo((d + "/effects/1/fifo").c_str(), 0644));
    const std::string marker = corvid::takes::marker_in(d);

    const std::string named[] = {
        state,                                    // a state file of the data directory
        d + "/effects/1/../../cfg/frontend.json", // ".." out of the takes directory
        d + "/effects/1/./take",                  // "." on the way
        d + "/effects/1/link",                    // a link in a cuelist directory to a state file
        d + "/effects/2/take",                    // a cuelist directory that links outside
        d + "/effects/1/hard",                    // a second name of a state file
        d + "/effects/1",                         // a cuelist directory
        d + "/effects",                           // the takes directory itself
        d + "/effects/1/fifo",                    // no regular file
        d + "/effects/1/take.bak",                // no name the recording route makes
        d + "/effects/1/sub/take",                // deeper than a take lies
        d + "/other/1/take",                      // in the data directory, outside the takes directory
        dir + "/outside/1/take",                  // outside the data directory
        "effects/1/take",                         // no absolute path
        "",                                       // nothing
    };
    for (const std::string& n : named) {
        SCOPED_TRACE("the marker names \"" + n + "\"");
        write_file(marker, "0123456789abcdef " + n + "\n");
        for (bool drop : {false, true}) {
            SCOPED_TRACE(drop ? "the recorder's start" : "the server's start");
            const std::vector<corvid::takes::Outcome> out = corvid::takes::repair_marked(marker, drop);
            ASSERT_EQ(1u, out.size());
            EXPECT_EQ(Repair::Refused, out[0].result);
            EXPECT_EQ(n, out[0].path);
            for (const auto& f : files)
                EXPECT_TRUE(read_file(f.first) == f.second) << f.first << " was touched";
            struct stat st;
            EXPECT_EQ(!drop, ::stat(marker.c_str(), &st) == 0);
        }
    }
}

// The takes directory is the "path" of the recording settings, as the server reads
// them, else the data directory's effects: only a take of it is repaired.
TEST_F(Takes, TakesDirectoryIsTheRecordingSettingsPath)
{
    const std::string d = dir + "/data";
    const std::string whole = fixtures::dmx(0, 1, 512) + fixtures::vfpsns(1) + fixtures::dmx(0, 2, 512);
    const std::string torn = whole + std::string(1000, '\0');
    ASSERT_EQ(0, std::system(("mkdir -p '" + d + "/cfg' '" + d + "/effects/1' '" + dir + "/card/1'").c_str()));
    const std::string card = dir + "/card";
    const std::string marker = corvid::takes::marker_in(d);
    struct Case
    {
        const char* what;
        const char* settings; // nullptr: no file; $ stands for the configured directory
        std::string takes;    // the takes directory that follows
    };
    const Case cases[] = {
        {"no settings file", nullptr, d + "/effects"},
        {"a configured path", R"({"port":"6454","path":"$"})", card},
        {"the key in another letter case", R"({"PATH":"$"})", card},
        {"the exact key before a variant", R"({"path":"$","Path":"/nowhere"})", card},
        {"the last of two variants", R"({"Path":"/nowhere","pATH":"$"})", card},
        {"a trailing slash", R"({"path":"$/"})", card},
        {"null keeps the default", R"({"path":null})", d + "/effects"},
        {"a path of the wrong type", R"({"path":7})", d + "/effects"},
        {"a port of the wrong type refuses the file", R"({"port":6454,"path":"$"})", d + "/effects"},
        {"no JSON object", R"(["$"])", d + "/effects"},
        {"no JSON", R"({"path":"$")", d + "/effects"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink((d + "/cfg/grabber.json").c_str());
        if (c.settings) {
            std::string text = c.settings;
            const std::size_t at = text.find('$');
            if (at != std::string::npos)
                text.replace(at, 1, card);
            write_file(d + "/cfg/grabber.json", text);
        }
        for (const std::string& take : {card + "/1/take", d + "/effects/1/take"}) {
            SCOPED_TRACE(take);
            write_file(take, torn);
            write_file(marker, "0123456789abcdef " + take + "\n");
            const std::vector<corvid::takes::Outcome> out = corvid::takes::repair_marked(marker, true);
            ASSERT_EQ(1u, out.size());
            const bool inside = take.compare(0, c.takes.size() + 1, c.takes + "/") == 0;
            EXPECT_EQ(inside ? Repair::Cut : Repair::Refused, out[0].result);
            EXPECT_TRUE(read_file(take) == (inside ? whole : torn));
        }
    }
}

// The pixel-map grab lies outside the takes directory at a path only the server knows:
// the server's start repairs it and drops the marker, since no later start would; the
// recorder's start alone refuses it. A link or a second name at that path is refused.
TEST_F(Takes, FixedTakeIsRepairedByTheCallerThatNamesIt)
{
    const std::string d = dir + "/data";
    const std::string grab = dir + "/converter/grab/pixelmap.bin";
    const std::string state = d + "/cfg/frontend.json";
    const std::string whole = fixtures::dmx(0, 1, 512) + fixtures::vfpsns(1) + fixtures::dmx(0, 2, 512);
    const std::string torn = whole + fixtures::vfpsns(1).substr(0, 9);
    ASSERT_EQ(0, std::system(("mkdir -p '" + d + "/cfg' '" + dir + "/converter/grab'").c_str()));
    write_file(state, "{\"FrontendModuleName\":\"zavereve\"}");
    const std::string marker = corvid::takes::marker_in(d);
    struct stat st;

    write_file(grab, torn);
    write_file(marker, "0123456789abcdef " + grab + "\n");
    std::vector<corvid::takes::Outcome> out = corvid::takes::repair_marked(marker, true);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(Repair::Refused, out[0].result) << "the recorder knows no pixel-map grab";
    EXPECT_TRUE(read_file(grab) == torn);

    write_file(marker, "0123456789abcdef " + grab + "\n");
    out = corvid::takes::repair_marked(marker, false, {grab});
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(Repair::Cut, out[0].result);
    EXPECT_TRUE(read_file(grab) == whole) << read_file(grab).size() << " bytes kept";
    EXPECT_NE(0, ::stat(marker.c_str(), &st)) << "the server left the marker of a take only it repairs";

    for (const char* how : {"a link", "a second name"}) {
        SCOPED_TRACE(how);
        ::unlink(grab.c_str());
        ASSERT_EQ(0, std::string(how) == "a link" ? ::symlink(state.c_str(), grab.c_str())
                                                  : ::link(state.c_str(), grab.c_str()));
        write_file(marker, "0123456789abcdef " + grab + "\n");
        out = corvid::takes::repair_marked(marker, false, {grab});
        ASSERT_EQ(1u, out.size());
        EXPECT_EQ(Repair::Refused, out[0].result);
        EXPECT_TRUE(read_file(state) == "{\"FrontendModuleName\":\"zavereve\"}");
    }
}
