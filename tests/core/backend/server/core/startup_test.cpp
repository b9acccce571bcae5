// The real server in the device sandbox: command line, start-up log, brand
// file, static trees, router misses, CORS, the API lock, the reply envelope and
// a client that goes away.

#include "server_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace vxtest;
using namespace std::chrono_literals;

namespace {

// The value expected on static files and on replies of matched routes, failing ones included.
// Router misses carry no such header.
const char *const kCache = "no-store, no-cache, must-revalidate, post-check=0, pre-check=0";
const std::string kData = "/opt/vomira/data";

class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        // The sandbox outlives a single test, so configuration, static trees, the control files of
        // the fake commands and their log are cleared first. Other directories under the data path
        // are left alone, and a test that uses them cleans up itself.
        std::system(("rm -rf " + kData + "/cfg " + kData + "/static /sandbox/fakes/*").c_str());
        ::umask(022); // the server inherits it
        ::mkdir((kData + "/cfg").c_str(), 0755);
        ::unlink("/sandbox/fake.log");
    }
    ServerProcess server;
};

TEST_F(Startup, TooFewArgumentsPrintUsageAndExit1) {
    // No argument at all, and an address without a data path. The storage path may be left out, as
    // the start-up test below does.
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, std::vector<std::string>{"127.0.0.1:1"}}) {
        ::unlink("/sandbox/usage.err");
        EXPECT_EQ(ServerProcess::runToExit(args, "/sandbox/usage.err"), 1);
        const std::string err = readFile("/sandbox/usage.err");
        const std::string want = "Vomira Server, incorrect number of arguments. Usage: " + serverBinary() +
                                 " [ip]:port data_path storage_path\n";
        // Exactly one line, with its date prefix.
        ASSERT_EQ(err.size(), 20 + want.size()) << err;
        // The first 20 characters change with the clock and are skipped. The size was asserted
        // first, so substr cannot throw on a shorter output.
        EXPECT_EQ(err.substr(20), want);
    }
}

