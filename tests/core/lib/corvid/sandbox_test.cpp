// Runs on the device sandbox: the logger's syslog output and D-Bus object, the UDP
// socket on the device network, and the device identity from the fixed paths.
#include "device_files.h"
#include "run_program.h"

#include <corvid/device_info.h>
#include <corvid/logger.h>
#include <corvid/udpsocket.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Polls until cond holds or 10 s pass.
template <class F>
bool eventually(F cond)
{
    // The steady clock keeps the limit independent of changes to the system time, which a test on
    // a device could otherwise run into.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline, so that a condition which came true during the final 20 ms
    // sleep still counts.
    return cond();
}

// Gives an empty string for a file that does not exist or cannot be opened. The polling callers
// rely on this, because they start reading before the other process has created its file.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

using testutil::set_brand;
using testutil::write_file;

// Runs the device probe in a process of its own and parses its "key=value" lines. Each call
// therefore reads the identity afresh, which this process cannot do, since a second
// corvid::device::initialize() keeps the first values. A wrapper is shell text put in front of the
// probe's path, for example "unshare -n".
std::map<std::string, std::string> probe(const std::string& wrapper = "")
{
    testutil::Result r = wrapper.empty() ? testutil::run(CORVID_DEVICE_PROBE, {})
                                         : testutil::shell(wrapper + " " CORVID_DEVICE_PROBE);
    std::map<std::string, std::string> values;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        // Only the first '=' splits the line, so a value may contain more of them; a line without
        // one is skipped.
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failed run the map may lack keys, and at() in the callers then throws, which fails
    // the test.
    EXPECT_EQ(r.code, 0) << r.out;
    return values;
}

struct QtApp : ::testing::Environment
{
    void SetUp() override
    {
        // QCoreApplication keeps a reference to argc and the argv pointer for its whole life, so
        // both must outlive SetUp; hence static.
        static int argc = 1;
        static char name[] = "corvid_sandbox_test";
        static char* argv[] = {name, nullptr};
        app = new QCoreApplication(argc, argv);
    }
    QCoreApplication* app = nullptr;
};
// Registered during static initialization, before the tests run; GoogleTest owns the object and
// calls SetUp ahead of the first test, so the D-Bus tests find an application object.
const auto* const qt_app = ::testing::AddGlobalTestEnvironment(new QtApp);

} // namespace

// ---- logger on syslog ------------------------------------------------------------

TEST(LoggerSyslog, PrioritiesFacilityAndText)
{
    corvid::Logger& log = corvid::Logger::instance();
    log.setOutput(corvid::Logger::Syslog);
    // With threshold 3 the cases up to level 3 must appear, and the level 4 message further down
    // must not.
    log.setLevel(3);
    log.useContext(true);
    struct Case
    {
        int level;
        int severity; // err 3, warning 4, info 6
        const char* marker;
    } cases[] = {
        {-2, 3, "marker-error"}, {-1, 4, "marker-warning"}, {1, 6, "marker-start"},
        {3, 6, "marker-normal"},
    };
    // The format's "100%%" must come out as "100%", while the "%s%n" inside the argument must
    // arrive unchanged. That shows that the finished text is not used as a format a second time.
    for (const Case& c : cases)
        CORVID_LOG(c.level, "[Test::syslog] %s 100%% %s", c.marker, "file%s%n.cue");
    CORVID_LOG(4, "[Test::syslog] %s", "marker-detail");
    // Sent last on purpose: once this marker is in the log, the wait below knows that the messages
    // before it have had their turn, so a missing "marker-detail" means filtered and not late.
    qWarning("marker-qt-warning %s", "%d");
    log.setOutput(corvid::Logger::Console);

    std::string text;
    ASSERT_TRUE(eventually([&] {
        text = read_file("/sandbox/syslog.log");
        return text.find("marker-qt-warning") != std::string::npos;
    })) << text;

    // Maps each marker to the last line that contains it, which also leaves out whatever else is
    // in the log.
    std::map<std::string, std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        for (const char* m : {"marker-error", "marker-warning", "marker-start", "marker-normal",
                              "marker-detail", "marker-qt-warning"})
            if (line.find(m) != std::string::npos)
                lines[m] = line;

    EXPECT_EQ(lines.count("marker-detail"), 0u) << "level 4 is above the threshold";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.marker);
        ASSERT_EQ(lines.count(c.marker), 1u) << text;
        const std::string& l = lines[c.marker];
        ASSERT_EQ(l[0], '<');
        // stoi stops at the '>' behind the number. The priority is facility * 8 + severity, so an
        // error on LOCAL0 is 16 * 8 + 3 = 131; 131 >> 3 gives 16 and 131 & 7 gives 3.
        const int pri = std::stoi(l.substr(1));
        EXPECT_EQ(pri >> 3, 16) << "facility LOCAL0: " << l;
        EXPECT_EQ(pri & 7, c.severity) << l;
        EXPECT_NE(l.find(" corvid_sandbox_test: "), std::string::npos) << "tagged with the program name: " << l;
        EXPECT_NE(l.find(std::string(c.marker) + " 100% file%s%n.cue"), std::string::npos) << l;
        // Although useContext(true) is set, the source position is expected only on errors and
        // warnings, the negative levels.
        const bool prefixed = l.find("(sandbox_test.cpp:") != std::string::npos;
        EXPECT_EQ(prefixed, c.level < 0) << l;
    }
    const std::string& qt = lines["marker-qt-warning"];
    const int pri = std::stoi(qt.substr(1));
    EXPECT_EQ(pri, 16 * 8 + 4) << qt;
    EXPECT_NE(qt.find("marker-qt-warning %d"), std::string::npos) << qt;
}

