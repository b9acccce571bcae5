// The administration routes of the real server inside the device sandbox:
// network files and commands, reboot and restore, date and time, packages, log.

#include "../server_fixture.h"
#include "support/system_readers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

using vxtest::fakeCalls;
using vxtest::fileExists;
using vxtest::fileMode;
using vxtest::readFile;
using vxtest::writeFile;
namespace readers = vxtest::readers;

namespace {

using Calls = std::vector<std::vector<std::string>>;

const std::string kData = "/opt/vomira/data";

// The list a first start writes, compared byte for byte, tabs included. The tests of refused
// updates use the same text to show that the file was left alone.
const char *const kDefaultNetwork = "{\n"
                                    "\t\"network\": [\n"
                                    "\t\t{\n"
                                    "\t\t\t\"id\": \"wireless\",\n"
                                    "\t\t\t\"iface\": \"wlan0\",\n"
                                    "\t\t\t\"options\": {\n"
                                    "\t\t\t\t\"key_mgmt\": \"WPA-PSK\",\n"
                                    "\t\t\t\t\"psk\": \"\",\n"
                                    "\t\t\t\t\"ssid\": \"\",\n"
                                    "\t\t\t\t\"version\": \"RSN\"\n"
                                    "\t\t\t}\n"
                                    "\t\t},\n"
                                    "\t\t{\n"
                                    "\t\t\t\"id\": \"ethernet\",\n"
                                    "\t\t\t\"iface\": \"eth0\"\n"
                                    "\t\t}\n"
                                    "\t]\n"
                                    "}";

const char *const kWpaHead = "ctrl_interface=/var/run/wpa_supplicant\nupdate_config=1\n";
// The server replaces a %name% mark with the record's member of that name. Expected files in the
// tests are built from these same constants, so a change here has to be carried into the expected
// texts.
const char *const kWpaPsk = "network={\n\tssid=\"%ssid%\"\n\tpsk=\"%psk%\"\n\tproto=%version%\n\tkey_mgmt=%key_mgmt%\n}\n";
const char *const kIfHead = "auto lo\niface lo inet loopback\n\n";
// INITDEVICE stands twice on purpose of the comparison: the file under /etc keeps both, while in
// /tmp/interfaces the hostname is replaced and the comment line stays as it is.
const char *const kEthStatic = "auto eth0\niface eth0 inet static\n\taddress %ip%\n\tnetmask %mask%\n"
                               "\tbroadcast %bcast%\n\tgateway %gateway%\n\thostname INITDEVICE\n\t# INITDEVICE\n";

// The two commands around a write to the root file system: unlock, then lock again. Tests append
// what they expect after them.
const Calls kRemount = {{"mount", "-o", "remount,rw", "/"}, {"mount", "-o", "remount,ro", "/"}};

// The text is put in without escaping, so this suits messages that hold no quote, backslash or
// control character.
std::string envelope(int code, const std::string &msg)
{
    return "{\"Code\":" + std::to_string(code) + ",\"Message\":\"" + msg + "\"}";
}

// The reply to an update refused for what its record holds.
std::string refusal(const std::string &why) { return envelope(500, "Network, update failed: " + why); }

// The result is ignored, so a file that is already absent is fine.
void removeFile(const std::string &p) { std::remove(p.c_str()); }

// Runs the real server against a freshly emptied device tree. SetUp plants the templates, lets
// prepare() add to them, starts the server and then empties the command log. A test sends requests
// through get, put and post, and judges them by the reply, the files and the log of the fake
// commands.
class AdminSystem : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The sandbox's files outlive a single test. Emptying the fakes directory also takes back
        // failures that an earlier test had set up, and the removed interfaces files let a test
        // prove that nothing was written.
        ASSERT_EQ(std::system("rm -rf /opt/vomira/data/* /sandbox/fakes/* /etc/network/interfaces.templ "
                              "/tmp/interfaces /opt/vomira/data/static"),
                  0);
        ::mkdir((kData + "/cfg").c_str(), 0755);
        writeFile(kData + "/template/wpa_supplicant.conf", kWpaHead);
        writeFile(kData + "/template/wpa-psk.conf", kWpaPsk);
        writeFile(kData + "/template/interfaces", kIfHead);
        writeFile(kData + "/template/eth0-static.conf", kEthStatic);
        writeFile("/etc/wpa_supplicant.conf", "old supplicant\n");
        // These two files together make the restore route available, so the tests begin without
        // them.
        removeFile("/default_settings/default_settings.conf");
        removeFile("/etc/init/restore_to_default.conf");
        // This comes after the standard files and before the start: a derived fixture can
        // overwrite a file or change the options, and the server sees the result when it starts.
        prepare();
        ASSERT_TRUE(server.start(options)) << readFile("/sandbox/server.stderr");
        // Commands run during the start are dropped here, so fakeCalls() begins with the test's
        // own.
        clearCalls();
    }
    // Hook for derived fixtures. The server is not running yet, so requests are not possible here.
    virtual void prepare() {}

    void clearCalls() { writeFile("/sandbox/fake.log", ""); }
    // Steers a fake command through a file named after it: fake("ifup", "rc", "1") writes 1 to
    // /sandbox/fakes/ifup.rc, and ifup then exits with 1. The tests also use "out" for its output
    // and "sleep" for a delay. The setting lasts until the file is removed.
    void fake(const std::string &name, const std::string &what, const std::string &value)
    {
        writeFile("/sandbox/fakes/" + name + "." + what, value + "\n");
    }
    // Polls the log until a command with exactly these arguments appears. Needed for commands such
    // as the reboot, which may run after the reply has been sent.
    bool waitCall(const std::vector<std::string> &call)
    {
        return vxtest::waitFor([&] {
            for (const auto &c : fakeCalls())
                if (c == call)
                    return true;
            return false;
        });
    }

    // The helpers add the /vx/v1 prefix. A result without a reply tests as false, which is why
    // tests assert it before they read status or body.
    httplib::Result get(const std::string &p) { return server.client()->Get(("/vx/v1" + p).c_str()); }
    httplib::Result put(const std::string &p) { return server.client()->Put(("/vx/v1" + p).c_str(), "", "text/plain"); }
    httplib::Result post(const std::string &p, const std::string &body)
    {
        return server.client()->Post(("/vx/v1" + p).c_str(), body, "application/json");
    }

    // Kept as a member so that a test can stop the server and start it again under the same
    // conditions.
    vxtest::ServerProcess::Options options;
    vxtest::ServerProcess server;
};

// ---- network ----

TEST_F(AdminSystem, DefaultNetworkFileAndListing)
{
    // prepare() wrote no list here, so the server made this file itself during its start.
    EXPECT_EQ(readFile(kData + "/cfg/network.json"), kDefaultNetwork);
    // Readable by its owner alone, since the list holds the wireless pass phrase.
    EXPECT_EQ(fileMode(kData + "/cfg/network.json"), 0600u);

    // The default list has no address for eth0, so the address, mask and broadcast in this reply
    // come from the live interface.
    auto eth = get("/network/ethernet");
    ASSERT_TRUE(eth);
    EXPECT_EQ(eth->status, 200);
    EXPECT_EQ(eth->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(eth->body, R"({"id":"ethernet","ip":"10.66.0.1","mask":"255.255.255.0","bcast":"10.66.0.255",)"
                         R"("iface":"eth0","options":null})");
    // wlan0 does not exist: the stored (empty) addresses come back.
    auto wl = get("/network/wireless");
    ASSERT_TRUE(wl);
    EXPECT_EQ(wl->status, 200);
    EXPECT_EQ(wl->body, R"({"id":"wireless","ip":"","mask":"","bcast":"","iface":"wlan0",)"
                        R"("options":{"key_mgmt":"WPA-PSK","psk":"","ssid":"","version":"RSN"}})");

    auto bad = get("/network/bogus");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 500);
    EXPECT_EQ(bad->body, envelope(500, "Incorrect type 'bogus' (should be 'wireless' or 'ethernet'"));
    // Reading the pages must not run a command, not even a remount.
    EXPECT_TRUE(fakeCalls().empty());
}

TEST_F(AdminSystem, ListingWithoutAnyIPv4Address)
{
    // Takes the address off the sandbox's real interface. It is put back right after the request
    // and before the reply is checked, because a failed ASSERT leaves the test at once and later
    // tests need the address.
    ASSERT_EQ(std::system("ip addr flush dev eth0"), 0);
    auto eth = get("/network/ethernet");
    ASSERT_EQ(std::system("ip addr add 10.66.0.1/24 brd 10.66.0.255 dev eth0"), 0);
    ASSERT_TRUE(eth);
    EXPECT_EQ(eth->status, 500);
    EXPECT_EQ(eth->body, envelope(500, "Incorrect ethernet network configuration"));
}

