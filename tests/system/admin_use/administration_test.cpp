// Administering the whole device over HTTP as its owner does: network, time
// zone, packages, the log, reboot and factory restore. The proof of what the
// device did is the fake system commands' log and the files it wrote.

#include "device.h"
#include "../../../tools/sandbox/sandbox_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using vxtest::fileExists;
using vxtest::fileMode;
using vxtest::readFile;
using vxtest::writeFile;

namespace {

using adminuse::envelope;

using Calls = std::vector<std::vector<std::string>>;

const std::string kData = "/opt/vomira/data";
const Calls kRemount = {{"mount", "-o", "remount,rw", "/"}, {"mount", "-o", "remount,ro", "/"}};

// The fake calls without their time stamps, oldest first.
Calls calls()
{
    Calls out;
    for (auto &c : sandbox_test::fake_calls()) {
        std::vector<std::string> v = {c.name};
        v.insert(v.end(), c.args.begin(), c.args.end());
        out.push_back(v);
    }
    return out;
}

bool waitCall(const std::vector<std::string> &call)
{
    return vxtest::waitFor([&] {
        for (const auto &c : calls())
            if (c == call) return true;
        return false;
    });
}

class Administration : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The seeded data directory holds only the device's templates: the server
        // writes every other file itself, as on a new device.
        ASSERT_TRUE(fileExists(kData + "/template/eth0-static.conf"));
        ASSERT_EQ(std::system("rm -rf /opt/vomira/data/cfg /sandbox/fakes/*"), 0);
        std::remove("/default_settings/default_settings.conf");
        std::remove("/etc/init/restore_to_default.conf");
        ASSERT_TRUE(adminuse::startDevice(server)) << adminuse::startTrace();
        sandbox_test::clear_fake_log();
    }

    httplib::Result get(const std::string &p) { return server.client()->Get(("/vx/v1" + p).c_str()); }
    httplib::Result put(const std::string &p) { return server.client()->Put(("/vx/v1" + p).c_str(), "", "text/plain"); }
    httplib::Result post(const std::string &p, const std::string &body)
    {
        return server.client()->Post(("/vx/v1" + p).c_str(), body, "application/json");
    }

    vxtest::ServerProcess server;
};

