// What a program on the device sees inside the sandbox: eth0 and the peer
// namespace, the fake system commands, the syslog sink, the session bus with
// activation, and the device's fixed paths.
#include "sandbox_test.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace sandbox_test;

namespace {

// Reads the address as AF_INET without looking at its family, so callers check sa_family first or
// pass an address they know to be IPv4. The buffer starts zeroed: if the conversion fails, the
// result is an empty string and the comparison in the test fails.
std::string ipv4(const sockaddr *a) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(a)->sin_addr, buf, sizeof buf);
    return buf;
}

// Runs argv and returns its standard output; rc receives the exit status.
std::string output_of(const std::vector<std::string> &argv, int *rc = nullptr) {
    // The process id and a running count give each call a file of its own, so the text of an
    // earlier command can't be taken for this one's.
    static int n = 0;
    const std::string out = "/tmp/output-" + std::to_string(getpid()) + "-" + std::to_string(++n);
    Child c(argv, out);
    // The file is read after the child has ended; reading it sooner could return part of the
    // output.
    int status = c.wait();
    if (rc) *rc = status;
    std::string text = read_file(out);
    ::unlink(out.c_str());
    return text;
}

// Owns its descriptor and closes it when it goes out of scope, so hand it on by reference. The
// constructor can't use a fatal gtest assertion, so it leaves the outcome of the bind in bound for
// the test to assert.
struct UdpSocket {
    int fd = -1;
    explicit UdpSocket(uint16_t port) {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        // Has to be set before bind: on Linux, UDP sockets can share a port when each of them sets
        // this option.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Without this option the kernel refuses a sendto to a broadcast address with EACCES.
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        // Receives give up after 200,000 microseconds, which is 0.2 s. A lost datagram then ends
        // the read loop of the broadcast test, which sends again, instead of blocking it for good.
        timeval tv{0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        bound = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~UdpSocket() { ::close(fd); }
    bool bound = false;
};

}  // namespace

// ---- network ------------------------------------------------------------------

TEST(SandboxNetwork, Eth0HasTheDeviceAddressBroadcastAndMac) {
    ifaddrs *list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    std::string ip, bcast, mask;
    std::vector<unsigned char> mac;
    // getifaddrs gives one entry per address, not per interface: eth0 comes once as AF_INET with
    // the IP data and once as AF_PACKET with the MAC, so the loop gathers from both.
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        // An interface without an address has a null ifa_addr, so this check must come before
        // sa_family is read.
        if (!i->ifa_addr || std::strcmp(i->ifa_name, "eth0") != 0) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
            ip = ipv4(i->ifa_addr);
            mask = ipv4(i->ifa_netmask);
            // The broadcast field shares its storage with the point-to-point destination and holds
            // a broadcast address when this flag is set. Without the flag bcast stays empty and
            // the comparison below fails.
            if (i->ifa_flags & IFF_BROADCAST) bcast = ipv4(i->ifa_broadaddr);
            EXPECT_TRUE(i->ifa_flags & IFF_UP);
        } else if (i->ifa_addr->sa_family == AF_PACKET) {
            auto *ll = reinterpret_cast<const sockaddr_ll *>(i->ifa_addr);
            mac.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
        }
    }
    // The values were copied into strings and a vector, so the list can go before they are
    // compared.
    freeifaddrs(list);
    EXPECT_EQ(ip, "10.66.0.1");
    EXPECT_EQ(mask, "255.255.255.0");
    EXPECT_EQ(bcast, "10.66.0.255");
    // The extra parentheses keep the preprocessor from splitting the braced list into macro
    // arguments at its commas.
    EXPECT_EQ(mac, (std::vector<unsigned char>{0x02, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5}));
}