TEST_F(AdminSystem, WirelessUpdateWritesSupplicantAndKeepsPassPhraseSecret)
{
    auto r = post("/network/wireless",
                  R"({"id":"wireless","iface":"wlan0","options":{"ssid":"Stage Left","psk":"s3cret-pass",)"
                  R"("version":"RSN","key_mgmt":"WPA-PSK"}})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, "");
    // The root file system is locked again before the wireless service is stopped and started.
    Calls want = kRemount;
    want.push_back({"stop", "wireless-network"});
    want.push_back({"start", "wireless-network"});
    EXPECT_EQ(fakeCalls(), want);
    EXPECT_EQ(readFile("/etc/wpa_supplicant.conf"),
              std::string(kWpaHead) +
                  "network={\n\tssid=\"Stage Left\"\n\tpsk=\"s3cret-pass\"\n\tproto=RSN\n\tkey_mgmt=WPA-PSK\n}\n");
    EXPECT_EQ(fileMode("/etc/wpa_supplicant.conf"), 0600u);
    // The new text goes through a file with this suffix; once it has replaced the old one, the
    // temporary name must be gone.
    EXPECT_FALSE(fileExists("/etc/wpa_supplicant.conf.new"));
    // Besides the text comparison, the file is read back by a supplicant reader, which shows that
    // the quoting means what was intended.
    const auto read = readers::readSupplicantFile("/etc/wpa_supplicant.conf");
    EXPECT_TRUE(read.parsed) << read.output;
    EXPECT_EQ(read.ssid, "Stage Left") << read.output;
    EXPECT_EQ(read.passphrase, "s3cret-pass") << read.output;
    EXPECT_EQ(fileMode(kData + "/cfg/network.json"), 0600u);
    // The stored list does keep the pass phrase. The update with an empty one further down depends
    // on that.
    EXPECT_NE(readFile(kData + "/cfg/network.json").find("s3cret-pass"), std::string::npos);

    auto wl = get("/network/wireless");
    ASSERT_TRUE(wl);
    // The page replaces the stored pass phrase with an empty text, so a client that reads a record
    // and posts it back sends an empty "psk".
    EXPECT_NE(wl->body.find(R"("psk":"")"), std::string::npos) << wl->body;
    EXPECT_EQ(wl->body.find("s3cret"), std::string::npos);

    // Posting the record back with the empty pass phrase keeps the stored one.
    clearCalls();
    r = post("/network/wireless", R"({"id":"wireless","iface":"wlan0","options":{"ssid":"Stage Left","psk":"",)"
                                  R"("version":"WPA","key_mgmt":"WPA-PSK"}})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    // The protocol changed to WPA while the pass phrase stayed: the empty text was taken as
    // "keep", the other options as new values.
    EXPECT_NE(readFile("/etc/wpa_supplicant.conf").find("psk=\"s3cret-pass\"\n\tproto=WPA"), std::string::npos);

    // The line about the received data must have reached the log first. Without it, the absence of
    // the pass phrase would prove nothing.
    ASSERT_TRUE(vxtest::syslogHas("received data "));
    EXPECT_EQ(vxtest::syslogText().find("s3cret"), std::string::npos) << "the pass phrase is never logged";
}

TEST_F(AdminSystem, RefusedWirelessUpdatesWriteNothing)
{
    // Rows with a reason expect it behind the common prefix; those with none expect the bare
    // failure text. The two SSIDs with line breaks would start lines of their own in the
    // supplicant file if they were written.
    const struct {
        const char *body;
        const char *why; // the reply's reason, or none
    } cases[] = {
        {R"({"id":"wireless","options":{"ssid":"a","psk":"12345678","key_mgmt":"wpa-psk"}})",
         "'key_mgmt' must be upper-case letters, digits and '-'"},
        {R"({"id":"ethernet","options":{"ssid":"a","psk":"12345678","key_mgmt":"WPA-PSK"}})",
         "Network interface 'id' not found."},
        {R"({"id":"wireless","iface":"wlan0"})", "Incorrect configuration data, options not present"},
        {R"({"id":"wireless","options":{"ssid":"two\nlines","psk":"12345678","key_mgmt":"WPA-PSK"}})",
         "Incorrect configuration data, 'ssid' holds a control character"},
        {R"({"id":"wireless","options":{"ssid":"x\"\n}\nnetwork={\nssid=\"evil","psk":"12345678","key_mgmt":"WPA-PSK"}})",
         "Incorrect configuration data, 'ssid' holds a control character"},
        {R"({"id":"wireless","options":{"ssid":"x","psk":"short","key_mgmt":"WPA-PSK"}})",
         "Incorrect configuration data, 'psk' must be 8 to 63 printable characters without quote or backslash, or "
         "64 hex digits"},
        // Bodies that are no interface record, some with errors that would quote
        // the pass phrase (a cut text, a number), and a key management without
        // a template: the update fails as such.
        {R"({"id":"wireless","options":{"ssid":"x","psk":"12345678","key_mgmt":"WPA-PSK","version":3}})", nullptr},
        {R"({"id":"wireless","options":{"ssid":"x","psk":"leaky-pass-1)", nullptr},
        {R"({"id":"wireless","options":{"ssid":"x","psk":74125896,"key_mgmt":"WPA-PSK"}})", nullptr},
        {"not json", nullptr},
        {"null", nullptr},
        {R"({"id":"wireless","options":{"ssid":"x","psk":"12345678","key_mgmt":"NONE"}})", nullptr},
    };
    for (const auto &c : cases) {
        auto r = post("/network/wireless", c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500) << c.body;
        EXPECT_EQ(r->body, c.why ? refusal(c.why) : envelope(500, "Network, update failed")) << c.body;
    }
    // Checked once after the loop: a command or a write caused by one of the rows would still be
    // visible here.
    EXPECT_TRUE(fakeCalls().empty()) << "no remount, no restart";
    EXPECT_EQ(readFile("/etc/wpa_supplicant.conf"), "old supplicant\n");
    EXPECT_EQ(readFile(kData + "/cfg/network.json"), kDefaultNetwork);
    // The error lines name what was wrong, never the pass phrase.
    ASSERT_TRUE(vxtest::syslogHas("Wifi configuration not updated, err Incorrect json data"));
    const std::string log = vxtest::syslogText();
    EXPECT_EQ(log.find("leaky-pass"), std::string::npos) << log;
    EXPECT_EQ(log.find("74125896"), std::string::npos) << log;
    // The parser's own complaint did reach the log, so the two checks above looked at a log that
    // really covers these errors.
    EXPECT_NE(log.find("missing closing quote"), std::string::npos) << log;
}

// A damaged interface file: the start-up error line names the fault, not the
// pass phrase stored in it.
class AdminDamagedNetworkFile : public AdminSystem {
protected:
    void prepare() override
    {
        // The text breaks off inside the pass phrase, so the parse error arises right at the value
        // that must stay out of the log.
        writeFile(kData + "/cfg/network.json", R"({"network":[{"id":"wireless","options":{"psk":"stored-secret-9)",
                  0600);
    }
};

TEST_F(AdminDamagedNetworkFile, LoadErrorLeavesThePassPhraseOut)
{
    // Waits for the error line before looking for the pass phrase; an empty log would pass the
    // second check without meaning anything.
    ASSERT_TRUE(vxtest::syslogHas("[startup] Network interface load failed: json: "));
    EXPECT_EQ(vxtest::syslogText().find("stored-secret"), std::string::npos);
}

// A stored list whose records name another interface or hold what is no
// address: at start-up those members go back to their defaults, with a log
// line, and both pages answer.
class AdminBadStoredRecords : public AdminSystem {
protected:
    void prepare() override
    {
        // The wireless record mixes bad members (a 100000-digit address, broadcast "x", interface
        // wlan7) with good ones (mask and options). The Ethernet record is wrong in its interface
        // name alone.
        writeFile(kData + "/cfg/network.json",
                  R"({"network":[{"id":"wireless","ip":")" + std::string(100000, '9') +
                      R"(","mask":"255.255.255.0","bcast":"x","iface":"wlan7","options":{"key_mgmt":"WPA-PSK",)"
                      R"("psk":"pass-phrase-1","ssid":"Stage","version":"RSN"}},)"
                      R"({"id":"ethernet","ip":"10.66.0.1","mask":"255.255.255.0","bcast":"10.66.0.255",)"
                      R"("iface":"eth1","options":null}]})",
                  0600);
    }
};

TEST_F(AdminBadStoredRecords, AreSetBackAndBothPagesAnswer)
{
    auto eth = get("/network/ethernet");
    ASSERT_TRUE(eth);
    EXPECT_EQ(eth->status, 200);
    EXPECT_EQ(eth->body, R"({"id":"ethernet","ip":"10.66.0.1","mask":"255.255.255.0","bcast":"10.66.0.255",)"
                         R"("iface":"eth0","options":null})");
    auto wl = get("/network/wireless");
    ASSERT_TRUE(wl);
    EXPECT_EQ(wl->status, 200);
    // Just the bad members were reset: the mask and the SSID survive, ip and bcast are empty,
    // iface is wlan0 again. The empty pass phrase is the page's usual masking.
    EXPECT_EQ(wl->body, R"({"id":"wireless","ip":"","mask":"255.255.255.0","bcast":"","iface":"wlan0",)"
                        R"("options":{"key_mgmt":"WPA-PSK","psk":"","ssid":"Stage","version":"RSN"}})");
    // The log line names the members that were reset and leaves out the mask, which was valid.
    EXPECT_TRUE(vxtest::syslogHas(
        "[Network::Load] Stored record's members set back to their defaults (id:wireless, members:iface,ip,bcast)"));
    EXPECT_TRUE(vxtest::syslogHas(
        "[Network::Load] Stored record's members set back to their defaults (id:ethernet, members:iface)"));
}

