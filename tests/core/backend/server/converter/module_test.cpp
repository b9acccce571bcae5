// The converter module as the brand file selects it: the real server with
// the converter directory from its command line (uploads and downloads over
// HTTP, the start-up push of the stored universes), and the module
// container's unicast fan-out to the converter.

#include "converter_fixture.h"
#include "modules.h"
#include "server_fixture.h"
#include "util/app.h"

#include <optional>

using vxtest::FakePixelMapper;
using vxtest::ServerProcess;
using Answer = FakePixelMapper::Answer;

namespace {

const std::string kData = "/opt/vomira/data";

// The modules argument is pasted in as raw JSON, so it must be a complete array, quotes included.
void writeBrand(const std::string &dataDir, const std::string &modules) {
    vxtest::writeFile(dataDir + "/cfg/brand.json", "{\"short_name\":\"Conv\",\"modules\":" + modules + "}", 0644);
}

TEST(ConverterModule, SelectedByTheBrandFileWithTheDirectoryFromTheCommandLine) {
    // Must own the bus name before the server starts, or the start-up push would find no service.
    // Being declared before the server, it also outlives it.
    FakePixelMapper mapper;
    ASSERT_TRUE(mapper.ok());
    writeBrand(kData, "[\"converter\"]");
    vxtest::writeFile("/tmp/conv/cfg/universes.json", "[3,4]");
    vxtest::writeFile("/tmp/conv/cfg/pixelmaps.json", "{\"activePixelMap\":-1,\"pixelMaps\":[{\"id\":3,\"name\":\"C\"}]}");
    // The PNG signature at the front goes with the image/png type expected of the export below.
    // The content is 8 + 15 = 23 bytes.
    vxtest::writeFile("/tmp/conv/pixelmaps/3.mvx", std::string("\x89PNG\r\n\x1a\n", 8) + "rest of the map");
    ::mkdir("/tmp/conv/import", 0755);

    ServerProcess server;
    ServerProcess::Options o;
    // Another spelling of /tmp/conv, with a doubled slash, a dot and a trailing slash; the files
    // written above must still be found through it.
    o.extraArgs = {"/tmp//./conv/"};
    ASSERT_TRUE(server.start(o));
    auto c = server.client();

    // Start-up pushed the stored universes.
    ASSERT_TRUE(vxtest::waitFor([&] { return !mapper.callsOf("set_active_universes").empty(); }));
    EXPECT_EQ(mapper.callsOf("set_active_universes")[0].args, "[3 4]");
    // The node settings pass the unicast flag on at start-up, after the load.
    ASSERT_TRUE(vxtest::waitFor([&] { return !mapper.callsOf("set_unicast_enabled").empty(); }));
    EXPECT_EQ(mapper.callsOf("set_unicast_enabled")[0].signature, "b");
    // The very first call being the universes fixes the order: the converter's load comes before
    // the node settings.
    EXPECT_EQ(mapper.calls()[0].member, "set_active_universes");

    auto list = c->Get("/vx/v1/converter/pixel-map/list");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->status, 200);
    // The stored entry has no "empty" key; the listing adds it, false here because 3.mvx exists
    // with content.
    EXPECT_EQ(list->body, "{\"activePixelMap\":-1,\"pixelMaps\":[{\"id\":3,\"name\":\"C\",\"empty\":false}]}");

