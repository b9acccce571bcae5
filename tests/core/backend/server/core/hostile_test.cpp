// The real server in the device sandbox against hostile input: bodies nested
// too deep, numbers beyond a double in bodies and state files, request text
// that would forge or flood log lines, and control characters in static paths.

#include "server_fixture.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sstream>

using namespace vxtest;

namespace {

const std::string kData = "/opt/vomira/data";

std::string envelope(int code, const std::string &msg) {
    return "{\"Code\":" + std::to_string(code) + ",\"Message\":\"" + msg + "\"}";
}

// The syslog lines written since the test began, without their prefixes
// ("<5>Mmm dd hh:mm:ss tag[pid]: YYYY/MM/DD HH:MM:SS ").
std::vector<std::string> logMessages() {
    std::vector<std::string> out;
    std::stringstream ss(syslogText());
    std::string line;
    while (std::getline(ss, line)) {
        std::size_t at = line.find("]: ");
        if (at == std::string::npos) continue;
        line = line.substr(at + 3);
        line = line.size() >= 20 ? line.substr(20) : line;
        // The sink writes the line's own final break as "\n".
        if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\\n") == 0) line.resize(line.size() - 2);
        out.push_back(line);
    }
    return out;
}

class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(std::system(("rm -rf " + kData + "/* /sandbox/fakes/*").c_str()), 0);
        ::mkdir((kData + "/cfg").c_str(), 0755);
        writeFile(kData + "/template/wpa_supplicant.conf", "ctrl_interface=/var/run/wpa_supplicant\n");
        writeFile(kData + "/template/wpa-psk.conf", "network={\n\tssid=\"%ssid%\"\n}\n");
        writeFile(kData + "/template/interfaces", "auto lo\n");
        writeFile(kData + "/template/eth0-static.conf", "auto eth0\n\taddress %ip%\n");
        writeFile("/sandbox/syslog.log", "");
        prepare();
        ASSERT_TRUE(server.start()) << readFile("/sandbox/server.stderr");
    }
    virtual void prepare() {}

    httplib::Result post(const std::string &p, const std::string &body) {
        return server.client()->Post(("/vx/v1" + p).c_str(), body, "application/json");
    }

    ServerProcess server;
};

struct JsonRoute {
    const char *path;
    int status;
    const char *message;
};

// Every route of the server that reads a JSON body, with its own failure
// reply for a body it cannot parse.
const JsonRoute kJsonRoutes[] = {
    {"/network/wireless", 500, "Network, update failed"},
    {"/network/ethernet", 500, "Network, update failed"},
    {"/system/datetime", 400, nullptr}, // the parser's error text
};

