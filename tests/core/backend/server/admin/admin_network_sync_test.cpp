// The wireless update and the wireless reset make cfg/network.json durable
// before they answer: the list as it ends up is flushed, and then its
// directory, which makes the rename that put it in place survive a power cut.
// Runs the handlers in the test process, inside the device sandbox.

#include "handler_fixture.h"
#include "support/fsync_gate.h"
#include "admin/network.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

using namespace vx;
using vxtest::readFile;
using vxtest::writeFile;

namespace {

const std::string kData = vxtest::kHandlerData;
const std::string kList = kData + "/cfg/network.json";

// One flush, as seen when it was asked for.
struct Flush {
    std::string path;
    std::string content;  // what the flushed file held (empty for a directory)
    std::string list;     // what cfg/network.json held
    bool answered;        // the reply's status was written already
};

class NetworkListDurability : public vxtest::InProcessHandlers {
protected:
    void SetUp() override {
        InProcessHandlers::SetUp();
        ::mkdir((kData + "/cfg").c_str(), 0755);
        writeFile(kData + "/template/wpa_supplicant.conf", "ctrl_interface=/var/run/wpa_supplicant\n");
        writeFile(kData + "/template/wpa-psk.conf",
                  "network={\n\tssid=\"%ssid%\"\n\tpsk=\"%psk%\"\n\tproto=%version%\n\tkey_mgmt=%key_mgmt%\n}\n");
        writeFile("/etc/wpa_supplicant.conf", "old supplicant\n");
    }
    void TearDown() override { fsync_gate::observe(nullptr); }
};

TEST_F(NetworkListDurability, ListAndItsDirectoryAreFlushedBeforeTheAnswer) {
    Network network(nullptr, kData);
    network.Startup();
    using Call = std::function<void(http::ResponseWriter &, http::Request &)>;
    const struct {
        const char *what;
        const char *body;
        Call call;
        const char *ssid; // the network the list names afterwards
    } cases[] = {
        {"wireless update",
         R"({"id":"wireless","iface":"wlan0","options":{"ssid":"Stage","psk":"pass-phrase-1","version":"RSN",)"
         R"("key_mgmt":"WPA-PSK"}})",
         [&](http::ResponseWriter &w, http::Request &r) {
             r.vars["type"] = "wireless";
             network.Update(w, r);
         },
         "Stage"},
        {"wireless reset", "", [&](http::ResponseWriter &w, http::Request &r) { network.ResetWireless(w, r); }, "VOM1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        httplib::Response raw;
        http::ResponseWriter w(raw);
        http::Request r;
        r.body = c.body;
        std::vector<Flush> flushes;
        fsync_gate::observe([&](const std::string &p) {
            flushes.push_back({p, readFile(p), readFile(kList), w.statusWritten()});
        });
        c.call(w, r);
        fsync_gate::observe(nullptr);
        ASSERT_EQ(w.status(), 200) << raw.body;
        const std::string final = readFile(kList);
        EXPECT_NE(final.find(std::string(R"("ssid":")") + c.ssid + "\""), std::string::npos) << final;

        for (const Flush &f : flushes)
            EXPECT_FALSE(f.answered) << f.path << " flushed after the answer";
        // The last flush of the list's directory comes once the list is in place...
        size_t dir = flushes.size();
        for (size_t i = 0; i < flushes.size(); ++i)
            if (flushes[i].path == kData + "/cfg") dir = i;
        EXPECT_LT(dir, flushes.size()) << "the list's directory is never flushed";
        if (dir == flushes.size()) continue;
        EXPECT_EQ(flushes[dir].list, final);
        // ... and after a flush of a file of that directory holding the list as it ends up.
        bool fileFirst = false;
        for (size_t i = 0; i < dir; ++i)
            fileFirst = fileFirst || (flushes[i].path.rfind(kData + "/cfg/", 0) == 0 && flushes[i].content == final);
        EXPECT_TRUE(fileFirst) << "the list's file is not flushed before its directory";
    }
}

} // namespace
