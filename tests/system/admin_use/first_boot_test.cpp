// First boot of the whole device on an empty data directory: the default files,
// the services started over the bus, the front end's static tree and one answer
// from every route of the route list, with and without the converter module.

#include "device.h"
#include "../../../tools/sandbox/sandbox_test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using vxtest::fileExists;
using vxtest::fileMode;
using vxtest::readFile;
using vxtest::writeFile;

namespace {

using adminuse::envelope;

const std::string kData = "/opt/vomira/data";
const std::string kNoStore = "no-store, no-cache, must-revalidate, post-check=0, pre-check=0";

// One route and what its first answer on a fresh device is. An empty `body`
// expectation checks only the status; otherwise the whole body must match
// (every failure answer is the envelope with the route's own message).
struct RouteCase {
    const char *method;
    const char *path;
    int status;
    std::string body;
    std::string cacheControl = kNoStore;
    std::string request = "{}"; // body of a POST
};

std::string describe(const RouteCase &c) { return std::string(c.method) + " " + c.path; }

class FirstBoot : public ::testing::Test {
protected:
    void boot(const std::string &brand)
    {
        // The device image holds the data directory's empty folders (the sandbox
        // seeds them); no file is there before the first start.
        ASSERT_EQ(std::system("find /opt/vomira/data -type f -delete"), 0);
        ASSERT_TRUE(vxtest::fileExists(kData + "/playlists"));
        writeFile(kData + "/static/zavereve/client/index.html", "<html>client</html>\n");
        writeFile(kData + "/static/zavereve/admin/index.html", "<html>admin</html>\n");
        writeFile(kData + "/static/zavereve/common/app.js", "var app = 1;\n");
        writeFile(kData + "/static/stor/group/icons/logo.txt", "logo\n");
        if (!brand.empty()) writeFile(kData + "/cfg/brand.json", brand);
        sandbox_test::clear_fake_log();
        ASSERT_TRUE(adminuse::startDevice(server)) << adminuse::startTrace();
    }

    httplib::Result call(const RouteCase &c)
    {
        auto cl = server.client();
        const std::string url = std::string("/vx/v1") + c.path;
        const std::string m = c.method;
        if (m == "GET") return cl->Get(url.c_str());
        if (m == "PUT") return cl->Put(url.c_str(), "", "text/plain");
        if (m == "DELETE") return cl->Delete(url.c_str());
        return cl->Post(url.c_str(), c.request, "application/json");
    }

    void checkRoutes(const std::vector<RouteCase> &table)
    {
        for (const auto &c : table) {
            SCOPED_TRACE(describe(c));
            auto r = call(c);
            ASSERT_TRUE(r) << "no answer";
            EXPECT_EQ(r->status, c.status) << r->body.substr(0, 300);
            // The router's own 404 never carries this header; a matched route always does.
            EXPECT_EQ(r->get_header_value("Cache-Control"), c.cacheControl);
            if (!c.body.empty()) {
                EXPECT_EQ(r->body, c.body);
            }
            if (r->status >= 400 && r->status != 501) {
                EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
                EXPECT_EQ(r->body.rfind("{\"Code\":" + std::to_string(r->status) + ",\"Message\":", 0), 0u)
                    << r->body.substr(0, 300);
            }
        }
    }