TEST_F(AdminSystem, EthernetUpdateFillsTemplatesAndReboots)
{
    auto r = post("/network/ethernet", R"({"id":"ethernet","ip":"10.66.0.1","mask":"255.255.255.0",)"
                                       R"("bcast":"10.66.0.255","iface":"eth0","options":null,"gateway":"10.66.0.254"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    // The expected file: the general head followed by the eth0 template with its four marks
    // filled. INITDEVICE is still in place here.
    std::string filled = std::string(kIfHead) +
                         "auto eth0\niface eth0 inet static\n\taddress 10.66.0.1\n\tnetmask 255.255.255.0\n"
                         "\tbroadcast 10.66.0.255\n\tgateway 10.66.0.254\n\thostname INITDEVICE\n\t# INITDEVICE\n";
    EXPECT_EQ(readFile("/etc/network/interfaces.templ"), filled);
    std::string device = filled;
    // Replaces the 10 characters of the first INITDEVICE, the hostname. The second one, in the
    // comment line, has to stay, because the server's copy is expected to keep it.
    device.replace(device.find("INITDEVICE"), 10, "Recorder");
    EXPECT_EQ(readFile("/tmp/interfaces"), device);
    EXPECT_FALSE(fileExists("/tmp/interfaces.tmp"));
    EXPECT_FALSE(fileExists("/etc/network/interfaces.templ.tmp"));
    for (const char *file : {"/etc/network/interfaces.templ", "/tmp/interfaces"}) {
        const auto applied = readers::applyInterfacesFile(file);
        EXPECT_TRUE(applied.applied) << file << "\n" << applied.output;
        EXPECT_EQ(applied.address, "10.66.0.1/24 brd 10.66.0.255") << applied.output;
        EXPECT_EQ(applied.gateway, "10.66.0.254") << applied.output;
    }
    // The reboot may be logged after the reply, so the full list is compared once it is in.
    ASSERT_TRUE(waitCall({"reboot", "-f"}));
    // The order matters: the files are written between the remounts, then the interface restarts,
    // and the reboot comes last.
    Calls want = kRemount;
    want.push_back({"ifdown", "-f", "eth0"});
    want.push_back({"ifup", "-f", "eth0"});
    want.push_back({"reboot", "-f"});
    EXPECT_EQ(fakeCalls(), want);
    EXPECT_EQ(readFile(kData + "/cfg/network.json"), kDefaultNetwork) << "not rewritten by an Ethernet update";

    clearCalls();
    // A gateway with a shell command behind it is no dotted address. The boot file must still hold
    // the text of the first update afterwards.
    r = post("/network/ethernet", R"({"id":"ethernet","ip":"10.66.0.1","mask":"255.255.255.0",)"
                                  R"("iface":"eth0","gateway":"10.66.0.254; reboot"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, refusal("'gateway' is not a dotted IPv4 address"));
    EXPECT_TRUE(fakeCalls().empty());
    EXPECT_EQ(readFile("/etc/network/interfaces.templ"), filled);
}

// An Ethernet record of the sandbox's subnet with these addresses and members.
std::string ethernetRecord(const std::string &ip, const std::string &mask, const std::string &more = "")
{
    return R"({"id":"ethernet","iface":"eth0","ip":")" + ip + R"(","mask":")" + mask + "\"" + more + "}";
}

// A wireless record of a new network with these members besides id and options.
std::string wirelessRecord(const std::string &members)
{
    // A comma follows `members`, so it must not be empty and must not end in one.
    return R"({"id":"wireless",)" + members +
           R"(,"options":{"ssid":"Stage","psk":"pass-phrase-1","version":"RSN","key_mgmt":"WPA-PSK"}})";
}

// Records that would leave the device unreachable, that lack a value their
// template needs, or that name another interface or no address: refused
// before anything is written, the reason naming the member.
TEST_F(AdminSystem, RefusedRecordsChangeNothing)
{
    // Recognisable old contents, so that a write shows even if it produced a valid file.
    writeFile("/etc/network/interfaces.templ", "old boot file\n");
    writeFile("/tmp/interfaces", "old live file\n");
    // Turns a page into one comparable text of status and body. A missing reply becomes a text
    // too, so the lambda can be used in comparisons without an ASSERT.
    auto page = [&](const char *type) {
        auto g = get(std::string("/network/") + type);
        return g ? std::to_string(g->status) + " " + g->body : std::string("no reply");
    };
    const std::string ethernetBefore = page("ethernet"), wirelessBefore = page("wireless");
    const std::string mask = "255.255.255.0";
    const struct {
        const char *route;
        std::string body;
        const char *why;
    } cases[] = {
        {"ethernet", ethernetRecord("0.0.0.0", mask), "'ip' names no host (0.0.0.0/8)"},
        {"ethernet", ethernetRecord("10.66.0.1", "255.0.255.0"), "'mask' is not a contiguous netmask from /8 to /30"},
        {"ethernet", ethernetRecord("10.66.0.1", "0.0.0.0"), "'mask' is not a contiguous netmask from /8 to /30"},
        {"ethernet", ethernetRecord("10.66.0.1", "255.255.255.254"), "'mask' is not a contiguous netmask from /8 to /30"},
        {"ethernet", ethernetRecord("10.66.0.1", "254.0.0.0"), "'mask' is not a contiguous netmask from /8 to /30"},
        {"ethernet", ethernetRecord("10.66.0.0", mask), "'ip' is the network address of its subnet"},
        {"ethernet", ethernetRecord("10.66.0.255", mask), "'ip' is the broadcast address of its subnet"},
        {"ethernet", ethernetRecord("224.0.0.5", mask), "'ip' is a multicast address"},
        {"ethernet", ethernetRecord("127.0.0.2", "255.0.0.0"), "'ip' is a loopback address"},
        {"ethernet", ethernetRecord("250.1.1.1", "255.255.0.0"),
         "'ip' is a reserved or broadcast-only address (240.0.0.0/4)"},
        {"ethernet", ethernetRecord("10.66.0.1", mask, R"(,"bcast":"10.66.0.127")"),
         "'bcast' is not the broadcast address of the subnet of 'ip' and 'mask'"},
        {"ethernet", ethernetRecord("10.66.0.1", mask, R"(,"gateway":"10.66.1.1")"),
         "'gateway' is outside the subnet of 'ip' and 'mask'"},
        {"ethernet", ethernetRecord("10.66.0.1", mask, R"(,"gateway":"10.66.0.1")"),
         "'gateway' is the device's own address"},
        {"ethernet", ethernetRecord("10.66.0.1", mask, R"(,"gateway":"10.66.0.255")"),
         "'gateway' is the network or broadcast address of the subnet"},
        {"ethernet", R"({"id":"ethernet","iface":"eth0","mask":"255.255.255.0","gateway":"10.66.0.254"})",
         "'ip' is missing"},
        {"ethernet", R"({"id":"ethernet","iface":"eth0","ip":"10.66.0.1"})", "'mask' is missing"},
        // The binder reads members in any letter case: so do the checks.
        {"ethernet", R"({"ID":"ethernet","IP":"10.66.0.0","Mask":"255.255.255.0"})",
         "'ip' is the network address of its subnet"},
        {"ethernet", R"({"id":"ethernet","iface":"eth1","ip":"10.66.0.1","mask":"255.255.255.0"})",
         "'iface' must be eth0 for the ethernet record"},
        {"ethernet", ethernetRecord("999.1.1.1", mask), "'ip' is not a dotted IPv4 address"},
        {"wireless", wirelessRecord(R"("iface":"wlan1")"), "'iface' must be wlan0 for the wireless record"},
        {"wireless", wirelessRecord(R"("iface":"eth0")"), "'iface' must be wlan0 for the wireless record"},
        {"wireless", wirelessRecord(R"("ip":"999.1.1.1")"), "'ip' is not a dotted IPv4 address"},
        {"wireless", wirelessRecord(R"("ip":")" + std::string(1 << 20, '1') + "\""), "'ip' is not a dotted IPv4 address"},
        {"wireless", wirelessRecord(R"("bcast":"10.66.0")"), "'bcast' is not a dotted IPv4 address"},
        {"wireless", R"({"id":"wireless","options":{"ssid":"Stage","version":"RSN","key_mgmt":"WPA-PSK"}})",
         "Incorrect configuration data, 'psk' is missing"},
        {"wireless", R"({"id":"wireless","options":{"psk":"pass-phrase-1","version":"RSN","key_mgmt":"WPA-PSK"}})",
         "Incorrect configuration data, 'ssid' is missing"},
        // Values the supplicant would refuse the whole file for, or misread.
        {"wireless", R"({"id":"wireless","options":{"ssid":"Stage","psk":"pass-phrase-1","version":"rsn","key_mgmt":"WPA-PSK"}})",
         "Incorrect configuration data, 'version' must be RSN, WPA or WPA2"},
        {"wireless", R"({"id":"wireless","options":{"ssid":"Stage","psk":"pass-phrase-1","version":"WPA3","key_mgmt":"WPA-PSK"}})",
         "Incorrect configuration data, 'version' must be RSN, WPA or WPA2"},
        {"wireless", R"({"id":"wireless","options":{"ssid":"Stage","psk":")" + std::string(63, 'a') + R"(g","key_mgmt":"WPA-PSK"}})",
         "Incorrect configuration data, 'psk' must be 8 to 63 printable characters without quote or backslash, or "
         "64 hex digits"},
        {"wireless", R"({"id":"wireless","options":{"ssid":"Stage","psk":"pass\\phrase","key_mgmt":"WPA-PSK"}})",
         "Incorrect configuration data, 'psk' must be 8 to 63 printable characters without quote or backslash, or "
         "64 hex digits"},
        {"wireless", R"({"id":"wireless","options":{"ssid":"Stage","psk":"pass\"phrase","key_mgmt":"WPA-PSK"}})",
         "Incorrect configuration data, 'psk' must be 8 to 63 printable characters without quote or backslash, or "
         "64 hex digits"},
        {"wireless", R"({"id":"wireless","options":{"ssid":"Stage","psk":"pässphrase","key_mgmt":"WPA-PSK"}})",
         "Incorrect configuration data, 'psk' must be 8 to 63 printable characters without quote or backslash, or "
         "64 hex digits"},
        {"wireless", R"({"id":"wireless","options":{"ssid":"Stage","psk":")" + std::string(64, 'a') + R"(a","key_mgmt":"WPA-PSK"}})",
         "Incorrect configuration data, 'psk' must be 8 to 63 printable characters without quote or backslash, or "
         "64 hex digits"},
        {"wireless", R"({"id":"wireless","options":{"ssid":"üüüüüüüüüüüüüüüüü","psk":"pass-phrase-1","key_mgmt":"WPA-PSK"}})",
         "Incorrect configuration data, 'ssid' must be 1 to 32 bytes without quote, backslash or control character"},
        {"wireless", R"({"id":"wireless","options":{"ssid":"St\"age","psk":"pass-phrase-1","key_mgmt":"WPA-PSK"}})",
         "Incorrect configuration data, 'ssid' must be 1 to 32 bytes without quote, backslash or control character"},
        {"wireless", R"({"id":"wireless","options":{"ssid":"St\\age","psk":"pass-phrase-1","key_mgmt":"WPA-PSK"}})",
         "Incorrect configuration data, 'ssid' must be 1 to 32 bytes without quote, backslash or control character"},
        {"wireless", R"({"id":"wireless","options":{"ssid":"St\u0000age","psk":"pass-phrase-1","key_mgmt":"WPA-PSK"}})",
         "Incorrect configuration data, 'ssid' holds a control character"},
        {"wireless", R"({"id":"wireless","options":{"ssid":"Stage","psk":"pass\tphrase","key_mgmt":"WPA-PSK"}})",
         "Incorrect configuration data, 'psk' holds a control character"},
    };
    for (const auto &c : cases) {
        // Cut to 200 characters because one row carries an address of 1048576 digits, which would
        // flood the output of a failed check.
        SCOPED_TRACE(c.body.substr(0, 200));
        auto r = post(std::string("/network/") + c.route, c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        EXPECT_EQ(r->body, refusal(c.why));
    }
    // The state is compared after the whole table. A single accepted row would leave a command, a
    // changed file or a changed page behind.
    EXPECT_TRUE(fakeCalls().empty()) << "no remount, no restart, no reboot";
    EXPECT_EQ(readFile("/etc/network/interfaces.templ"), "old boot file\n");
    EXPECT_EQ(readFile("/tmp/interfaces"), "old live file\n");
    EXPECT_EQ(readFile("/etc/wpa_supplicant.conf"), "old supplicant\n");
    EXPECT_EQ(readFile(kData + "/cfg/network.json"), kDefaultNetwork);
    // The pages come from the running server, so equal replies show that no refused record stayed
    // in its memory either.
    EXPECT_EQ(page("ethernet"), ethernetBefore);
    EXPECT_EQ(page("wireless"), wirelessBefore);
}

