/*
 * Checks how cuelist files become a Playlist: the desc record, the effects list, and each effect's
 * outputs and universe entries. Files are written to a scratch data directory and parsed, and
 * either the resulting fields or the exception type and its exact message are compared. The desc
 * must be parsed before the effects, because it gives the playlist the id that names the effects
 * file. A broken file or a missing required field throws, whereas a bad output or universe entry
 * is dropped and its neighbours are kept. The output and universe parsers are static and are fed
 * JSON arrays directly, without files.
 */
#include "PlaylistParser.h"
#include "test_support.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace fctest;

namespace {

class ParserTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        quiet_logger();
        pl.set_root_dir(dir.path());
    }
    DataDir dir;
    Playlist pl;
    PlaylistParser parser;
};

// Ok means that nothing was thrown; the other two name the exception type expected.
enum class Outcome { Ok, InvalidPath, InvalidFormat };

// For a refused case the last three fields are not compared, as the checks on them run after a
// successful parse.
struct DescCase
{
    const char* name;
    const char* file;   // nullptr: no file at all
    int id;
    Outcome outcome;
    const char* message;
    bool loop;
    int brightness;
    int speed;
};

// A missing file and a missing record throw the same type, so the message is what tells them
// apart. Ids are cut toward zero before they are compared: 5.9 matches 5 and -1.5 matches -1,
// while the text "5" matches nothing. Optional fields of the wrong type fall back to loop on,
// brightness 100 and speed 0.
TEST_F(ParserTest, DescRecordsAndRefusals)
{
    const DescCase cases[] = {
        {"missing file", nullptr, 5, Outcome::InvalidPath, "Playlist desc file not found", true, 100, 0},
        {"not json", "{oops", 5, Outcome::InvalidFormat, "Playlist desc file format invalid", true, 100, 0},
        {"empty file", "", 5, Outcome::InvalidFormat, "Playlist desc file format invalid", true, 100, 0},
        {"object", "{\"Id\":5}", 5, Outcome::InvalidFormat, "Playlist desc file format invalid", true, 100, 0},
        {"absent id", "[{\"Id\":4}]", 5, Outcome::InvalidPath, "Playlist desc not found", true, 100, 0},
        {"text id never matches", "[{\"Id\":\"5\"}]", 5, Outcome::InvalidPath, "Playlist desc not found", true, 100, 0},
        {"defaults", "[1, \"x\", {\"Id\":5}]", 5, Outcome::Ok, "", true, 100, 0},
        {"fraction truncates", "[{\"Id\":5.9,\"Loop\":false}]", 5, Outcome::Ok, "", false, 100, 0},
        {"first of two wins", "[{\"Id\":5,\"Brightness\":10},{\"Id\":5,\"Brightness\":20}]", 5, Outcome::Ok, "", true, 10, 0},
        {"wrong types default", "[{\"Id\":5,\"Loop\":1,\"Brightness\":\"50\",\"SpeedBoost\":null}]", 5, Outcome::Ok, "", true, 100, 0},
        {"values kept as read", "[{\"Id\":5,\"Loop\":false,\"Brightness\":250,\"SpeedBoost\":-20}]", 5, Outcome::Ok, "", false, 250, -20},
        {"negative id", "[{\"Id\":-1.5}]", -1, Outcome::Ok, "", true, 100, 0},
    };
    for (const DescCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one directory, so the file of the case before must go, or "missing file"
        // would find it.
        QFile::remove(dir.path() + "/playlists/playlists.json");
        if (c.file)
            dir.write_text("playlists/playlists.json", c.file);
        // A new playlist per case, so that a value set by an earlier record cannot pass for a
        // default.
        Playlist p;
        p.set_root_dir(dir.path());
        try {
            parser.parse_desc(c.id, "playlists/playlists.json", p);
            // Reached when nothing was thrown, so it also fails a case that should have been
            // refused. An exception of another type is caught by neither handler and fails the
            // test.
            ASSERT_EQ(c.outcome, Outcome::Ok);
            EXPECT_EQ(p.id(), c.id);
            EXPECT_EQ(p.loop_mode(), c.loop);
            // The parser does not clamp: 250 and -20 come back as read, and brightness is limited
            // later, when slots are scaled.
            EXPECT_EQ(p.get_brightness(), c.brightness);
            EXPECT_EQ(p.get_speed_boost(), c.speed);
        } catch (const Exceptions::InvalidPath& e) {
            EXPECT_EQ(c.outcome, Outcome::InvalidPath);
            EXPECT_STREQ(e.what(), c.message);
        } catch (const Exceptions::InvalidFileFormat& e) {
            EXPECT_EQ(c.outcome, Outcome::InvalidFormat);
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

struct EffectsCase
{
    const char* name;
    const char* file;
    Outcome outcome;
    const char* message;
};

// One object with a missing or mistyped path, fps or outputs refuses the whole file. Array entries
// that are not objects are passed over, so an array without objects is valid and gives no effects.
TEST_F(ParserTest, EffectsFileRefusals)
{
    const EffectsCase cases[] = {
        {"missing", nullptr, Outcome::InvalidPath, "Playlist effects file not found"},
        {"empty file", "", Outcome::InvalidFormat, "Playlist effects file format invalid"},
        {"object", "{}", Outcome::InvalidFormat, "Playlist effects file format invalid"},
        {"no path", "[{\"fps\":-1,\"outputs\":[]}]", Outcome::InvalidFormat, "Playlist effects file format invalid"},
        {"fps text", "[{\"path\":\"a\",\"fps\":\"25\",\"outputs\":[]}]", Outcome::InvalidFormat, "Playlist effects file format invalid"},
        {"outputs missing", "[{\"path\":\"a\",\"fps\":-1}]", Outcome::InvalidFormat, "Playlist effects file format invalid"},
        {"outputs null", "[{\"path\":\"a\",\"fps\":-1,\"outputs\":null}]", Outcome::InvalidFormat, "Playlist effects file format invalid"},
        {"outputs text", "[{\"path\":\"a\",\"fps\":-1,\"outputs\":\"0:1.2.3.4:6454\"}]", Outcome::InvalidFormat, "Playlist effects file format invalid"},
        {"empty array", "[]", Outcome::Ok, ""},
        {"no objects", "[1,\"a\",null]", Outcome::Ok, ""},
    };
    pl.set_root_dir(dir.path());
    dir.write_text("playlists/playlists.json", "[{\"Id\":7}]");
    // Gives the playlist id 7, from which parse_effects derives playlists/7.json.
    parser.parse_desc(7, "playlists/playlists.json", pl);
    for (const EffectsCase& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(dir.path() + "/playlists/7.json");
        if (c.file)
            dir.write_text("playlists/7.json", c.file);
        try {
            parser.parse_effects(pl);
            EXPECT_EQ(c.outcome, Outcome::Ok);
            // Both accepted files hold no objects, so the playlist must stay empty.
            EXPECT_TRUE(pl.effects().empty());
        } catch (const Exceptions::InvalidPath& e) {
            EXPECT_EQ(c.outcome, Outcome::InvalidPath);
            EXPECT_STREQ(e.what(), c.message);
        } catch (const Exceptions::InvalidFileFormat& e) {
            EXPECT_EQ(c.outcome, Outcome::InvalidFormat);
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST_F(ParserTest, EffectsSortedStablyAndFieldsRead)
{
    // The file order differs from the sort order on purpose. "zero" is third in the file and has
    // no sort value, yet it comes out first, ahead of sort 1.
    dir.write_text("playlists/playlists.json", "[{\"Id\":3}]");
    dir.write_text("playlists/3.json",
                   "[{\"path\":\"two\",\"sort\":2,\"fps\":25.7,\"outputs\":[]},"
                   " {\"path\":\"one-a\",\"sort\":1,\"fps\":-1,\"ppf\":4,\"outputs\":[]},"
                   " {\"path\":\"zero\",\"fps\":0,\"outputs\":[]},"
                   " {\"path\":\"one-b\",\"sort\":1.8,\"fps\":-7,\"outputs\":[]}]");
    parser.parse_desc(3, "playlists/playlists.json", pl);
    parser.parse_effects(pl);
    ASSERT_EQ(pl.effects().size(), 4u);
    const char* order[] = {"zero", "one-a", "one-b", "two"};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(pl.effects()[static_cast<std::size_t>(i)].path, order[i]);

    const Playlist::Effect& two = pl.effects()[3];
    // 25.7 is cut to 25. A positive rate sets fixed_fps, and as this entry gives no ppf,
    // derive_ppf is set too.
    EXPECT_EQ(two.fps, 25);
    EXPECT_TRUE(two.fixed_fps);
    EXPECT_TRUE(two.derive_ppf);
    const Playlist::Effect& one_a = pl.effects()[1];
    EXPECT_EQ(one_a.ppf, 4);
    EXPECT_FALSE(one_a.fixed_fps);
    // With ppf given and fps -1, both flags stay off.
    EXPECT_FALSE(one_a.derive_ppf);
    // fps 0 (what the server writes when a client gave none) and negative rates
    // are paced by the cue's timing records, like -1.
    for (int i : {0, 2}) {
        // These two give no ppf either, yet derive_ppf stays off: it takes a fixed rate as well as
        // a missing ppf.
        EXPECT_FALSE(pl.effects()[static_cast<std::size_t>(i)].fixed_fps);
        EXPECT_FALSE(pl.effects()[static_cast<std::size_t>(i)].derive_ppf);
    }
}

// The -100 is a mark of this table and no parser result, chosen because -1 is already the map key
// for "*".
struct OutputCase
{
    const char* entry;
    int universe;   // -1 any; -100 refused
    const char* ip;
    int port;
};

// Accepted are "*" or a universe from 0 to 32767, an IPv4 address outside 127.x.x.x and 0.x.x.x,
// and a port from 1024 to 65535; the cases sit on both sides of these limits. Exactly three parts
// are needed, so the colons of an IPv6 address refuse the entry. Numbers are digits alone, which
// rules out "+6454".
TEST_F(ParserTest, OutputGrammar)
{
    const OutputCase cases[] = {
        {"*:192.168.1.20:6454", -1, "192.168.1.20", 6454},
        {"0:10.0.0.5:6454", 0, "10.0.0.5", 6454},
        {"32767:10.0.0.5:6454", 32767, "10.0.0.5", 6454},
        {"5:10.0.0.255:1024", 5, "10.0.0.255", 1024},
        {"5:239.1.2.3:65535", 5, "239.1.2.3", 65535},
        {"32768:10.0.0.5:6454", -100, "", 0},
        {"-1:10.0.0.5:6454", -100, "", 0},
        {"x:10.0.0.5:6454", -100, "", 0},
        {":10.0.0.5:6454", -100, "", 0},
        {"5:127.0.0.1:6454", -100, "", 0},
        {"5:127.9.9.9:6454", -100, "", 0},
        {"5:0.1.2.3:6454", -100, "", 0},
        {"5:fe80::1:6454", -100, "", 0},
        {"5:nohost:6454", -100, "", 0},
        {"5:10.0.0.5:1023", -100, "", 0},
        {"5:10.0.0.5:65536", -100, "", 0},
        {"5:10.0.0.5:+6454", -100, "", 0},
        {"5:10.0.0.5", -100, "", 0},
        {"5:10.0.0.5:6454:1", -100, "", 0},
        // Leading zeros, however many, keep the decimal value.
        {"000000000005:10.0.0.5:000000006454", 5, "10.0.0.5", 6454},
        {"000000000032768:10.0.0.5:6454", -100, "", 0},
        {"5:10.0.0.5:0000000000065536", -100, "", 0},
    };
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.entry);
        QJsonArray array;
        array.append(QString(c.entry));
        Playlist::Effect::DestAddrMap map;
        // Starts at -1 so that a 0 afterwards proves that parse_outputs wrote the count.
        int count = -1;
        PlaylistParser::parse_outputs(array, map, count);
        if (c.universe == -100) {
            EXPECT_EQ(count, 0);
            EXPECT_TRUE(map.empty());
            continue;
        }
        EXPECT_EQ(count, 1);
        // The key is tested with count() first, because operator[] would insert it and hide its
        // absence.
        ASSERT_EQ(map.count(c.universe), 1u);
        ASSERT_EQ(map[c.universe].size(), 1u);
        EXPECT_EQ(map[c.universe][0].ip, c.ip);
        EXPECT_EQ(map[c.universe][0].port, c.port);
    }
}

TEST_F(ParserTest, OutputAddressIsFourDecimalOctetsPaddedOrNot)
{
    struct Case
    {
        const char* address;
        const char* ip;  // as sent to; nullptr: the output is refused
    };
    const Case cases[] = {
        // Zero-padded octets, as node pages show them, are decimal.
        {"010.066.000.002", "10.66.0.2"},
        {"10.066.0.2", "10.66.0.2"},
        {"192.168.001.010", "192.168.1.10"},
        {"017.001.002.003", "17.1.2.3"},
        {"010.000.000.255", "10.0.0.255"},
        // No other form names a host: none is read as another address.
        {"10.1", nullptr},
        {"10.66.2", nullptr},
        {"167772161", nullptr},
        {"0x0a.0.0.1", nullptr},
        {"0x0a420002", nullptr},
        {"012.0x42.0.2", nullptr},
        {"0010.66.0.2", nullptr},
        {"10.66.0.2.", nullptr},
        {"10.66.0.2 ", nullptr},
        {"10.66.0.256", nullptr},
        // Padding hides neither the loopback net nor a first octet 0.
        {"127.000.000.001", nullptr},
        {"000.1.2.3", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        QJsonArray array;
        array.append(QString("3:") + c.address + ":6454");
        Playlist::Effect::DestAddrMap map;
        int count = -1;
        PlaylistParser::parse_outputs(array, map, count);
        if (!c.ip) {
            EXPECT_EQ(count, 0);
            EXPECT_TRUE(map.empty());
            continue;
        }
        EXPECT_EQ(count, 1);
        // Had the entry been filed under another universe, operator[] would give an empty list
        // here and the size check would fail.
        ASSERT_EQ(map[3].size(), 1u);
        EXPECT_EQ(map[3][0].ip, c.ip);
        EXPECT_EQ(map[3][0].port, 6454);
    }
}

// The number 7 and the text "bad" are skipped without ending the parse. The count covers accepted
// entries over all universes, 3 + 1 = 4, and a repeated address is kept, unlike repeated nodes in
// unicast.
TEST_F(ParserTest, OutputListKeepsOrderDuplicatesAndSkipsNonStrings)
{
    const QJsonArray array = QJsonDocument::fromJson(
        "[\"1:10.0.0.5:6454\", 7, \"1:10.0.0.6:6454\", \"1:10.0.0.5:6454\", \"bad\", \"2:10.0.0.9:6454\"]").array();
    Playlist::Effect::DestAddrMap map;
    int count = 0;
    PlaylistParser::parse_outputs(array, map, count);
    EXPECT_EQ(count, 4);
    ASSERT_EQ(map[1].size(), 3u);
    EXPECT_EQ(map[1][0].ip, "10.0.0.5");
    EXPECT_EQ(map[1][1].ip, "10.0.0.6");
    EXPECT_EQ(map[1][2].ip, "10.0.0.5");
    EXPECT_EQ(map[2].size(), 1u);
}

// An entry needs a numeric id and a zone, so {"id":4}, {"zone":1}, the bare 5 and the text id "8"
// leave no trace. For a repeated id the last entry wins, the reverse of the desc records: id 3
// ends with -2. The id 6.7 is cut to 6.
TEST_F(ParserTest, UniverseEntries)
{
    const QJsonArray array = QJsonDocument::fromJson(
        "[{\"id\":3,\"zone\":2}, {\"id\":3,\"zone\":-2}, {\"id\":4}, {\"zone\":1}, 5, {\"id\":6.7,\"zone\":-1},"
        " {\"id\":\"8\",\"zone\":1}]").array();
    Playlist::Effect::UniZoneMap map;
    PlaylistParser::parse_universes(array, map);
    // The size is checked before the lookups, since operator[] adds a missing key and would change
    // it.
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map[3], -2);
    EXPECT_EQ(map[6], -1);
}

} // namespace