TEST_F(Administration, EthernetAndWirelessSettingsReachTheSystem)
{
    auto r = post("/network/ethernet", R"({"id":"ethernet","ip":"10.66.0.1","mask":"255.255.255.0",)"
                                       R"("bcast":"10.66.0.255","iface":"eth0","gateway":"10.66.0.254"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    // The device file is the seeded template filled in, and the device restarts its network, then reboots.
    const std::string eth = readFile("/etc/network/interfaces.templ");
    EXPECT_NE(eth.find("auto eth0\niface eth0 inet static\n\taddress 10.66.0.1\n\tnetmask 255.255.255.0\n"
                       "\tbroadcast 10.66.0.255\n\tgateway 10.66.0.254\n"),
              std::string::npos)
        << eth;
    ASSERT_TRUE(waitCall({"reboot", "-f"}));
    Calls want = kRemount;
    want.push_back({"ifdown", "-f", "eth0"});
    want.push_back({"ifup", "-f", "eth0"});
    want.push_back({"reboot", "-f"});
    EXPECT_EQ(calls(), want);

    sandbox_test::clear_fake_log();
    r = post("/network/wireless", R"({"id":"wireless","iface":"wlan0","options":{"ssid":"Front of House",)"
                                  R"("psk":"pass-phrase-1","version":"RSN","key_mgmt":"WPA-PSK"}})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    const std::string wpa = readFile("/etc/wpa_supplicant.conf");
    EXPECT_NE(wpa.find("ssid=\"Front of House\""), std::string::npos) << wpa;
    EXPECT_NE(wpa.find("psk=\"pass-phrase-1\""), std::string::npos) << wpa;
    EXPECT_EQ(fileMode("/etc/wpa_supplicant.conf"), 0600u);
    want = kRemount;
    want.push_back({"stop", "wireless-network"});
    want.push_back({"start", "wireless-network"});
    EXPECT_EQ(calls(), want);
    // Read back, the pass phrase is not shown; the name is.
    auto wl = get("/network/wireless");
    ASSERT_TRUE(wl);
    EXPECT_EQ(wl->status, 200);
    EXPECT_NE(wl->body.find(R"("ssid":"Front of House")"), std::string::npos) << wl->body;
    EXPECT_EQ(wl->body.find("pass-phrase-1"), std::string::npos) << wl->body;

    // A failing restart is reported, not hidden.
    sandbox_test::set_fake_rc("start", 1);
    r = put("/network/wireless/reconnect");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, envelope(500, "Wifi network could not be established with specified data. Probably you "
                                     "entered incorrect SSID/Password."));
}

// With the device's own templates: what the installer leaves blank leaves no
// placeholder in a file the device boots from, and a setting that would cut
// the device off is refused before anything changes.
TEST_F(Administration, NetworkFilesHoldNoPlaceholderAndUnreachableSettingsAreRefused)
{
    const std::string before = readFile("/etc/network/interfaces.templ");
    auto r = post("/network/ethernet", R"({"id":"ethernet","ip":"10.66.0.0","mask":"255.255.255.0","iface":"eth0"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, envelope(500, "Network, update failed: 'ip' is the network address of its subnet"));
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(readFile("/etc/network/interfaces.templ"), before);

    // The front end sends an empty gateway for a blank field.
    r = post("/network/ethernet",
             R"({"id":"ethernet","ip":"10.66.0.1","mask":"255.255.255.0","iface":"eth0","gateway":""})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    const std::string eth = readFile("/etc/network/interfaces.templ");
    EXPECT_NE(eth.find("\taddress 10.66.0.1\n\tnetmask 255.255.255.0\n"), std::string::npos) << eth;
    EXPECT_EQ(eth.find('%'), std::string::npos) << eth;
    EXPECT_EQ(eth.find("gateway"), std::string::npos) << eth;
    ASSERT_TRUE(waitCall({"reboot", "-f"}));

    r = post("/network/wireless", R"({"id":"wireless","iface":"wlan0","options":{"ssid":"Front of House",)"
                                  R"("psk":"pass-phrase-1","key_mgmt":"WPA-PSK"}})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    const std::string wpa = readFile("/etc/wpa_supplicant.conf");
    EXPECT_NE(wpa.find("ssid=\"Front of House\""), std::string::npos) << wpa;
    EXPECT_EQ(wpa.find('%'), std::string::npos) << wpa;
}

TEST_F(Administration, TimeZoneAndClock)
{
    const std::string when = "Sat Mar 4 2023 20:15:00 CET+0100";
    auto r = post("/system/datetime", R"({"DateTime":")" + when + R"(","TimeZone":"Europe/Berlin"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(calls(), (Calls{{"date", "-s", when}}));
    auto g = get("/system/datetime");
    ASSERT_TRUE(g);
    EXPECT_NE(g->body.find(R"("timezone": "Europe/Berlin")"), std::string::npos) << g->body;
    // The zone survives a restart of the server: it is in the configuration file.
    server.stop();
    ASSERT_TRUE(adminuse::startDevice(server)) << adminuse::startTrace();
    g = get("/system/datetime");
    ASSERT_TRUE(g);
    EXPECT_NE(g->body.find(R"("timezone": "Europe/Berlin")"), std::string::npos) << g->body;
}

TEST_F(Administration, PackagesListAndUpdateSwitches)
{
    sandbox_test::set_fake_out("opkg-cl", "vomira-server - 2.0.49\nbusybox - 1.31.1\n");
    auto r = get("/packages/installed");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"(["vomira-server - 2.0.49","busybox - 1.31.1"])");
    EXPECT_EQ(calls(), (Calls{{"opkg-cl", "-f", "/tmp/opkg.conf", "list-installed"}}));

    r = put("/packages/auto-update/true");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(fileExists(kData + "/auto-update"));
    r = get("/packages/config");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"auto_update":true,"usb_update":false})");
    r = put("/packages/auto-update/false");
    ASSERT_TRUE(r);
    EXPECT_FALSE(fileExists(kData + "/auto-update"));
}

TEST_F(Administration, LogTailShowsTheServersOwnLines)
{
    // The sandbox's syslog sink keeps /var/log/messages as the device does; every
    // envelope's message is also logged, so the tail fetched right after one holds it.
    auto rtc = get("/system/is_rtc_available");
    ASSERT_TRUE(rtc);
    ASSERT_EQ(rtc->status, 404);
    const std::string line = "server[" + std::to_string(server.pid()) + "]: ";
    ASSERT_TRUE(vxtest::waitFor(
        [&] { return readFile("/var/log/messages").find("RTC not available for this device") != std::string::npos; }));
    auto r = get("/logger/getLogTail");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("RTC not available for this device"), std::string::npos) << r->body;
    EXPECT_NE(r->body.find(line), std::string::npos) << r->body;
}

TEST_F(Administration, RebootAndFactoryRestore)
{
    auto r = put("/system/reboot");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ASSERT_TRUE(waitCall({"reboot", "-f"}));
    EXPECT_EQ(calls(), (Calls{{"reboot", "-f"}}));

    // Without the restore files the device refuses and runs nothing.
    sandbox_test::clear_fake_log();
    r = put("/system/restore");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, envelope(404, "Default settings restoring not available for this device"));
    EXPECT_TRUE(calls().empty());

    writeFile("/default_settings/default_settings.conf", "defaults\n");
    writeFile("/etc/init/restore_to_default.conf", "job\n");
    r = get("/system/is_restore_available");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The marker the restore job looks for at boot is written fresh.
    writeFile("/restore_default_settings", "stale");
    r = put("/system/restore");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(readFile("/restore_default_settings"), "");
    ASSERT_TRUE(waitCall({"reboot", "-f"}));
    Calls want = kRemount;
    want.push_back({"reboot", "-f"});
    EXPECT_EQ(calls(), want);
}

} // namespace
