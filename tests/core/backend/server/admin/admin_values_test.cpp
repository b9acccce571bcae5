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

struct ValueCase {
    const char *name;
    std::string value;
    bool ok;
};

TEST(NetconfCheckValue, AcceptsOnlyWhatFilesMayCarry)
{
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
    Json b = Json::parse(R"({"psk":"secret12","ssid":"%psk%"})");
    std::string outA, outB, err;
    // "%" is not a plain character but an SSID may hold it.
    ASSERT_TRUE(netconf::matchReplace(a, "ssid=\"%ssid%\" psk=\"%psk%\"", outA, err)) << err;
    ASSERT_TRUE(netconf::matchReplace(b, "ssid=\"%ssid%\" psk=\"%psk%\"", outB, err)) << err;
    EXPECT_EQ(outA, "ssid=\"%psk%\" psk=\"secret12\"");
    EXPECT_EQ(outA, outB);
}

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
        std::string out = "untouched", err;
        EXPECT_FALSE(netconf::matchReplace(Json::parse(c.json), c.tmpl, out, err)) << c.json;
        EXPECT_EQ(out, "untouched");
        EXPECT_FALSE(err.empty());
    }
}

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

TEST(DateTimeText, ReadsTheLayout)
{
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
        if (!c.ok) {
            EXPECT_FALSE(err.empty()) << c.text;
        }
    }
}

TEST(DateTimeText, WritesTheLayoutAndReadsItBack)
{
    std::tm tm{};
    tm.tm_year = 2022 - 1900;
    tm.tm_mon = 5;
    tm.tm_mday = 3;
    tm.tm_wday = 5;
    tm.tm_hour = 9;
    tm.tm_min = 5;
    tm.tm_sec = 7;
    std::string text = dtime::formatDateTime(tm, 3 * 3600, "EEST");
    EXPECT_EQ(text, "Fri Jun 3 2022 09:05:07 EEST+0300");
    std::string err;
    EXPECT_TRUE(dtime::parseDateTime(text, err)) << err;
    EXPECT_EQ(dtime::formatDateTime(tm, -(5 * 3600 + 30 * 60), "XYZ"), "Fri Jun 3 2022 09:05:07 XYZ-0530");
}

TEST(DateTimeText, JsonEscape)
{
    EXPECT_EQ(dtime::jsonEscape("Europe/Riga"), "Europe/Riga");
    EXPECT_EQ(dtime::jsonEscape("a\"b\\c\nd\x01"), "a\\\"b\\\\c\\nd\\u0001");
}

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
    struct Case {
        std::string in, want;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
                 {std::string("\xff\x00\xfe", 3), "/wD+"}};
    for (const auto &c : cases)
        EXPECT_EQ(base64Encode(c.in), c.want);
}

} // namespace
