// Value checks, template filling, date and time text, package list, base64.

#include "admin/logger.h"
#include "admin/network.h"
#include "admin/package_manager.h"
#include "admin/system.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vx::json::Json;
using namespace vx;

namespace {

// The name picks the rule that the value must pass. ok says whether checkValue must find nothing
// to report, so a row with false expects some error text but not a particular wording.
struct ValueCase {
    const char *name;
    std::string value;
    bool ok;
};

// The rule hangs on the member's name: a space passes in an ssid or a psk but refuses an iface. An
// empty result means accepted.
TEST(NetconfCheckValue, AcceptsOnlyWhatFilesMayCarry)
{
    // Rows sit on both sides of each limit: an ssid of 32 bytes passes and 33 fails. A psk of 64
    // characters passes only when all are hex digits, so 64 times 'a' is accepted and 64 times 'x'
    // is not. The literal "p\x7f" "assword" is split because a hex escape would otherwise swallow
    // the following 'a' as another digit.
    const ValueCase cases[] = {
        {"ip", "192.168.1.10", true},
        {"ip", "10.0.0.256", false},
        {"ip", "1.2.3", false},
        {"ip", "01.2.3.4", false},
        {"ip", "1.2.3.4; reboot", false},
        {"gateway", "10.0.0.1", true},
        {"gateway", "", false},
        {"mask", "255.255.255.0", true},
        {"iface", "eth0", true},
        {"iface", "eth0 up", false},
        {"iface", "abcdefghijklmnop", false},
        {"ssid", "Stage Left", true},
        {"ssid", std::string(32, 'a'), true},
        {"ssid", std::string(33, 'a'), false},
        {"ssid", "", false},
        {"ssid", "a\"b", false},
        {"ssid", "a\\b", false},
        {"ssid", "a\nnetwork={", false},
        {"ssid", "Bühne", true},
        {"psk", "12345678", true},
        {"psk", "1234567", false},
        {"psk", std::string(63, 'x'), true},
        {"psk", std::string(64, 'x'), false},
        {"psk", std::string(64, 'a'), true},
        {"psk", "pass\"word", false},
        {"psk", "pass word!", true},
        {"psk", "p\x7f" "assword", false},
        {"key_mgmt", "WPA-PSK", true},
        {"version", "RSN", true},
        {"version", "WPA", true},
        {"version", "WPA2", true},
        // Words the supplicant's proto= refuses, and with it the whole file.
        {"version", "rsn", false},
        {"version", "WPA3", false},
        {"version", "OPEN", false},
        {"psk", std::string(32, 'A') + std::string(32, 'f'), true},
        {"psk", std::string(63, 'a') + "g", false},
        {"version", "RSN WPA", false},
        {"version", "$(reboot)", false},
        {"version", std::string(65, 'a'), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(netconf::checkValue(c.name, c.value).empty(), c.ok) << c.name << "=" << c.value;
}

TEST(NetconfMatchReplace, OnePassLeftToRight)
{
    // Inserted text is never scanned again, whatever the member order.
    Json a = Json::parse(R"({"ssid":"%psk%","psk":"secret12"})");
    // Both orders are needed to catch filling member by member. With ssid first, its text %psk%
    // would land in the output and the psk step would then replace it, giving secret12 twice.
    Json b = Json::parse(R"({"psk":"secret12","ssid":"%psk%"})");
    std::string outA, outB, err;
    // "%" is not a plain character but an SSID may hold it.
    ASSERT_TRUE(netconf::matchReplace(a, "ssid=\"%ssid%\" psk=\"%psk%\"", outA, err)) << err;
    ASSERT_TRUE(netconf::matchReplace(b, "ssid=\"%ssid%\" psk=\"%psk%\"", outB, err)) << err;
    // The ssid's own text %psk% stays literal, while the template's %psk% is filled.
    EXPECT_EQ(outA, "ssid=\"%psk%\" psk=\"secret12\"");
    EXPECT_EQ(outA, outB);
}

// A placeholder is filled only from a string, number or boolean. An unknown name, a null or an
// object leaves it standing in the text, and the call still succeeds.
TEST(NetconfMatchReplace, FillsScalarsAndKeepsUnknownPlaceholders)
{
    Json obj = Json::parse(R"({"ip":"10.0.0.2","n":15,"frac":0.5,"on":true,"options":null,
                               "nested":{"a":"b"}})");
    struct Case {
        const char *tmpl;
        const char *want;
    } cases[] = {
        {"address %ip%\n", "address 10.0.0.2\n"},
        {"%gateway% stays", "%gateway% stays"},
        {"50% of %ip%", "50% of 10.0.0.2"},
        {"%n%/%frac%/%on%", "15/0.5/true"},
        {"%options%%nested%", "%options%%nested%"},
        {"%ip%%ip%", "10.0.0.210.0.0.2"},
        {"trailing %", "trailing %"},
        {"%%ip%", "%10.0.0.2"},
    };
    for (const auto &c : cases) {
        std::string out, err;
        ASSERT_TRUE(netconf::matchReplace(obj, c.tmpl, out, err)) << c.tmpl << ": " << err;
        EXPECT_EQ(out, c.want) << c.tmpl;
    }
}

// One bad value refuses the whole fill: the result is false, a reason is given and the output is
// not touched, so a caller never holds a half-filled text.
TEST(NetconfMatchReplace, RefusesBadValuesWholesale)
{
    struct Case {
        const char *json;
        const char *tmpl;
    } cases[] = {
        // A control character anywhere refuses, placeholder or not.
        {R"({"ssid":"ok","other":"a\nb"})", "ssid=%ssid%"},
        {R"({"ssid":"bad\"\nnetwork={"})", "ssid=\"%ssid%\""},
        {R"({"ip":"1.2.3.4\nup reboot"})", "address %ip%"},
        {R"({"gateway":"1.2.3.4 && reboot"})", "gateway %gateway%"},
        {R"({"psk":"short"})", "psk=\"%psk%\""},
        // 1e+06 carries a '+', which a plain member may not.
        {R"({"metric":1000000})", "metric %metric%"},
    };
    for (const auto &c : cases) {
        // The marker text shows whether a refused call wrote to out; an empty start could not tell
        // an untouched string from a cleared one.
        std::string out = "untouched", err;
        EXPECT_FALSE(netconf::matchReplace(Json::parse(c.json), c.tmpl, out, err)) << c.json;
        EXPECT_EQ(out, "untouched");
        EXPECT_FALSE(err.empty());
    }
}