// ---- logger over D-Bus -------------------------------------------------------------

class LoggerOverDBus : public ::testing::Test
{
protected:
    const QString service = QStringLiteral("com.vomiraserver.LoggerTest");
    const std::string log_path = "/tmp/logger-service.log";
    pid_t pid = -1;

    // Starts a fresh service process for each test, so a level or context setting changed by one
    // test does not reach the next.
    void SetUp() override
    {
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The service's standard error becomes the log that log_has() reads. O_TRUNC drops the
            // previous test's lines, which could otherwise satisfy a search.
            const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            execl(CORVID_LOGGER_SERVICE, CORVID_LOGGER_SERVICE, "com.vomiraserver.LoggerTest", nullptr);
            // Reached only when execl failed. _exit ends the child without running the exit
            // handlers and buffer flushes it inherited from the test process.
            _exit(127);
        }
        // A call made before the service owns its bus name would fail, so the test body must not
        // begin until the name is registered.
        ASSERT_TRUE(eventually([&] {
            return QDBusConnection::sessionBus().interface()->isServiceRegistered(service).value();
        }));
    }
    void TearDown() override
    {
        // pid is still -1 if SetUp stopped before the fork, and kill(-1, ...) would signal every
        // process this user may signal. Waiting for the child makes sure the old service has ended
        // before the next SetUp starts another.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }

    // A call by member name alone, as the server makes it.
    QDBusMessage call(const char* member, const QVariantList& args = {},
                      const QString& interface = QString())
    {
        // With the default empty interface the message carries no interface field, so the service
        // must find the slot from the member name alone.
        QDBusMessage m = QDBusMessage::createMethodCall(service, QStringLiteral("/logger"), interface,
                                                        QString::fromUtf8(member));
        m.setArguments(args);
        return QDBusConnection::sessionBus().call(m, QDBus::Block, 10000);
    }

    int level()
    {
        const QDBusMessage reply = call("getLevel");
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        // -1000 is a value that no test sets, so a malformed reply cannot pass for a level.
        if (reply.arguments().size() != 1)
            return -1000;
        EXPECT_EQ(reply.signature(), QStringLiteral("i")) << "32-bit integer";
        return reply.arguments().at(0).toInt();
    }

    bool log_has(const std::string& needle)
    {
        return eventually([&] { return read_file(log_path).find(needle) != std::string::npos; });
    }
};