    // A multipart upload lands in the import directory.
    httplib::MultipartFormDataItems items = {{"file", std::string("MVX\0data", 8), "wall.mvx", "application/octet-stream"}};
    auto imported = c->Post("/vx/v1/converter/pixel-map/import/3", items);
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->status, 200);
    // The stored name is fixed and does not follow the uploaded wall.mvx. The explicit length of 8
    // is needed because the literal holds a NUL, at which a plain conversion would stop after
    // "MVX".
    EXPECT_EQ(vxtest::readFile("/tmp/conv/import/pixelmap.mvx"), std::string("MVX\0data", 8));

    // An upload without the field is refused before anything is called.
    httplib::MultipartFormDataItems other = {{"icon", "x", "x.png", "image/png"}};
    auto refused = c->Post("/vx/v1/converter/pixel-map/import/3", other);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    // Still the one call from the accepted upload, so the refused one never reached the service.
    EXPECT_EQ(mapper.callsOf("import_pixel_map").size(), 1u);

    auto exported = c->Get("/vx/v1/converter/pixel-map/export/3");
    ASSERT_TRUE(exported);
    EXPECT_EQ(exported->status, 200);
    EXPECT_EQ(exported->body, std::string("\x89PNG\r\n\x1a\n", 8) + "rest of the map");
    EXPECT_EQ(exported->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(exported->get_header_value("Content-Disposition"), "attachment; filename=3.mvx");
    // Exactly one header, so handler and HTTP library do not each add their own.
    EXPECT_EQ(exported->get_header_value_count("Content-Length"), 1u);
    EXPECT_EQ(exported->get_header_value("Content-Length"), std::to_string(8 + 15));

    // Only the converter module is loaded.
    auto player = c->Get("/vx/v1/player/status");
    ASSERT_TRUE(player);
    EXPECT_EQ(player->status, 404);
    EXPECT_TRUE(vxtest::syslogHas("[Modules::LoadConverterComponents] Load converter"));
}

TEST(ConverterModule, NotLoadedWithoutItsNameAndDefaultDirectoryIsTmp) {
    struct Case {
        const char *modules;
        bool converter;
    };
    // The last case differs only in its capital letter: module names are matched with regard to
    // case.
    const Case cases[] = {{"[\"recorder\"]", false}, {"[\"converter\", \"recorder\"]", true}, {"[\"Converter\"]", false}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.modules);
        // A new fake for each case starts with an empty call list. It can claim the name again
        // because the previous one gave it up in its destructor.
        FakePixelMapper mapper;
        ASSERT_TRUE(mapper.ok());
        writeBrand(kData, k.modules);
        ::mkdir("/tmp/cfg", 0755);
        ::unlink("/tmp/cfg/pixelmaps.json");
        ServerProcess server;
        // Started without a directory argument, so the converter's files are expected under /tmp.
        ASSERT_TRUE(server.start());
        auto res = server.client()->Get("/vx/v1/converter/universes");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, k.converter ? 200 : 404);
        // The file was removed before the start, so its presence shows that this server's
        // converter created it.
        EXPECT_EQ(vxtest::fileExists("/tmp/cfg/pixelmaps.json"), k.converter);
        EXPECT_EQ(mapper.callsOf("set_active_universes").size(), k.converter ? 1u : 0u);
        // Stopped while the fake still owns the name, and before the next case rewrites the brand
        // file.
        server.stop();
    }
}

