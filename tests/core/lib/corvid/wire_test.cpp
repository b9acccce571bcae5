// Helpers the services share: Art-Net records as sent, byte order, path and address
// checks, saturating conversions and JSON text escaping.

#include <corvid/ArtNetWire.h>
#include <corvid/byte_order.h>
#include <corvid/ipv4.h>
#include <corvid/json_text.h>
#include <corvid/paths.h>
#include <corvid/saturate.h>
#include <corvid/udpsocket.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace corvid;
using namespace corvid::wire;
using corvid::net::is_dotted_ipv4;

TEST(ArtNetWire, AddressTextsAndDottedChecks)
{
    EXPECT_EQ("10.66.0.1", address_text("0a420001"));
    EXPECT_EQ("255.255.255.255", address_text("ffffffff"));
    EXPECT_EQ("0.0.0.0", address_text(""));
    EXPECT_EQ("0.0.0.0", address_text("0a42000g"));
    const char* good[] = {"10.0.0.1", "255.255.255.255", "0.0.0.0"};
    const char* bad[] = {"", "10.0.0", "10.0.0.256", "10.0.0.1;1:0:1.2.3.4", "10.0.0.1:6454",
                         "host", " 10.0.0.1", "10.0.0.1 ", "1.2.3.4.5"};
    for (const char* ip : good)
        EXPECT_TRUE(is_dotted_ipv4(ip)) << ip;
    for (const char* ip : bad)
        EXPECT_FALSE(is_dotted_ipv4(ip)) << ip;
    // Text behind a NUL does not hide behind a valid address.
    EXPECT_FALSE(is_dotted_ipv4(std::string("10.0.0.1\0x", 10)));
    std::uint32_t value = 0;
    ASSERT_TRUE(is_dotted_ipv4("10.66.0.2", &value));
    EXPECT_EQ(0x0A420002u, value);
}