TEST_F(Startup, LogsInOrderWritesTheDefaultBrandFileAndCleansPaths) {
    ServerProcess::Options o;
    // The doubled slash, the "." and the trailing slash must be gone in the log, which is expected
    // to show /opt/vomira/data. With no storage path given it shows /tmp.
    o.dataDir = "/opt//vomira/./data/";
    o.omitStorage = true;
    ASSERT_TRUE(server.start(o));
    const std::vector<std::string> lines = {
        "Version: 2.0.49",
        "Loading config",
        "Config::Load config not found, used default module name",
        "Server starting: ip 127.0.0.1:" + std::to_string(server.port()) +
            ", data dir: /opt/vomira/data, storage dir: /tmp",
        "Loading NewTime", // the time zone is exported before the modules load
        "Loading modules",
        "[Modules::Load] Loading",
        "[Modules::CreateConfigFileIfEmpty] Modules configuration not found, creating",
        "[Modules::LoadRecorderComponents] Load recorder components",
        "[Modules::LoadRecorderComponents] Load status",
        "Loading PackageManager",
        "Server listen for incomming connection. Static page in use: zavereve",
    };
    // Checked first, because it is the last line of the start-up: once it is there, the text read
    // next should hold the earlier ones too.
    ASSERT_TRUE(syslogHas(lines.back())) << syslogText();
    const std::string log = syslogText();
    // Each search begins where the previous line was found, which is what proves the order. After
    // a miss the position stays, so one absent line does not make the later ones fail with it.
    std::size_t at = 0;
    for (const auto &l : lines) {
        std::size_t found = log.find(l, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << l;
        if (found != std::string::npos) at = found;
    }
    // The log tag carries the process id, which the test of the unfinished take uses to find the
    // lines of its own run.
    EXPECT_NE(log.find(" server[" + std::to_string(server.pid()) + "]: "), std::string::npos);

    // Compared byte for byte: the text begins with a line break, is indented with tabs and has no
    // line break at the end.
    const std::string golden =
        "\n\t{\n\t\t\"short_name\": \"Recorder\",\n\t\t\"long_name\": \"Vomira Show Recorder\",\n"
        "\t\t\"manufacturer\": \"Vomira\",\n\t\t\"model\": \"Q-500\",\n\t\t\"oem_id\": 255,\n"
        "\t\t\"manufacturer_id\": 32752,\n\t\t\"modules\": [\n\t\t\t\"recorder\"\n\t\t]\n\t}";
    EXPECT_EQ(readFile(kData + "/cfg/brand.json"), golden);
    // 0666 before the server's file-creation mask (022, from this driver).
    EXPECT_EQ(fileMode(kData + "/cfg/brand.json"), 0644u);
}

TEST_F(Startup, FreshDataDirectoryLoadsTheModulesAtTheFirstStart) {
    // Removes the directory SetUp has just made, so that the server has to create it along with
    // the brand file.
    std::system(("rm -rf " + kData + "/cfg").c_str());
    ASSERT_TRUE(server.start());
    EXPECT_EQ(fileMode(kData + "/cfg"), 0755u);
    EXPECT_EQ(fileMode(kData + "/cfg/brand.json"), 0644u);
    // The recorder module's route is there (the router would answer 404).
    auto res = server.client()->Post("/vx/v1/group/icon", "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, R"({"Code":400,"Message":"Incorrect FORM request, no 'icon' field"})");
}

// A take that a power cut left unfinished (named in the recorder's marker of the data
// directory) is cut back to its last whole record at the start, before the modules load
// (the player reads cue files from then on).
TEST_F(Startup, ATakeACutLeftIsWholeBeforeTheModulesLoad) {
    const std::string dir = kData + "/effects/4";
    const std::string take = dir + "/cut";
    const std::string marker = kData + "/.recording";
    std::system(("mkdir -p " + dir).c_str());
    // Builds one record of 530 bytes: 14 + 1 + 3 of header and 512 of data. The lengths are given
    // explicitly because the literals contain zero bytes, at which a plain conversion to a string
    // would stop.
    auto dmx = [](int universe, char value) {
        return std::string("Art-Net\0\x00\x50\x00\x0e\x00\x00", 14) + char(universe) + std::string("\x00\x02\x00", 3) +
               std::string(512, value);
    };
    // 10 + 8 = 18 bytes, again with explicit lengths for the zeros inside.
    const std::string timing = std::string("Art-Net\0\xFE\x00", 10) + std::string("\x40\x78\x7d\x01\0\0\0\0", 8);
    // The part that must survive: 530 + 18 + 530 = 1078 bytes. The torn file adds 12 of the 18
    // timing bytes and 900 zeros, 1990 in all, so the log should say "1078 of 1990 bytes kept".
    const std::string whole = dmx(0, 1) + timing + dmx(1, 2);
    // A third record cut in its timing record, then zeros up to the size the card got.
    const std::string torn = whole + timing.substr(0, 12) + std::string(900, '\0');
    writeFile(take, torn);
    // The marker names the take by its full path. Both files have to exist before the start, since
    // the repair happens during it.
    writeFile(marker, "0123456789abcdef " + take + "\n");
    ASSERT_TRUE(server.start());
    // Compared inside EXPECT_TRUE so that a failure prints the size and not the binary content.
    EXPECT_TRUE(readFile(take) == whole) << readFile(take).size() << " bytes";
    const std::string all = syslogText();
    const std::size_t own = all.find(" server[" + std::to_string(server.pid()) + "]: ");
    // The log may hold earlier starts, so it is read from the first line tagged with this server's
    // process id. If there is none the text is empty, and the search below fails instead of
    // finding an older repair.
    const std::string log = all.substr(own == std::string::npos ? all.size() : own);
    const std::size_t repaired = log.find("[Grabber::RepairTakes] Take " + take +
                                          " left unfinished, cut back to its last whole record (" +
                                          std::to_string(whole.size()) + " of " + std::to_string(torn.size()) +
                                          " bytes kept)");
    EXPECT_NE(repaired, std::string::npos) << log;
    EXPECT_LT(repaired, log.find("Loading modules")) << log;
    ::unlink(marker.c_str());
    // SetUp touches neither this directory nor the marker, so they are removed here to keep later
    // tests from meeting them.
    std::system(("rm -rf " + dir).c_str());
}

TEST_F(Startup, FatalStartFailures) {
    struct Case {
        const char *name;
        std::vector<std::string> env;
        bool occupyPort;
        std::string logLine;
    };
    const Case cases[] = {
        {"no session bus", {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"}, false,
         "[startup] DBUS session bus error: "},
        {"address in use", {}, true, "ListenAndServe: listen tcp 127.0.0.1:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int port = freePort();
        int holder = -1;
        // For this case a socket of the test listens on the very address and port the server is
        // told to use, so the server's own bind has to fail.
        if (c.occupyPort) {
            holder = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
            ::listen(holder, 1);
        }
        pid_t pid = ::fork();
        if (pid == 0) {
            // putenv keeps the pointer it is given and does not copy. The strings belong to the
            // case table and live until exec replaces the process.
            for (const auto &e : c.env) ::putenv(const_cast<char *>(e.c_str()));
            const std::string addr = "127.0.0.1:" + std::to_string(port);
            ::execl(serverBinary().c_str(), serverBinary().c_str(), addr.c_str(), kData.c_str(), nullptr);
            ::_exit(127);
        }
        // Waits without a limit, so a server that started normally would hold the test here.
        int st = 0;
        ::waitpid(pid, &st, 0);
        // Status 1 is the server's own refusal. A failed exec would give 127, and a crash would
        // not count as a normal exit.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
        // The line is only the fixed beginning of the message; what follows depends on the port or
        // on the bus error.
        EXPECT_TRUE(syslogHas(c.logLine)) << syslogText();
        if (holder >= 0) ::close(holder);
    }
}

TEST_F(Startup, StaticTreesOfTheConfiguredFrontEnd) {
    // Configuration and trees are written before the start. "/" is served from the front end's
    // client folder, /vx-admin/ from admin and /common/ from common, while /stor/ lies outside the
    // front end's folder.
    writeFile(kData + "/cfg/frontend.json", R"({"FrontendModuleName":"custom"})");
    writeFile(kData + "/static/custom/client/index.html", "client index");
    writeFile(kData + "/static/custom/admin/admin.js", "admin js");
    writeFile(kData + "/static/custom/common/c.css", "common css");
    writeFile(kData + "/static/stor/group/icons/A.png", "png bytes");
    // A decoy in the tree of the front end used without a configuration. Getting this text for "/"
    // would mean the configured name was ignored.
    writeFile(kData + "/static/zavereve/client/index.html", "not this one");
    ASSERT_TRUE(server.start());
    auto c = server.client();
    const std::pair<const char *, const char *> cases[] = {
        {"/", "client index"},
        {"/vx-admin/admin.js", "admin js"},
        {"/common/c.css", "common css"},
        {"/stor/group/icons/A.png", "png bytes"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.first);
        auto res = c->Get(k.first);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, k.second);
        EXPECT_EQ(res->get_header_value("Cache-Control"), kCache);
        EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    }
    EXPECT_TRUE(syslogHas("Static page in use: custom"));
}

TEST_F(Startup, RouterMissesAndCors) {
    ASSERT_TRUE(server.start());
    auto c = server.client();
    struct Case {
        const char *method, *path;
        int status;
    };
    const Case cases[] = {
        {"GET", "/vx/v1/no/such/route", 404},
        {"PUT", "/vx/v1/network/wireless", 405},
        {"DELETE", "/vx/v1/logger/getLevel", 405},
        {"PUT", "/vx/v1/logger/setLevel/abc", 404},
        {"PUT", "/vx/v1/player/status", 405}, // the status route is GET only
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.method) + " " + k.path);
        httplib::Request req;
        req.method = k.method;
        req.path = k.path;
        auto res = c->send(req);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, k.status);
        // The header comes with matched routes, so its absence shows that the router itself gave
        // the answer.
        EXPECT_FALSE(res->has_header("Cache-Control"));
    }
    // A preflight request: the browser asks whether a PUT would be allowed. It must be answered
    // with 200 and not with the 405 of a wrong method.
    auto pre = c->Options("/vx/v1/system/reboot", httplib::Headers{{"Origin", "http://ui.example"},
                                                                    {"Access-Control-Request-Method", "PUT"}});
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, 200);
    // The origin is echoed back by name. Browsers refuse a "*" here once credentials are allowed,
    // so the two headers have to be kept in step.
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "http://ui.example");
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Credentials"), "true");
    // The actual request needs the origin header as well, or the browser would withhold the reply
    // from the page.
    auto get = c->Get("/vx/v1/packages/config", httplib::Headers{{"Origin", "http://ui.example"}});
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->get_header_value("Access-Control-Allow-Origin"), "http://ui.example");
    EXPECT_EQ(get->get_header_value("Cache-Control"), kCache);
}