// A record that lacks a value of an optional line (gateway, broadcast,
// protocol) gets no such line; members in another letter case fill their
// placeholders; a template placeholder that no member fills refuses the
// update. No file the device boots from holds a placeholder.
TEST_F(AdminSystem, BootFilesNeverHoldAPlaceholder)
{
    // The part that the Ethernet rows share, up to the netmask. Rows append the optional broadcast
    // and gateway lines and then ethTail, so a line missing from the record is simply missing from
    // the expected text.
    const std::string ethHead = std::string(kIfHead) + "auto eth0\niface eth0 inet static\n\taddress 10.66.0.1\n"
                                                        "\tnetmask 255.255.255.0\n";
    const std::string ethTail = "\thostname INITDEVICE\n\t# INITDEVICE\n";
    const std::string wpaHead = std::string(kWpaHead) + "network={\n\tssid=\"Stage\"\n\tpsk=\"pass-phrase-1\"\n";
    // `file` decides how a row is judged: with a path, `text` is the full content expected there;
    // without one, the update must be refused and `text` is the reason.
    const struct {
        const char *what;
        const char *route;
        const char *templateName;    // a template put in place of the usual one, or none
        const char *templateText;
        std::string body;
        const char *file;            // the file written, or none when refused
        std::string text;            // its text, or the reason of the refusal
    } cases[] = {
        {"no gateway", "ethernet", nullptr, nullptr,
         ethernetRecord("10.66.0.1", "255.255.255.0", R"(,"bcast":"10.66.0.255")"), "/etc/network/interfaces.templ",
         ethHead + "\tbroadcast 10.66.0.255\n" + ethTail},
        {"an empty gateway", "ethernet", nullptr, nullptr,
         ethernetRecord("10.66.0.1", "255.255.255.0", R"(,"bcast":"10.66.0.255","gateway":"")"),
         "/etc/network/interfaces.templ", ethHead + "\tbroadcast 10.66.0.255\n" + ethTail},
        {"no broadcast", "ethernet", nullptr, nullptr,
         ethernetRecord("10.66.0.1", "255.255.255.0", R"(,"gateway":"10.66.0.254")"), "/etc/network/interfaces.templ",
         ethHead + "\tgateway 10.66.0.254\n" + ethTail},
        {"members in another letter case", "ethernet", nullptr, nullptr,
         R"({"Id":"ethernet","IP":"10.66.0.1","MASK":"255.255.255.0","Bcast":"10.66.0.255","Gateway":"10.66.0.254"})",
         "/etc/network/interfaces.templ",
         ethHead + "\tbroadcast 10.66.0.255\n\tgateway 10.66.0.254\n" + ethTail},
        {"a placeholder no member fills", "ethernet", "eth0-static.conf",
         "auto eth0\niface eth0 inet static\n\taddress %ip%\n\tnetmask %mask%\n\tdns-nameservers %dns%\n",
         ethernetRecord("10.66.0.1", "255.255.255.0"), nullptr, "Incorrect configuration data, 'dns' is missing"},
        {"no protocol", "wireless", nullptr, nullptr,
         R"({"id":"wireless","options":{"ssid":"Stage","psk":"pass-phrase-1","key_mgmt":"WPA-PSK"}})",
         "/etc/wpa_supplicant.conf", wpaHead + "\tkey_mgmt=WPA-PSK\n}\n"},
        {"a wireless placeholder no option fills", "wireless", "wpa-psk.conf",
         "network={\n\tssid=\"%ssid%\"\n\tpsk=\"%psk%\"\n\tpriority=%priority%\n}\n",
         R"({"id":"wireless","options":{"ssid":"Stage","psk":"pass-phrase-1","key_mgmt":"WPA-PSK"}})", nullptr,
         "Incorrect configuration data, 'priority' is missing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Both usual templates are written again for each row, since an earlier row may have put
        // its own in place. The server is not restarted, so it has to read the templates when the
        // update comes.
        writeFile(kData + "/template/eth0-static.conf", kEthStatic);
        writeFile(kData + "/template/wpa-psk.conf", kWpaPsk);
        if (c.templateName)
            writeFile(kData + "/template/" + c.templateName, c.templateText);
        // The old contents are planted again as well, so the refused rows can prove that neither
        // file was touched.
        writeFile("/etc/network/interfaces.templ", "old boot file\n");
        writeFile("/etc/wpa_supplicant.conf", "old supplicant\n");
        clearCalls();
        auto r = post(std::string("/network/") + c.route, c.body);
        ASSERT_TRUE(r);
        if (!c.file) {
            EXPECT_EQ(r->status, 500);
            EXPECT_EQ(r->body, refusal(c.text));
            // The unfilled mark has to be noticed before the first remount, so no command may have
            // run.
            EXPECT_TRUE(fakeCalls().empty());
            EXPECT_EQ(readFile("/etc/network/interfaces.templ"), "old boot file\n");
            EXPECT_EQ(readFile("/etc/wpa_supplicant.conf"), "old supplicant\n");
            continue;
        }
        EXPECT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(readFile(c.file), c.text);
        // An Ethernet update also writes the live file, which differs from the boot file in the
        // hostname. Both are then applied with ifupdown.
        if (std::string(c.route) == "ethernet") {
            std::string device = c.text;
            device.replace(device.find("INITDEVICE"), 10, "Recorder");
            EXPECT_EQ(readFile("/tmp/interfaces"), device);
            for (const char *file : {c.file, "/tmp/interfaces"}) {
                const auto applied = readers::applyInterfacesFile(file);
                EXPECT_TRUE(applied.applied) << file << "\n" << applied.output;
            }
            // Waiting here keeps this row's late reboot out of the log that the next row clears
            // and checks.
            ASSERT_TRUE(waitCall({"reboot", "-f"}));
        } else {
            const auto read = readers::readSupplicantFile(c.file);
            EXPECT_TRUE(read.parsed) << read.output;
        }
    }
}

// The device's own template of that name.
std::string deviceTemplate(const std::string &name)
{
    return readFile(std::string(VOMIRA_DEVICE_TEMPLATES) + "/" + name);
}

// Every kind of record an installer posts, with the device's own templates:
// wpa_supplicant reads the supplicant file with the posted network name and
// pass phrase (a raw key of 64 hex digits as the key), and ifupdown applies
// both interfaces files, eth0 then holding the posted address, prefix and
// broadcast and a default route via the posted gateway, none without one.
TEST_F(AdminSystem, AcceptedRecordsAreReadByTheSystemAsPosted)
{
    // The tools are a precondition, and their absence fails the test with a hint instead of
    // letting the later checks fail in unclear ways.
    ASSERT_TRUE(readers::installed()) << "wpa_supplicant or ifupdown is missing: run tools/install-deps";
    for (const char *name : {"wpa_supplicant.conf", "wpa-psk.conf", "interfaces", "eth0-static.conf"})
        writeFile(kData + "/template/" + name, deviceTemplate(name));
    // Exactly 64 hex digits are taken as a raw key; 63 characters are the longest pass phrase. The
    // table holds one value on each side of that border.
    const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::string upperKey = "0123456789ABCDEF0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
    const std::string long63(63, 'q');
    // The expected protocol is the form the supplicant prints: RSN and WPA2 both come out as 0x2,
    // WPA as 0x1. An empty version means that the option is not posted at all.
    const struct {
        std::string ssid, psk, version;
        const char *proto; // as the supplicant prints what it read; none without a version
    } wireless[] = {
        {"Stage Left", "s3cret-pass", "RSN", "proto: 0x2"},
        {"Bob's $Stage", "it's $5 a pass", "WPA", "proto: 0x1"},
        {"Bühne Ost", "12345678", "", ""},
        {"üüüüüüüüüüüüüüüü", long63, "WPA2", "proto: 0x2"},
        {"S", "        ", "RSN", "proto: 0x2"},
        {"Stage #2 = 'A'", "#pass#word = $HOME", "RSN", "proto: 0x2"},
        {"100% Stage", "50%off%deal", "RSN", "proto: 0x2"},
        {"Raw", key, "RSN", "proto: 0x2"},
        {"Raw upper", upperKey, "", ""},
    };
    for (const auto &c : wireless) {
        SCOPED_TRACE(c.ssid + " / " + c.psk);
        // The values are pasted into JSON without escaping, so names and pass phrases in the table
        // must not contain a quote or backslash. An "ü" takes two bytes in UTF-8, so the 32-byte
        // limit of an SSID is reached with 16 of them.
        std::string options = R"("ssid":")" + c.ssid + R"(","psk":")" + c.psk + R"(","key_mgmt":"WPA-PSK")";
        if (!c.version.empty())
            options += R"(,"version":")" + c.version + "\"";
        auto r = post("/network/wireless", R"({"id":"wireless","iface":"wlan0","options":{)" + options + "}}");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        const auto read = readers::readSupplicantFile("/etc/wpa_supplicant.conf");
        EXPECT_TRUE(read.parsed) << read.output;
        // Exactly one network: a value that ended its quotes early could add a second block or
        // damage this one.
        EXPECT_EQ(read.networks, 1) << read.output;
        EXPECT_EQ(read.ssid, c.ssid) << read.output;
        // A 64-character value must arrive as the raw key and leave the pass phrase empty. The
        // reader gives the key in lower case, so the expectation is lowered too. The cast matters
        // because tolower is undefined for negative char values.
        if (c.psk.size() == 64) {
            std::string lowerKey = c.psk;
            for (char &ch : lowerKey)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            EXPECT_EQ(read.rawKey, lowerKey) << read.output;
            EXPECT_EQ(read.passphrase, "") << read.output;
        } else {
            EXPECT_EQ(read.passphrase, c.psk) << read.output;
        }
        EXPECT_EQ(read.proto, c.proto) << read.output;
    }

    const struct {
        std::string body;
        const char *address; // as ip shows eth0 afterwards
        const char *gateway; // of the default route, or none
    } ethernet[] = {
        {R"({"id":"ethernet","iface":"eth0","ip":"10.66.0.1","mask":"255.255.255.0","bcast":"10.66.0.255","gateway":"10.66.0.254"})",
         "10.66.0.1/24 brd 10.66.0.255", "10.66.0.254"},
        {R"({"id":"ethernet","ip":"10.1.2.3","mask":"255.0.0.0"})", "10.1.2.3/8 brd 10.255.255.255", ""},
        {R"({"id":"ethernet","ip":"192.168.7.1","mask":"255.255.255.252","gateway":"192.168.7.2"})",
         "192.168.7.1/30 brd 192.168.7.3", "192.168.7.2"},
        {R"({"id":"ethernet","ip":"169.254.10.20","mask":"255.255.0.0","gateway":""})", "169.254.10.20/16 brd 169.254.255.255",
         ""},
        {R"({"id":"ethernet","ip":"172.16.1.0","mask":"255.255.0.0","gateway":"172.16.0.1"})",
         "172.16.1.0/16 brd 172.16.255.255", "172.16.0.1"},
        {R"({"ID":"ethernet","IP":"10.20.3.255","Mask":"255.255.0.0","Bcast":"10.20.255.255","Gateway":"10.20.0.1"})",
         "10.20.3.255/16 brd 10.20.255.255", "10.20.0.1"},
    };
    for (const auto &c : ethernet) {
        SCOPED_TRACE(c.body);
        clearCalls();
        auto r = post("/network/ethernet", c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        // The boot file and the live file must lead to the same address and route. An empty
        // expected gateway means that no default route may exist.
        for (const char *file : {"/etc/network/interfaces.templ", "/tmp/interfaces"}) {
            const auto applied = readers::applyInterfacesFile(file);
            EXPECT_TRUE(applied.applied) << file << "\n" << applied.output;
            EXPECT_EQ(applied.address, c.address) << file << "\n" << applied.output;
            EXPECT_EQ(applied.gateway, c.gateway) << file << "\n" << applied.output;
        }
        // The reboot has to be in the log before the next row clears it, or it would be counted
        // there.
        ASSERT_TRUE(waitCall({"reboot", "-f"}));
    }
}

// An Ethernet update that fails at any step up to the read-only remount is no
// change: the files the device boots from and ifup reads keep the old setting,
// no temporary file stays, the root file system is locked again, and neither
// the interface nor the device restarts.
TEST_F(AdminSystem, FailedEthernetUpdateLeavesTheOldSettingInForce)
{
    // A mount that fails only to lock the root file system again.
    const std::string bin = "/tmp/ro-remount-fails";
    // The script first calls the sandbox's fake mount, so the call is still logged, and passes its
    // failure on. Its last test is false when the second argument is "remount,ro", so locking
    // fails while unlocking works.
    writeFile(bin + "/mount", "#!/bin/bash\n/sandbox/fakebin/mount \"$@\" || exit\n[ \"$2\" != remount,ro ]\n", 0755);
    const char *const path = std::getenv("PATH");
    // The rows follow the update from creating the first temporary file to the final lock. For a
    // failing file call the normal pair of remounts is expected. When locking itself fails, the
    // read-only remount appears twice, since it is tried again.
    const struct {
        const char *what;
        const char *op;    // the file call that fails, or none
        const char *match; // a part of its path
        int err;
        Calls calls;       // the commands run
    } cases[] = {
        {"creating the boot file's temporary file", "open", "/etc/network/interfaces.templ.tmp", EACCES, kRemount},
        {"writing it", "write", "/etc/network/interfaces.templ.tmp", ENOSPC, kRemount},
        {"flushing it", "fsync", "/etc/network/interfaces.templ.tmp", EIO, kRemount},
        {"creating the live file's temporary file", "open", "/tmp/interfaces.tmp", EACCES, kRemount},
        {"writing it", "write", "/tmp/interfaces.tmp", ENOSPC, kRemount},
        {"flushing it", "fsync", "/tmp/interfaces.tmp", EIO, kRemount},
        {"renaming the live file into place", "rename", "/tmp/interfaces.tmp", EIO, kRemount},
        {"renaming the boot file into place", "rename", "/etc/network/interfaces.templ.tmp", EIO, kRemount},
        {"locking the root file system again", nullptr, nullptr, 0,
         {{"mount", "-o", "remount,rw", "/"}, {"mount", "-o", "remount,ro", "/"}, {"mount", "-o", "remount,ro", "/"}}},
    };
    // The two old files differ in the hostname line, so a mix-up between them would be noticed.
    const std::string boot = std::string(kIfHead) + "auto eth0\niface eth0 inet static\n\taddress 10.66.0.1\n";
    const std::string live = boot + "\thostname Recorder\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what + std::string(" ") + (c.match ? c.match : ""));
        // A preloaded library and a changed PATH take effect when a process starts, so each row
        // needs a new server.
        server.stop();
        // A copy, so that the fault of this row does not stay in the options used for the plain
        // start at the end.
        vxtest::ServerProcess::Options gated = options;
        // For a file call, the preloaded gate gets the operation, a part of the path and the errno
        // to fail with. The row without one puts the directory of the mount script at the front of
        // PATH instead.
        if (c.op)
            gated.env = {"LD_PRELOAD=" + vxtest::buildDir() + "/tests/libfile_gate.so", std::string("FILE_GATE_OP=") + c.op,
                         std::string("FILE_GATE_MATCH=") + c.match, "FILE_GATE_FAIL=" + std::to_string(c.err)};
        else
            gated.env = {"PATH=" + bin + ":" + (path ? path : "")};
        ASSERT_TRUE(server.start(gated)) << readFile("/sandbox/server.stderr");
        // Written after the start, so these are exactly the contents the update meets.
        writeFile("/etc/network/interfaces.templ", boot);
        writeFile("/tmp/interfaces", live);
        auto before = get("/network/ethernet");
        ASSERT_TRUE(before);
        clearCalls();
        // The record differs from the old one in its address and in its options. The page takes
        // the address from the live interface, so the options are what would reveal a new record
        // kept in memory.
        auto r = post("/network/ethernet",
                      ethernetRecord("10.66.0.7", "255.255.255.0", R"(,"gateway":"10.66.0.254","options":{"a":"b"})"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        EXPECT_EQ(r->body, envelope(500, "Network, update failed"));
        EXPECT_EQ(readFile("/etc/network/interfaces.templ"), boot);
        EXPECT_EQ(readFile("/tmp/interfaces"), live);
        // Whatever step failed, both temporary names must be gone, including the one that was
        // complete and merely waiting for its rename.
        EXPECT_FALSE(fileExists("/etc/network/interfaces.templ.tmp"));
        EXPECT_FALSE(fileExists("/tmp/interfaces.tmp"));
        // An exact comparison: besides the remounts there must be no ifdown, ifup or reboot.
        EXPECT_EQ(fakeCalls(), c.calls);
        // The record shown is the old one too.
        auto after = get("/network/ethernet");
        ASSERT_TRUE(after);
        EXPECT_EQ(after->body, before->body);
    }
    server.stop();
    ASSERT_TRUE(server.start(options)) << readFile("/sandbox/server.stderr");
}

// A short name that could break out of its line in /tmp/interfaces refuses
// the Ethernet update before anything is written.
class AdminUnsafeShortName : public AdminSystem, public ::testing::WithParamInterface<const char *> {
protected:
    void prepare() override
    {
        // The parameter is pasted into the JSON text as it stands. The names are raw strings, so
        // \n is a backslash and an n here and becomes a line break when the server parses the
        // file.
        writeFile(kData + "/cfg/brand.json", std::string(R"({"short_name":")") + GetParam() + R"(","modules":["recorder"]})");
    }
};

TEST_P(AdminUnsafeShortName, RefusesTheEthernetUpdate)
{
    auto r = post("/network/ethernet", R"({"id":"ethernet","ip":"10.66.0.1","mask":"255.255.255.0",)"
                                       R"("iface":"eth0","gateway":"10.66.0.254"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, envelope(500, "Network, update failed"));
    // The name is refused before the file system is unlocked, so not even the remounts may appear.
    EXPECT_TRUE(fakeCalls().empty()) << "no remount, no restart";
    // SetUp removed both files, so their mere existence would mean that the update had written
    // them.
    EXPECT_FALSE(fileExists("/etc/network/interfaces.templ"));
    EXPECT_FALSE(fileExists("/tmp/interfaces"));
}

// JSON texts of the names: a line break, a carriage return, a tab, another
// control character, a quote, a backslash.
INSTANTIATE_TEST_SUITE_P(Names, AdminUnsafeShortName,
                         ::testing::Values(R"(Rec\nauto evil)", R"(Rec\r)", R"(Rec\tx)", R"(Rec\u0001)", R"(Rec\"x)",
                                           R"(Rec\\x)"));

TEST_F(AdminSystem, FailedRestartAndRemountAreReported)
{
    // ifup fails after the files are in place. Unlike the failures before that point, this one
    // does not bring the old files back; the request just answers 500.
    fake("ifup", "rc", "1");
    auto r = post("/network/ethernet", R"({"id":"ethernet","ip":"10.66.0.1","mask":"255.255.255.0",)"
                                       R"("iface":"eth0","gateway":"10.66.0.254"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, envelope(500, "Network, update failed"));
    EXPECT_TRUE(fileExists("/etc/network/interfaces.templ")) << "new files stay when the restart fails";

    // Reconnecting restarts the wireless service without writing a file and has an error text of
    // its own.
    fake("start", "rc", "1");
    r = put("/network/wireless/reconnect");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, envelope(500, "Wifi network could not be established with specified data. Probably you "
                                     "entered incorrect SSID/Password."));
    // The fake start command works again from here. The failing ifup stays set, which does not
    // matter for a wireless restart.
    removeFile("/sandbox/fakes/start.rc");
    clearCalls();
    r = put("/network/wireless/reconnect");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(fakeCalls(), (Calls{{"stop", "wireless-network"}, {"start", "wireless-network"}}));

    // A failed write inside the remount still remounts read-only.
    clearCalls();
    ::mkdir("/etc/wpa_supplicant.conf.new", 0755);
    // A directory with the temporary file's name makes its creation fail. It is removed straight
    // after the request, before a failed check could end the test and leave it behind.
    r = post("/network/wireless", R"({"id":"wireless","options":{"ssid":"x","psk":"12345678","key_mgmt":"WPA-PSK"}})");
    ::rmdir("/etc/wpa_supplicant.conf.new");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    // Both remounts and no stop or start: the write failed in between, and the service keeps
    // running with the old file.
    EXPECT_EQ(fakeCalls(), kRemount);
    EXPECT_EQ(readFile("/etc/wpa_supplicant.conf"), "old supplicant\n");
}

// The text after `key` up to the next quote; "" when `key` is not there.
std::string quotedAfter(const std::string &text, const std::string &key)
{
    const size_t at = text.find(key);
    if (at == std::string::npos)
        return "";
    // Counts from behind the key to the next quote: in ssid="VOM1" with the key ssid=" that is 10
    // - 0 - 6 = 4 characters. Without a closing quote the length becomes huge, and substr then
    // returns the rest of the text.
    return text.substr(at + key.size(), text.find('"', at + key.size()) - at - key.size());
}

// A Wi-Fi change that fails or is cut short by a kill -9 of the server: once
// the server has started again, the wireless record shows the network that
// the supplicant file makes the device join.
TEST_F(AdminSystem, WirelessRecordShowsWhatTheSupplicantFileJoinsAfterARestart)
{
    // `command`, `what` and `value` go to fake(); `heldRename` names the rename at which the
    // server is stopped and killed. `joinsNew` is the expected outcome: true when the supplicant
    // file was already replaced at the moment of the failure.
    struct Case {
        const char *name;
        const char *command, *what, *value; // a fake command's behaviour, or none
        const char *heldRename;             // the server is killed at the rename of this file, or none
        bool killInRestart;                 // ... or while the interface restarts
        bool joinsNew;                      // the supplicant file then holds the new network
    };
    // The supplicant file is replaced before the list, and the rows cut that sequence on both
    // sides. Killed between the two, the list on disk is still the old one, and the next start has
    // to bring the record in line with the supplicant file.
    const Case cases[] = {
        {"the restart fails", "start", "rc", "1", nullptr, false, true},
        {"killed in the restart", "start", "sleep", "30", nullptr, true, true},
        {"killed before the supplicant file is replaced", nullptr, nullptr, nullptr, "/etc/wpa_supplicant.conf.new",
         false, false},
        {"killed after the supplicant file, before the list", nullptr, nullptr, nullptr, "/cfg/network.json.tmp", false,
         true},
        {"the remount fails", "mount", "rc", "1", nullptr, false, false},
    };
    // The gate creates this file when the server reaches the held rename, which tells the test
    // that the moment for the kill has come.
    const std::string mark = "/tmp/network-gate-held";
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row posts another name ("Stage 1", "Stage 2" and so on), so a record left over from
        // an earlier row cannot pass for the new one.
        const std::string ssid = "Stage " + std::to_string(++n);
        // The network joined before this row. In the first row the file holds no ssid, so this is
        // empty, as is the SSID of the default record.
        const std::string before = quotedAfter(readFile("/etc/wpa_supplicant.conf"), "ssid=\"");
        if (c.heldRename) {
            // A mark from an earlier row would end the wait below before this server has reached
            // its rename.
            removeFile(mark);
            server.stop();
            vxtest::ServerProcess::Options gated = options;
            gated.env = {"LD_PRELOAD=" + vxtest::buildDir() + "/tests/libfile_gate.so", "FILE_GATE_OP=rename",
                         std::string("FILE_GATE_MATCH=") + c.heldRename, "FILE_GATE_MARK=" + mark};
            ASSERT_TRUE(server.start(gated)) << readFile("/sandbox/server.stderr");
        }
        if (c.command)
            fake(c.command, c.what, c.value);
        clearCalls();
        const std::string body = R"({"id":"wireless","iface":"wlan0","options":{"ssid":")" + ssid +
                                 R"(","psk":"pass-phrase-1","version":"RSN","key_mgmt":"WPA-PSK"}})";
        if (c.heldRename || c.killInRestart) {
            // The request runs in its own thread because it is still open when the server is
            // killed. Its result is dropped, since no reply is expected.
            std::thread poster([&] { (void)post("/network/wireless", body); });
            if (c.heldRename)
                EXPECT_TRUE(vxtest::waitFor([&] { return fileExists(mark); }, std::chrono::seconds(30)));
            else
                EXPECT_TRUE(waitCall({"start", "wireless-network"}));
            ::kill(server.pid(), SIGKILL);
            // The thread uses local variables by reference, so it has to end before the row goes
            // on.
            poster.join();
        } else {
            auto r = post("/network/wireless", body);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 500) << r->body;
            // Before any restart, too.
            auto wl = get("/network/wireless");
            ASSERT_TRUE(wl);
            // The running server must agree with the supplicant file as well: the new name after a
            // failed restart, the old one after a failed remount.
            EXPECT_EQ(quotedAfter(wl->body, R"("ssid":")"), c.joinsNew ? ssid : before) << wl->body;
        }
        server.stop();
        // Takes back the faults before the restart, so the delay or failure of this row does not
        // reach the new start or the next row.
        ASSERT_EQ(std::system("rm -f /sandbox/fakes/*"), 0);
        ASSERT_TRUE(server.start(options)) << readFile("/sandbox/server.stderr");

        const std::string joined = quotedAfter(readFile("/etc/wpa_supplicant.conf"), "ssid=\"");
        EXPECT_EQ(joined, c.joinsNew ? ssid : before);
        auto wl = get("/network/wireless");
        ASSERT_TRUE(wl);
        EXPECT_EQ(wl->status, 200);
        // The real point of the test: the page and the supplicant file name the same network,
        // whichever of the two it is.
        EXPECT_EQ(quotedAfter(wl->body, R"("ssid":")"), joined) << wl->body;
        // A server killed at the rename of the list leaves this temporary file on disk. The new
        // start must have removed it.
        EXPECT_FALSE(fileExists(kData + "/cfg/network.json.tmp"));
    }
}