TEST(Ipv4, FourDecimalOctetsOnlyPaddedWhereAsked)
{
    using corvid::net::Octets;
    using corvid::net::read_dotted_ipv4;
    // The expected values are 64 bits wide so that -1 can mean refused while 0xFFFFFFFF stays a
    // valid address.
    struct Case
    {
        std::string text;
        std::int64_t plain;   // the value read in the plain form, -1 refused
        std::int64_t padded;  // the value read with zero-padded octets, -1 refused
    };
    const Case cases[] = {
        {"10.66.0.2", 0x0A420002, 0x0A420002},
        {"0.0.0.0", 0, 0},
        {"255.255.255.255", 0xFFFFFFFF, 0xFFFFFFFF},
        // Leading zeros are decimal, never octal.
        {"010.066.000.002", -1, 0x0A420002},
        {"10.066.0.2", -1, 0x0A420002},
        {"192.168.001.010", -1, 0xC0A8010A},
        {"017.0.0.1", -1, 0x11000001},
        {"00.00.00.00", -1, 0},
        // Every other form: more digits, short forms, one number, other bases.
        {"0010.0.0.1", -1, -1},
        {"0177.0.0.1", -1, -1},
        {"10.1", -1, -1},
        {"10.66.2", -1, -1},
        {"167772161", -1, -1},
        {"0x0a.0.0.1", -1, -1},
        {"0x0a420002", -1, -1},
        {"10.0.0.256", -1, -1},
        {"10.0.0.999", -1, -1},
        {"1.2.3.4.5", -1, -1},
        {"10..0.1", -1, -1},
        {".10.0.0.1", -1, -1},
        {"10.0.0.1.", -1, -1},
        {"+10.0.0.1", -1, -1},
        {"10.-0.0.1", -1, -1},
        {" 10.0.0.1", -1, -1},
        {"10.0.0.1 ", -1, -1},
        {"10.0.0.1\n", -1, -1},
        {std::string("10.0.0.1\0", 9), -1, -1},
        {"", -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        for (Octets form : {Octets::plain, Octets::padded}) {
            const std::int64_t want = form == Octets::plain ? c.plain : c.padded;
            // A marker value: a refused text must leave the output untouched, so 12345 has to
            // survive the call.
            std::uint32_t value = 12345;
            EXPECT_EQ(read_dotted_ipv4(c.text, form, &value), want >= 0);
            EXPECT_EQ(value, want >= 0 ? static_cast<std::uint32_t>(want) : 12345u);
        }
        // The short check has to agree with the plain form, so padded addresses are refused by it.
        EXPECT_EQ(is_dotted_ipv4(c.text), c.plain >= 0);
    }
    EXPECT_EQ("10.66.0.2", corvid::net::dotted_ipv4(0x0A420002));
    EXPECT_EQ("0.0.0.0", corvid::net::dotted_ipv4(0));
    EXPECT_EQ("255.255.255.255", corvid::net::dotted_ipv4(0xFFFFFFFF));
}

TEST(Paths, CleanAbsoluteAndRelative)
{
    // The three checks are listed separately because they can disagree: a path holding a NUL byte
    // has no dot elements, yet is neither a clean absolute nor a clean relative path.
    struct Case
    {
        std::string path;
        bool absolute, relative, no_dots;
    };
    // Only whole elements "." and ".." count as dots, so ".b", "..c" and "..." are ordinary names.
    // A doubled slash is accepted.
    const Case cases[] = {
        {"/opt/vomira/data/effects/1/a", true, false, true},
        {"/a/.b/..c", true, false, true},
        {"/a//b", true, false, true},
        {"a/b", false, true, true},
        {"effects/1/show.cue", false, true, true},
        {"...", false, true, true},
        {"", false, false, true},
        {"/a/../b", false, false, false},
        {"/a/./b", false, false, false},
        {"/a/..", false, false, false},
        {"/.", false, false, false},
        {"/a/b/.", false, false, false},
        {"../dir", false, false, false},
        {"a/./b", false, false, false},
        {"a/..", false, false, false},
        {".", false, false, false},
        {std::string("/a\0b", 4), false, false, true},
        {std::string("a\0/b", 4), false, false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.absolute, is_clean_absolute_path(c.path)) << c.path;
        EXPECT_EQ(c.relative, is_clean_relative_path(c.path)) << c.path;
        EXPECT_EQ(c.no_dots, has_no_dot_elements(c.path)) << c.path;
    }
}

TEST(ArtNetWire, PollAndReplyBytes)
{
    const std::vector<std::uint8_t> poll = art_poll();
    // The byte order changes within the record: the opcode 0x2000 is stored low byte first, the
    // version 14 high byte first.
    const std::uint8_t expected_poll[14] = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x20, 0, 14, 0x02, 0x10};
    ASSERT_EQ(14u, poll.size());
    EXPECT_EQ(0, std::memcmp(expected_poll, poll.data(), 14));

    // Both names are longer than their fields, to show that they are cut and still end in a zero
    // byte.
    std::vector<std::uint8_t> r = art_poll_reply("0a420001", "02a1b2c3d4e5", 0x04D2, 0x7FF0,
                                                 "ABCDEFGHIJKLMNOPQRST", std::string(70, 'L'));
    ASSERT_EQ(239u, r.size());
    struct Field
    {
        std::size_t offset;
        std::vector<std::uint8_t> bytes;
    };
    // The short name takes 18 bytes from offset 26: 17 letters, A to Q, and a zero. The long name
    // starts at 44 and has its last L at 106 and its zero at 107. The port at 14 and the value at
    // 24 are low byte first, the value at 20 high byte first.
    const Field fields[] = {
        {0, {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x21}},
        {10, {10, 66, 0, 1}}, {14, {0x36, 0x19}}, {16, {0x01, 0x00}}, {18, {0, 0}},
        {20, {0x04, 0xD2}}, {22, {0, 0}}, {24, {0xF0, 0x7F}},
        {26, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P', 'Q', 0}},
        {107, {0}}, {106, {'L'}}, {172, {0x00, 0x01}}, {174, {0xC5, 0, 0, 0}}, {186, {0, 0, 0, 0}},
        {190, {0, 0, 0, 0}}, {200, {0}}, {201, {0x02, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5}},
        {207, {10, 66, 0, 1}}, {211, {1}},
    };
    for (const Field& f : fields)
        EXPECT_EQ(f.bytes, std::vector<std::uint8_t>(r.begin() + f.offset, r.begin() + f.offset + f.bytes.size()))
            << "offset " << f.offset;
    // The 64 bytes after the long name, and further down the tail from 212 to the end, have to be
    // zero.
    for (std::size_t i = 108; i < 172; ++i)
        EXPECT_EQ(0, r[i]) << i;
    for (std::size_t i = 212; i < 239; ++i)
        EXPECT_EQ(0, r[i]) << i;

    // The index splits into bits: net is i >> 8, sub the next four bits, sw the lowest four. So 17
    // (0x11) gives 0, 1, 1. bind is the low byte of i + 1, which wraps to 0 for 255 and 32767.
    struct Index
    {
        int i;
        std::uint8_t net, sub, sw, bind;
    };
    const Index indexes[] = {{1, 0, 0, 1, 2}, {17, 0, 1, 1, 18}, {255, 0, 15, 15, 0}, {256, 1, 0, 0, 1},
                             {32767, 0x7F, 15, 15, 0}};
    for (const Index& x : indexes) {
        // The same record is rewritten in each round, so a byte the function failed to set would
        // still hold the value of the previous index.
        set_reply_index(r, x.i);
        EXPECT_EQ(x.net, r[18]) << x.i;
        EXPECT_EQ(x.sub, r[19]) << x.i;
        EXPECT_EQ(x.sw, r[186]) << x.i;
        EXPECT_EQ(x.sw, r[190]) << x.i;
        EXPECT_EQ(x.bind, r[211]) << x.i;
    }

    // A missing MAC and an unreadable address give zero bytes.
    const std::vector<std::uint8_t> blank = art_poll_reply("", "", 1, 2, "s", "l");
    EXPECT_EQ(std::vector<std::uint8_t>(6, 0), std::vector<std::uint8_t>(blank.begin() + 201, blank.begin() + 207));
    EXPECT_EQ(std::vector<std::uint8_t>(4, 0), std::vector<std::uint8_t>(blank.begin() + 10, blank.begin() + 14));
}

TEST(ArtNetWire, TimingRecord)
{
    std::uint8_t rec[18];
    timing_record(40000000ull, rec);
    // 40000000 is 0x02625A00. It fills the last eight bytes low byte first, so 00 5A 62 02 is
    // followed by four zeros.
    const std::uint8_t expected[18] = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0xFE, 0x00,
                                       0x00, 0x5A, 0x62, 0x02, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(expected, rec, 18));
}


