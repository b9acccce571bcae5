// Converter settings, Art-Net node lists, active universes and the unicast
// switch against the fake pixel mapper.

#include "converter_fixture.h"

#include <optional>

using vxtest::ConverterFixture;
using vxtest::FakePixelMapper;
using vxtest::present;
using vxtest::slurp;
using vxtest::spit;
using Answer = FakePixelMapper::Answer;

namespace {

// Places the message between the quotes without escaping it, so it suits messages that hold no
// quote or backslash. envelope(500, "Failed") gives {"Code":500,"Message":"Failed"}, the exact
// text the routes are compared with.
std::string envelope(int code, const std::string &message) {
    return "{\"Code\":" + std::to_string(code) + ",\"Message\":\"" + message + "\"}";
}

class Settings : public ConverterFixture {};

// Takes each read route through three situations in turn: the pixel mapper answers, it answers
// with a type that cannot be stored, and nobody answers on the bus. The client sees one failure
// message for the last two; the log tells them apart.
TEST_F(Settings, ReadsPassThePixelMappersAnswer) {
    struct Case {
        const char *route;
        const char *member;
        const char *value;
        const char *failure;
    };
    // The values are compared with the reply byte for byte, so the routes must hand the mapper's
    // text on unchanged. They have to match what the fake answers when nothing is scripted.
    const Case cases[] = {
        {"/converter/status", "get_converter_status", "7", "Failed to get converter status"},
        {"/converter/last-result", "get_last_result", "{\"status\":3,\"success\":true}",
         "Failed to get last converter result"},
        {"/converter/network-config", "get_converter_network_config", "{\"ip\":\"10.0.0.5\",\"netmask\":\"255.255.0.0\"}",
         "Failed to get network config"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.route);
        {
            // The inner block ends the fake's life before the last request of the case. Moving
            // this out of the block would leave a mapper to answer, and the failed-call branch
            // would no longer be reached.
            FakePixelMapper mapper;
            ASSERT_TRUE(mapper.ok());
            vxtest::Reply r = serve("GET", c.route);
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, c.value);
            EXPECT_EQ(r.header("Content-Type"), "application/json");
            auto calls = mapper.callsOf(c.member);
            // Counted before the second request goes out, since that one makes a call too. The
            // assertion must stop the test on an empty list, because the next lines read calls[0].
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].signature, "");
            EXPECT_FALSE(calls[0].hasInterface);

            // The call itself succeeds here and only storing its result fails, hence "Failed to
            // store result" in the log instead of "Failed to dbus call".
            mapper.script(c.member, Answer::WrongType);
            // Emptied so that the log check can be met only by the request that follows.
            log().clear();
            r = serve("GET", c.route);
            EXPECT_EQ(r.status, 500);
            EXPECT_EQ(r.body, envelope(500, c.failure));
            EXPECT_TRUE(log().has(std::string("Failed to store result from dbus call ") + c.member + " (err:"))
                << log().text();
        }
        log().clear();
        // The fake is gone at this point, so the call has no receiver and the other log line is
        // due, while status and body stay as they were for the wrong type.
        vxtest::Reply r = serve("GET", c.route);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, envelope(500, c.failure));
        EXPECT_TRUE(log().has(std::string("Failed to dbus call ") + c.member + " (err:")) << log().text();
    }
}