TEST_F(AdminSystem, WirelessResetUsesTheDeviceSettings)
{
    // The test did not write this file; the server created it during its start. It holds a pass
    // phrase, so its mode is restricted like that of the list.
    EXPECT_EQ(fileMode(kData + "/cfg/wireless_reset.json"), 0600u);
    auto r = put("/network/wireless/reset");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(readFile("/etc/wpa_supplicant.conf"),
              std::string(kWpaHead) +
                  "network={\n\tssid=\"VOM1\"\n\tpsk=\"quietharbour\"\n\tproto=RSN\n\tkey_mgmt=WPA-PSK\n}\n");
    // The default list, but for the wireless record: the network the device now joins.
    EXPECT_EQ(readFile(kData + "/cfg/network.json"),
              R"({"network":[{"id":"wireless","ip":"","mask":"","bcast":"","iface":"wlan0","options":)"
              R"({"key_mgmt":"WPA-PSK","psk":"quietharbour","ssid":"VOM1","version":"RSN"}},)"
              R"({"id":"ethernet","ip":"","mask":"","bcast":"","iface":"eth0","options":null}]})");
    EXPECT_EQ(fileMode(kData + "/cfg/network.json"), 0600u);
    // The reset ends in a reboot, which may be logged after the reply.
    ASSERT_TRUE(waitCall({"reboot", "-f"}));
    EXPECT_EQ(vxtest::syslogText().find("quietharbour"), std::string::npos);

    // The server keeps running, so the changed values in the supplicant file show that the reset
    // settings are read again for each reset and not held from the start.
    writeFile(kData + "/cfg/wireless_reset.json", R"({"ssid":"Backstage","psk":"other-pass"})", 0600);
    r = put("/network/wireless/reset");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(readFile("/etc/wpa_supplicant.conf").find("ssid=\"Backstage\"\n\tpsk=\"other-pass\""),
              std::string::npos);

    // With the stored list gone the wireless record cannot be updated, and the reset reports
    // failure instead of making up a new list.
    removeFile(kData + "/cfg/network.json");
    r = put("/network/wireless/reset");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, envelope(500, "Wireless reset unsuccessful"));
}