    vxtest::ServerProcess server;
};

// Routes of every device and of the recorder module, in the order of the
// route list. Requests carry no body or "{}", path values name nothing that
// exists: each answer is the one the route gives on an empty device.
const std::vector<RouteCase> kRecorderDevice = {
    {"GET", "/network/ethernet", 200,
     R"({"id":"ethernet","ip":"10.66.0.1","mask":"255.255.255.0","bcast":"10.66.0.255","iface":"eth0","options":null})"},
    {"POST", "/network/ethernet", 500, envelope(500, "Network, update failed: Network interface 'id' not found.")},
    {"GET", "/grabber/status", 200, R"({ "status": "off" })"},
    {"PUT", "/grabber/stop", 200, ""},
    {"GET", "/logger/getLogTail", 200, ""},
    {"GET", "/logger/getLevel", 501, ""},
    {"GET", "/packages/config", 200, R"({"auto_update":false,"usb_update":false})"},
    {"PUT", "/packages/auto-update/true", 200, ""},
    {"PUT", "/packages/usb-update/false", 200, ""},
    {"PUT", "/system/restore", 404, envelope(404, "Default settings restoring not available for this device")},
    {"GET", "/system/is_restore_available", 404,
     envelope(404, "Default settings restoring not available for this device")},
    {"GET", "/system/is_zoneinfo_available", 200, ""},
    {"GET", "/system/is_rtc_available", 404, envelope(404, "RTC not available for this device")},
    {"GET", "/system/datetime", 200, ""},
    {"GET", "/nodes/unicast-enabled", 200, R"({ "unicast_enabled": false })"},
    {"PUT", "/nodes/unicast-enabled/true", 200, ""},
    {"GET", "/nodes/retrieve-detected-nodes", 200, R"({ "nodes":[]})"},
    {"GET", "/nodes/auto-node-detection", 200, R"({ "auto_node_detection": true })"},
    // The recorder refuses to clear while automatic detection is on.
    {"DELETE", "/nodes/remove-detected-nodes", 500, envelope(500, "Failed to remove detected nodes")},
    {"PUT", "/nodes/auto-node-detection/false", 200, ""},
    {"GET", "/nodes/manual/list", 200, "[]"},
    {"DELETE", "/nodes/manual/remove/7", 500, envelope(500, "Failed to remove manual node")},
    {"DELETE", "/nodes/manual/remove-all", 200, ""},
    {"PUT", "/grabber/pl/1/start/show", 404, envelope(404, "Grabber, Cuelist ID didn't found")},
    {"GET", "/grabber/latest", 200, ""},
    {"PUT", "/cue/duplicate/1/1", 404, envelope(404, "Cuelist ID didn't found")},
    {"GET", "/pl/1", 404, envelope(404, "Cuelist ID not found")},
    {"POST", "/pl/1", 404, envelope(404, "Cuelist ID not found")},
    {"DELETE", "/pl/1", 404, envelope(404, "Delete, Playlist ID didn't found")},
    {"DELETE", "/pl/1/1", 404, envelope(404, "Delete, Playlist ID didn't found")},
    {"PUT", "/pl/assign-zone/1,1,1,1", 500, envelope(500, "Failed to assign zone")},
    {"PUT", "/pl/unassign-zone/1,1,1", 500, envelope(500, "Failed to unassign zone")},
    {"PUT", "/pl/skip-universe/1,1,1", 500, envelope(500, "Failed to skip universe")},
    {"GET", "/playlists", 200, "[]"},
    {"POST", "/group/icon", 400, envelope(400, "Incorrect FORM request, no 'icon' field")},
    // The archive download replaces the no-store value with its own.
    {"GET", "/playlists/export", 200, "", "must-revalidate, post-check=0, pre-check=0"},
    {"PUT", "/playlists/usb-import/false", 200, ""},
    {"GET", "/playlists/usb-import", 200, R"({"usb_import":false})"},
    {"GET", "/player/status", 200, ""},
    {"PUT", "/player/schedule/1/10:00am/11:00am/0", 400, envelope(400, "Schedule, Incorrect cuelist ID")},
    {"PUT", "/player/schedule/reload", 200, ""},
    {"GET", "/renderers/get-list", 200, ""},
    {"GET", "/zones/list", 200, "[]"},
    {"GET", "/triggering/gpio", 200, ""},
    {"GET", "/triggering/dmx/status", 200, ""},
    {"PUT", "/triggering/dmx/action/1,2,1", 200, ""},
    {"PUT", "/triggering/dmx/record/3,100", 200, ""},
    {"PUT", "/network/wireless/reconnect", 200, ""},
    {"PUT", "/network/wireless/reset", 500, envelope(500, "Wireless reset unsuccessful")},
    {"GET", "/logger/getFullLog", 200, ""},
    {"PUT", "/logger/setLevel/3", 500, envelope(500, "Can't set level, communication till render broken")},
    {"GET", "/packages/installed", 200, "[]"},
    {"POST", "/system/datetime", 400, ""},
    {"PUT", "/system/reboot", 200, ""},
    {"PUT", "/nodes/request-node-detection", 200, ""},
    {"GET", "/nodes/request-node-detection", 200, R"({ "node_detection_request_pending": true })"},
    {"POST", "/nodes/manual/add", 500, envelope(500, "Failed to add manual node")},
    {"POST", "/nodes/manual/update", 500, envelope(500, "Failed to update manual node")},
    // An empty cuelist list is taken and read back.
    {"POST", "/playlists", 200, "", kNoStore, "[]"},
    {"GET", "/playlists", 200, "[]"},
    {"POST", "/playlists/import", 500, ""},
    {"PUT", "/player/pl/1/play", 500, envelope(500, "Failed to play playlist")},
    {"PUT", "/player/pl/1/pause", 500, envelope(500, "Failed to pause playlist")},
    {"PUT", "/player/pl/1/stop", 500, envelope(500, "Failed to stop playlist")},
    {"PUT", "/player/pl/1/brightness/50", 500, envelope(500, "Failed to set brightness")},
    {"PUT", "/player/pl/1/speed-boost/2", 500, envelope(500, "Failed to set speed boost")},
    {"PUT", "/player/stop", 500, ""},
    {"PUT", "/renderers/activate/none", 400, envelope(400, "Cannot activate renderer. Please stop all renderers.")},
    {"POST", "/zones/add", 500, envelope(500, "Failed to add zone")},
    {"POST", "/zones/update", 500, envelope(500, "Failed to update zone")},
    {"DELETE", "/zones/remove/3", 500, envelope(500, "Failed to remove zone")},
    {"DELETE", "/zones/remove-all", 200, ""},
    {"POST", "/triggering/gpio", 200, ""},
    // Control universes count from 1 (-1 is off): the recorder refuses 0.
    {"PUT", "/triggering/dmx/universe/0", 500, envelope(500, "SetControlUniverse: Cannot set control universe")},
    {"PUT", "/triggering/dmx/universe/1", 200, ""},
    {"PUT", "/triggering/dmx/universe/-1", 200, ""},
};

TEST_F(FirstBoot, WritesDefaultsStartsServicesAndAnswersEveryRoute)
{
    boot("");
    for (const char *f : {"cfg/brand.json", "cfg/network.json", "cfg/wireless_reset.json", "cfg/nodes.json",
                          "cfg/triggering.json", "cfg/grabber.json"})
        EXPECT_TRUE(vxtest::waitFor([&] { return fileExists(kData + "/" + f); })) << f;
    // The network files hold a pass phrase: owner only.
    EXPECT_EQ(fileMode(kData + "/cfg/network.json"), 0600u);
    EXPECT_EQ(fileMode(kData + "/cfg/wireless_reset.json"), 0600u);
    EXPECT_NE(readFile(kData + "/cfg/network.json").find("\"id\": \"ethernet\""), std::string::npos);
    // The brand file in its fixed layout: the recorder module alone.
    EXPECT_EQ(readFile(kData + "/cfg/brand.json"),
              "\n\t{\n\t\t\"short_name\": \"Recorder\",\n\t\t\"long_name\": \"Vomira Show Recorder\",\n"
              "\t\t\"manufacturer\": \"Vomira\",\n\t\t\"model\": \"Q-500\",\n\t\t\"oem_id\": " +
                  std::to_string(VOMIRA_OEM_ID) + ",\n\t\t\"manufacturer_id\": " + std::to_string(VOMIRA_MANUFACTURER_ID) +
                  ",\n\t\t\"modules\": [\n\t\t\t\"recorder\"\n\t\t]\n\t}");
    EXPECT_EQ(readFile(kData + "/cfg/grabber.json"), R"({"port":"6454","path":"/opt/vomira/data/effects"})");
    EXPECT_EQ(readFile(kData + "/cfg/nodes.json"),
              R"({"unicast_enabled":false,"auto_node_detection":true,"manualNodes":[]})");

    // Starting runs no system command (no remount, no clock or network change).
    EXPECT_TRUE(sandbox_test::fake_calls().empty());

    // The recorder and the input service are started by the server, not by the test.
    EXPECT_TRUE(vxtest::waitFor([] { return sandbox_test::name_has_owner("com.vomiraserver.Streamtap"); }));
    EXPECT_TRUE(vxtest::waitFor([] { return sandbox_test::name_has_owner("com.vomiraserver.Input"); }));

    // The front end's trees.
    auto cl = server.client();
    struct Static {
        const char *path;
        const char *body;
    } statics[] = {{"/", "<html>client</html>\n"},
                   {"/vx-admin/", "<html>admin</html>\n"},
                   {"/common/app.js", "var app = 1;\n"},
                   {"/stor/group/icons/logo.txt", "logo\n"}};
    for (const auto &s : statics) {
        auto r = cl->Get(s.path);
        ASSERT_TRUE(r) << s.path;
        EXPECT_EQ(r->status, 200) << s.path;
        EXPECT_EQ(r->body, s.body) << s.path;
        EXPECT_EQ(r->get_header_value("Cache-Control"), kNoStore) << s.path;
    }
    auto missing = cl->Get("/common/none.js");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    checkRoutes(kRecorderDevice);

    // The converter routes are not there without the converter module.
    auto conv = cl->Get("/vx/v1/converter/status");
    ASSERT_TRUE(conv);
    EXPECT_EQ(conv->status, 404);
    EXPECT_NE(conv->get_header_value("Cache-Control"), kNoStore) << "the router's own 404";
}

} // namespace

