/*
 * Runs the parser over byte strings and temporary files built from the fixtures and checks which
 * callbacks fire, in what order and with what contents. Most tests use a collector that copies
 * each record as it arrives and adds one letter per callback to a string, so a whole parse can be
 * compared with text such as "DND". Input problems that end a parse come back through the error
 * code, while an oversized packet goes to the error callback and parsing continues. The last tests
 * cover the conversion back to wire bytes and the universe address arithmetic.
 */
#include "artnet_fixtures.h"

#include <corvid/ArtNetParser.h>

#include "not_a_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Collects every callback of a parser in order. Multi-byte record fields are packed
// (unaligned), so the checks read them by value (unary +), never by reference.
struct Collector
{
    ArtNetParser parser;
    std::string order;   // one letter per callback: D dmx, V vfps, N vfpsns, P poll, R reply, T trigger, U unknown, E error
    std::vector<ArtDmx> dmx;
    std::vector<ArtOemVfps> vfps;
    std::vector<ArtOemVfpsNs> vfpsns;
    std::vector<ArtPoll> polls;
    std::vector<ArtPollReply> replies;
    std::vector<ArtTrigger> triggers;
    std::vector<ArtHeader> unknown;
    std::vector<std::error_code> errors;
    std::vector<int> counts;

    // The callbacks hold this object's address, so a Collector must stay where it was built; a
    // copy would have callbacks that still write to the original.
    Collector()
    {
        parser.on_artdmx = [this](ArtDmx& p) { add('D'); dmx.push_back(p); };
        parser.on_artoemvfps = [this](ArtOemVfps& p) { add('V'); vfps.push_back(p); };
        parser.on_artoemvfpsns = [this](ArtOemVfpsNs& p) { add('N'); vfpsns.push_back(p); };
        parser.on_artpoll = [this](ArtPoll& p) { add('P'); polls.push_back(p); };
        parser.on_artpollreply = [this](ArtPollReply& p) { add('R'); replies.push_back(p); };
        parser.on_trigger = [this](ArtTrigger& p) { add('T'); triggers.push_back(p); };
        parser.on_unknown = [this](ArtHeader& h) { add('U'); unknown.push_back(h); };
        parser.on_error = [this](const std::error_code& e) { add('E'); errors.push_back(e); };
    }

    void add(char c)
    {
        order += c;
        counts.push_back(parser.packet_count);
    }

    // Can be called repeatedly on one Collector: the recorded letters and records pile up over the
    // runs, while the error code is new each time.
    std::error_code run(const std::string& bytes)
    {
        std::istringstream in(bytes);
        std::error_code ec;
        parser.parse(in, ec);
        return ec;
    }
};