// The reboot after a reset starts the server again from the stored list: the
// page names the network that the supplicant file makes the device join.
TEST_F(AdminSystem, AfterAResetAndItsRebootThePageNamesTheJoinedNetwork)
{
    // A network joined before, so that a stale record would show.
    auto r = post("/network/wireless", R"({"id":"wireless","iface":"wlan0","options":{"ssid":"Stage Left",)"
                                       R"("psk":"s3cret-pass","version":"RSN","key_mgmt":"WPA-PSK"}})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    clearCalls();
    r = put("/network/wireless/reset");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    ASSERT_TRUE(waitCall({"reboot", "-f"}));
    // The reboot command is a fake, so the test stops and starts the server itself. What the page
    // shows afterwards can come just from files.
    server.stop();
    ASSERT_TRUE(server.start(options)) << readFile("/sandbox/server.stderr");

    const std::string joined = quotedAfter(readFile("/etc/wpa_supplicant.conf"), "ssid=\"");
    // Checked by name first. Otherwise two equal but wrong values, such as two empty ones, would
    // satisfy the comparison with the page.
    EXPECT_EQ(joined, "VOM1");
    auto wl = get("/network/wireless");
    ASSERT_TRUE(wl);
    EXPECT_EQ(wl->status, 200);
    EXPECT_EQ(quotedAfter(wl->body, R"("ssid":")"), joined) << wl->body;
    EXPECT_NE(wl->body.find(R"("psk":"")"), std::string::npos) << wl->body;
}

// ---- system ----

TEST_F(AdminSystem, RebootAnswersFirst)
{
    auto r = put("/system/reboot");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "");
    // The reply is already here when the wait begins. The exact list after it shows that a plain
    // reboot does not remount the file system.
    ASSERT_TRUE(waitCall({"reboot", "-f"}));
    EXPECT_EQ(fakeCalls(), (Calls{{"reboot", "-f"}}));
}

TEST_F(AdminSystem, RestoreToDefaults)
{
    // The action and the availability check share this refusal, so a client can ask first and get
    // the same answer as from trying.
    const std::string unavailable = envelope(404, "Default settings restoring not available for this device");
    auto r = put("/system/restore");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, unavailable);
    r = get("/system/is_restore_available");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, unavailable);
    EXPECT_TRUE(fakeCalls().empty());

    // The content of the two files plays no part here; their presence turns the refusal into a
    // 200.
    writeFile("/default_settings/default_settings.conf", "x");
    writeFile("/etc/init/restore_to_default.conf", "x");
    r = get("/system/is_restore_available");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);

    // When unlocking fails, the restore must stop with its own message. The fault is removed below
    // so that the next attempt can succeed.
    fake("mount", "rc", "1");
    r = put("/system/restore");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, envelope(500, "Can't unlock filesystem for write, possible system corrupted"));
    removeFile("/sandbox/fakes/mount.rc");

    // Old content in the marker must be cut off: the file is expected to be empty afterwards and
    // not merely to exist.
    writeFile("/restore_default_settings", "stale");
    clearCalls();
    r = put("/system/restore");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(readFile("/restore_default_settings"), "");
    ASSERT_TRUE(waitCall({"reboot", "-f"}));
    // The marker is written between the two remounts, and the reboot follows once the file system
    // is locked again.
    Calls want = kRemount;
    want.push_back({"reboot", "-f"});
    EXPECT_EQ(fakeCalls(), want);
}