TEST_F(LoggerOverDBus, LevelWithoutInterfaceField)
{
    EXPECT_EQ(level(), 3);
    // Values far outside the usual levels, such as 1000 and -3, must read back exactly as they
    // were set, without clamping.
    for (int value : {6, -3, 0, 1000, 3}) {
        const QDBusMessage reply = call("setLevel", {QVariant::fromValue<int>(value)});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        EXPECT_EQ(level(), value);
    }
}

TEST_F(LoggerOverDBus, SettingsTakeEffectInTheService)
{
    // Waiting for a first line with its source position proves that the service is logging with
    // context on. Only then does the absence of "level 4" on the next line say something about the
    // threshold.
    ASSERT_TRUE(log_has("(logger_service.cpp:"));
    EXPECT_EQ(read_file(log_path).find("level 4\n"), std::string::npos);
    call("setLevel", {QVariant::fromValue<int>(6)});
    EXPECT_TRUE(log_has("[Service::tick] level 6\n"));
    EXPECT_EQ(call("useContext", {QVariant(false)}).type(), QDBusMessage::ReplyMessage);
    // The leading newline requires the text to start its line, so this matches only when the
    // source position in front of it is gone.
    EXPECT_TRUE(log_has("\n[Service::tick] level -2\n"));
}

TEST_F(LoggerOverDBus, IntrospectionListsTheSlots)
{
    const QDBusMessage reply = call("Introspect", {}, QStringLiteral("org.freedesktop.DBus.Introspectable"));
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage);
    const std::string xml = reply.arguments().at(0).toString().toStdString();
    // The quotes are part of the search, so a longer name that merely contains one of these does
    // not match.
    for (const char* member : {"\"setLevel\"", "\"getLevel\"", "\"useContext\""})
        EXPECT_NE(xml.find(member), std::string::npos) << member << "\n" << xml;
    EXPECT_EQ(xml.find("\"setOutput\""), std::string::npos) << "its argument is no D-Bus type";
}

// ---- UDP socket on the device network ----------------------------------------------

TEST(UdpSocketOnDevice, BroadcastReachesThePeer)
{
    // The peer listens on the device network's other end and records what arrives.
    const std::string out = "/tmp/peer-broadcast.bin";
    // A file left by an earlier run would already hold the payload and let the test pass without
    // any datagram.
    unlink(out.c_str());
    const pid_t peer = fork();
    ASSERT_GE(peer, 0);
    if (peer == 0) {
        execlp("sandbox-peer", "sandbox-peer", "socat", "-u",
               "UDP4-RECVFROM:6454,reuseaddr", ("CREATE:" + out).c_str(), nullptr);
        _exit(127);
    }
    corvid::net::UdpSocket s;
    const std::string payload = "broadcast-from-device";
    // The payload is sent again on each poll, because a datagram sent before the peer listens is
    // lost. UDP4-RECVFROM takes a single datagram, so the repeats do not lengthen the file and the
    // exact comparison can hold.
    bool arrived = eventually([&] {
        s.writeDatagram(payload.data(), static_cast<unsigned>(payload.size()), "10.66.0.255", 6454);
        return read_file(out) == payload;
    });
    // The peer may have exited by itself after its datagram. Until waitpid collects it, its
    // process id stays reserved, so the signal cannot hit another process.
    kill(peer, SIGTERM);
    waitpid(peer, nullptr, 0);
    EXPECT_TRUE(arrived);
}

// ---- device identity -----------------------------------------------------------------