// Addresses are checked before anything goes to the bus: a body that fails the check leaves no
// recorded call, whereas a refusal by the mapper leaves one. Both end in the same 500 reply, so
// the recorded calls are what separates them.
TEST_F(Settings, NetworkConfigIsCheckedThenSent) {
    FakePixelMapper mapper;
    ASSERT_TRUE(mapper.ok());
    struct Case {
        const char *name;
        const char *body;
        Answer answer;
        int status;
        const char *sent; // the call's arguments; "" for no call
    };
    const Case cases[] = {
        {"plain", "{\"ip\":\"192.168.1.50\",\"netmask\":\"255.255.255.0\"}", Answer::Value, 200,
         "(192.168.1.50 255.255.255.0)"},
        {"no contiguity test", "{\"ip\":\"192.168.1.50\",\"netmask\":\"255.0.255.0\"}", Answer::Value, 200,
         "(192.168.1.50 255.0.255.0)"},
        {"mapped form sent dotted", "{\"IP\":\"::ffff:10.1.2.3\",\"Netmask\":\"::FFFF:255.255.0.0\"}", Answer::Value, 200,
         "(10.1.2.3 255.255.0.0)"},
        {"octet out of range", "{\"ip\":\"300.1.1.1\",\"netmask\":\"255.255.255.0\"}", Answer::Value, 500, ""},
        {"IPv6 only", "{\"ip\":\"::1\",\"netmask\":\"255.255.255.0\"}", Answer::Value, 500, ""},
        {"bad netmask", "{\"ip\":\"10.0.0.1\",\"netmask\":\"255.255.255\"}", Answer::Value, 500, ""},
        {"missing ip", "{\"netmask\":\"255.255.255.0\"}", Answer::Value, 500, ""},
        {"leading zero", "{\"ip\":\"010.0.0.1\",\"netmask\":\"255.255.255.0\"}", Answer::Value, 500, ""},
        {"not JSON", "{\"ip\":", Answer::Value, 500, ""},
        {"refused", "{\"ip\":\"10.0.0.9\",\"netmask\":\"255.0.0.0\"}", Answer::False, 500, "(10.0.0.9 255.0.0.0)"},
        {"other type", "{\"ip\":\"10.0.0.9\",\"netmask\":\"255.0.0.0\"}", Answer::WrongType, 500, "(10.0.0.9 255.0.0.0)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // One fake serves the whole table, so recorded calls are dropped before each case;
        // otherwise the count of one would fail from the second sent case on.
        mapper.clear();
        // Set for each case, even those that expect no call, so that an answer such as False does
        // not carry over into the next one.
        mapper.script("set_converter_network_config", c.answer);
        vxtest::Reply r = serve("POST", "/converter/network-config", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.status == 200 ? "" : envelope(500, "Failed to set network config"));
        auto calls = mapper.callsOf("set_converter_network_config");
        // An empty string starts with its terminating zero, so this is false exactly for the cases
        // that must not reach the mapper.
        if (*c.sent) {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].signature, "(ss)");
            EXPECT_EQ(calls[0].args, c.sent);
            EXPECT_FALSE(calls[0].hasInterface);
        } else {
            EXPECT_TRUE(calls.empty());
        }
    }
    // The log is not cleared inside the loop, so these two lines may come from any case of the
    // table. They show that both failure paths were logged, not which body caused which line.
    EXPECT_TRUE(log().has("[Converter::SetNetworkConfig] Failed to set network config"));
    EXPECT_TRUE(log().has("[Converter::SetNetworkConfig] Failed to unmarshal network config object"));
}

// A true answer gives 200 and a false one gives 500, with the fake kept alive throughout.
TEST_F(Settings, CaptureFollowsTheAnswer) {
    FakePixelMapper mapper;
    ASSERT_TRUE(mapper.ok());
    EXPECT_EQ(serve("PUT", "/converter/artnet-nodes/capture").status, 200);
    mapper.script("capture_artnet_nodes", Answer::False);
    vxtest::Reply r = serve("PUT", "/converter/artnet-nodes/capture");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, envelope(500, "Failed to capture artnet nodes"));
    EXPECT_TRUE(log().has("[Converter::CaptureArtnetNodes] Failed to capture artnet nodes"));
    auto calls = mapper.callsOf("capture_artnet_nodes");
    // Two calls for two requests: the refused capture reached the mapper as well, and neither was
    // repeated.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[0].hasInterface);
    EXPECT_EQ(calls[0].signature, "");
}