TEST(ByteOrder, LoadsAndStores)
{
    // All eight bytes differ, so a wrong order or offset cannot give the right value by chance.
    // The load at offset 6 reads the last two.
    const std::uint8_t bytes[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    EXPECT_EQ(0x3412u, load_le16(bytes));
    EXPECT_EQ(0x1234u, load_be16(bytes));
    EXPECT_EQ(0x78563412u, load_le32(bytes));
    EXPECT_EQ(0xF0DEu, load_le16(bytes + 6));

    std::uint8_t out[8] = {};
    store_le16(out, 0x1936);
    EXPECT_EQ(0x36, out[0]);
    EXPECT_EQ(0x19, out[1]);
    store_be16(out, 0x04D2);
    EXPECT_EQ(0x04, out[0]);
    EXPECT_EQ(0xD2, out[1]);
    store_le64(out, 0x0102030405060708ull);
    const std::uint8_t le64[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(0, std::memcmp(le64, out, 8));
}

TEST(SaturatingCast, TruncatesAndSaturates)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case32
    {
        double v;
        std::int32_t expected;
    };
    // Fractions are dropped toward zero, values beyond the range stop at its ends, and NaN gives
    // 0. A plain cast of such out-of-range values is undefined in C++. The minimum is written as a
    // subtraction because 2147483648 does not fit a 32-bit int.
    const Case32 cases32[] = {
        {0.0, 0},
        {1.9, 1},
        {-1.9, -1},
        {2147483646.9, 2147483646},
        {2147483647.0, 2147483647},
        {2147483647.5, 2147483647},
        {2147483648.0, 2147483647},
        {1e300, 2147483647},
        {inf, 2147483647},
        {-2147483648.0, -2147483647 - 1},
        {-2147483648.5, -2147483647 - 1},
        {-2147483649.0, -2147483647 - 1},
        {-inf, -2147483647 - 1},
        {nan, 0},
    };
    for (const Case32& c : cases32)
        EXPECT_EQ(c.expected, saturating_cast<std::int32_t>(c.v)) << c.v;
    EXPECT_EQ(std::numeric_limits<int>::max(), saturating_cast<int>(3e9));

    struct Case64
    {
        double v;
        std::int64_t expected;
    };
    const std::int64_t max64 = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min64 = std::numeric_limits<std::int64_t>::min();
    // The largest 64-bit integer has no exact double; it rounds up to 2^63. That value already has
    // to saturate, while the next double below, 1024 less, has to convert exactly.
    const Case64 cases64[] = {
        {9223372036854775808.0, max64},   // 2^63
        {9223372036854774784.0, 9223372036854774784LL}, // the largest double below 2^63
        {-9223372036854775808.0, min64},
        {-1e19, min64},
        {1e19, max64},
        {40e6, 40000000},
        {nan, 0},
    };
    for (const Case64& c : cases64)
        EXPECT_EQ(c.expected, saturating_cast<std::int64_t>(c.v)) << c.v;
}

TEST(JsonText, EscapesWhatJsonRequires)
{
    struct Case
    {
        QString text, escaped;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"a\"b", "a\\\"b"},
        {"back\\slash", "back\\\\slash"},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {QString(QChar(0x01)) + QChar(0x1F), "\\u0001\\u001f"},
        {"/d/%1 %2", "/d/%1 %2"},
        {QString::fromUtf8("B\xC3\xBChne \xE2\x82\xAC"), QString::fromUtf8("B\xC3\xBChne \xE2\x82\xAC")},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.escaped, json_escape(c.text)) << c.text.toStdString();
}