TEST(ConverterModule, UnicastFanOutReachesTheConverter) {
    char tmpl[] = "/tmp/modules.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string data = tmpl;
    const std::string conv = data + "/conv";
    ::mkdir(conv.c_str(), 0755);
    ::mkdir((conv + "/cfg").c_str(), 0755);
    vx::Error err;
    auto bus = vx::bus::Connection::session(err);
    ASSERT_TRUE(bus) << err.message();
    // The application keeps a bare pointer to a connection this test owns, hence the reset to null
    // at the end.
    vx::app::setBus(bus.get());
    vx::app::setDirs(data, "/tmp", conv);

    struct Case {
        const char *modules;
        // No value means that nothing owns the service name, so the call itself fails; False means
        // the service answers and refuses. Both must give the same error message.
        std::optional<Answer> answer;
        // "<nil>" is the message of an error object that holds no error.
        const char *error;
        std::size_t calls;
    };
    const Case cases[] = {
        {"[\"converter\"]", Answer::Value, "<nil>", 1},
        {"[\"converter\"]", Answer::False, "Failed to set unicast enabled in converter", 1},
        {"[\"converter\"]", std::nullopt, "Failed to set unicast enabled in converter", 0},
        {"[\"recorder\"]", Answer::False, "<nil>", 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.modules);
        std::optional<FakePixelMapper> mapper;
        if (k.answer) {
            mapper.emplace();
            ASSERT_TRUE(mapper->ok());
            // Scripted before the modules load, so the answer is already in place for whatever
            // call comes first.
            mapper->script("set_unicast_enabled", *k.answer);
        }
        writeBrand(data, k.modules);
        vx::http::Router router;
        vx::Modules modules(router.subrouter("/vx/v1"), nullptr, nullptr);
        // Two cases in a row expect the same log line; without the clear, the second could pass on
        // the line left by the first.
        vxtest::LogSink::get().clear();
        ASSERT_TRUE(modules.Load().ok());
        // The route table does not depend on how the service answers, so one case is enough to
        // check it.
        if (std::string(k.modules) == "[\"converter\"]" && k.answer == Answer::Value) {
            // Without a recording component only the converter's own routes,
            // in their fixed order; only the uploads stream their body.
            const char *const expected[] = {
                "GET /vx/v1/converter/status", "GET /vx/v1/converter/last-result",
                "GET /vx/v1/converter/network-config", "POST /vx/v1/converter/network-config",
                "GET /vx/v1/converter/pixel-map/list", "POST /vx/v1/converter/pixel-map/add",
                "POST /vx/v1/converter/pixel-map/update", "DELETE /vx/v1/converter/pixel-map/remove/{id:[0-9]+}",
                "DELETE /vx/v1/converter/pixel-map/remove-all", "PUT /vx/v1/converter/pixel-map/activate/{id:[0-9]+}",
                "PUT /vx/v1/converter/pixel-map/generate/{id:[0-9]+}",
                "GET /vx/v1/converter/pixel-map/serialize/{id:[0-9]+}",
                "POST /vx/v1/converter/pixel-map/import/{id:[0-9]+}",
                "GET /vx/v1/converter/pixel-map/export/{id:[0-9]+}", "PUT /vx/v1/converter/artnet-nodes/capture",
                "GET /vx/v1/converter/artnet-nodes/empty", "PUT /vx/v1/converter/artnet-nodes/empty",
                "GET /vx/v1/converter/artnet-nodes/serialize", "POST /vx/v1/converter/artnet-nodes/import",
                "GET /vx/v1/converter/artnet-nodes/export", "GET /vx/v1/converter/universes",
                "POST /vx/v1/converter/universes"};
            std::vector<std::string> got;
            for (const auto *route : router.routes()) got.push_back(route->method() + " " + route->pattern());
            // Compares whole vectors, so a missing, extra or reordered route fails as well as a
            // misspelt one.
            EXPECT_EQ(got, std::vector<std::string>(std::begin(expected), std::end(expected)));
            for (const auto *route : router.routes()) {
                // Among the patterns above, "import" occurs only in the two upload routes, one for
                // pixel maps and one for nodes.
                const bool upload = route->pattern().find("import") != std::string::npos;
                EXPECT_EQ(route->streaming(), upload) << route->pattern();
            }
        }
        // In the recorder case the fake is scripted to refuse, so the "<nil>" expected there shows
        // that the converter's service was not asked.
        EXPECT_EQ(modules.SetUnicastEnabled(true).message(), k.error);
        if (mapper) {
            // Without a fake there is nothing to count, so the 0 of the third case is not
            // compared.
            EXPECT_EQ(mapper->callsOf("set_unicast_enabled").size(), k.calls);
        }
        // The expected text stops at "(err:", leaving the underlying cause open, since a refusal
        // and an absent service can differ there.
        if (std::string(k.error) != "<nil>") {
            EXPECT_TRUE(vxtest::LogSink::get().has(
                "[Modules::SetUnicastEnabled] Failed to set unicast enabled in converter (err:"));
        }
    }
    // Done before bus is destroyed on return, so that the global does not point to a dead
    // connection in later tests.
    vx::app::setBus(nullptr);
}

} // namespace