// Nothing can leave: the device has lo and eth0 only, the peer lo and peer0 only.
TEST(SandboxNetwork, OnlyTheVethLinksTheTwoNamespaces) {
    std::set<std::string> device;
    // On failure the pointer is null, the set stays empty and the comparison reports it. The array
    // ends with an entry whose index is 0.
    if (auto *names = if_nameindex()) {
        for (auto *n = names; n->if_index; ++n) device.insert(n->if_name);
        if_freenameindex(names);
    }
    EXPECT_EQ(device, (std::set<std::string>{"lo", "eth0"}));

    int rc = -1;
    // The one-line brief form puts each link on a line of its own with the name in the first
    // column, which the loop below relies on.
    std::string links = output_of({"sandbox-peer", "ip", "-o", "-br", "link"}, &rc);
    ASSERT_EQ(rc, 0);
    std::set<std::string> peer;
    size_t pos = 0;
    while (pos < links.size()) {
        size_t eol = links.find('\n', pos);
        // When the last line has no line break, eol is npos and the huge length is cut to the end
        // of the text; the break below then leaves the loop.
        std::string line = links.substr(pos, eol - pos);
        // One end of a veth pair is listed with its partner after an @, so "peer0@if5 UP" is cut
        // to "peer0", while "lo UNKNOWN" is cut at the space.
        std::string name = line.substr(0, line.find_first_of(" @"));
        if (!name.empty()) peer.insert(name);
        if (eol == std::string::npos) break;
        pos = eol + 1;
    }
    EXPECT_EQ(peer, (std::set<std::string>{"lo", "peer0"}));
    const std::string addr = output_of({"sandbox-peer", "ip", "-4", "-o", "addr", "show", "peer0"});
    EXPECT_NE(addr.find("inet 10.66.0.2/24 brd 10.66.0.255"), std::string::npos) << addr;
}