// No fake mapper is created in this test, so the routes have to answer from the file system alone.
// The steps build on each other: each one starts from the files the previous one left behind.
TEST_F(Settings, NodeFileExistenceIsTheEmptyFlag) {
    // Sends a new request each time it is used, so every check sees the state of the disk at that
    // moment.
    auto empty = [&] { return serve("GET", "/converter/artnet-nodes/empty").body; };
    EXPECT_EQ(empty(), "true");
    EXPECT_EQ(serve("GET", "/converter/artnet-nodes/empty").header("Content-Type"), "application/json");
    spit(path("nodes/devices.mdm"), "nodes");
    EXPECT_EQ(empty(), "false");
    EXPECT_EQ(serve("PUT", "/converter/artnet-nodes/empty").status, 200);
    EXPECT_FALSE(present(path("nodes/devices.mdm")));
    EXPECT_EQ(empty(), "true");
    // Nothing to delete is no error.
    EXPECT_EQ(serve("PUT", "/converter/artnet-nodes/empty").status, 200);
    // A link in its place counts as a file; deleting removes the link only.
    spit(path("target"), "keep");
    // The link can be made only because the file was deleted above; symlink fails when the name is
    // already taken.
    ASSERT_EQ(::symlink(path("target").c_str(), path("nodes/devices.mdm").c_str()), 0);
    EXPECT_EQ(empty(), "false");
    EXPECT_EQ(serve("PUT", "/converter/artnet-nodes/empty").status, 200);
    EXPECT_FALSE(present(path("nodes/devices.mdm")));
    // Had the delete followed the link, the target would be gone or changed.
    EXPECT_EQ(slurp(path("target")), "keep");
    // Without the nodes directory there are no nodes.
    ::rmdir(path("nodes").c_str());
    // devices.mdm had to be deleted first, as rmdir takes only an empty directory. A missing
    // parent directory is treated like a missing file, both for reading the flag and for deleting.
    EXPECT_EQ(empty(), "true");
    EXPECT_EQ(serve("PUT", "/converter/artnet-nodes/empty").status, 200);
    // A directory in the file's place cannot be deleted.
    ::mkdir(path("nodes").c_str(), 0755);
    ::mkdir(path("nodes/devices.mdm").c_str(), 0755);
    log().clear();
    vxtest::Reply r = serve("PUT", "/converter/artnet-nodes/empty");
    // A missing file counts as success, but any obstacle that leaves something in place must be
    // reported. The directory is such an obstacle, so this 500 marks the limit of the tolerance
    // tested above.
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, envelope(500, "Failed to set artnet nodes empty"));
    EXPECT_TRUE(log().has("[Converter::SetArtnetNodesEmpty] Failed to remove artnet nodes file (err:")) << log().text();
}

// The list is passed on as the mapper delivers it, and on failure the client gets the error
// envelope with no part of a list.
TEST_F(Settings, SerializeNodesAnswersOnlyTheList) {
    FakePixelMapper mapper;
    ASSERT_TRUE(mapper.ok());
    vxtest::Reply r = serve("GET", "/converter/artnet-nodes/serialize");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[{\"universe\":1,\"ip\":\"10.0.0.7\"},{\"universe\":4,\"ip\":\"10.0.0.8\"}]");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // A refusal and an answer of another type are both tried, because the route must give the same
    // message for either.
    for (Answer a : {Answer::False, Answer::WrongType}) {
        mapper.script("serialize_artnet_nodes", a);
        r = serve("GET", "/converter/artnet-nodes/serialize");
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, envelope(500, "Failed to serialize artnet nodes"));
    }
    EXPECT_TRUE(log().has("[Converter::SerializeArtnetNodes] Failed to serialize artnet nodes"));
}