// The result is the exact reason for refusal, or an empty text when the setting is accepted, so a
// change of wording in the checks has to be repeated in this table.
TEST(NetconfEthernetAddresses, AcceptsOnlyAReachableStaticSetting)
{
    // An empty bcast or gateway means not given and is accepted, whereas ip and mask are required.
    const struct {
        const char *ip, *mask, *bcast, *gateway;
        const char *why; // "" when accepted
    } cases[] = {
        {"10.66.0.1", "255.255.255.0", "10.66.0.255", "10.66.0.254", ""},
        {"10.66.0.1", "255.255.255.0", "", "", ""},
        // The widest and the narrowest subnets, a gateway at either end of the hosts.
        {"10.200.3.4", "255.0.0.0", "10.255.255.255", "10.0.0.1", ""},
        {"192.168.7.5", "255.255.255.252", "192.168.7.7", "192.168.7.6", ""},
        {"192.168.7.6", "255.255.255.252", "", "192.168.7.5", ""},
        {"169.254.10.20", "255.255.0.0", "", "", ""},
        {"223.255.255.254", "255.255.255.0", "", "", ""},
        {"1.0.0.1", "255.255.255.0", "", "", ""},
        {"", "255.255.255.0", "", "", "'ip' is missing"},
        {"10.66.0.1", "", "", "", "'mask' is missing"},
        {"10.66.0.01", "255.255.255.0", "", "", "'ip' is not a dotted IPv4 address"},
        {"10.66.0.1", "255.255.255", "", "", "'mask' is not a dotted IPv4 address"},
        {"10.66.0.1", "255.255.255.255", "", "", "'mask' is not a contiguous netmask from /8 to /30"},
        {"10.66.0.1", "255.255.255.254", "", "", "'mask' is not a contiguous netmask from /8 to /30"},
        {"10.66.0.1", "254.0.0.0", "", "", "'mask' is not a contiguous netmask from /8 to /30"},
        {"10.66.0.1", "255.255.0.255", "", "", "'mask' is not a contiguous netmask from /8 to /30"},
        {"0.1.2.3", "255.255.255.0", "", "", "'ip' names no host (0.0.0.0/8)"},
        {"127.1.1.1", "255.255.255.0", "", "", "'ip' is a loopback address"},
        {"239.255.255.250", "255.255.255.0", "", "", "'ip' is a multicast address"},
        {"255.255.255.254", "255.255.255.0", "", "", "'ip' is a reserved or broadcast-only address (240.0.0.0/4)"},
        {"192.168.7.4", "255.255.255.252", "", "", "'ip' is the network address of its subnet"},
        {"192.168.7.7", "255.255.255.252", "", "", "'ip' is the broadcast address of its subnet"},
        {"10.66.0.1", "255.255.255.0", "10.66.0.0", "", "'bcast' is not the broadcast address of the subnet of 'ip' and 'mask'"},
        {"10.66.0.1", "255.255.255.0", "10.66.0.256", "", "'bcast' is not a dotted IPv4 address"},
        {"10.66.0.1", "255.255.255.0", "", "10.66.1.1", "'gateway' is outside the subnet of 'ip' and 'mask'"},
        {"10.66.0.1", "255.255.255.0", "", "10.66.0.0", "'gateway' is the network or broadcast address of the subnet"},
        {"10.66.0.1", "255.255.255.0", "", "10.66.0.1", "'gateway' is the device's own address"},
        {"10.66.0.1", "255.255.255.0", "", "gw", "'gateway' is not a dotted IPv4 address"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(netconf::checkEthernetAddresses(c.ip, c.mask, c.bcast, c.gateway), c.why)
            << c.ip << "/" << c.mask << " bcast " << c.bcast << " gw " << c.gateway;
}

// Unlike matchReplace, fillConfig lets no placeholder through: a line whose value is optional
// disappears, and a missing value that is needed refuses the whole text.
TEST(NetconfFillConfig, LeavesNoPlaceholder)
{
    // The lone '%' in the last line belongs to the text and must survive each successful fill.
    const std::string tmpl = "address %ip%\nbroadcast %bcast%\ngateway %gateway%\nmtu 50% of 3000\n";
    // In order: the names whose line may be dropped, whether another letter case may fill a
    // placeholder, and the name whose raw key sheds its quotes. The empty last entry turns that
    // third rule off.
    const netconf::FillRules rules{{"gateway", "bcast"}, true, ""};
    const struct {
        const char *json;
        const char *want; // nullptr: refused
        // Compared on success too, where it is "", so a successful fill must leave the error text
        // empty.
        const char *why;
    } cases[] = {
        {R"({"ip":"10.0.0.2","bcast":"10.0.0.255","gateway":"10.0.0.1"})",
         "address 10.0.0.2\nbroadcast 10.0.0.255\ngateway 10.0.0.1\nmtu 50% of 3000\n", ""},
        // An optional line without a value, null or an empty text: left out.
        {R"({"ip":"10.0.0.2"})", "address 10.0.0.2\nmtu 50% of 3000\n", ""},
        {R"({"ip":"10.0.0.2","bcast":null,"gateway":""})", "address 10.0.0.2\nmtu 50% of 3000\n", ""},
        // Another letter case fills when no member matches exactly; the exact one wins.
        {R"({"IP":"10.0.0.2","Gateway":"10.0.0.1"})", "address 10.0.0.2\ngateway 10.0.0.1\nmtu 50% of 3000\n", ""},
        {R"({"ip":"10.0.0.2","GATEWAY":"10.0.0.9","gateway":"10.0.0.1"})",
         "address 10.0.0.2\ngateway 10.0.0.1\nmtu 50% of 3000\n", ""},
        // A needed value missing refuses.
        {R"({"gateway":"10.0.0.1"})", nullptr, "'ip' is missing"},
        {R"({"ip":""})", nullptr, "'ip' is missing"},
        {R"({"ip":"10.0.0.2","gateway":"10.0.0.1; reboot"})", nullptr, "'gateway' is not a dotted IPv4 address"},
    };
    for (const auto &c : cases) {
        std::string out = "untouched", err;
        // With only ip given, the broadcast and gateway lines go together with their line ends, so
        // "mtu" follows directly after "address" with no blank line between them.
        const bool ok = netconf::fillConfig(Json::parse(c.json), tmpl, rules, out, err);
        EXPECT_EQ(ok, c.want != nullptr) << c.json << ": " << err;
        EXPECT_EQ(out, c.want ? c.want : "untouched") << c.json;
        EXPECT_EQ(err, c.why) << c.json;
    }
    // Without folding, only the exact name fills.
    std::string out, err;
    // Empty rules make nothing optional and match names exactly, so the member IP does not serve
    // %ip% and the value counts as missing.
    EXPECT_FALSE(netconf::fillConfig(Json::parse(R"({"IP":"10.0.0.2"})"), "address %ip%\n", {}, out, err));
    EXPECT_EQ(err, "'ip' is missing");
}

// The supplicant reads a quoted psk as a pass phrase of 8 to 63 characters and
// a bare one of 64 hex digits as the raw key: a raw key takes the template's
// quotes around its placeholder with it, a pass phrase keeps them.
TEST(NetconfFillConfig, RawKeyGoesInWithoutTheQuotes)
{
    // Four groups of 16 make 64 hex digits, in both letter cases, since either may occur in a raw
    // key.
    const std::string key = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
    const netconf::FillRules rules{{}, false, "psk"};
    // The 63 times 'a' row is all hex digits but one short of a raw key, so it is a pass phrase
    // and keeps its quotes. In x="a%psk%" the opening quote does not touch the placeholder, so
    // both quotes stay even for a raw key.
    const struct {
        std::string tmpl;
        std::string psk;
        std::string want;
    } cases[] = {
        {"\tpsk=\"%psk%\"\n", key, "\tpsk=" + key + "\n"},
        {"\tpsk=\"%psk%\"\n", "pass-phrase-1", "\tpsk=\"pass-phrase-1\"\n"},
        {"\tpsk=\"%psk%\"\n", std::string(63, 'a'), "\tpsk=\"" + std::string(63, 'a') + "\"\n"},
        // Only quotes around the placeholder alone go.
        {"\tpsk=%psk%\n", key, "\tpsk=" + key + "\n"},
        {"\tx=\"a%psk%\"\n", key, "\tx=\"a" + key + "\"\n"},
    };
    for (const auto &c : cases) {
        Json values = {{"psk", c.psk}};
        std::string out, err;
        ASSERT_TRUE(netconf::fillConfig(values, c.tmpl, rules, out, err)) << err;
        EXPECT_EQ(out, c.want) << c.tmpl;
    }
    // Without the rule the value goes in as it is.
    std::string out, err;
    ASSERT_TRUE(netconf::fillConfig(Json{{"psk", key}}, "psk=\"%psk%\"\n", {}, out, err)) << err;
    EXPECT_EQ(out, "psk=\"" + key + "\"\n");
}

// Plain digits are used up to 999999 and down to 0.0001; beyond that the exponent form has a sign
// and at least two digits. All digits are kept, as 1.234567e+06 shows. The '+' matters to
// matchReplace, which refuses a metric of 1000000 because of it.
TEST(NetconfFormatNumber, ShortestWithExponentFromOneMillion)
{
    struct Case {
        double v;
        const char *want;
    } cases[] = {{0, "0"},         {1, "1"},       {999999, "999999"}, {1e6, "1e+06"},
                 {1234567, "1.234567e+06"}, {0.5, "0.5"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
                 {-3.25, "-3.25"}};
    for (const auto &c : cases)
        EXPECT_EQ(netconf::formatNumber(c.v), c.want) << c.v;
}

// The zone name is followed directly by its sign and four-digit offset. The weekday only has to be
// a known name: 29 February 2024 was a Thursday, yet the row with Sun passes.
TEST(DateTimeText, ReadsTheLayout)
{
    // When the zone name is itself numeric it takes two or four digits and the offset must still
    // follow: "+04+0400" reads as name +04 and offset +0400, while "+0400" alone is refused. Day
    // and hour may have one digit, the year needs four.
    struct Case {
        const char *text;
        bool ok;
    } cases[] = {
        {"Wed Dec 16 2026 07:27:38 UTC+0000", true},
        {"Fri Jun 3 2022 9:05:00 EEST+0300", true},
        {"Sun Feb 29 2024 23:59:59 CET+0100", true},
        {"mon jan 2 2006 15:04:05 MST-0700", true},
        // Zones whose abbreviation is their offset, as the zone database gives it.
        {"Wed Dec 16 2026 20:23:05 +04+0400", true},
        {"Wed Dec 16 2026 13:23:05 -03-0300", true},
        {"Wed Dec 16 2026 22:08:05 +0545+0545", true},
        {"Wed Dec 16 2026 16:23:05 +00+0000", true},
        {"Wed Dec 16 2026 20:23:05 +4+0400", false},
        {"Wed Dec 16 2026 20:23:05 +045+0400", false},
        {"Wed Dec 16 2026 20:23:05 +04", false},
        {"Wed Dec 16 2026 20:23:05 +0400", false},
        {"Wed Dec 16 2026 20:23:05 +04+04", false},
        {"Wed Dec 16 2026 20:23:05 +2500+0400", false},
        {"Sun Feb 29 2023 12:00:00 CET+0100", false}, // no 29th in 2023
        {"Wed Dec 32 2026 07:27:38 UTC+0000", false},
        {"Wed Dec 16 2026 24:00:00 UTC+0000", false},
        {"Wed Dec 16 2026 07:60:00 UTC+0000", false},
        {"Wed Dec 16 2026 07:27:38 UTC", false},
        {"Wed Dec 16 2026 07:27:38 UTC+00000", false},
        {"Wed Dec 16 26 07:27:38 UTC+0000", false},
        {"Xyz Dec 16 2026 07:27:38 UTC+0000", false},
        {"Wed Foo 16 2026 07:27:38 UTC+0000", false},
        {"2026-12-16 07:27:38", false},
        {"", false},
    };
    for (const auto &c : cases) {
        std::string err;
        EXPECT_EQ(dtime::parseDateTime(c.text, err), c.ok) << c.text << ": " << err;
        // A refusal must explain itself; what err holds after success is not checked here.
        if (!c.ok) {
            EXPECT_FALSE(err.empty()) << c.text;
        }
    }
}

TEST(DateTimeText, WritesTheLayoutAndReadsItBack)
{
    std::tm tm{};
    // std::tm counts years from 1900, months from 0 and weekdays from Sunday as 0, so month 5 is
    // June and weekday 5 is Friday. The weekday is set by hand because nothing here derives it
    // from the date.
    tm.tm_year = 2022 - 1900;
    tm.tm_mon = 5;
    tm.tm_mday = 3;
    tm.tm_wday = 5;
    tm.tm_hour = 9;
    tm.tm_min = 5;
    tm.tm_sec = 7;
    // The offset is in seconds east of UTC: 3 * 3600 becomes +0300. The hour is padded to 09 but
    // the day stays 3.
    std::string text = dtime::formatDateTime(tm, 3 * 3600, "EEST");
    EXPECT_EQ(text, "Fri Jun 3 2022 09:05:07 EEST+0300");
    std::string err;
    EXPECT_TRUE(dtime::parseDateTime(text, err)) << err;
    // Minus 19800 seconds must give -0530: one sign for the whole offset, with hours and minutes
    // split from its size.
    EXPECT_EQ(dtime::formatDateTime(tm, -(5 * 3600 + 30 * 60), "XYZ"), "Fri Jun 3 2022 09:05:07 XYZ-0530");
}

TEST(DateTimeText, JsonEscape)
{
    EXPECT_EQ(dtime::jsonEscape("Europe/Riga"), "Europe/Riga");
    EXPECT_EQ(dtime::jsonEscape("a\"b\\c\nd\x01"), "a\\\"b\\\\c\\nd\\u0001");
}

// Reading stops at the first empty line, so a leading one yields an empty list. A last line
// without a line end still counts, and lines are not trimmed: double spaces and a trailing '\r'
// stay.
TEST(PackageList, LinesBeforeTheFirstEmptyLine)
{
    struct Case {
        std::string out;
        std::vector<std::string> want;
    } cases[] = {
        {"", {}},
        {"a - 1\n", {"a - 1"}},
        {"a - 1\nb - 2", {"a - 1", "b - 2"}},
        {"a - 1\n\nb - 2\n", {"a - 1"}},
        {"\na - 1\n", {}},
        {"a  - 1 \r\n", {"a  - 1 \r"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(PackageManager::installed_packages_split(c.out), c.want) << c.out;
}

TEST(Base64, StandardWithFill)
{
    // One left-over byte gives two '=' and two give one. The bytes ff 00 fe split into 63, 48, 3
    // and 62, that is "/wD+", which covers both special characters of the standard alphabet. That
    // input needs its explicit length of 3, or the string would end at the zero byte.
    struct Case {
        std::string in, want;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
                 {std::string("\xff\x00\xfe", 3), "/wD+"}};
    for (const auto &c : cases)
        EXPECT_EQ(base64Encode(c.in), c.want);
}

} // namespace