TEST_F(Hostile, DeeplyNestedBodiesAreEachRoutesParseFailure) {
    const std::string nested = std::string(400 * 1024, '[');
    const std::string nestedInObject = "{\"id\":\"wireless\",\"options\":" + std::string(100, '[') +
                                       std::string(100, ']') + "}";
    for (const auto &route : kJsonRoutes) {
        for (const std::string *body : {&nested, &nestedInObject}) {
            SCOPED_TRACE(std::string(route.path) + " " + body->substr(0, 20));
            auto res = post(route.path, *body);
            ASSERT_TRUE(res) << "no answer";
            EXPECT_EQ(res->status, route.status);
            EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
            EXPECT_EQ(res->body, envelope(route.status, route.message ? route.message
                                                                       : "json: nesting deeper than 64 levels"));
            ASSERT_TRUE(server.running());
        }
    }
    auto after = server.client()->Get("/vx/v1/packages/config");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

TEST_F(Hostile, NumbersBeyondADoubleInBodiesGetTheRoutesReply) {
    const std::pair<const char *, const char *> cases[] = {
        {"/network/wireless", R"({"id":"wireless","options":{"ssid":"x"},"ip":1e400})"},
        {"/network/ethernet", R"({"id":"ethernet","ip":-1e400})"},
        {"/system/datetime", R"({"DateTime":1e400})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        auto res = post(c.first, c.second);
        ASSERT_TRUE(res);
        const JsonRoute *route = nullptr;
        for (const auto &r : kJsonRoutes)
            if (std::string(r.path) == c.first) route = &r;
        ASSERT_NE(route, nullptr);
        EXPECT_EQ(res->status, route->status) << res->body;
        if (route->message)
            EXPECT_EQ(res->body, envelope(route->status, route->message));
        else
            EXPECT_EQ(res->body.rfind("{\"Code\":400,\"Message\":\"json: ", 0), 0u) << res->body;
        EXPECT_TRUE(server.running());
    }
}

TEST_F(Hostile, RequestTextCannotForgeLogLines) {
    // Control characters of a request reach the log lines escaped: from a
    // path variable through the envelope line, from a body through the
    // route's own line. (The sink itself writes a line break as "\n", so a
    // carriage return and a terminal escape are what tell the two apart.)
    auto res = server.client()->Get("/vx/v1/network/a%1B%5B2J%09forged");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    auto dt = post("/system/datetime", R"({"DateTime":"x\r\u001b[2Jforged"})");
    ASSERT_TRUE(dt);
    EXPECT_EQ(dt->status, 400);
    for (const char *want : {"Incorrect type 'a\\x1b[2J\\tforged' (should be 'wireless' or 'ethernet'",
                             "Date and time update: x\\r\\x1b[2Jforged, tz "})
        EXPECT_TRUE(syslogHas(want)) << want << "\n" << syslogText();
    EXPECT_EQ(syslogText().find_first_of("\r\t\x1b"), std::string::npos);

    // A large body is logged cut, with its full length.
    const std::string ssid(100000, 's');
    const std::string body = R"({"id":"wireless","options":{"key_mgmt":"WPA-PSK","ssid":")" + ssid + R"("}})";
    auto big = post("/network/wireless", body);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 500);
    ASSERT_TRUE(syslogHas("received data "));
    bool seen = false;
    for (const auto &m : logMessages()) {
        if (m.rfind("received data ", 0) != 0) continue;
        seen = true;
        const std::string logged = m.substr(14);
        // The body holds no pass phrase, so the logged copy is the body itself.
        ASSERT_EQ(body.size(), 100060u);
        EXPECT_EQ(logged, body.substr(0, 2048) + "...[cut, 100060 bytes]") << logged.substr(0, 80);
    }
    EXPECT_TRUE(seen);
}

TEST_F(Hostile, ControlCharactersInStaticPathsAreNotFound) {
    const std::string gif = std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 13) + "<script>x</script>";
    writeFile(kData + "/static/stor/group/icons/ABCD.gif", gif);
    writeFile(kData + "/static/stor/s.txt", "plain words");
    struct Case {
        const char *path;
        int status;
        const char *type;
    };
    const Case cases[] = {
        {"/stor/group/icons/ABCD.gif", 200, "image/gif"},
        {"/stor/s.txt", 200, "text/plain; charset=utf-8"},
        {"/stor/group/icons/ABCD.gif%00.html", 404, nullptr},
        {"/stor/s.txt%00.png", 404, nullptr},
        {"/stor/s.txt%0A", 404, nullptr},
        {"/stor/s.txt%01.html", 404, nullptr},
        {"/stor/s.txt%7F", 404, nullptr},
        {"/stor/group%00/icons/ABCD.gif", 404, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        auto res = server.client()->Get(c.path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        if (c.type) {
            EXPECT_EQ(res->get_header_value("Content-Type"), c.type);
        } else {
            EXPECT_EQ(res->body.find("<script>"), std::string::npos);
            EXPECT_EQ(res->body.find("plain words"), std::string::npos);
        }
    }
}

// Raw request text to the server; the connection stays open.
int sendRaw(int port, const std::string &text) {
    int fd = connectLoopback(port);
    if (fd >= 0) ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    return fd;
}

TEST_F(Hostile, SmallBodyIsAppliedWhileLargeOnesTrickle) {
    // Two clients stalled in bodies for cuelist 1 (declaring the cap, or
    // chunked) must not hold back a zone sent whole: it is answered and
    // added while both still hold their connections.
    ::mkdir((kData + "/playlists").c_str(), 0755);
    auto made = post("/playlists", R"([{"Id":1,"Name":"show","Loop":true}])");
    ASSERT_TRUE(made);
    ASSERT_EQ(made->status, 200) << made->body;
    struct Case {
        const char *name;
        std::string framing;
        std::string sent;
        int zone;
    };
    const Case cases[] = {
        {"declared length of 16 MiB", "Content-Length: 16777216\r\n", "[{\"Id\":1,", 5},
        {"chunked, 14 bytes", "Transfer-Encoding: chunked\r\n", "e\r\n[{\"Id\":1,\"x\":1\r\n", 6},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Each waits for the server's go-ahead: its body is being read then.
        const std::string head = "POST /vx/v1/pl/1 HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                 "Expect: 100-continue\r\n" + k.framing + "\r\n";
        auto trickler = [&] {
            int fd = sendRaw(server.port(), head);
            char buf[64] = {};
            pollfd p{fd, POLLIN, 0};
            if (fd < 0 || ::poll(&p, 1, 60000) != 1 || ::recv(fd, buf, sizeof buf - 1, 0) <= 0 ||
                std::string(buf).rfind("HTTP/1.1 100", 0) != 0)
                return -1;
            ::send(fd, k.sent.data(), k.sent.size(), MSG_NOSIGNAL);
            return fd;
        };
        int a = trickler();
        int b = trickler();
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        const std::string zone = "{\"id\":" + std::to_string(k.zone) + ",\"name\":\"z\",\"priority\":1,\"channels\":[1]}";
        auto res = post("/zones/add", zone);
        // (Answered 500 on this bare device, which has no renderer to tell.)
        ASSERT_TRUE(res) << "no answer to the small body";
        pollfd held[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        EXPECT_EQ(::poll(held, 2, 0), 0) << "a stalled client was answered first";
        auto list = server.client()->Get("/vx/v1/zones/list");
        ASSERT_TRUE(list);
        EXPECT_NE(list->body.find("\"id\":" + std::to_string(k.zone) + ","), std::string::npos) << list->body;
        ::close(a);
        ::close(b);
    }
}

TEST_F(Hostile, ZoneOfAClientGoneBeforeItsBodyEndsIsNotAdded) {
    // The chunk holds a whole zone, but the client leaves before the body's
    // last chunk: the zone must not be added.
    const std::string zone = R"({"id":7,"name":"gone","priority":1,"channels":[1]})";
    char size[16];
    std::snprintf(size, sizeof size, "%zx", zone.size());
    int fd = sendRaw(server.port(), "POST /vx/v1/zones/add HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + zone + "\r\n");
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_WR);
    readUntilClosed(fd, 60); // the request is done with
    auto list = server.client()->Get("/vx/v1/zones/list");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->body.find("\"gone\""), std::string::npos) << list->body;
}

// A state file holding a number beyond a double is treated as unparsable: the
// server starts and logs the same decode-failure line as for any unparsable file.
class HostileStateFiles : public Hostile {
protected:
    void prepare() override {
        writeFile(kData + "/cfg/packages.json", R"({"auto_update":true,"usb_update":1e400})");
        writeFile(kData + "/cfg/frontend.json", R"({"FrontendModuleName":"zavereve","TimeZone":"UTC","x":1e400})");
        writeFile(kData + "/cfg/brand.json", R"({"short_name":"Recorder","oem_id":1e400})");
        writeFile(kData + "/cfg/network.json", R"({"network":[{"id":"ethernet","iface":"eth0","ip":1e400}]})", 0600);
    }
};

TEST_F(HostileStateFiles, ServerStartsAndLogsEachFileAsUnparsable) {
    EXPECT_TRUE(server.running());
    for (const char *line : {"[PackageManager::Load] Failed to unmarshal config data",
                             "[startup] Config load failed: json: ", "[Modules::Load] Failed to unmarshal brand info data",
                             "[startup] Modules load failed: json: ", "[startup] Network interface load failed: json: "})
        EXPECT_TRUE(syslogHas(line)) << line << "\n" << syslogText();
    auto cfg = server.client()->Get("/vx/v1/packages/config");
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->body, R"({"auto_update":false,"usb_update":false})");
    // The brand file could not be parsed: no module, so no icon route.
    auto icon = post("/group/icon", "");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->status, 404);
}

} // namespace