// Import and export use different places: an upload is stored under import/ and the mapper is told
// of it, while a download reads nodes/. The fake does not move the file from one to the other, so
// the test writes the exported file itself.
TEST_F(Settings, ImportAndExportOfTheNodeList) {
    FakePixelMapper mapper;
    ASSERT_TRUE(mapper.ok());
    // The content arrives under the form field "files" while the route looks for "file". That is
    // the client's mistake, so the reply is 400, and neither the disk nor the mapper may be
    // touched.
    vx::http::FormFile wrong = upload("x", "files");
    vxtest::Reply r = serve("POST", "/converter/artnet-nodes/import", "", &wrong);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, envelope(400, "Failed to import artnet nodes"));
    EXPECT_TRUE(mapper.calls().empty());
    EXPECT_FALSE(present(path("import/devices.mdm")));

    // The length is given because the text holds a zero byte: 3 letters, the zero, 5 letters and
    // \xff make 10. Without it the string would end after "MDM" and a truncated upload would go
    // unnoticed.
    const std::string content("MDM\0nodes\xff", 10);
    vx::http::FormFile file = upload(content, "file", "devices.mdm");
    r = serve("POST", "/converter/artnet-nodes/import", "", &file);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(slurp(path("import/devices.mdm")), content);
    EXPECT_EQ(vxtest::modeOf(path("import/devices.mdm")), 0644u);
    ASSERT_EQ(mapper.callsOf("import_artnet_nodes").size(), 1u);
    // No arguments are sent, so the file's location is not part of the call. Changing the path on
    // the server side alone would leave the mapper without a hint.
    EXPECT_EQ(mapper.callsOf("import_artnet_nodes")[0].signature, "");

    mapper.script("import_artnet_nodes", Answer::False);
    r = serve("POST", "/converter/artnet-nodes/import", "", &file);
    // The upload was in order this time and the mapper refused it, so the status is 500 and not
    // the 400 of a missing form field.
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(log().has("[Converter::ImportArtnetNodes] Failed to import artnet nodes"));

    // Export: a missing file fails, an existing one comes whole.
    log().clear();
    // Fails although an import succeeded before, because nothing has been written to
    // nodes/devices.mdm yet.
    r = serve("GET", "/converter/artnet-nodes/export");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, envelope(500, "Failed to export artnet nodes"));
    EXPECT_TRUE(log().has("[Converter::ExportArtnetNodes] Failed to open file (path:" + path("nodes/devices.mdm") + ", err:"))
        << log().text();
    // These 2004 bytes serve two checks. The zero byte at offset 2000 shows that the body is not
    // cut there, and since it lies beyond the first 512 bytes it must not turn the content type
    // into a binary one.
    const std::string nodes = std::string(2000, 'n') + std::string("\0end", 4);
    spit(path("nodes/devices.mdm"), nodes);
    r = serve("GET", "/converter/artnet-nodes/export");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, nodes);
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=devices.mdm");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8"); // the first 512 bytes are text
}