TEST_F(Startup, EnvelopeOfFailingRoutes) {
    ASSERT_TRUE(server.start());
    auto c = server.client();
    // A null body sends none and no content type. A null message means that only the beginning of
    // the envelope is compared, as for the broken JSON.
    struct Case {
        const char *method, *path, *body;
        int status;
        const char *message;
    };
    const Case cases[] = {
        {"GET", "/vx/v1/network/bogus", nullptr, 500, "Incorrect type 'bogus' (should be 'wireless' or 'ethernet'"},
        {"POST", "/vx/v1/network/bogus", "{}", 500, "Incorrect type 'bogus' (should be 'wireless' or 'ethernet'"},
        {"GET", "/vx/v1/system/is_restore_available", nullptr, 404,
         "Default settings restoring not available for this device"},
        {"POST", "/vx/v1/system/datetime", "{not json", 400, nullptr},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.method) + " " + k.path);
        httplib::Request req;
        req.method = k.method;
        req.path = k.path;
        // The content type goes along with a body only, so the GET rows stay plain requests.
        if (k.body) {
            req.body = k.body;
            req.set_header("Content-Type", "application/json");
        }
        auto res = c->send(req);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, k.status);
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        // A failing handler still answers through the middleware. This header and the JSON body
        // tell the 404 of is_restore_available from a 404 of the router.
        EXPECT_EQ(res->get_header_value("Cache-Control"), kCache);
        if (k.message)
            EXPECT_EQ(res->body, "{\"Code\":" + std::to_string(k.status) + ",\"Message\":\"" + k.message + "\"}");
        else
            EXPECT_EQ(res->body.rfind("{\"Code\":" + std::to_string(k.status) + ",\"Message\":\"", 0), 0u) << res->body;
    }
}

