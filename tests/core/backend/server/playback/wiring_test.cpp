// The real server in the device sandbox loads the cuelist store at start-up
// and serves its routes and the archive export from the device's data
// directory.

#include "server_fixture.h"

#include <gtest/gtest.h>

using namespace vxtest;

namespace {

// The server is started without a path argument, so this has to match the directory it uses
// itself; a seed written anywhere else would not be loaded.
const std::string kData = "/opt/vomira/data";

TEST(StoreWiring, ServerLoadsTheStoreAndServesItsRoutes) {
    // Leftovers of an earlier run would change the list compared below, and a remaining usb-import
    // would make its check pass before the PUT.
    std::system(("rm -rf " + kData + "/cfg " + kData + "/playlists " + kData + "/effects " + kData + "/usb-import").c_str());
    ::mkdir((kData + "/cfg").c_str(), 0755);
    writeFile(kData + "/playlists/playlists.json", R"([{"Id":1,"Name":"Boot","Status":"pause"}])");
    writeFile(kData + "/playlists/1.json", R"([{"Id":2,"path":"effects/1/a","fps":-1,"outputs":[]}])");
    writeFile(kData + "/effects/1/a", "cue");
    ServerProcess server;
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(syslogHas("[Modules::LoadRecorderComponents] Load playlists"));
    auto c = server.client();

    // The seed gives only Id, Name and Status. Loading turns "pause" into "idle", counts the one
    // entry of 1.json as Items 1 and fills the rest with defaults, and the result is written back
    // to disk as well as served.
    const std::string list =
        R"([{"Id":1,"Name":"Boot","Items":1,"Icon":"undefined.png","Loop":true,"Status":"idle","Brightness":100,)"
        R"("SpeedBoost":0,"Unique":true,"startTime":"","stopTime":"","repeat":0,"repeatMonth":""}])";
    EXPECT_EQ(readFile(kData + "/playlists/playlists.json"), list);
    auto r = c->Get("/vx/v1/playlists");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, list);
    r = c->Get("/vx/v1/pl/1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find(R"("path":"effects/1/a")"), std::string::npos);

    r = c->Get("/vx/v1/playlists/export");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/gzip");
    EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(r->body.size()));
    ASSERT_GT(r->body.size(), 2u);
    // A gzip stream starts with the byte 0x1f; the size assertion before it keeps the index valid.
    EXPECT_EQ(static_cast<unsigned char>(r->body[0]), 0x1f);

    EXPECT_EQ(c->Put("/vx/v1/playlists/usb-import/true")->status, 200);
    EXPECT_TRUE(fileExists(kData + "/usb-import"));
    EXPECT_EQ(c->Get("/vx/v1/playlists/usb-import")->body, R"({"usb_import":true})");
    // Deleting comes last because it removes the effect file along with the cuelist and leaves
    // nothing to export.
    EXPECT_EQ(c->Delete("/vx/v1/pl/1")->status, 200);
    EXPECT_FALSE(fileExists(kData + "/effects/1/a"));
    EXPECT_EQ(readFile(kData + "/playlists/playlists.json"), "[]");
}

} // namespace