// Follows one list through the mapper, the converter's memory and the file, then checks what each
// holds when a step fails. A successful change of universes also deactivates the active pixel map.
TEST_F(Settings, UniversesArePushedStoredAndDeactivateTheMap) {
    FakePixelMapper mapper;
    ASSERT_TRUE(mapper.ok());
    spit(path("cfg/pixelmaps.json"), "{\"pixelMaps\":[{\"id\":3,\"name\":\"C\"}]}");
    spit(path("cfg/universes.json"), "[4]");
    // The files must be in place before this, as Load takes the maps and universes from them.
    ASSERT_TRUE(conv_->Load().ok());
    // Map 3 has to be active first; otherwise the -1 expected below would prove nothing.
    ASSERT_EQ(serve("PUT", "/converter/pixel-map/activate/3").status, 200);
    // Drops what loading and activating sent, so that the single call counted below belongs to the
    // POST.
    mapper.clear();

    vxtest::Reply r = serve("POST", "/converter/universes", "[1, 2, 2]");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    auto calls = mapper.callsOf("set_active_universes");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].signature, "ai");
    // Order and the duplicate 2 are kept. The fake writes the arguments with spaces, while the
    // reply and the file use compact JSON, [1,2,2].
    EXPECT_EQ(calls[0].args, "[1 2 2]");
    EXPECT_FALSE(calls[0].hasInterface);
    EXPECT_EQ(serve("GET", "/converter/universes").body, "[1,2,2]");
    EXPECT_EQ(serve("GET", "/converter/universes").header("Content-Type"), "application/json");
    EXPECT_EQ(slurp(path("cfg/universes.json")), "[1,2,2]");
    // The seeded file had neither "activePixelMap" nor "empty", so both come from the converter:
    // -1 for no active map and false for the map.
    EXPECT_EQ(list(), "{\"activePixelMap\":-1,\"pixelMaps\":[{\"id\":3,\"name\":\"C\",\"empty\":false}]}");
    // The deactivation must reach the disk too, or a restart would bring back another state than
    // the one shown.
    EXPECT_EQ(pixelMapsFile(), list());
    EXPECT_TRUE(log().has("[Converter::setActiveUniverses] Set active universes ([1 2 2])")) << log().text();

    struct Refused {
        const char *name;
        const char *body;
        // Without a value the body itself is at fault and the mapper's answer should not matter.
        std::optional<Answer> answer;
        const char *logLine;
    };
    // 2147483648 is one more than the largest 32-bit signed integer, 2147483647, and is refused
    // while decoding, as is 1.5. The two mapper cases use a valid [7], so only the answer can make
    // them fail.
    const Refused refused[] = {
        {"pixel mapper says false", "[7]", Answer::False,
         "[Converter::SetActiveUniverses] Failed to set active universes (err:Failed to set active universes)"},
        {"pixel mapper answers another type", "[7]", Answer::WrongType,
         "[Converter::SetActiveUniverses] Failed to set active universes (err:Failed to store result from dbus call "
         "set_active_universes)"},
        {"not an array", "{\"a\":1}", std::nullopt, "[Converter::SetActiveUniverses] Failed to unmarshal universes object"},
        {"not integers", "[1.5]", std::nullopt, "[Converter::SetActiveUniverses] Failed to unmarshal universes object"},
        {"beyond int32", "[2147483648]", std::nullopt,
         "[Converter::SetActiveUniverses] Failed to unmarshal universes object"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        // Bodies that cannot be decoded meet a mapper that would accept them, so their failure can
        // come only from the decoding.
        mapper.script("set_active_universes", c.answer.value_or(Answer::Value));
        log().clear();
        r = serve("POST", "/converter/universes", c.body);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, envelope(500, "Failed to set active universes"));
        EXPECT_TRUE(log().has(c.logLine)) << log().text();
        // A refused list must change neither the memory nor the file; both still hold the list
        // from the successful POST.
        EXPECT_EQ(serve("GET", "/converter/universes").body, "[1,2,2]");
        EXPECT_EQ(slurp(path("cfg/universes.json")), "[1,2,2]");
    }

    // The pixel mapper has the list even when the file cannot be written.
    mapper.script("set_active_universes", Answer::Value);
    ::unlink(path("cfg/universes.json").c_str());
    // A directory under the file's name makes the write fail. The file is unlinked first because
    // mkdir does not replace an existing entry.
    ASSERT_EQ(::mkdir(path("cfg/universes.json").c_str(), 0755), 0);
    log().clear();
    r = serve("POST", "/converter/universes", "[]");
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(log().has("[Converter::SetActiveUniverses] Failed to write universes file (err:")) << log().text();
    // The new list is in force despite the 500. A client that sees this error cannot assume that
    // the old universes are still active.
    EXPECT_EQ(serve("GET", "/converter/universes").body, "[]");
}

// Calls the converter's method directly instead of a route, so the error text itself can be
// compared.
TEST_F(Settings, UnicastSwitchReportsThePixelMappersAnswer) {
    struct Case {
        const char *name;
        // No value means that no fake is started for the case, which leaves the call without a
        // receiver.
        std::optional<Answer> answer;
        bool enabled;
        const char *error; // "<nil>" for success
    };
    const Case cases[] = {
        {"true", Answer::Value, true, "<nil>"},
        {"off", Answer::Value, false, "<nil>"},
        {"refused", Answer::False, true, "Failed to set unicast enabled"},
        {"other type", Answer::WrongType, true, "Failed to store result from dbus call set_unicast_enabled"},
        {"absent", std::nullopt, true, "Failed to dbus call set_unicast_enabled"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that each fake is destroyed before the next case. A fake
        // that outlived its case would answer in "absent" and hide the failure.
        std::optional<FakePixelMapper> mapper;
        if (c.answer) {
            mapper.emplace();
            ASSERT_TRUE(mapper->ok());
            mapper->script("set_unicast_enabled", *c.answer);
        }
        EXPECT_EQ(conv_->SetUnicastEnabled(c.enabled).message(), c.error);
        if (mapper) {
            auto calls = mapper->callsOf("set_unicast_enabled");
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].signature, "b");
            EXPECT_EQ(calls[0].args, c.enabled ? "true" : "false");
            EXPECT_FALSE(calls[0].hasInterface);
        }
    }
    // The log collects over all cases, so both the success and the failure line are present at the
    // end.
    EXPECT_TRUE(log().has("[Converter::SetUnicastEnabled] Set unicast enabled (true)"));
    EXPECT_TRUE(log().has("[Converter::SetUnicastEnabled] Failed to set unicast enabled"));
}

} // namespace