namespace {

// The converter module's routes with the converter service absent from the
// bus: each answers from its own handler (never the router's 404).
const std::vector<RouteCase> kConverterDevice = {
    {"PUT", "/grabber/start/pixel-map", 500, ""},
    {"GET", "/converter/status", 500, ""},
    {"GET", "/converter/last-result", 500, ""},
    {"GET", "/converter/network-config", 500, ""},
    {"POST", "/converter/network-config", 500, ""},
    {"GET", "/converter/pixel-map/list", 200, ""},
    {"POST", "/converter/pixel-map/add", 500, ""},
    {"POST", "/converter/pixel-map/update", 500, ""},
    {"DELETE", "/converter/pixel-map/remove/4", 500, ""},
    {"DELETE", "/converter/pixel-map/remove-all", 500, ""},
    {"PUT", "/converter/pixel-map/activate/4", 500, ""},
    {"PUT", "/converter/pixel-map/generate/4", 500, ""},
    {"GET", "/converter/pixel-map/serialize/4", 500, ""},
    {"POST", "/converter/pixel-map/import/4", 500, ""},
    {"GET", "/converter/pixel-map/export/4", 500, ""},
    {"PUT", "/converter/artnet-nodes/capture", 500, ""},
    {"GET", "/converter/artnet-nodes/empty", 200, ""},
    {"PUT", "/converter/artnet-nodes/empty", 200, ""},
    {"GET", "/converter/artnet-nodes/serialize", 500, ""},
    {"POST", "/converter/artnet-nodes/import", 500, ""},
    {"GET", "/converter/artnet-nodes/export", 500, ""},
    {"GET", "/converter/universes", 200, ""},
    {"POST", "/converter/universes", 500, ""},
};

TEST_F(FirstBoot, ConverterModuleAddsItsRoutes)
{
    boot(R"({"short_name":"Conv","modules":["recorder","converter"]})");
    checkRoutes(kConverterDevice);
    // The recorder module stays with it.
    auto r = server.client()->Get("/vx/v1/player/status");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

} // namespace
