// A command that hangs cannot hold a route: with the runner's time-out
// shortened, each step whose fake command sleeps past it fails with that
// step's own reply, the time-out is logged and the sleeping process is gone.
// Runs the handlers in the test process, inside the device sandbox.

#include "handler_fixture.h"
#include "config.h"
#include "admin/network.h"
#include "admin/package_manager.h"
#include "admin/system.h"
#include "util/process.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <functional>
#include <string>

using namespace vx;
using vxtest::readFile;
using vxtest::writeFile;

namespace {

const std::string kData = vxtest::kHandlerData;

std::string envelope(int code, const std::string &msg) {
    return "{\"Code\":" + std::to_string(code) + ",\"Message\":\"" + msg + "\"}";
}

// True while a process of the sandbox runs "sleep 8".
bool sleeperRunning() {
    DIR *d = ::opendir("/proc");
    bool found = false;
    while (dirent *e = d ? ::readdir(d) : nullptr) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string dir = std::string("/proc/") + e->d_name;
        const std::string stat = readFile(dir + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
        if (readFile(dir + "/cmdline") == std::string("sleep\0" "8\0", 8)) found = true;
    }
    if (d) ::closedir(d);
    return found;
}

class CommandTimeout : public vxtest::InProcessHandlers {
protected:
    void SetUp() override {
        InProcessHandlers::SetUp();
        writeFile(kData + "/template/interfaces", "auto lo\n");
        writeFile(kData + "/template/eth0-static.conf", "auto eth0\n\taddress %ip%\n");
        writeFile("/default_settings/default_settings.conf", "");
        writeFile("/etc/init/restore_to_default.conf", "");
        writeFile("/sandbox/syslog.log", "");
        // Each call runs other commands before the one that sleeps: 5 s, so that a busy
        // machine cannot hold one of those past the time-out (the sleeper sleeps 8).
        proc::setTimeout(std::chrono::milliseconds(5000));
    }
    void TearDown() override { proc::setTimeout(proc::kDefaultTimeout); }
};

TEST_F(CommandTimeout, EachStepFailsWithItsOwnReply) {
    Config config(kData + "/cfg/frontend.json");
    Time time(config);
    PackageManager packages(kData);
    Network network(nullptr, kData);
    ::mkdir((kData + "/cfg").c_str(), 0755);
    network.Startup();

    using Call = std::function<void(http::ResponseWriter &, http::Request &)>;
    struct Case {
        const char *name;
        const char *fake; // the command that sleeps
        const char *body;
        Call call;
        int status;
        std::string reply;
    };
    const std::string timedOut = " timed out after 5 s, killed";
    const Case cases[] = {
        {"wireless reconnect", "start", nullptr,
         [&](http::ResponseWriter &w, http::Request &r) { network.ReconnectWireless(w, r); }, 500,
         envelope(500, "Wifi network could not be established with specified data. Probably you entered incorrect "
                       "SSID/Password.")},
        {"ethernet update", "ifup", R"({"id":"ethernet","iface":"eth0","ip":"10.66.0.1","mask":"255.255.255.0"})",
         [&](http::ResponseWriter &w, http::Request &r) {
             r.vars["type"] = "ethernet";
             network.Update(w, r);
         },
         500, envelope(500, "Network, update failed")},
        {"restore remount", "mount", nullptr, RestoreToDefaultSettings, 500,
         envelope(500, "Can't unlock filesystem for write, possible system corrupted")},
        {"date update", "date", R"({"DateTime":"Sun Jan 1 2023 12:00:00 UTC+0000"})",
         [&](http::ResponseWriter &w, http::Request &r) { time.DateTimeUpdate(w, r); }, 500,
         envelope(500, "Can't update system date and time: date:" + timedOut)},
        {"installed packages", "opkg-cl", nullptr,
         [&](http::ResponseWriter &w, http::Request &r) { packages.ListInstalled(w, r); }, 500,
         envelope(500, "Can't retrieve installed packages")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(std::system("rm -f /sandbox/fakes/*"), 0);
        writeFile(std::string("/sandbox/fakes/") + c.fake + ".sleep", "8\n");
        httplib::Response raw;
        http::ResponseWriter w(raw);
        http::Request r;
        if (c.body) r.body = c.body;
        c.call(w, r);
        EXPECT_EQ(w.status(), c.status);
        EXPECT_EQ(raw.body, c.reply);
        EXPECT_TRUE(vxtest::syslogHas(std::string("[proc] ") + c.fake + timedOut)) << vxtest::syslogText();
        // The fake's own sleep went with it: the whole process group is killed.
        EXPECT_TRUE(vxtest::waitFor([] { return !sleeperRunning(); }));
    }
    EXPECT_TRUE(vxtest::syslogHas("[Network::List] Errour ocour because of: start:" + timedOut));
}

} // namespace