namespace {

// Every converter route that reads a body refuses one that was cut off, even
// when what arrived decodes: nothing is applied, stored or sent on.
TEST_F(Settings, CutOffBodiesAreRefusedAndApplyNothing) {
    FakePixelMapper mapper;
    ASSERT_TRUE(mapper.ok());
    // Map 3 starts out active and the universes as [4], so that applying any of the bodies below
    // would show in the files, the list or the recorded calls.
    spit(path("cfg/pixelmaps.json"), "{\"activePixelMap\":3,\"pixelMaps\":[{\"id\":3,\"name\":\"C\",\"empty\":false}]}");
    spit(path("cfg/universes.json"), "[4]");
    ASSERT_TRUE(conv_->Load().ok());
    struct Case {
        const char *route;
        const char *body; // what arrived: complete JSON that the route would apply
        const char *failure;
        const char *logLine;
    };
    const Case cases[] = {
        {"/converter/pixel-map/add", "{\"id\":8,\"name\":\"eight\"}", "Failed to add pixel map",
         "[Converter::AddPixelMap] Failed to read pixel map object (err:http: error reading the request body)"},
        {"/converter/pixel-map/update", "{\"id\":3,\"name\":\"renamed\",\"empty\":true}", "Failed to update pixel map",
         "[Converter::UpdatePixelMap] Failed to read pixel map object (err:http: error reading the request body)"},
        {"/converter/universes", "[7]", "Failed to set active universes",
         "[Converter::SetActiveUniverses] Failed to read universes object (err:http: error reading the request body)"},
        {"/converter/network-config", "{\"ip\":\"10.0.0.9\",\"netmask\":\"255.0.0.0\"}", "Failed to set network config",
         "[Converter::SetNetworkConfig] Failed to read network config object (err:http: error reading the request "
         "body)"},
    };
    // Taken after Load and before the first request, as the state each refused request must leave
    // behind.
    const std::string maps = pixelMapsFile();
    const std::string listed = list();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.route);
        mapper.clear();
        log().clear();
        // The body is complete and the read error comes beside it, so a route that ignored the
        // error would decode the text and apply it.
        vxtest::Reply r = serve("POST", c.route, c.body, nullptr, vx::Error("http: error reading the request body"));
        // A body that could not be read is answered with 400, unlike one that was read but does
        // not decode, which the tests above expect to give 500.
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, envelope(400, c.failure));
        EXPECT_TRUE(log().has(c.logLine)) << log().text();
        // The streamed part is evaluated only when the check fails, that is when there is a call,
        // so index 0 is not read from an empty list.
        EXPECT_TRUE(mapper.calls().empty()) << mapper.calls()[0].member;
        EXPECT_EQ(pixelMapsFile(), maps);
        EXPECT_EQ(slurp(path("cfg/universes.json")), "[4]");
        EXPECT_EQ(list(), listed);
        EXPECT_EQ(serve("GET", "/converter/universes").body, "[4]");
    }
    // The same bodies read whole are applied, so the refusals above are the
    // read error's doing.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.route);
        EXPECT_EQ(serve("POST", c.route, c.body).status, 200);
    }
    EXPECT_EQ(serve("GET", "/converter/universes").body, "[7]");
    // The fake was last cleared before the final refused request, so this one call comes from the
    // second loop.
    EXPECT_EQ(mapper.callsOf("set_converter_network_config").size(), 1u);
}

} // namespace