class TempDir
{
public:
    TempDir()
    {
        char tmpl[] = "/tmp/corvid-parser-XXXXXX";
        const char* d = mkdtemp(tmpl);
        path_ = d ? d : "/tmp";
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string file(const std::string& name, const std::string& content) const
    {
        const std::string p = path_ + "/" + name;
        // The temporary stream is destroyed at the end of the statement, so the content is flushed
        // and the file closed before the caller gets the path. Reusing a name replaces the old
        // content.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Slot i must hold seed + i modulo 256: with seed 7, slot 250 holds 1. The ASSERT macros leave
// only this helper, so a calling test goes on after a failure.
void expect_slots(const ArtDmx& d, std::uint16_t length, std::uint8_t seed)
{
    ASSERT_EQ(+d.Length, length);
    for (std::uint16_t i = 0; i < length; ++i)
        ASSERT_EQ(d.Data[i], static_cast<std::uint8_t>((seed + i) & 0xFF)) << "slot " << i;
    for (unsigned i = length; i < sizeof d.Data; ++i)
        ASSERT_EQ(d.Data[i], 0) << "slot " << i << " beyond Length must be zero";
}

} // namespace

// A packet placed so that its ID, OpCode, ArtDmx header or slots straddle the 512-byte
// block boundary is read whole; the foreign bytes in front are skipped.
TEST(ArtNetParser, PacketAcrossBlockBoundary)
{
    // The packet is 42 bytes long. At offset 480 the boundary falls inside the slots, at 505 after
    // seven bytes of the ID, and from 512 on the packet lies wholly in the second block.
    for (size_t offset = 480; offset <= 530; ++offset) {
        Collector c;
        const std::string input = std::string(offset, 'x') + fixtures::dmx(0x0105, 9, 24, 7);
        const std::error_code ec = c.run(input);
        SCOPED_TRACE("offset " + std::to_string(offset));
        EXPECT_FALSE(ec) << ec.message();
        ASSERT_EQ(c.order, "D");
        EXPECT_EQ(c.dmx[0].SubUni, 0x05);
        EXPECT_EQ(c.dmx[0].Net, 0x01);
        EXPECT_EQ(c.dmx[0].Sequence, 9);
        expect_slots(c.dmx[0], 24, 7);
    }
}

// Cue files: packets and timing records come in order, once each, whatever the
// file length modulo the block size. Parsed by path, as the player does.
TEST(ArtNetParser, CueFileYieldsEveryRecordInOrder)
{
    TempDir dir;
    for (int count = 1; count <= 40; ++count) {
        const std::string content = fixtures::cue_file(count, 24);
        const std::string path = dir.file("cue" + std::to_string(count), content);
        Collector c;
        std::error_code ec;
        c.parser.parse(path.c_str(), ec);
        SCOPED_TRACE("count " + std::to_string(count) + " size%512 " + std::to_string(content.size() % 512));
        EXPECT_FALSE(ec) << ec.message();
        // A file of 3 packets has a timing record between each pair, so it gives "DNDND" and a
        // packet count of 2 * 3 - 1 = 5.
        std::string expected = "D";
        for (int i = 1; i < count; ++i)
            expected += "ND";
        ASSERT_EQ(c.order, expected);
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(c.dmx[i].Sequence, static_cast<std::uint8_t>(i));
            expect_slots(c.dmx[i], 24, static_cast<std::uint8_t>(i));
        }
        for (const auto& n : c.vfpsns)
            EXPECT_EQ(+n.delay, 40000000u);
        EXPECT_EQ(c.parser.packet_count, 2 * count - 1);
    }
}

TEST(ArtNetParser, InputErrors)
{
    TempDir dir;
    const std::string three = fixtures::cue_file(3, 24);
    // Keeps the 18 header bytes and 40 of the 100 slots. The next two cuts stop 4 bytes after the
    // OpCode and between its two bytes. The complete packets in front must be delivered in all
    // three cases.
    const std::string cut_in_slots = three + fixtures::dmx(1, 1, 100).substr(0, 18 + 40);
    const std::string cut_in_header = three + fixtures::dmx(1, 1, 100).substr(0, 14);
    const std::string cut_in_opcode = three + fixtures::dmx(1, 1, 100).substr(0, 9);
    struct Case
    {
        const char* name;
        bool exists;
        std::string content;
        int error;
        const char* order;
    } cases[] = {
        {"missing", false, "", 1, ""},
        {"empty", true, "", 2, ""},
        {"zeros", true, std::string(3000, '\0'), 3, ""},
        {"text", true, "no art-net here", 3, ""},
        {"cut in slots", true, cut_in_slots, 2, "DNDND"},
        {"cut in ArtDmx header", true, cut_in_header, 2, "DNDND"},
        {"cut in OpCode", true, cut_in_opcode, 2, "DNDND"},
        {"partial ID at end", true, three + "Art-Ne", 0, "DNDND"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string path = tc.exists ? dir.file("f", tc.content) : dir.path() + "/absent";
        Collector c;
        std::error_code ec;
        c.parser.parse(path.c_str(), ec);
        EXPECT_EQ(ec.value(), tc.error);
        // A successful parse must leave the error code as a default one, whose category is
        // "system", not merely value 0 in the parser's category.
        EXPECT_STREQ(ec.category().name(), tc.error ? "ArtNet Parser: " : "system");
        EXPECT_EQ(c.order, tc.order);
    }
}

// A path that is not a regular file reads as a missing file, without waiting
// on a FIFO for a writer.
TEST(ArtNetParser, PathThatIsNotAFileIsNotFound)
{
    TempDir dir;
    const std::string path = dir.path() + "/cue";
    for (const not_a_file::Case& k : not_a_file::kinds()) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(not_a_file::plant(path, k.kind));
        Collector c;
        std::error_code ec;
        EXPECT_TRUE(not_a_file::returns_in_time([&] { c.parser.parse(path.c_str(), ec); }, {path}));
        // The result is the same value 1 as for a path that does not exist.
        EXPECT_EQ(ec.value(), 1) << ec.message();
        EXPECT_EQ(c.order, "");
    }
}

TEST(ArtNetParser, ErrorMessages)
{
    Collector c;
    std::error_code ec = c.run("");
    EXPECT_EQ(ec.message(), "Unexpected end of input buffer");
    ec = c.run("xyz");
    EXPECT_EQ(ec.message(), "ArtNet header not found");
    std::error_code missing;
    c.parser.parse("/nonexistent/dir/file", missing);
    EXPECT_EQ(missing.message(), "Input file not found");
    // ec still carries the parser's category from the failed run, which lets the test ask for the
    // messages of other values. A value without a text of its own, such as 99, must still give
    // something readable.
    EXPECT_EQ(std::error_code(0, ec.category()).message(), "No error");
    EXPECT_FALSE(std::error_code(99, ec.category()).message().empty());
}

// 600 slots exceed the 512 a record can hold. The packet is reported with value 4 and not
// delivered, the returned code stays clear, and the next packet is read normally.
TEST(ArtNetParser, OversizedDmxReportsAndParsingGoesOn)
{
    Collector c;
    const std::error_code ec = c.run(fixtures::dmx(2, 1, 600) + fixtures::dmx(3, 2, 8, 1));
    EXPECT_FALSE(ec);
    ASSERT_EQ(c.order, "ED");
    EXPECT_EQ(c.errors[0].value(), 4);
    EXPECT_STREQ(c.errors[0].category().name(), "ArtNet Parser: ");
    EXPECT_EQ(c.errors[0].message(), "ArtNet data buffer oversized");
    EXPECT_EQ(c.dmx[0].SubUni, 3);
    expect_slots(c.dmx[0], 8, 1);
}

// A length of 0 is valid. The second packet follows directly after the first header, so reading
// even one slot too many would damage its ID.
TEST(ArtNetParser, DmxWithoutSlots)
{
    Collector c;
    EXPECT_FALSE(c.run(fixtures::dmx(4, 1, 0) + fixtures::dmx(5, 2, 0)));
    ASSERT_EQ(c.order, "DD");
    expect_slots(c.dmx[0], 0, 0);
    expect_slots(c.dmx[1], 0, 0);
}

TEST(ArtNetParser, RecordsAreZeroFilledBetweenPackets)
{
    Collector c;
    std::string full = fixtures::dmx(1, 1, 512, 0);
    // The first packet fills all 512 slots, so slots 10 and up of the second record would show old
    // values if the record were not cleared.
    EXPECT_FALSE(c.run(full + fixtures::dmx(1, 2, 10, 0)));
    ASSERT_EQ(c.order, "DD");
    expect_slots(c.dmx[1], 10, 0);
}

TEST(ArtNetParser, StopInThirdCallback)
{
    Collector c;
    int calls = 0;
    int count_inside = -1;
    c.parser.on_artdmx = [&](ArtDmx&) {
        if (++calls == 3) {
            // The counter goes up after the callback returns, so the third callback still sees 2
            // and the caller sees 3. The packet in hand is completed, and the three behind it are
            // not parsed.
            count_inside = c.parser.packet_count;
            c.parser.stop();
        }
    };
    std::string input;
    for (int i = 0; i < 6; ++i)
        input += fixtures::dmx(1, static_cast<std::uint8_t>(i), 24);
    EXPECT_FALSE(c.run(input));
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(count_inside, 2);
    EXPECT_EQ(c.parser.packet_count, 3);
}

TEST(ArtNetParser, PollReplyFieldsAndForcedTerminators)
{
    fixtures::PollReplyFields f;
    // The three texts fill their fields to the last byte, 18, 64 and 64 characters. The parser
    // overwrites the last byte with NUL, which costs one character each but makes the fields
    // usable as C strings.
    f.short_name = std::string(18, 'S');
    f.long_name = std::string(64, 'L');
    f.node_report = std::string(64, 'N');
    const std::string wire = fixtures::poll_reply(f);
    ASSERT_EQ(wire.size(), 239u);
    Collector c;
    EXPECT_FALSE(c.run(wire));
    ASSERT_EQ(c.order, "R");
    const ArtPollReply& r = c.replies[0];
    EXPECT_EQ(std::string(r.ShortName), std::string(17, 'S'));
    EXPECT_EQ(std::string(r.LongName), std::string(63, 'L'));
    EXPECT_EQ(std::string(r.NodeReport), std::string(63, 'N'));
    EXPECT_EQ(+r.NumPorts, 1);
    EXPECT_EQ(+r.VersInfo, 0x0102);
    EXPECT_EQ(+r.Oem, 0x1234);
    // Port and EstaMan stay little-endian as on the wire.
    EXPECT_EQ(std::memcmp(&r.Port, wire.data() + 14, 2), 0);
    EXPECT_EQ(std::memcmp(&r.EstaMan, wire.data() + 24, 2), 0);
    // Compared as 4 raw bytes because the address contains a zero byte, which would end a string
    // comparison early.
    EXPECT_EQ(std::memcmp(r.IPAddress, "\x0a\x42\x00\x02", 4), 0);
    EXPECT_EQ(std::memcmp(r.MAC, "\x02\xa1\xb2\xc3\xd4\xe5", 6), 0);
    EXPECT_EQ(r.BindIndex, 1);
    EXPECT_EQ(r.Status2, 0x08);
}

// A reply datagram shorter than a whole reply fills what it has and leaves zeros;
// one that holds only the header still reaches the callback, with an empty body.
TEST(ArtNetParser, ShortPollReplyDatagrams)
{
    const std::string wire = fixtures::poll_reply(fixtures::PollReplyFields{});
    // 10 is the bare header, 11 has one byte of body, and 238 is one byte short of the whole reply
    // of 239. None of them counts as an error.
    for (size_t size : {size_t(10), size_t(11), size_t(26), size_t(100), size_t(238)}) {
        SCOPED_TRACE("size " + std::to_string(size));
        Collector c;
        EXPECT_FALSE(c.run(wire.substr(0, size)));
        ASSERT_EQ(c.order, "R");
        // Looking at the record as bytes covers every field after the cut, including one that was
        // only partly filled.
        const auto* rec = reinterpret_cast<const std::uint8_t*>(&c.replies[0]);
        for (size_t i = size; i < sizeof(ArtPollReply); ++i)
            ASSERT_EQ(rec[i], 0) << "byte " << i;
        if (size >= 16) {
            EXPECT_EQ(std::memcmp(rec + 10, wire.data() + 10, 4), 0);
        }
    }
}

// A reply whose header ends in a last read of fewer than 10 bytes: the body length is
// negative, so nothing is read (an unsigned length would wrap and claim a whole reply).
TEST(ArtNetParser, PollReplyInShortLastRead)
{
    const std::string wire = fixtures::poll_reply(fixtures::PollReplyFields{});
    // The reply starts at 505, so the second 512-byte read begins at its byte 7.
    for (size_t size = 10; size <= 16; ++size) {
        SCOPED_TRACE("last read of " + std::to_string(size - 7) + " bytes");
        Collector c;
        EXPECT_FALSE(c.run(std::string(505, 'x') + wire.substr(0, size)));
        ASSERT_EQ(c.order, "R");
        const auto* rec = reinterpret_cast<const std::uint8_t*>(&c.replies[0]);
        EXPECT_EQ(std::memcmp(rec, wire.data(), 10), 0);
        for (size_t i = 10; i < sizeof(ArtPollReply); ++i)
            ASSERT_EQ(rec[i], 0) << "byte " << i;
    }
}

TEST(ArtNetParser, PacketsWithoutCallbackAreScannedOver)
{
    Collector c;
    c.parser.on_artpollreply = nullptr;
    c.parser.on_artpoll = nullptr;
    const std::string input = fixtures::poll_reply(fixtures::PollReplyFields{}) + fixtures::poll() +
                              fixtures::dmx(7, 1, 3);
    EXPECT_FALSE(c.run(input));
    EXPECT_EQ(c.order, "D");
    // Leaving a callback unset suppresses delivery but not counting: the reply and the poll are
    // both in the total.
    EXPECT_EQ(c.parser.packet_count, 3);
}

TEST(ArtNetParser, PollTriggerAndTimingRecords)
{
    Collector c;
    const std::string input = fixtures::poll(0x06, 0x40) + fixtures::trigger(0xFFFF, 1, 5) +
                              fixtures::vfps(0x01020304u) + fixtures::vfpsns(0x1122334455667788ull) +
                              fixtures::dmx(1, 1, 1);
    EXPECT_FALSE(c.run(input));
    ASSERT_EQ(c.order, "PTVND");
    EXPECT_EQ(c.polls[0].ProtVerHi, 0);
    EXPECT_EQ(c.polls[0].ProtVerLo, 14);
    EXPECT_EQ(c.polls[0].Flags, 0x06);
    EXPECT_EQ(c.polls[0].DiagPriority, 0x40);
    EXPECT_EQ(+c.triggers[0].ProtVer, 14);
    EXPECT_EQ(+c.triggers[0].OemCode, 0xFFFF);
    EXPECT_EQ(c.triggers[0].Key, 1);
    EXPECT_EQ(c.triggers[0].SubKey, 5);
    for (auto b : c.triggers[0].Data)
        ASSERT_EQ(b, 0) << "trigger data is not read";
    EXPECT_EQ(+c.vfps[0].delay, 0x01020304u);
    EXPECT_EQ(+c.vfpsns[0].delay, 0x1122334455667788ull);
    EXPECT_EQ(std::memcmp(c.vfps[0].header.ID, "Art-Net", 8), 0);
}

TEST(ArtNetParser, UnknownOpCodeGoesToParseUnknown)
{
    // Passing the header on to the base method keeps on_unknown working, so the packet is seen
    // both by the override and by the callback.
    struct Custom : ArtNetParser
    {
        std::vector<std::uint16_t> seen;
        void parse_unknown(ArtHeader& h, std::istream& in, std::error_code& ec) override
        {
            seen.push_back(h.OpCode);
            ArtNetParser::parse_unknown(h, in, ec);
        }
    } parser;
    int unknown = 0;
    int dmx = 0;
    parser.on_unknown = [&](ArtHeader& h) {
        ++unknown;
        EXPECT_EQ(+h.OpCode, 0x2400);
    };
    parser.on_artdmx = [&](ArtDmx&) { ++dmx; };
    // The 20 bytes after the unknown header belong to no known record; the parser has to search
    // past them for the next ID.
    std::istringstream in(fixtures::header(0x2400) + std::string(20, '\1') + fixtures::dmx(1, 1, 2));
    std::error_code ec;
    parser.parse(in, ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(parser.seen, std::vector<std::uint16_t>{0x2400});
    EXPECT_EQ(unknown, 1);
    EXPECT_EQ(dmx, 1);
}

// A byte that breaks a partial match of the ID may itself start the ID.
TEST(ArtNetParser, BrokenPartialIdIsRetried)
{
    const std::string packet = fixtures::dmx(1, 1, 4);
    // In "Art-Net" followed by the packet, seven bytes match and then 'A' arrives where the NUL
    // should be. That 'A' must count as the first byte of a new match, or the real ID would be
    // missed. 'A' occurs only once in the ID, so no longer partial match can survive a mismatch.
    for (const std::string prefix : {"A", "Art", "Art-Net", "Art-Ne", "ArArt-", "Art-NetX", "AAAA"}) {
        SCOPED_TRACE(prefix);
        Collector c;
        EXPECT_FALSE(c.run(prefix + packet));
        EXPECT_EQ(c.order, "D");
    }
}

// Every parse starts afresh: a partial ID at the end of one input does not combine
// with the start of the next.
TEST(ArtNetParser, NothingCarriesOverBetweenInputs)
{
    Collector c;
    EXPECT_FALSE(c.run(fixtures::dmx(1, 1, 2) + "Art-"));
    EXPECT_EQ(c.parser.packet_count, 1);
    // The rest begins with "Net" and the NUL, exactly what would complete the "Art-" that ended
    // the first input. A match state kept between parses would find a packet here; instead the
    // result is 3 and the count restarts at 0.
    const std::string rest = fixtures::dmx(1, 1, 2).substr(4);
    EXPECT_EQ(c.run(rest).value(), 3);
    EXPECT_EQ(c.order, "D");
    EXPECT_EQ(c.parser.packet_count, 0);
}

TEST(ArtNetParser, CallbackExceptionReachesCaller)
{
    Collector c;
    // The exception passes through parse() to the caller, and the same parser must then read a
    // further input without an error.
    c.parser.on_artdmx = [](ArtDmx&) { throw std::runtime_error("boom"); };
    EXPECT_THROW(c.run(fixtures::dmx(1, 1, 2)), std::runtime_error);
    c.parser.on_artdmx = nullptr;
    EXPECT_FALSE(c.run(fixtures::dmx(1, 1, 2)));
}

TEST(ArtNetParser, ConvertToRawRestoresWireImage)
{
    // 258 is 0x0102, so a Length left in the wrong byte order would differ from the wire. 0 and
    // 512 are the limits.
    for (std::uint16_t length : {0, 1, 24, 258, 512}) {
        const std::string wire = fixtures::dmx(0x7FFF, 200, length, 3, 1);
        Collector c;
        ASSERT_FALSE(c.run(wire));
        ASSERT_EQ(c.order, "D");
        // The conversion changes the record in place, so it works on a copy.
        ArtDmx d = c.dmx[0];
        ArtNetParser::convert_to_raw(d);
        EXPECT_EQ(std::memcmp(&d, wire.data(), 18 + length), 0) << "length " << length;
    }
}

TEST(ArtNetHelpers, SwapWordAndUniverseAddresses)
{
    // 258 is 0x0102 and swaps to 0x0201, which is 513.
    EXPECT_EQ(swap_word(258), 513);
    EXPECT_EQ(swap_word(0xFF00), 0x00FF);
    struct Case
    {
        std::uint16_t universe;
        std::uint8_t sub_uni, subnet, net;
    } cases[] = {
        {1, 0x80, 0x80, 0x80},
        {565, 0x84, 0x83, 0x82},
        {16, 0x8F, 0x80, 0x80},
        {17, 0x80, 0x81, 0x80},
        {32768, 0x8F, 0x8F, 0xFF},
    };
    for (const Case& tc : cases) {
        std::uint8_t s = 0, sn = 0, n = 0;
        universe_to_addr(tc.universe, s, sn, n);
        EXPECT_EQ(s, tc.sub_uni) << tc.universe;
        EXPECT_EQ(sn, tc.subnet) << tc.universe;
        EXPECT_EQ(n, tc.net) << tc.universe;
    }
    // The way back takes the parts without the 0x80 bit: 2 * 256 + 3 * 16 + 4 + 1 = 565. The
    // largest parts give 32768, the top of the range.
    EXPECT_EQ(addr_to_universe(4, 3, 2), 565);
    EXPECT_EQ(addr_to_universe(0, 0, 0), 1);
    EXPECT_EQ(addr_to_universe(0x0F, 0x0F, 0x7F), 32768);
}