TEST_F(AdminSystem, RestoreMarkerThatIsNoRegularFileIsRefusedAtOnce)
{
    writeFile("/default_settings/default_settings.conf", "x");
    writeFile("/etc/init/restore_to_default.conf", "x");
    // The sandbox binds a file at the marker's path; another node is bound
    // over it within the sandbox's own mount namespace.
    const char *const marker = "/restore_default_settings";
    const std::string fifo = "/tmp/restore-marker.fifo";
    removeFile(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    struct Case {
        const char *what;
        std::string node;
        bool reader; // the test holds the FIFO open for reading
        mode_t type;
    };
    // A FIFO nobody reads would block an ordinary open for writing. With a reader, or with a
    // device, such an open succeeds, so these rows need a check of the node's type to be refused.
    const Case cases[] = {
        {"FIFO nobody reads", fifo, false, S_IFIFO},
        {"FIFO with a reader", fifo, true, S_IFIFO},
        {"device", "/dev/null", false, S_IFCHR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Covers the marker with the row's node without removing the file below it; the detach
        // after the request uncovers it again.
        ASSERT_EQ(::mount(c.node.c_str(), marker, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        // O_NONBLOCK lets this open return although there is no writer yet. The descriptor is held
        // during the request, so the server finds a FIFO that has a reader.
        const int reader = c.reader ? ::open(marker, O_RDONLY | O_NONBLOCK) : -1;
        clearCalls();
        // A request that waited on the marker would get no reply (the client
        // gives up after 30 s) and hold the API lock meanwhile.
        auto r = put("/system/restore");
        // A request that needs the API lock, sent right behind the restore: it gets its reply if
        // the restore has let go of the lock.
        auto locked = get("/playlists");
        struct stat st {};
        // The node is examined while it is still mounted. The checks wait until the descriptor is
        // closed and the mount undone, so a failed ASSERT cannot leave the node in place for later
        // tests.
        const int statted = ::stat(marker, &st);
        if (reader >= 0)
            ::close(reader);
        ::umount2(marker, MNT_DETACH);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404);
        EXPECT_EQ(r->body, envelope(404, "Can't create restore file on file system"));
        ASSERT_TRUE(locked);
        EXPECT_EQ(locked->status, 200);
        // Remounted read-only again; no reboot asked for; the node untouched.
        EXPECT_EQ(fakeCalls(), kRemount);
        ASSERT_EQ(statted, 0);
        // Still a node of the same type: the server has not replaced it with a regular file.
        EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    }
    removeFile(fifo);
}

TEST_F(AdminSystem, FeatureChecks)
{
    // The device sandbox shares the host's zone database (tools/install-deps
    // installs tzdata), so the check must find it.
    ASSERT_TRUE(fileExists("/usr/share/zoneinfo/GMT")) << "tzdata missing";
    auto z = get("/system/is_zoneinfo_available");
    ASSERT_TRUE(z);
    EXPECT_EQ(z->status, 200);
    EXPECT_EQ(z->body, "");
    // This sandbox has no hardware clock, which is also why the date tests below expect a date
    // command without an hwclock call.
    auto rtc = get("/system/is_rtc_available");
    ASSERT_TRUE(rtc);
    EXPECT_EQ(rtc->status, 404);
    EXPECT_EQ(rtc->body, envelope(404, "RTC not available for this device"));
}

TEST_F(AdminSystem, DateTimeUpdate)
{
    const std::string when = "Fri Jun 3 2022 09:05:07 EEST+0300";
    auto r = post("/system/datetime", R"({"DateTime":")" + when + R"(","TimeZone":"Europe/Helsinki"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    // The text is handed to date as a single argument, exactly as it was posted.
    EXPECT_EQ(fakeCalls(), (Calls{{"date", "-s", when}}));
    EXPECT_TRUE(vxtest::syslogHas("[UpdateDateTime] no RTC clock found"));
    // The zone is stored for the next start, next to the other setting of the same file, which
    // must be preserved.
    EXPECT_EQ(readFile(kData + "/cfg/frontend.json"), R"({"FrontendModuleName":"zavereve","TimeZone":"Europe/Helsinki"})");
    auto g = get("/system/datetime");
    ASSERT_TRUE(g);
    EXPECT_NE(g->body.find(R"("timezone": "Europe/Helsinki")"), std::string::npos) << g->body;

    // A bad date: TZ already holds the new zone, the file keeps the old one.
    clearCalls();
    r = post("/system/datetime", R"({"DateTime":"yesterday","TimeZone":"Asia/Tokyo"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    // Just the beginning is compared; behind it comes a description of the fault that this test
    // does not fix.
    EXPECT_EQ(r->body.rfind(R"({"Code":400,"Message":"Invalid data: )", 0), 0u) << r->body;
    g = get("/system/datetime");
    ASSERT_TRUE(g);
    EXPECT_NE(g->body.find(R"("timezone": "Asia/Tokyo")"), std::string::npos) << g->body;
    // The two places differ on purpose now: the running server already uses Asia/Tokyo, the file
    // still says Europe/Helsinki. The checks below rely on both values to notice a change.
    EXPECT_NE(readFile(kData + "/cfg/frontend.json").find("Europe/Helsinki"), std::string::npos);
    EXPECT_TRUE(fakeCalls().empty());

    // Not a zone name at all: refused before TZ changes (texts as JSON).
    const char *badZones[] = {"../../etc/passwd", "/etc/localtime", "Europe/Riga\\nx", "a b", "Europe/../UTC"};
    // An absolute path, two with "..", a name with a blank and one with a line break. That one is
    // written with a double backslash, so JSON receives \n and decodes it.
    for (const char *z : badZones) {
        r = post("/system/datetime", R"({"DateTime":")" + when + R"(","TimeZone":")" + z + "\"}");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << z;
        EXPECT_EQ(r->body.rfind(R"({"Code":400,"Message":"Invalid data: )", 0), 0u) << r->body;
    }
    // Still the zone from the refused date above, so none of the bad names has reached TZ.
    g = get("/system/datetime");
    ASSERT_TRUE(g);
    EXPECT_NE(g->body.find(R"("timezone": "Asia/Tokyo")"), std::string::npos) << g->body;
    EXPECT_TRUE(fakeCalls().empty());

    // A well-formed zone that the zone database lacks is refused like a bad
    // name: TZ, the stored zone and the date stay as they were.
    r = post("/system/datetime", R"({"DateTime":")" + when + R"(","TimeZone":"Mars/Olympus"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, envelope(400, "Can't change timezone to Mars/Olympus"));
    g = get("/system/datetime");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, 200);
    EXPECT_NE(g->body.find(R"("timezone": "Asia/Tokyo")"), std::string::npos) << g->body;
    EXPECT_NE(readFile(kData + "/cfg/frontend.json").find("Europe/Helsinki"), std::string::npos);
    EXPECT_TRUE(fakeCalls().empty());

    // Without a zone only the date is set.
    clearCalls();
    // date fails with status 1, and the message carries that status. The call itself is logged,
    // since the command did run.
    fake("date", "rc", "1");
    r = post("/system/datetime", R"({"DateTime":")" + when + R"("})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, envelope(500, "Can't update system date and time: exit status 1"));
    EXPECT_EQ(fakeCalls(), (Calls{{"date", "-s", when}}));

    // A number where a text is expected is the client's mistake and so a 400, not the 500 of a
    // failing command.
    r = post("/system/datetime", R"({"DateTime":5})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
}

struct ClockCase {
    const char *fake;    // faketime's frozen clock, UTC
    const char *zone;    // configured time zone
    const char *body;    // the whole reply
};

class AdminClock : public AdminSystem, public ::testing::WithParamInterface<ClockCase> {
protected:
    void prepare() override
    {
        // The zone comes from the stored settings, so these tests also cover how a start takes
        // over the zone from the file.
        writeFile(kData + "/cfg/frontend.json", std::string(R"({"TimeZone":")") + GetParam().zone + "\"}");
        // The server runs under faketime with its wall clock frozen. TZ=UTC makes the given time
        // count as UTC, and the monotonic clock is left real so that waiting and timeouts go on
        // working.
        options.wrapper = {"faketime", "-f", GetParam().fake};
        options.env = {"TZ=UTC", "FAKETIME_DONT_FAKE_MONOTONIC=1"};
    }
};

TEST_P(AdminClock, DateTimeAtAFixedClock)
{
    auto g = get("/system/datetime");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, 200);
    EXPECT_EQ(g->get_header_value("Content-Type"), "application/json");
    // The frozen clock makes the whole reply predictable, seconds included, so it is compared in
    // full.
    EXPECT_EQ(g->body, GetParam().body);
}

// The same moment, 23:30 UTC on 31 December 2022, is 01:30 on 1 January 2023 in Riga and 18:30 on
// 31 December in New York. "aligned" is true in the first case and false in the second, so it
// depends on the local date and not on UTC.
INSTANTIATE_TEST_SUITE_P(
    Clocks, AdminClock,
    ::testing::Values(
        ClockCase{"2022-06-03 09:05:07", "UTC",
                  R"({ "datetime": "Fri Jun 3 2022 09:05:07 UTC+0000", "timezone": "UTC", "aligned": "false"})"},
        ClockCase{"2022-12-31 23:30:00", "Europe/Riga",
                  R"({ "datetime": "Sun Jan 1 2023 01:30:00 EET+0200", "timezone": "Europe/Riga", "aligned": "true"})"},
        ClockCase{"2023-07-14 12:00:00", "America/New_York",
                  R"({ "datetime": "Fri Jul 14 2023 08:00:00 EDT-0400", "timezone": "America/New_York", "aligned": "true"})"},
        ClockCase{"2022-12-31 23:30:00", "America/New_York",
                  R"({ "datetime": "Sat Dec 31 2022 18:30:00 EST-0500", "timezone": "America/New_York", "aligned": "false"})"}));

// The date text the server writes is one it reads back, in zones whose
// abbreviation is letters and in those whose abbreviation is the offset itself.
class AdminZones : public AdminSystem {
protected:
    void prepare() override
    {
        // One moment for the whole table, 16:23:05 UTC, from which the local times of the rows are
        // derived.
        options.wrapper = {"faketime", "-f", "2026-12-16 16:23:05"};
        options.env = {"TZ=UTC", "FAKETIME_DONT_FAKE_MONOTONIC=1"};
    }
};

TEST_F(AdminZones, DateTextRoundTripsInEveryKindOfZone)
{
    // The local time is the frozen one plus the offset: +0100 gives 17:23:05, -0330 gives
    // 12:53:05, and +1030 passes midnight to 02:53:05 on Thursday. Some zones have digits for an
    // abbreviation, so "+04+0400" has to be split into a name and an offset.
    struct Case {
        const char *zone;
        const char *text; // what GET answers at the frozen clock
    } cases[] = {
        {"Europe/Berlin", "Wed Dec 16 2026 17:23:05 CET+0100"},
        {"Asia/Dubai", "Wed Dec 16 2026 20:23:05 +04+0400"},
        {"America/Sao_Paulo", "Wed Dec 16 2026 13:23:05 -03-0300"},
        {"Asia/Kolkata", "Wed Dec 16 2026 21:53:05 IST+0530"},
        {"Australia/Adelaide", "Thu Dec 17 2026 02:53:05 ACDT+1030"},
        {"Asia/Kathmandu", "Wed Dec 16 2026 22:08:05 +0545+0545"},
        {"America/St_Johns", "Wed Dec 16 2026 12:53:05 NST-0330"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.zone);
        const std::string zone = c.zone;
        // This request is there to switch the zone. The date command is a fake, so the frozen
        // clock does not move and the page below shows the row's expected time.
        auto r = post("/system/datetime", R"({"DateTime":"Wed Dec 16 2026 16:23:05 UTC+0000","TimeZone":")" + zone +
                                              "\"}");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        auto g = get("/system/datetime");
        ASSERT_TRUE(g);
        EXPECT_EQ(g->body, std::string(R"({ "datetime": ")") + c.text + R"(", "timezone": ")" + zone +
                               R"(", "aligned": "true"})");
        // Posted back as it came, the text is read and handed to date unchanged.
        clearCalls();
        r = post("/system/datetime", R"({"DateTime":")" + std::string(c.text) + R"(","TimeZone":")" + zone + "\"}");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        // The exact list also shows that the text was not rewritten into another zone or form on
        // its way to date.
        EXPECT_EQ(fakeCalls(), (Calls{{"date", "-s", c.text}}));
    }
}

// ---- packages ----

TEST_F(AdminSystem, InstalledPackages)
{
    // The output mixes two packages with an empty line and a line that has no " - version" part.
    // Just the first two may appear in the reply.
    fake("opkg-cl", "out", "base-files - 3.0.14\nbusybox - 1.31.1\n\nnot a package\n");
    auto r = get("/packages/installed");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"(["base-files - 3.0.14","busybox - 1.31.1"])");
    EXPECT_EQ(fakeCalls(), (Calls{{"opkg-cl", "-f", "/tmp/opkg.conf", "list-installed"}}));

    // The fake still prints its list, but the exit status of 2 must turn the reply into an error
    // instead of a partial result.
    fake("opkg-cl", "rc", "2");
    r = get("/packages/installed");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, envelope(500, "Can't retrieve installed packages"));
}

TEST_F(AdminSystem, UpdateSwitches)
{
    // Gives an empty text when there is no reply, so the comparison fails with a readable
    // difference and nothing is dereferenced.
    auto cfg = [&] {
        auto r = get("/packages/config");
        return r ? r->body : std::string();
    };
    EXPECT_EQ(cfg(), R"({"auto_update":false,"usb_update":false})");
    // Switched on twice: the second request finds the marker already there and must succeed all
    // the same.
    for (int i = 0; i < 2; ++i) {
        auto r = put("/packages/auto-update/true");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_TRUE(fileExists(kData + "/auto-update"));
    }
    EXPECT_EQ(cfg(), R"({"auto_update":true,"usb_update":false})");
    auto r = put("/packages/usb-update/true");
    ASSERT_TRUE(r);
    EXPECT_TRUE(fileExists(kData + "/usb-update"));
    EXPECT_EQ(readFile(kData + "/cfg/packages.json"), R"({"auto_update":true,"usb_update":true})");
    r = put("/packages/auto-update/false");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(fileExists(kData + "/auto-update"));
    // The value is part of the path, and other words than true and false match no route, hence 404
    // and not 400.
    r = put("/packages/auto-update/maybe");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);

    // The next start brings the markers in line with the file.
    removeFile(kData + "/usb-update");
    // The markers now say the opposite of the stored file, which has auto_update off and
    // usb_update on. The start must follow the file and correct both.
    writeFile(kData + "/auto-update", "");
    server.stop();
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(fileExists(kData + "/usb-update"));
    EXPECT_FALSE(fileExists(kData + "/auto-update"));
}

// ---- log ----

TEST_F(AdminSystem, LogTailAndFullLog)
{
    // The syslog sink writes the server's own start-up lines here, on its own time:
    // cleared once the last of them is in.
    const auto startedUp = [] {
        return readFile("/var/log/messages").find("Server listen for incomming connection") != std::string::npos;
    };
    // Without this wait a late start-up line could land in the file after it was emptied and spoil
    // the exact comparisons below.
    ASSERT_TRUE(vxtest::waitFor(startedUp, std::chrono::seconds(30)));
    writeFile("/var/log/messages", "");
    auto tail = get("/logger/getLogTail");
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->status, 200);
    EXPECT_EQ(tail->body, "") << "an empty log is no failure";

    std::string log;
    // About 16 KB of lines, more than either log route returns, so both have to cut.
    for (int i = 0; i < 400; ++i)
        log += "Dec 16 07:00:00 device prog[1]: line " + std::to_string(i) + "\n";
    writeFile("/var/log/messages", log);
    tail = get("/logger/getLogTail");
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->status, 200);
    EXPECT_EQ(tail->body, log.substr(log.find("line 390") - 32));

    auto full = get("/logger/getFullLog");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->status, 200);
    writeFile("/tmp/full.b64", full->body);
    // The full log arrives gzipped and then base64-encoded, and is unpacked here in the reverse
    // order with the standard tools.
    ASSERT_EQ(std::system("base64 -d /tmp/full.b64 | gzip -dc > /tmp/full.txt"), 0);
    // "Full" means the last 5000 bytes. The cut goes by bytes and not by lines, so the first line
    // may be incomplete.
    EXPECT_EQ(readFile("/tmp/full.txt"), log.substr(log.size() - 5000));

    auto level = get("/logger/getLevel");
    ASSERT_TRUE(level);
    EXPECT_EQ(level->status, 501);
    EXPECT_EQ(level->body, "");
    // The renderer registry has no active renderer here (no renderer files).
    auto set = put("/logger/setLevel/3");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->status, 500);
    EXPECT_EQ(set->body, "{\"Code\":500,\"Message\":\"Can't set level, communication till render broken\"}");
    // "x3" is no number, so the route does not match: 404, where a valid level came as far as the
    // renderer and got 500.
    set = put("/logger/setLevel/x3");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->status, 404);
}