TEST(DeviceIdentity, BrandFileValues)
{
    struct Case
    {
        const char* name;
        const char* brand; // nullptr: no file
        std::map<std::string, std::string> expected;
    };
    // Expected when there is no file or its content is not a JSON object.
    const std::map<std::string, std::string> defaults = {
        {"short_name", "Recorder"}, {"long_name", "Vomira Show Recorder"}, {"manufacturer", "Vomira"},
        {"model", "Q-500"}, {"modules", "recorder"}, {"oem_id", "255"}, {"manufacturer_id", "32752"},
    };
    // Once an object is read, an absent key gives empty text or 0, not the default. Identifiers
    // keep 16 bits: 70000 - 65536 = 4464, while 1e12 is first limited to 2147483647, whose low 16
    // bits are 65535. Text is read up to the first non-digit, so "0x0c" gives 0. Modules are
    // joined with '|', put in only when something stands before it: ["", "a"] gives "a", but ["a",
    // "", "b"] gives "a||b".
    const Case cases[] = {
        {"no brand file", nullptr, defaults},
        {"JSON array", "[1, 2]", defaults},
        {"not JSON", "{short_name: x", defaults},
        {"empty file", "", defaults},
        {"only short_name", R"({"short_name": "Hall A"})",
         {{"short_name", "Hall A"}, {"long_name", ""}, {"manufacturer", ""}, {"model", ""},
          {"modules", ""}, {"oem_id", "0"}, {"manufacturer_id", "0"}}},
        {"identifiers as number and string", R"({"oem_id": 12, "manufacturer_id": "12"})",
         {{"oem_id", "12"}, {"manufacturer_id", "12"}}},
        {"hex text and wrap to 16 bits", R"({"oem_id": "0x0c", "manufacturer_id": 70000})",
         {{"oem_id", "0"}, {"manufacturer_id", "4464"}}},
        {"fractions truncate toward zero", R"({"oem_id": 12.9, "manufacturer_id": -3.5, "model": 7.8})",
         {{"oem_id", "12"}, {"manufacturer_id", "0"}, {"model", "7"}}},
        {"blanks, trailing text, long digit strings",
         R"({"oem_id": "  42abc", "manufacturer_id": "99999999999999999999999999"})",
         {{"oem_id", "42"}, {"manufacturer_id", "65535"}}},
        {"huge numbers clamp to 32 bits", R"({"oem_id": 1e12, "manufacturer_id": -1e12, "short_name": 5e9})",
         {{"oem_id", "65535"}, {"manufacturer_id", "0"}, {"short_name", "2147483647"}}},
        {"other types give empty text", R"({"short_name": true, "long_name": null, "model": {"a": 1}, "oem_id": false})",
         {{"short_name", ""}, {"long_name", ""}, {"model", ""}, {"oem_id", "0"}}},
        {"modules array", R"({"modules": ["recorder", "converter"]})", {{"modules", "recorder|converter"}}},
        {"modules string", R"({"modules": "converter"})", {{"modules", "converter"}}},
        {"modules empty array", R"({"modules": []})", {{"modules", ""}}},
        {"modules with empty first", R"({"modules": ["", "a"]})", {{"modules", "a"}}},
        {"modules with empty middle", R"({"modules": ["a", "", "b"]})", {{"modules", "a||b"}}},
        {"modules with a number", R"({"modules": ["a", 5, "b"]})", {{"modules", "a||b"}}},
        {"keys match exactly", R"({"Short_Name": "x", "MODEL": "y"})", {{"short_name", ""}, {"model", ""}}},
        {"UTF-8 text", "{\"long_name\": \"B\u00fchne \\u00e9\"}", {{"long_name", "B\xc3\xbchne \xc3\xa9"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_brand(c.brand);
        const auto values = probe();
        // Only the keys listed in a case are compared; the others may hold anything.
        for (const auto& [key, value] : c.expected)
            EXPECT_EQ(values.at(key), value) << key;
    }
    set_brand(nullptr);
}

TEST(DeviceIdentity, Eth0OnTheDeviceNetwork)
{
    const auto values = probe();
    // The address as eight hex digits: 0a.42.00.01 is 10.66.0.1.
    EXPECT_EQ(values.at("ip_address"), "0a420001");
    EXPECT_EQ(values.at("broadcast_ip"), "10.66.0.255");
    // Bytes at or above 0x80 print as two digits each.
    EXPECT_EQ(values.at("mac_address"), "02a1b2c3d4e5");
}

TEST(DeviceIdentity, NoEth0)
{
    // A new network namespace has no eth0, so the addresses are empty and the broadcast address
    // falls back to 255.255.255.255.
    const auto values = probe("unshare -n");
    EXPECT_EQ(values.at("ip_address"), "");
    EXPECT_EQ(values.at("mac_address"), "");
    EXPECT_EQ(values.at("broadcast_ip"), "255.255.255.255");
}

TEST(DeviceIdentity, Eth0InAnotherNetwork)
{
    // probe() appends the program's path behind the quoted script, where sh -c takes it as $0;
    // exec then runs the probe inside the prepared namespace. "brd +" derives the broadcast
    // address from the /8 mask, giving 10.255.255.255.
    const auto values = probe(
        "unshare -n sh -c 'ip link add eth0 type veth peer name peer0 && "
        "ip addr add 10.0.0.7/8 brd + dev eth0 && ip link set eth0 address 8e:ff:80:00:9a:01 && "
        "ip link set eth0 up && exec \"$0\"'");
    EXPECT_EQ(values.at("ip_address"), "0a000007");
    EXPECT_EQ(values.at("broadcast_ip"), "10.255.255.255");
    EXPECT_EQ(values.at("mac_address"), "8eff80009a01");
}

// Works in this process, not through the probe, and needs to make the first initialize() call
// here. If the refresh test below ran earlier, "First" would never be read.
TEST(DeviceIdentity, InitializeOnlyOnce)
{
    set_brand(R"({"short_name": "First", "oem_id": 1})");
    corvid::device::initialize();
    EXPECT_EQ(corvid::device::short_name(), "First");
    set_brand(R"({"short_name": "Second", "oem_id": 2})");
    corvid::device::initialize();
    EXPECT_EQ(corvid::device::short_name(), "First");
    EXPECT_EQ(corvid::device::oem_id(), 1);
    EXPECT_EQ(corvid::device::ip_address(), "0a420001");
    set_brand(nullptr);
}

TEST(DeviceIdentity, SerialNumber)
{
    struct Case
    {
        const char* content;
        const char* expected;
    } cases[] = {
        {"A1B2\nsecond line\n", "A1B2"},
        {"A1B2", "A1B2"},
        {"", ""},
        {"\nX", ""},
        {"S\xc3\xa9rie\n", "S\xc3\xa9rie"},
    };
    for (const Case& c : cases) {
        write_file("/serial.id", c.content);
        EXPECT_EQ(corvid::read_serial_number().toUtf8().toStdString(), c.expected) << c.content;
    }
    write_file("/serial.id", "");

    // A file that cannot be opened leaves the caller's string as it was, whereas an empty file
    // clears it.
    std::string text = "kept";
    corvid::read_first_line("/nonexistent/serial.id", text);
    EXPECT_EQ(text, "kept");
    corvid::read_first_line("/serial.id", text);
    EXPECT_EQ(text, "");
}

TEST(DeviceIdentity, RefreshTakesUpChangesOfEth0)
{
    corvid::device::initialize();
    const std::string mac = corvid::device::mac_address();
    struct Case
    {
        const char* name;
        const char* command; // on the device's own eth0
        bool changed;
        const char* ip;
        const char* broadcast;
    } cases[] = {
        {"nothing changed", "true", false, "0a420001", "10.66.0.255"},
        {"another address", "ip addr del 10.66.0.1/24 dev eth0 && ip addr add 10.66.0.7/24 broadcast 10.66.0.255 dev eth0",
         true, "0a420007", "10.66.0.255"},
        {"another netmask", "ip addr del 10.66.0.7/24 dev eth0 && ip addr add 10.66.0.7/16 broadcast 10.66.255.255 dev eth0",
         true, "0a420007", "10.66.255.255"},
        {"no address", "ip addr flush dev eth0", true, "", "255.255.255.255"},
        {"the first address again",
         "ip addr add 10.66.0.1/24 broadcast 10.66.0.255 dev eth0 && ip route replace default via 10.66.0.2 dev eth0 onlink",
         true, "0a420001", "10.66.0.255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // ASSERT, because after a failed command the later cases would start from the wrong state.
        ASSERT_EQ(std::system(c.command), 0) << c.command;
        EXPECT_EQ(corvid::device::refresh_network(), c.changed);
        EXPECT_EQ(corvid::device::ip_address(), c.ip);
        EXPECT_EQ(corvid::device::broadcast_ip(), c.broadcast);
        EXPECT_EQ(corvid::device::mac_address(), mac);
    }
}