TEST_F(Startup, ALockedRouteHoldsOthersButNotUnlockedReads) {
    // The factory restore holds the lock while its "mount" sleeps 3 s.
    writeFile("/default_settings/default_settings.conf", "x");
    writeFile("/etc/init/restore_to_default.conf", "x");
    writeFile("/sandbox/fakes/mount.sleep", "3\n");
    ASSERT_TRUE(server.start());
    std::atomic<bool> slowDone{false};
    // The restore blocks its caller, so it runs in a thread with a client of its own. slowDone is
    // set once the reply is in and shows later whether the restore was still running.
    std::thread slow([&] {
        auto r = server.client()->Put("/vx/v1/system/restore");
        slowDone = true;
        EXPECT_TRUE(r && r->status == 200);
    });
    // Shortens each recorded command to its name and the field at index 2, if it has one: a mount
    // becomes "mount remount,rw", a stop without that field stays "stop". Calls of reboot are
    // dropped so that they do not disturb the compared order.
    auto calls = [] {
        std::vector<std::string> names;
        for (const auto &c : fakeCalls())
            if (!c.empty() && c[0] != "reboot") names.push_back(c[0] + (c.size() > 2 ? " " + c[2] : ""));
        return names;
    };
    // The second route may start only after this point. Begun earlier, it could take the lock
    // first and turn the expected order round.
    ASSERT_TRUE(waitFor([&] { return !calls().empty(); })) << "the restore holds the lock now";
    // A second locked route: its commands come only after the restore's.
    std::thread locked([&] {
        auto r = server.client()->Put("/vx/v1/network/wireless/reconnect");
        EXPECT_TRUE(r && r->status == 200);
    });
    // An unlocked read answers while the lock is held.
    auto res = server.client()->Get("/vx/v1/packages/config");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Had the read waited for the lock, the restore would have been over by now.
    EXPECT_FALSE(slowDone.load());
    // Both requests must be over before the commands are compared, and the threads use local
    // variables by reference.
    slow.join();
    locked.join();
    // Both mounts come before stop and start. Without the lock, the reconnect would put its
    // commands in while the first mount was still sleeping.
    EXPECT_EQ(calls(), (std::vector<std::string>{"mount remount,rw", "mount remount,ro", "stop", "start"}));
}

TEST_F(Startup, ClientsThatGoAwayEndNothing) {
    // 8 MiB is meant to outgrow the socket buffers, so that the server is still writing when the
    // client leaves.
    writeFile(kData + "/static/zavereve/client/big.bin", std::string(8 * 1024 * 1024, 'b'));
    ASSERT_TRUE(server.start());
    // Repeated because the moment at which the close meets the server's write differs from run to
    // run.
    for (int i = 0; i < 20; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(server.port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        const std::string req = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
        ::send(fd, req.data(), req.size(), 0);
        // Only a few bytes are read. Closing a socket with unread data resets the connection, so
        // the server's next writes fail; by default such a write raises SIGPIPE, which would end
        // the process.
        char b[16];
        ::recv(fd, b, sizeof b, 0); // the reply has started
        ::close(fd);                // and the client is gone
    }
    // A new request must still be answered, and by the same process, which running() confirms.
    auto res = server.client()->Get("/vx/v1/packages/config");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(server.running());
}

} // namespace