// The device and a peer both bind UDP 6454; the device's broadcast reaches the
// peer from 10.66.0.1 and the peer's unicast answer comes back.
TEST(SandboxNetwork, BroadcastFromTheDeviceReachesAPeerOnPort6454) {
    const std::string got = "/tmp/peer-got";
    ::unlink(got.c_str());
    ::unlink((got + ".ready").c_str());
    // The peer binds before it creates the .ready file, so once that file exists a datagram to
    // port 6454 has a socket to land in. It records sender and text before it replies, answers a
    // single datagram and exits. With -c, sys.argv[1] is the path passed after the script.
    const char *script =
        "import socket, sys\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.bind(('', 6454))\n"
        "open(sys.argv[1] + '.ready', 'w').close()\n"
        "data, addr = s.recvfrom(2048)\n"
        "open(sys.argv[1], 'w').write(addr[0] + ' ' + str(addr[1]) + ' ' + data.decode())\n"
        "s.sendto(b'reply:' + data, addr)\n";
    Child peer = start_peer({"/usr/bin/python3", "-c", script, got});
    ASSERT_TRUE(wait_until([&] { return ::access((got + ".ready").c_str(), F_OK) == 0; }));

    UdpSocket dev(6454);
    ASSERT_TRUE(dev.bound) << std::strerror(errno);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(6454);
    inet_pton(AF_INET, "10.66.0.255", &to.sin_addr);
    const std::string msg = "Art-Net?";
    std::string reply;
    sockaddr_in from{};
    // Each try sends the broadcast anew, so one lost datagram doesn't fail the test. Repeats do no
    // harm, as the peer answers just the first it receives.
    ASSERT_TRUE(wait_until([&] {
        ::sendto(dev.fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        char buf[2048];
        for (;;) {  // the device also hears its own broadcast: skip it
            // recvfrom overwrites the length with the size of the sender's address, so it is set
            // again for each call.
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(dev.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            // A timeout or an error ends this try, and wait_until goes on to the next broadcast.
            if (n <= 0) return false;
            reply.assign(buf, static_cast<size_t>(n));
            // Leaves from holding the sender of this reply, which is checked below to be the peer
            // and not the device itself.
            if (reply.rfind("reply:", 0) == 0) return true;
        }
    }));
    EXPECT_EQ(reply, "reply:" + msg);
    EXPECT_EQ(ipv4(reinterpret_cast<sockaddr *>(&from)), "10.66.0.2");
    // Waiting for the exit first makes sure that the peer has finished writing the file read next.
    EXPECT_EQ(peer.wait(), 0);
    // The source port is 6454 too, because the device sends from the socket it bound to that port.
    EXPECT_EQ(read_file(got), "10.66.0.1 6454 " + msg);
}

// ---- fake system commands -----------------------------------------------------

struct FakeCase {
    // One call of a fake command and the answer it should give. An rc of 0 and an empty out are
    // not set by the test, so those cases also check what a freshly reset fake does: succeed and
    // print nothing.
    std::string name;
    std::vector<std::string> args;
    int rc;
    std::string out;
};

class SandboxFake : public ::testing::TestWithParam<FakeCase> {
protected:
    // Some commands occur in two cases, such as reboot with exit status 1 and later with 0, so a
    // chosen answer must not outlive its case. The log is emptied because the test counts its
    // calls exactly.
    void SetUp() override {
        reset_fake(GetParam().name);
        clear_fake_log();
    }
    void TearDown() override { reset_fake(GetParam().name); }
};

TEST_P(SandboxFake, ResolvesRecordsAndAnswersAsTheTestChose) {
    const FakeCase &c = GetParam();
    // Asks the shell which file the bare name leads to, which shows that the fakes come before the
    // system's own commands on PATH. "command -v" runs nothing, so this adds no call to the log.
    EXPECT_EQ(output_of({"/bin/sh", "-c", "command -v " + c.name}), "/sandbox/fakebin/" + c.name + "\n");

    if (c.rc) set_fake_rc(c.name, c.rc);
    if (!c.out.empty()) set_fake_out(c.name, c.out);
    std::vector<std::string> argv{c.name};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    int rc = -1;
    EXPECT_EQ(output_of(argv, &rc), c.out);
    EXPECT_EQ(rc, c.rc);

    // The same call through the shell, as the programs run "reboot -f".
    std::string line = c.name;
    // Single quotes carry blanks, tabs, line breaks and empty arguments through the shell
    // unchanged. An argument in the table must therefore not contain a single quote itself.
    for (auto &a : c.args) line += " '" + a + "'";
    EXPECT_EQ(run({"/bin/sh", "-c", line + " >/dev/null"}), c.rc);

    auto calls = fake_calls();
    // One call was run directly and one through the shell; both must have logged the same name and
    // arguments.
    ASSERT_EQ(calls.size(), 2u);
    for (auto &call : calls) {
        EXPECT_EQ(call.name, c.name);
        EXPECT_EQ(call.args, c.args);
        // A lower bound that a Unix time in seconds passes, while a zero or a time since boot
        // would not.
        EXPECT_GT(call.time, 1.5e9);
    }
    // Equal times are allowed, since the two calls may fall within one step of the clock.
    EXPECT_LE(calls[0].time, calls[1].time);
}

// The rows cover the edges of the fakes: exit status 255, the largest there is, output that ends
// in an empty line and must not be trimmed, arguments with a tab, a line break or nothing in them,
// and a call without arguments.
INSTANTIATE_TEST_SUITE_P(
    All, SandboxFake,
    ::testing::Values(FakeCase{"mount", {"-o", "remount,rw", "/"}, 0, ""},
                      FakeCase{"reboot", {"-f"}, 1, ""},
                      FakeCase{"date", {"-s", "2026-01-02 03:04:05"}, 0, "Fri Jan  2 03:04:05 UTC 2026\n"},
                      FakeCase{"hwclock", {"-f", "/dev/rtc0", "-w"}, 3, ""},
                      FakeCase{"ifup", {"-f", "eth0"}, 0, ""},
                      FakeCase{"ifdown", {"-f", "eth0"}, 255, ""},
                      FakeCase{"start", {"wireless-network"}, 1, "start: Job failed to start\n"},
                      FakeCase{"stop", {"wireless-network"}, 0, ""},
                      FakeCase{"opkg-cl", {"-f", "/tmp/opkg.conf", "list-installed"}, 0,
                               "busybox - 1.36.1-r0\nvomira-server - 2.0.49\n\n"},
                      FakeCase{"mount", {"tab\there", "two\nlines", ""}, 0, ""},
                      FakeCase{"reboot", {}, 0, ""}),
    [](const ::testing::TestParamInfo<FakeCase> &info) {
        // gtest wants unique names made of letters, digits and underscores. The index tells the
        // two mount rows apart, and the hyphen is replaced: "opkg-cl" at index 8 becomes
        // "opkg_cl_8".
        std::string n = info.param.name + "_" + std::to_string(info.index);
        for (char &ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// ---- syslog sink ----------------------------------------------------------------

TEST(SandboxSyslog, EveryDatagramIsCapturedWithItsPriority) {
    // The expected number is facility times 8 plus severity: local0 is 16 and an error is 3, so 16
    // * 8 + 3 = 131, and user (1) with notice (5) gives 13. The last row expects a line break to
    // be recorded as a backslash and an n, which keeps a record on one line.
    struct Case {
        int facility_priority;
        int expected;
        std::string text;
        std::string recorded;
    } cases[] = {
        {LOG_LOCAL0 | LOG_ERR, 131, "error line", "error line"},
        {LOG_LOCAL0 | LOG_WARNING, 132, "warning line", "warning line"},
        {LOG_LOCAL0 | LOG_INFO, 134, "info line", "info line"},
        {LOG_USER | LOG_NOTICE, 13, "notice line", "notice line"},
        {LOG_LOCAL0 | LOG_INFO, 134, "first\nsecond", "first\\nsecond"},
    };
    // The facility given here is a default; a call that names its own, such as the LOG_USER row,
    // overrides it.
    openlog("sandbox_device_test", LOG_PID, LOG_LOCAL0);
    const std::string tag = "sandbox_device_test[" + std::to_string(getpid()) + "]: ";
    int n = 0;
    for (auto &c : cases) {
        // The running number makes each record distinct, so a wait can't be met by the line of an
        // earlier row.
        const std::string text = c.text + " #" + std::to_string(++n);
        syslog(c.facility_priority, "%s", text.c_str());
        const std::string line = wait_for_syslog(tag + c.recorded + " #" + std::to_string(n));
        ASSERT_FALSE(line.empty()) << c.text;
        // Searching backwards from position 0 can match at the start alone, so this tests for a
        // prefix.
        EXPECT_EQ(line.rfind("<" + std::to_string(c.expected) + ">", 0), 0u) << line;
    }
    closelog();
}

// The system log file holds every record as the usual syslog daemon writes it:
// "Mon DD HH:MM:SS host tag[pid]: message", one line each.
TEST(SandboxSyslog, SystemLogHasTheDaemonForm) {
    const std::string pid = std::to_string(getpid());
    // The day is two characters wide and padded with a blank, hence the blank in its first
    // character class.
    const std::string stamp = "[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} vomira ";
    struct Case {
        const char *what;
        int openlog_flags;   // -1: a datagram written by hand, without time stamp
        std::string sent;
        std::string logged;  // after the time stamp and host
    } cases[] = {
        {"named pid", LOG_PID, "plain line", "sandbox_device_test[" + pid + "]: plain line"},
        {"trailing line break dropped", LOG_PID, "ends here\n", "sandbox_device_test[" + pid + "]: ends here"},
        {"inner line break escaped", LOG_PID, "first\nsecond", "sandbox_device_test[" + pid + "]: first#012second"},
        {"pid taken from the sender", 0, "no pid named", "sandbox_device_test[" + pid + "]: no pid named"},
        {"record without time stamp", -1, "<134>handmade: by hand", "handmade[" + pid + "]: by hand"},
    };
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Process id and count mark the record, so it can be found in a log that also holds lines
        // of other programs and rows.
        const std::string marker = " @" + std::to_string(getpid()) + "-" + std::to_string(++n);
        // The marker goes before a trailing line break, so that the break stays last.
        std::string sent = c.sent, logged = c.logged + marker;
        if (!sent.empty() && sent.back() == '\n')
            sent.insert(sent.size() - 1, marker);
        else
            sent += marker;
        // syslog() puts a time stamp into what it sends, so a record without one has to be written
        // to the socket directly. It names no pid either; the one in the expected line has to come
        // from the sending process.
        if (c.openlog_flags < 0) {
            const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
            ASSERT_GE(fd, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strcpy(a.sun_path, "/dev/log");
            ASSERT_EQ(sendto(fd, sent.data(), sent.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a),
                      static_cast<ssize_t>(sent.size()));
            close(fd);
        } else {
            openlog("sandbox_device_test", c.openlog_flags, LOG_LOCAL0);
            // The text goes through "%s" so that a percent sign in it would not be read as a
            // format.
            syslog(LOG_LOCAL0 | LOG_INFO, "%s", sent.c_str());
            closelog();
        }
        std::string line;
        wait_until(
            [&] {
                const std::string all = read_file("/var/log/messages");
                // Asking for the line break after the marker waits until the whole record is in
                // the file, and fails if anything was added behind the marker.
                const size_t at = all.find(marker + "\n");
                if (at == std::string::npos) return false;
                // Cuts out the line around the marker, from after the previous line break, or from
                // 0 on the first line, to the end of the marker. In "x\nab @1-1\n" the marker is
                // at 4 and the break at 1, so the line starts at 2 and is 4 + 5 - 2 = 7 long: "ab
                // @1-1". A record broken in two would lose its first half here and fail the
                // comparison.
                const size_t begin = all.rfind('\n', at);
                line = all.substr(begin == std::string::npos ? 0 : begin + 1,
                                  at + marker.size() - (begin == std::string::npos ? 0 : begin + 1));
                return true;
            },
            std::chrono::seconds(10));
        ASSERT_FALSE(line.empty()) << read_file("/var/log/messages");
        // "Mon DD HH:MM:SS " is 3 + 1 + 2 + 1 + 8 + 1 = 16 characters, and the host with its blank
        // adds 7, so the tag starts at 23.
        const std::size_t head = 16 + std::strlen("vomira ");
        ASSERT_GT(line.size(), head) << line;
        EXPECT_TRUE(std::regex_match(line.substr(0, head), std::regex(stamp))) << line;
        EXPECT_EQ(line.substr(head), logged);
    }
}

// ---- session bus ----------------------------------------------------------------

class SandboxBus : public ::testing::Test {
protected:
    // Two names, because each activation test needs a service that isn't running yet: one is
    // started by request, the other by a method call. The bus is already up when the files are
    // written, so it is told to reload before a test uses them. SANDBOX_PROBE_SERVICE must be a
    // string literal, as it is joined to its neighbours at compile time.
    static void SetUpTestSuite() {
        for (const char *name : {"com.vomiraserver.SandboxProbe", "com.vomiraserver.SandboxProbeAuto"})
            write_file(dir() + "/services/" + name + ".service",
                       std::string("[D-BUS Service]\nName=") + name + "\nExec=" SANDBOX_PROBE_SERVICE " " + name +
                           "\n");
        ASSERT_EQ(run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                       "org.freedesktop.DBus.ReloadConfig"}),
                  0);
    }
};

TEST_F(SandboxBus, StartServiceByNameActivatesAServiceThatSeesTheDevice) {
    const std::string name = "com.vomiraserver.SandboxProbe";
    int rc = -1;
    std::string reply = output_of({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                                   "org.freedesktop.DBus.StartServiceByName", "string:" + name, "uint32:0"},
                                  &rc);
    ASSERT_EQ(rc, 0) << reply;
    // A service that was already running would give 2 instead, so this also shows that the call
    // did the starting.
    EXPECT_NE(reply.find("uint32 1"), std::string::npos) << reply;  // DBUS_START_REPLY_SUCCESS
    reply = output_of({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                       "org.freedesktop.DBus.NameHasOwner", "string:" + name});
    EXPECT_NE(reply.find("boolean true"), std::string::npos) << reply;

    // The activated service runs with the fakes first on PATH and the bus address.
    const std::string env = read_file("/tmp/" + name + ".env");
    // The leading line break ties the match to a whole variable name, so one that merely ends in
    // PATH doesn't count.
    EXPECT_NE(env.find("\nPATH=/sandbox/fakebin:"), std::string::npos) << env;
    EXPECT_NE(env.find("\nDBUS_SESSION_BUS_ADDRESS=unix:path=/sandbox/bus/socket"), std::string::npos) << env;
}

TEST_F(SandboxBus, AMethodCallAutoStartsTheService) {
    int rc = -1;
    // Nobody owns the destination name yet, so the answer can come only after the bus has started
    // the service. The interface is the same for both probe names; just the destination differs.
    std::string reply = output_of({"dbus-send", "--session", "--print-reply", "--dest=com.vomiraserver.SandboxProbeAuto",
                                   "/", "com.vomiraserver.SandboxProbe.ping"},
                                  &rc);
    ASSERT_EQ(rc, 0) << reply;
    EXPECT_NE(reply.find("string \"pong\""), std::string::npos) << reply;
}

TEST_F(SandboxBus, TheBuiltServicesHaveServiceFiles) {
    const char *build = std::getenv("VOMIRA_BUILD");
    // Must stop the test here, since building a std::string from a null pointer is undefined.
    ASSERT_NE(build, nullptr);
    struct {
        std::string name, exec;
    } services[] = {
        {"com.vomiraserver.Streamtap", std::string(build) + "/core/apps/input/streamtap/src/streamtap 6454"},
        {"com.vomiraserver.Framecast", "/opt/vomira/bin/framecast"},
        {"com.vomiraserver.Input", std::string(build) + "/core/apps/input/trigwatch/src/trigwatch"},
    };
    for (auto &s : services)
        EXPECT_EQ(read_file(dir() + "/bus/services/" + s.name + ".service"),
                  "[D-BUS Service]\nName=" + s.name + "\nExec=" + s.exec + "\n");
}

// ---- fixed paths --------------------------------------------------------------

TEST(SandboxPaths, DevicePathsAreTheSandboxFiles) {
    // Each row is written under the path a program on the device uses and read back under
    // /sandbox, so it passes if both names lead to the same file.
    struct {
        std::string device, sandbox;
    } paths[] = {
        {"/opt/vomira/data/probe", "/sandbox/data/probe"},
        {"/serial.id", "/sandbox/serial.id"},
        {"/restore_default_settings", "/sandbox/restore_default_settings"},
        {"/etc/network/interfaces", "/sandbox/etc-network/interfaces"},
        {"/etc/wpa_supplicant.conf", "/sandbox/wpa_supplicant.conf"},
        {"/etc/init/wireless-network.conf", "/sandbox/etc-init/wireless-network.conf"},
        {"/default_settings/probe", "/sandbox/default_settings/probe"},
        {"/tmp/probe", "/sandbox/tmp/probe"},
        {"/var/log/messages", "/sandbox/messages"},
        {"/sys/class/gpio/export", "/sandbox/gpio/export"},
        {"/opt/vomira/storage/probe", "/sandbox/storage/probe"},
    };
    for (auto &p : paths) {
        // The text names its own path, so a row can't pass on what another row wrote.
        const std::string text = "written at " + p.device + "\n";
        write_file(p.device, text);
        EXPECT_EQ(read_file(p.sandbox), text) << p.device;
    }
    struct stat st {};
    // stat looks at the FIFO without opening it; a plain open could block until the other end is
    // opened.
    ASSERT_EQ(::stat("/dev/midi", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_NE(::access("/dev/rtc0", F_OK), 0) << "/dev/rtc0 is present only with --rtc";
}

// The server replaces system files through a temporary file and a rename.
TEST(SandboxPaths, SystemFilesCanBeReplacedByRename) {
    struct {
        std::string target, sandbox;
    } files[] = {
        {"/etc/wpa_supplicant.conf", "/sandbox/wpa_supplicant.conf"},
        {"/etc/network/interfaces.templ", "/sandbox/etc-network/interfaces.templ"},
        {"/tmp/interfaces", "/sandbox/tmp/interfaces"},
        {"/opt/vomira/data/network.json", "/sandbox/data/network.json"},
    };
    for (auto &f : files) {
        write_file(f.target, "old\n");
        // The new file lies beside its target because rename can't cross file systems. A target
        // that is itself a mount point would refuse the rename as well.
        const std::string tmp = f.target + ".new";
        write_file(tmp, "new\n");
        ASSERT_EQ(::rename(tmp.c_str(), f.target.c_str()), 0) << f.target << ": " << std::strerror(errno);
        // Read through the sandbox path on purpose: had the rename replaced only a link on the
        // device side, this file would still say "old".
        EXPECT_EQ(read_file(f.sandbox), "new\n") << f.target;
    }
}

TEST(SandboxPaths, HostTreesAreReadOnly) {
    const char *build = std::getenv("VOMIRA_BUILD");
    ASSERT_NE(build, nullptr);
    for (const std::string &d : {std::string("/usr"), std::string(build)}) {
        const std::string path = d + "/sandbox-write-probe";
        FILE *f = std::fopen(path.c_str(), "w");
        EXPECT_EQ(f, nullptr) << path;
        if (f) {
            // Reached when the tree turns out to be writable; the probe is removed so that a
            // failed run leaves nothing in the host's files.
            std::fclose(f);
            ::unlink(path.c_str());
        } else {
            // EROFS comes from a read-only mount. A mere lack of permission would give EACCES,
            // which would not protect the trees from a privileged process.
            EXPECT_EQ(errno, EROFS) << path;
        }
    }
}

// framecast looks for "../data" beside its executable: it runs from a real copy in
// /opt/vomira/bin, whose ../data is the data directory.
TEST(SandboxPaths, FramecastCopyFindsTheDataDirectory) {
    const std::string built = std::string(std::getenv("VOMIRA_BUILD")) + "/core/apps/output/repeater/src/framecast";
    if (::access(built.c_str(), X_OK) != 0) GTEST_SKIP() << "framecast is not built in " << built;
    struct stat copy {}, data {}, beside {};
    // lstat doesn't follow links, so a symbolic link to the build fails the regular-file check. A
    // link could lead the program back to the build tree, where "../data" is another place.
    ASSERT_EQ(::lstat("/opt/vomira/bin/framecast", &copy), 0);
    EXPECT_TRUE(S_ISREG(copy.st_mode));
    EXPECT_EQ(::access("/opt/vomira/bin/framecast", X_OK), 0);
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print two whole executables.
    EXPECT_TRUE(read_file("/opt/vomira/bin/framecast") == read_file(built)) << "the copy differs from the build";
    ASSERT_EQ(::stat("/opt/vomira/bin/../data", &beside), 0);
    ASSERT_EQ(::stat("/sandbox/data", &data), 0);
    // Equal device and inode numbers mean one and the same directory, whatever paths lead to it.
    EXPECT_EQ(beside.st_dev, data.st_dev);
    EXPECT_EQ(beside.st_ino, data.st_ino);
}