// ---- group icons ----

TEST_F(AdminSystem, IconUploadIsServedFromStor)
{
    // A 2x1 GIF, typed as a PNG by the client.
    const std::string gif("GIF89a\x02\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff"
                          ",\x00\x00\x00\x00\x02\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                          35);
    // File name and content type both claim PNG while the bytes are a GIF. The stored file must
    // get the extension of its content.
    httplib::MultipartFormDataItems items = {{"icon", gif, "Logo.PNG", "image/png"}};
    auto r = server.client()->Post("/vx/v1/group/icon", items);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    const std::string prefix = R"({"path":"/stor/group/icons/)";
    ASSERT_EQ(r->body.rfind(prefix, 0), 0u) << r->body;
    // Keeps the path from its leading slash: the prefix length less that of "/stor/group/icons/"
    // is where the path begins in the reply. The next line cuts it at the closing quote.
    std::string path = r->body.substr(prefix.size() - std::string("/stor/group/icons/").size());
    path = path.substr(0, path.find('"'));
    EXPECT_EQ(path.substr(path.size() - 4), ".gif") << path;
    // The path of the reply is relative to the static directory, and the bytes there must be the
    // uploaded ones, not a re-encoded picture.
    EXPECT_EQ(readFile(kData + "/static" + path), gif);

    // Fetched without the /vx/v1 prefix, since the reply gives the address under which the icon is
    // served.
    auto served = server.client()->Get(path.c_str());
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->body, gif);
    // Tells a browser to keep to the declared type and not to guess another one from uploaded
    // bytes.
    EXPECT_EQ(served->get_header_value("X-Content-Type-Options"), "nosniff");

    // A valid picture under another field name: the field "icon" is looked up by name, so this is
    // refused as if nothing had been sent.
    items = {{"other", gif, "a.gif", "image/gif"}};
    r = server.client()->Post("/vx/v1/group/icon", items);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, envelope(400, "Incorrect FORM request, no 'icon' field"));
}

// ---- lock ----

} // namespace
