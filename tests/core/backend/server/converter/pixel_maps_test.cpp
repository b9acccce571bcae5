// Pixel maps of the converter component against the fake pixel mapper: the
// start-up load, the list and its file, every pixel-map route with the
// pixel mapper answering a value, false, another type, slowly or not at all,
// the upload and download files, and the unlocked reads during a slow call.

#include "converter_fixture.h"
#include "support/fsync_gate.h"

#include <atomic>
#include <dirent.h>
#include <functional>
#include <optional>
#include <thread>

using vxtest::ConverterFixture;
using vxtest::FakePixelMapper;
using vxtest::modeOf;
using vxtest::present;
using vxtest::slurp;
using vxtest::spit;
using Answer = FakePixelMapper::Answer;
using namespace std::chrono_literals;

namespace {

// Drives the converter through Load and its routes, then compares the reply, the list, the files
// on disk, the calls the fake recorded and the log. Files under cfg are planted before the
// converter reads them, and the fake is scripted before the request that reaches it. Some tables
// call SetUp again for each row, so those rows stand alone; others run on one converter, and there
// the order of the rows is part of the test. Failure replies are compared byte for byte with the
// JSON built here, which escapes nothing, so messages must hold no quotes or backslashes.
std::string envelope(int code, const std::string &message) {
    return "{\"Code\":" + std::to_string(code) + ",\"Message\":\"" + message + "\"}";
}

// Adds nothing to the fixture; TEST_F takes the suite name from the class, so the derived class
// groups these tests under a name of their own.
class PixelMaps : public ConverterFixture {};

// A first start must leave both files behind and still tell the pixel mapper about the universes,
// even though there are none to send.
TEST_F(PixelMaps, LoadWithoutFilesWritesDefaultsAndPushesTheEmptyList) {
    FakePixelMapper mapper;
    ASSERT_TRUE(mapper.ok());
    vx::Error e = conv_->Load();
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_EQ(pixelMapsFile(), "{\"activePixelMap\":-1,\"pixelMaps\":[]}");
    EXPECT_EQ(slurp(path("cfg/universes.json")), "[]");
    EXPECT_EQ(modeOf(path("cfg/pixelmaps.json")), 0644u);
    EXPECT_EQ(modeOf(path("cfg/universes.json")), 0644u);
    EXPECT_EQ(list(), "{\"activePixelMap\":-1,\"pixelMaps\":[]}");
    auto calls = mapper.calls();
    // A fatal check, because the lines below index calls[0]. Exactly one call means that Load
    // pushes the universes once and asks for nothing else.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].member, "set_active_universes");
    // D-Bus lets a method call leave out the interface, and the converter is expected to do so;
    // the other tests check the same for their calls.
    EXPECT_FALSE(calls[0].hasInterface);
    // "ai" is the D-Bus signature of an array of 32-bit integers, which is sent here with no
    // elements.
    EXPECT_EQ(calls[0].signature, "ai");
    EXPECT_EQ(calls[0].args, "[]");
    EXPECT_TRUE(log().has("[Converter::Load] Loading"));
    EXPECT_TRUE(log().has("Connecting to service com.vomiraserver.Gridweaver"));
}

// Keys match whatever their case, unknown keys are skipped, and a key that is absent keeps its
// default, so activePixelMap is -1 here.
TEST_F(PixelMaps, LoadReadsBothFilesKeepingDefaultsForAbsentKeys) {
    FakePixelMapper mapper;
    ASSERT_TRUE(mapper.ok());
    spit(path("cfg/pixelmaps.json"), "{\"PIXELMAPS\":[{\"id\":4,\"name\":\"Wall\",\"empty\":false}],\"other\":1}");
    // The repeated 5 is deliberate: [5,6,5] must come through in this order, so a converter that
    // sorted the universes or dropped duplicates would be noticed.
    spit(path("cfg/universes.json"), "[5,6,5]");
    ASSERT_TRUE(conv_->Load().ok());
    EXPECT_EQ(list(), "{\"activePixelMap\":-1,\"pixelMaps\":[{\"id\":4,\"name\":\"Wall\",\"empty\":false}]}");
    EXPECT_EQ(serve("GET", "/converter/universes").body, "[5,6,5]");
    ASSERT_EQ(mapper.callsOf("set_active_universes").size(), 1u);
    // The fake prints its arguments separated by spaces, unlike the commas of the route's JSON.
    EXPECT_EQ(mapper.callsOf("set_active_universes")[0].args, "[5 6 5]");
    // Reading changes neither file.
    EXPECT_EQ(pixelMapsFile(), "{\"PIXELMAPS\":[{\"id\":4,\"name\":\"Wall\",\"empty\":false}],\"other\":1}");
}

// Each row spoils one thing that Load depends on. The returned error names the step that failed,
// while the log line carries the prefix and the detail.
TEST_F(PixelMaps, LoadFailuresEndLoadWithTheirError) {
    using Prepare = std::function<void(ConverterFixture &, FakePixelMapper *)>;
    struct Case {
        const char *name;
        // Receives a null mapper when mapperRuns is false, so a row that scripts the mapper must
        // also have it running.
        Prepare prepare;
        // When false no fake is created, so the call itself fails instead of being answered with a
        // refusal.
        bool mapperRuns;
        // Compared whole, whereas logLine is only searched for, which lets a log line stop at
        // "(err:" and leave the system's own text open.
        const char *error;
        const char *logLine;
    };
    // The rows follow the two files and then the call. The FIFO row also shows that Load returns
    // at all, since a plain blocking open of a FIFO without a writer would wait forever.
    const Case cases[] = {
        {"no cfg directory", [](ConverterFixture &f, FakePixelMapper *) { ::rmdir(f.path("cfg").c_str()); }, true,
         "Failed to write pixel maps status file", "[Converter::Load] Failed to write pixel maps status file (err:"},
        {"pixel maps not JSON",
         [](ConverterFixture &f, FakePixelMapper *) { spit(f.path("cfg/pixelmaps.json"), "{\"activePixelMap\":"); },
         true, "Failed to unmarshal pixel maps data", "[Converter::Load] Failed to unmarshal pixel maps data"},
        {"pixel maps of the wrong type",
         [](ConverterFixture &f, FakePixelMapper *) { spit(f.path("cfg/pixelmaps.json"), "{\"activePixelMap\":\"x\"}"); },
         true, "Failed to unmarshal pixel maps data", "[Converter::Load] Failed to unmarshal pixel maps data"},
        {"pixel maps file is a link",
         [](ConverterFixture &f, FakePixelMapper *) {
             // The link's target holds valid JSON, so the failure can only come from the link
             // itself being refused and not from what it points to.
             spit(f.path("elsewhere.json"), "{\"activePixelMap\":3}");
             ASSERT_EQ(::symlink(f.path("elsewhere.json").c_str(), f.path("cfg/pixelmaps.json").c_str()), 0);
         },
         true, "Failed to read pixel maps status file", "[Converter::Load] Failed to read pixel maps status file"},
        {"pixel maps file is a FIFO",
         [](ConverterFixture &f, FakePixelMapper *) { ASSERT_EQ(::mkfifo(f.path("cfg/pixelmaps.json").c_str(), 0644), 0); },
         true, "Failed to read pixel maps status file", "[Converter::Load] Failed to read pixel maps status file"},
        {"universes not an array",
         [](ConverterFixture &f, FakePixelMapper *) { spit(f.path("cfg/universes.json"), "{\"a\":1}"); }, true,
         "Failed to unmarshal universes data", "[Converter::Load] Failed to unmarshal universes data"},
        {"universes file is a link",
         [](ConverterFixture &f, FakePixelMapper *) {
             // Again a valid target, an array that would load if the link were followed.
             spit(f.path("u.json"), "[1]");
             ASSERT_EQ(::symlink(f.path("u.json").c_str(), f.path("cfg/universes.json").c_str()), 0);
         },
         true, "Failed to read universes file", "[Converter::Load] Failed to read universes file"},
        {"pixel mapper refuses the universes",
         [](ConverterFixture &, FakePixelMapper *m) { m->script("set_active_universes", Answer::False); }, true,
         "Failed to set active universes",
         "[Converter::Load] Failed to set active universes (err:Failed to set active universes)"},
        {"pixel mapper answers another type",
         [](ConverterFixture &, FakePixelMapper *m) { m->script("set_active_universes", Answer::WrongType); }, true,
         "Failed to set active universes",
         "[Converter::setActiveUniverses] Failed to store result from dbus call set_active_universes (err:"},
        {"pixel mapper absent", [](ConverterFixture &, FakePixelMapper *) {}, false, "Failed to set active universes",
         "[Converter::setActiveUniverses] Failed to dbus call set_active_universes (err:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Begins the row with a new converter and directory; the first row removes cfg, which the
        // following rows write into.
        SetUp();
        // Declared inside the loop so that the fake is gone before the next row starts, which the
        // row without a pixel mapper depends on.
        std::optional<FakePixelMapper> mapper;
        if (c.mapperRuns) {
            mapper.emplace();
            ASSERT_TRUE(mapper->ok());
        }
        // Must come before Load, which reads the files and makes the scripted call.
        c.prepare(*this, mapper ? &*mapper : nullptr);
        vx::Error e = conv_->Load();
        EXPECT_EQ(e.message(), c.error);
        EXPECT_TRUE(log().has(c.logLine)) << log().text();
        // The component still answers its routes.
        EXPECT_EQ(serve("GET", "/converter/pixel-map/list").status, 200);
    }
}

// The steps share one converter, and listAfter is the state left by the whole sequence so far.
// Moving or inserting a step changes what the later ones must expect.
TEST_F(PixelMaps, AddUpdateAndTheirRefusals) {
    FakePixelMapper mapper;
    ASSERT_TRUE(mapper.ok());
    ASSERT_TRUE(conv_->Load().ok());
    struct Step {
        const char *name;
        const char *path;
        const char *body;
        int status;
        // Only looked at when status is not 200; a success must have an empty body instead.
        const char *message; // route message of a failure
        const char *logLine; // "" for none
        const char *listAfter;
    };
    // The first step sends empty:false and this still says true: a map that was just added counts
    // as empty whatever the request claims.
    const char *oneMap = "{\"activePixelMap\":-1,\"pixelMaps\":[{\"id\":0,\"name\":\"A\",\"empty\":true}]}";
    // Update, unlike add, takes the flag from the request, and a missing one counts as false. So
    // map 0 goes from empty:true to empty:false when only its id and name are sent, while map 5
    // stays true because its update says so.
    const Step steps[] = {
        {"add ignores empty", "/converter/pixel-map/add", "{\"id\":0,\"name\":\"A\",\"empty\":false}", 200, "",
         "[Converter::AddPixelMap] Adding pixel map (obj:{\"id\":0,\"name\":\"A\",\"empty\":false})", oneMap},
        {"add existing id", "/converter/pixel-map/add", "{\"id\":0,\"name\":\"B\"}", 500, "Failed to add pixel map",
         "[Converter::AddPixelMap] Pixel map already exists", oneMap},
        {"add negative id", "/converter/pixel-map/add", "{\"id\":-1,\"name\":\"B\"}", 500, "Failed to add pixel map", "",
         oneMap},
        {"add empty name", "/converter/pixel-map/add", "{\"id\":1,\"name\":\"\"}", 500, "Failed to add pixel map",
         "[Converter::AddPixelMap] Pixel map name is empty", oneMap},
        {"add not JSON", "/converter/pixel-map/add", "{\"id\":", 500, "Failed to add pixel map",
         "[Converter::AddPixelMap] Failed to unmarshal pixel map object", oneMap},
        {"add wrong type", "/converter/pixel-map/add", "{\"id\":\"1\",\"name\":\"B\"}", 500, "Failed to add pixel map",
         "[Converter::AddPixelMap] Failed to unmarshal pixel map object", oneMap},
        {"add second, key case folded", "/converter/pixel-map/add", "{\"ID\":5,\"Name\":\"B\"}", 200, "", "",
         "{\"activePixelMap\":-1,\"pixelMaps\":[{\"id\":0,\"name\":\"A\",\"empty\":true},"
         "{\"id\":5,\"name\":\"B\",\"empty\":true}]}"},
        {"update without empty", "/converter/pixel-map/update", "{\"id\":0,\"name\":\"A2\"}", 200, "", "",
         "{\"activePixelMap\":-1,\"pixelMaps\":[{\"id\":0,\"name\":\"A2\",\"empty\":false},"
         "{\"id\":5,\"name\":\"B\",\"empty\":true}]}"},
        {"update with empty", "/converter/pixel-map/update", "{\"id\":5,\"name\":\"B\",\"empty\":true}", 200, "", "",
         "{\"activePixelMap\":-1,\"pixelMaps\":[{\"id\":0,\"name\":\"A2\",\"empty\":false},"
         "{\"id\":5,\"name\":\"B\",\"empty\":true}]}"},
        {"update unknown id", "/converter/pixel-map/update", "{\"id\":9,\"name\":\"C\"}", 500,
         "Failed to update pixel map",
         "[Converter::UpdatePixelMap] Failed to get pixel map (err:Pixel map does not exist (id:9))",
         "{\"activePixelMap\":-1,\"pixelMaps\":[{\"id\":0,\"name\":\"A2\",\"empty\":false},"
         "{\"id\":5,\"name\":\"B\",\"empty\":true}]}"},
        {"update empty name", "/converter/pixel-map/update", "{\"id\":5,\"name\":\"\"}", 500,
         "Failed to update pixel map", "[Converter::UpdatePixelMap] Pixel map name is empty",
         "{\"activePixelMap\":-1,\"pixelMaps\":[{\"id\":0,\"name\":\"A2\",\"empty\":false},"
         "{\"id\":5,\"name\":\"B\",\"empty\":true}]}"},
        {"update not JSON", "/converter/pixel-map/update", "[", 500, "Failed to update pixel map",
         "[Converter::UpdatePixelMap] Failed to unmarshal pixel map object",
         "{\"activePixelMap\":-1,\"pixelMaps\":[{\"id\":0,\"name\":\"A2\",\"empty\":false},"
         "{\"id\":5,\"name\":\"B\",\"empty\":true}]}"},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        // Otherwise a line logged by an earlier step could satisfy this step's check; "Pixel map
        // name is empty", for one, is logged by both add and update.
        log().clear();
        vxtest::Reply r = serve("POST", s.path, s.body);
        EXPECT_EQ(r.status, s.status);
        if (s.status == 200) {
            EXPECT_EQ(r.body, "");
        } else {
            EXPECT_EQ(r.body, envelope(s.status, s.message));
            EXPECT_EQ(r.header("Content-Type"), "application/json");
        }
        // Tests the first character, so an empty string skips the check.
        if (*s.logLine) {
            EXPECT_TRUE(log().has(s.logLine)) << log().text();
        }
        EXPECT_EQ(list(), s.listAfter);
        // The file must equal the list after refused steps too, so a refusal may leave no trace in
        // either.
        EXPECT_EQ(pixelMapsFile(), s.listAfter);
    }
    EXPECT_EQ(serve("GET", "/converter/pixel-map/list").header("Content-Type"), "application/json");
    // No call reaches the pixel mapper for these routes.
    EXPECT_EQ(mapper.calls().size(), 1u);
}

TEST_F(PixelMaps, LoggedBodiesAreEscapedAndCapped) {
    // No fake runs, so Load ends in an error that is ignored here. The add route works without a
    // pixel mapper, and only its logging matters.
    conv_->Load();
    log().clear();
    // The name holds a real line feed and a real escape byte, followed by 5000 letters after the
    // JSON to go past the cap. The hex escape ends at the bracket, which is no hex digit.
    const std::string body = "{\"id\":1,\"name\":\"x\nFAKE LINE\x1b[31m\"}" + std::string(5000, 'y');
    serve("POST", "/converter/pixel-map/add", body);
    const std::string text = log().text();
    // With a raw line feed the rest of the name would stand in the log as a line of its own.
    EXPECT_EQ(text.find("\nFAKE LINE"), std::string::npos);
    // The control characters must appear in readable form: backslash and n for the line feed, and
    // backslash, x, 1, b for the escape byte.
    EXPECT_NE(text.find("x\\nFAKE LINE\\x1b[31m"), std::string::npos) << text;
    // 5000 letters were sent, so not finding 3000 in a row shows that the body was shortened; the
    // marker checked next shows that the cut is announced.
    EXPECT_EQ(text.find(std::string(3000, 'y')), std::string::npos);
    EXPECT_NE(text.find("[cut, "), std::string::npos);
}

// Removing the active map has to undo three things: the entry, its file on disk and the active id.
TEST_F(PixelMaps, RemoveDeletesTheFileAndClearsTheActiveMap) {
    FakePixelMapper mapper;
    ASSERT_TRUE(mapper.ok());
    ASSERT_TRUE(conv_->Load().ok());
    for (const char *b : {"{\"id\":1,\"name\":\"A\"}", "{\"id\":2,\"name\":\"B\"}", "{\"id\":3,\"name\":\"C\"}"})
        ASSERT_EQ(serve("POST", "/converter/pixel-map/add", b).status, 200);
    // Map 2 is made active so that its removal has an active id to reset. The fake is not scripted
    // here and accepts by default.
    ASSERT_EQ(serve("PUT", "/converter/pixel-map/activate/2").status, 200);
    // Map 1 gets no file on purpose, for the removal without a file further down.
    spit(path("pixelmaps/2.mvx"), "map two");
    spit(path("pixelmaps/3.mvx"), "map three");

    EXPECT_EQ(serve("DELETE", "/converter/pixel-map/remove/2").status, 200);
    EXPECT_FALSE(present(path("pixelmaps/2.mvx")));
    EXPECT_TRUE(present(path("pixelmaps/3.mvx")));
    // The active id falls back to -1, and maps 1 and 3 keep their flags and their order.
    const char *after = "{\"activePixelMap\":-1,\"pixelMaps\":[{\"id\":1,\"name\":\"A\",\"empty\":true},"
                        "{\"id\":3,\"name\":\"C\",\"empty\":true}]}";
    EXPECT_EQ(list(), after);
    EXPECT_EQ(pixelMapsFile(), after);

    // A missing file is no error; the others keep their order.
    EXPECT_EQ(serve("DELETE", "/converter/pixel-map/remove/1").status, 200);
    EXPECT_EQ(list(), "{\"activePixelMap\":-1,\"pixelMaps\":[{\"id\":3,\"name\":\"C\",\"empty\":true}]}");

    struct Bad {
        const char *path;
        const char *logLine;
    };
    // An id that is not in the list, one far too large, and 2147483648, which is just one above
    // the largest 32-bit int, so the range check is tested at its edge.
    const Bad bad[] = {
        {"/converter/pixel-map/remove/7",
         "[Converter::RemovePixelMap] Failed to get pixel map (err:Pixel map does not exist (id:7))"},
        {"/converter/pixel-map/remove/99999999999",
         "[Converter::RemovePixelMap] Failed to convert pixel map id to int (err:"},
        {"/converter/pixel-map/remove/2147483648",
         "[Converter::RemovePixelMap] Failed to convert pixel map id to int (err:"},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.path);
        log().clear();
        vxtest::Reply r = serve("DELETE", b.path);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, envelope(500, "Failed to remove pixel map"));
        EXPECT_TRUE(log().has(b.logLine)) << log().text();
    }
    // A negative id is answered 404, unlike the ids above, which get as far as the conversion or
    // the lookup and end in 500.
    EXPECT_EQ(serve("DELETE", "/converter/pixel-map/remove/-1").status, 404);

    // A file that cannot be deleted keeps the entry.
    ::unlink(path("pixelmaps/3.mvx").c_str());
    // A directory with something in it can be removed neither by unlink nor by rmdir, and that
    // holds for root too, which a test built on permission bits could not rely on.
    ASSERT_EQ(::mkdir(path("pixelmaps/3.mvx").c_str(), 0755), 0);
    spit(path("pixelmaps/3.mvx/inside"), "x");
    log().clear();
    EXPECT_EQ(serve("DELETE", "/converter/pixel-map/remove/3").status, 500);
    EXPECT_TRUE(log().has("[Converter::RemovePixelMap] Failed to remove pixel map file (path:" + path("pixelmaps/3.mvx") +
                          ", err:"))
        << log().text();
    // The entry must outlive the failed deletion, so that the list still accounts for what is on
    // disk and the removal can be tried again.
    EXPECT_EQ(list(), "{\"activePixelMap\":-1,\"pixelMaps\":[{\"id\":3,\"name\":\"C\",\"empty\":true}]}");
}

// Files are deleted in list order and the list is emptied only once all of them are gone, so a
// failure halfway leaves every entry in place.
TEST_F(PixelMaps, RemoveAllStopsAtTheFirstUndeletableFile) {
    FakePixelMapper mapper;
    ASSERT_TRUE(mapper.ok());
    ASSERT_TRUE(conv_->Load().ok());
    for (const char *b : {"{\"id\":1,\"name\":\"A\"}", "{\"id\":2,\"name\":\"B\"}", "{\"id\":3,\"name\":\"C\"}"})
        ASSERT_EQ(serve("POST", "/converter/pixel-map/add", b).status, 200);
    ASSERT_EQ(serve("PUT", "/converter/pixel-map/activate/3").status, 200);
    spit(path("pixelmaps/1.mvx"), "one");
    // Blocks the middle map, so that one file comes before the failure and one after it.
    ASSERT_EQ(::mkdir(path("pixelmaps/2.mvx").c_str(), 0755), 0);
    spit(path("pixelmaps/2.mvx/inside"), "x");
    spit(path("pixelmaps/3.mvx"), "three");
    const std::string before = list();

    vxtest::Reply r = serve("DELETE", "/converter/pixel-map/remove-all");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, envelope(500, "Failed to remove all pixel maps"));
    // Map 1 has already lost its file while map 3 was not reached; the list compared below still
    // names all three.
    EXPECT_FALSE(present(path("pixelmaps/1.mvx")));
    EXPECT_TRUE(present(path("pixelmaps/3.mvx")));
    EXPECT_EQ(list(), before);

    ::unlink(path("pixelmaps/2.mvx/inside").c_str());
    ::rmdir(path("pixelmaps/2.mvx").c_str());
    // With the obstacle gone a second try succeeds, although map 1's file was deleted the first
    // time, because a missing file is no error.
    EXPECT_EQ(serve("DELETE", "/converter/pixel-map/remove-all").status, 200);
    EXPECT_FALSE(present(path("pixelmaps/3.mvx")));
    // Map 3 was active, so emptying the list must reset the active id as well.
    EXPECT_EQ(list(), "{\"activePixelMap\":-1,\"pixelMaps\":[]}");
    EXPECT_EQ(pixelMapsFile(), "{\"activePixelMap\":-1,\"pixelMaps\":[]}");
}

// Both routes change the state only after the pixel mapper has answered true: activate sets the
// active id, generate clears the empty flag. A refusal, a reply of another type or no reply leaves
// list and file as they were.
TEST_F(PixelMaps, ActivateAndGenerateFollowTheAnswer) {
    struct Case {
        const char *name;
        const char *route;
        const char *member;
        std::optional<Answer> answer; // nothing: the pixel mapper is absent
        int status;
        const char *listAfter;
        const char *logLine;
    };
    // Serves both as the file planted before Load and as the expected result of a failure, so it
    // must be written exactly as the converter writes it.
    const char *untouched = "{\"activePixelMap\":-1,\"pixelMaps\":[{\"id\":3,\"name\":\"C\",\"empty\":true}]}";
    const Case cases[] = {
        {"activate true", "activate", "activate_pixel_map", Answer::Value, 200,
         "{\"activePixelMap\":3,\"pixelMaps\":[{\"id\":3,\"name\":\"C\",\"empty\":true}]}", ""},
        {"activate false", "activate", "activate_pixel_map", Answer::False, 500, untouched,
         "[Converter::ActivatePixelMap] Failed to activate pixel map"},
        {"activate other type", "activate", "activate_pixel_map", Answer::WrongType, 500, untouched,
         "[Converter::ActivatePixelMap] Failed to store result from dbus call activate_pixel_map (err:"},
        {"activate absent", "activate", "activate_pixel_map", std::nullopt, 500, untouched,
         "[Converter::ActivatePixelMap] Failed to dbus call activate_pixel_map (err:"},
        {"generate true", "generate", "generate_pixel_map", Answer::Value, 200,
         "{\"activePixelMap\":-1,\"pixelMaps\":[{\"id\":3,\"name\":\"C\",\"empty\":false}]}", ""},
        {"generate false", "generate", "generate_pixel_map", Answer::False, 500, untouched,
         "[Converter::GeneratePixelMap] Failed to generate pixel map"},
        {"generate other type", "generate", "generate_pixel_map", Answer::WrongType, 500, untouched,
         "[Converter::GeneratePixelMap] Failed to store result from dbus call generate_pixel_map (err:"},
        {"generate absent", "generate", "generate_pixel_map", std::nullopt, 500, untouched,
         "[Converter::GeneratePixelMap] Failed to dbus call generate_pixel_map (err:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        spit(path("cfg/pixelmaps.json"), untouched);
        std::optional<FakePixelMapper> mapper;
        if (c.answer) {
            mapper.emplace();
            ASSERT_TRUE(mapper->ok());
            // Scripted by member, so the set_active_universes call made by Load still gets the
            // default answer.
            mapper->script(c.member, *c.answer);
        }
        // The result is ignored because Load fails in the rows without a pixel mapper, yet the
        // list has been read by then.
        conv_->Load();
        log().clear();
        vxtest::Reply r = serve("PUT", std::string("/converter/pixel-map/") + c.route + "/3");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(list(), c.listAfter);
        EXPECT_EQ(pixelMapsFile(), c.listAfter);
        if (*c.logLine) {
            EXPECT_TRUE(log().has(c.logLine)) << log().text();
        }
        // When nobody answers, the log must also name the service that was called.
        if (!c.answer) {
            EXPECT_TRUE(log().has(", dest:com.vomiraserver.Gridweaver)")) << log().text();
        }
        if (mapper) {
            // Filtered by member, because Load has already made a call of its own.
            auto calls = mapper->callsOf(c.member);
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_FALSE(calls[0].hasInterface);
            EXPECT_EQ(calls[0].signature, "i");
            EXPECT_EQ(calls[0].args, "3");
        }
        // A map that is not in the list is never sent.
        vxtest::Reply missing = serve("PUT", std::string("/converter/pixel-map/") + c.route + "/4");
        EXPECT_EQ(missing.status, 500);
        // Still 1, the call for map 3: the lookup of map 4 fails before the pixel mapper is asked.
        if (mapper) {
            EXPECT_EQ(mapper->callsOf(c.member).size(), 1u);
        }
    }
}

// The pixel mapper's reply says whether the description is valid. The flag decides between 200 and
// 500 and does not appear in the body.
TEST_F(PixelMaps, SerializePassesTheDescriptionWithoutValid) {
    struct Case {
        const char *name;
        std::optional<Answer> answer;
        int status;
        const char *body;
    };
    const Case cases[] = {
        {"valid", Answer::Value, 200,
         "{\"size\":{\"width\":16,\"height\":9},\"colorDepth\":24,\"imageName\":\"logo.png\",\"fixtures\":["
         "{\"universe\":1,\"baseChannel\":10,\"channels\":[{\"x\":0,\"y\":5},{\"x\":1,\"y\":4}]},"
         "{\"universe\":2,\"baseChannel\":1,\"channels\":[{\"x\":1,\"y\":5}]}]}"},
        {"not valid", Answer::False, 500, "{\"Code\":500,\"Message\":\"Failed to serialize pixel map\"}"},
        {"other type", Answer::WrongType, 500, "{\"Code\":500,\"Message\":\"Failed to serialize pixel map\"}"},
        {"absent", std::nullopt, 500, "{\"Code\":500,\"Message\":\"Failed to serialize pixel map\"}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Only id and name are given; the active id and the empty flag take their defaults, which
        // do not matter for this route.
        spit(path("cfg/pixelmaps.json"), "{\"pixelMaps\":[{\"id\":8,\"name\":\"S\"}]}");
        std::optional<FakePixelMapper> mapper;
        if (c.answer) {
            mapper.emplace();
            ASSERT_TRUE(mapper->ok());
            mapper->script("serialize_pixel_map", *c.answer);
        }
        conv_->Load();
        vxtest::Reply r = serve("GET", "/converter/pixel-map/serialize/8");
        EXPECT_EQ(r.status, c.status);
        // Compared as text, so the order of the keys, fixtures and channels is part of what is
        // checked.
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        if (mapper) {
            ASSERT_EQ(mapper->callsOf("serialize_pixel_map").size(), 1u);
            EXPECT_EQ(mapper->callsOf("serialize_pixel_map")[0].args, "8");
            EXPECT_FALSE(mapper->callsOf("serialize_pixel_map")[0].hasInterface);
        }
    }
}

// The upload is written to one fixed name under import, whatever the client calls its file, and
// the pixel mapper is then given only the id.
TEST_F(PixelMaps, ImportStoresTheUploadThenAsksThePixelMapper) {
    FakePixelMapper mapper;
    ASSERT_TRUE(mapper.ok());
    spit(path("cfg/pixelmaps.json"), "{\"activePixelMap\":3,\"pixelMaps\":[{\"id\":3,\"name\":\"C\",\"empty\":true}]}");
    ASSERT_TRUE(conv_->Load().ok());
    // Forgets the call made by Load, so that the empty list expected below speaks for the import
    // alone.
    mapper.clear();

    // Without the field nothing is called.
    vx::http::FormFile other = upload("data", "icon");
    vxtest::Reply r = serve("POST", "/converter/pixel-map/import/3", "", &other);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, envelope(400, "Failed to import pixel map"));
    EXPECT_TRUE(log().has("[Converter::ImportPixelMap] No 'file' in request (err:"));
    EXPECT_TRUE(mapper.calls().empty());

    // Refused: the upload stays stored, the state unchanged.
    const std::string content("MVX\0\x01\x02 binary", 14);
    // The line feed in the client's file name must reach the log escaped, and it plays no part in
    // where the upload is stored.
    vx::http::FormFile file = upload(content, "file", "wall\n.mvx");
    mapper.script("import_pixel_map", Answer::False);
    log().clear();
    r = serve("POST", "/converter/pixel-map/import/3", "", &file);
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(log().has("[Converter::ImportPixelMap] Importing pixel map (file:wall\\n.mvx)")) << log().text();
    EXPECT_EQ(slurp(path("import/pixelmap.mvx")), content);
    EXPECT_EQ(list(), "{\"activePixelMap\":3,\"pixelMaps\":[{\"id\":3,\"name\":\"C\",\"empty\":true}]}");

    // Accepted: the active map is no longer active and has content.
    spit(path("import/pixelmap.mvx"), std::string(100, 'z'));
    mapper.script("import_pixel_map", Answer::Value);
    r = serve("POST", "/converter/pixel-map/import/3", "", &file);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(slurp(path("import/pixelmap.mvx")), content); // truncated, then written
    EXPECT_EQ(modeOf(path("import/pixelmap.mvx")), 0644u);
    EXPECT_EQ(list(), "{\"activePixelMap\":-1,\"pixelMaps\":[{\"id\":3,\"name\":\"C\",\"empty\":false}]}");
    EXPECT_EQ(pixelMapsFile(), list());
    auto calls = mapper.callsOf("import_pixel_map");
    // One call was refused and one accepted; index 1 is the accepted one.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].args, "3");
    EXPECT_FALSE(calls[1].hasInterface);

    // An unknown map is refused before anything is written.
    ::unlink(path("import/pixelmap.mvx").c_str());
    EXPECT_EQ(serve("POST", "/converter/pixel-map/import/4", "", &file).status, 500);
    EXPECT_FALSE(present(path("import/pixelmap.mvx")));
}

// The descriptors of this process that still refer to a file whose path holds `part`.
std::vector<std::string> openFilesLike(const std::string &part) {
    std::vector<std::string> found;
    // On Linux this directory has one entry for each open descriptor of the process, named after
    // its number.
    DIR *d = ::opendir("/proc/self/fd");
    // If the directory cannot be opened the loop does not run and the result is empty, the same as
    // finding no match.
    while (dirent *e = d ? ::readdir(d) : nullptr) {
        // atoi turns "." and ".." into 0, so descriptor 0 is looked at more than once and could be
        // listed repeatedly. The caller only compares with an empty list, where that makes no
        // difference.
        const std::string target = fsync_gate::pathOf(std::atoi(e->d_name));
        if (target.find(part) != std::string::npos) found.push_back(target);
    }
    if (d) ::closedir(d);
    return found;
}

// An upload whose flush fails is answered 500 and put nowhere, and its
// temporary file is closed as well as removed.
TEST_F(PixelMaps, AnUploadWhoseFlushFailsLeavesNoDescriptorOpen) {
    FakePixelMapper mapper;
    ASSERT_TRUE(mapper.ok());
    spit(path("cfg/pixelmaps.json"), "{\"activePixelMap\":-1,\"pixelMaps\":[{\"id\":3,\"name\":\"C\",\"empty\":true}]}");
    ASSERT_TRUE(conv_->Load().ok());
    // Both imports would be accepted, so a 500 below cannot come from the pixel mapper.
    mapper.script("import_pixel_map", Answer::Value);
    mapper.script("import_artnet_nodes", Answer::Value);
    const struct {
        const char *route;
        // Only a part of the path, matched by the gate and by the search for open descriptors; the
        // rest of the temporary name is left open.
        const char *temporary; // the upload's temporary file
        const char *stored;
    } uploads[] = {
        {"/converter/pixel-map/import/3", "/import/.pixelmap.mvx.", "import/pixelmap.mvx"},
        {"/converter/artnet-nodes/import", "/import/.devices.mdm.", "import/devices.mdm"},
    };
    for (const auto &u : uploads) {
        mapper.clear();
        vx::http::FormFile file = upload("content", "file", "a.bin");
        // Armed just before the request and released right after it, so that only the flush of
        // this upload fails and the next route starts without the gate.
        fsync_gate::fail(u.temporary, EIO);
        vxtest::Reply r = serve("POST", u.route, "", &file);
        fsync_gate::release();
        EXPECT_EQ(r.status, 500) << u.route;
        // Must be looked up in this process while it runs, since a leaked descriptor would vanish
        // with it. It also shows a file that was unlinked but never closed.
        EXPECT_EQ(openFilesLike(u.temporary), std::vector<std::string>{}) << u.route;
        EXPECT_FALSE(present(path(u.stored))) << u.route;
        // Without a stored upload there is nothing to import, so the pixel mapper must not be
        // asked.
        EXPECT_TRUE(mapper.calls().empty()) << u.route;
    }
}

// Whatever stands at the file's own name is replaced by a regular file, but a linked or missing
// import directory is refused. In neither case may the target of a link change.
TEST_F(PixelMaps, ImportReplacesWhatIsInPlaceWithoutFollowingIt) {
    FakePixelMapper mapper;
    ASSERT_TRUE(mapper.ok());
    spit(path("cfg/pixelmaps.json"), "{\"pixelMaps\":[{\"id\":3,\"name\":\"C\",\"empty\":true}]}");
    ASSERT_TRUE(conv_->Load().ok());
    vx::http::FormFile file = upload("new content");
    struct Case {
        const char *name;
        // Puts the obstacle in place after the loop has restored a plain import directory.
        std::function<void(ConverterFixture &)> plant;
        int status;
    };
    const Case cases[] = {
        {"file is a link",
         [](ConverterFixture &f) {
             spit(f.path("victim"), "keep");
             ASSERT_EQ(::symlink(f.path("victim").c_str(), f.path("import/pixelmap.mvx").c_str()), 0);
         },
         200},
        {"file is a FIFO", [](ConverterFixture &f) { ASSERT_EQ(::mkfifo(f.path("import/pixelmap.mvx").c_str(), 0644), 0); },
         200},
        {"directory is a link",
         [](ConverterFixture &f) {
             ::rmdir(f.path("import").c_str());
             ASSERT_EQ(::mkdir(f.path("victimdir").c_str(), 0755), 0);
             spit(f.path("victimdir/pixelmap.mvx"), "keep");
             ASSERT_EQ(::symlink(f.path("victimdir").c_str(), f.path("import").c_str()), 0);
         },
         500},
        {"no import directory", [](ConverterFixture &f) { ::rmdir(f.path("import").c_str()); }, 500},
    };
    // Each row first restores import. The first unlink removes a link but fails on a real
    // directory, and it must come first: with the link still there, the second unlink would delete
    // the file inside victimdir. The mkdir just fails where the directory still stands.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(path("import").c_str());
        ::unlink(path("import/pixelmap.mvx").c_str());
        ::mkdir(path("import").c_str(), 0755);
        c.plant(*this);
        mapper.clear();
        log().clear();
        vxtest::Reply r = serve("POST", "/converter/pixel-map/import/3", "", &file);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200) {
            struct stat st {};
            // lstat looks at the entry itself; stat would follow a link and report a regular file
            // even if the link were still there.
            ASSERT_EQ(::lstat(path("import/pixelmap.mvx").c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(slurp(path("import/pixelmap.mvx")), "new content");
            EXPECT_EQ(mapper.callsOf("import_pixel_map").size(), 1u);
        } else {
            EXPECT_TRUE(log().has("[Converter::ImportPixelMap] Failed to create file (path:" + path("import/pixelmap.mvx")))
                << log().text();
            EXPECT_TRUE(mapper.calls().empty());
        }
    }
    // Checked after the loop, when every row has run: neither the linked file nor the one in the
    // linked directory was written through.
    EXPECT_EQ(slurp(path("victim")), "keep");
    EXPECT_EQ(slurp(path("victimdir/pixelmap.mvx")), "keep");
    // No temporary file is left behind.
    ::unlink(path("import").c_str());
    ::mkdir(path("import").c_str(), 0755);
    // Two requests that must be refused without creating anything, one without the expected field
    // and one for a map that is not listed.
    vx::http::FormFile none = upload("x", "other");
    EXPECT_EQ(serve("POST", "/converter/pixel-map/import/3", "", &none).status, 400);
    EXPECT_EQ(serve("POST", "/converter/pixel-map/import/9", "", &file).status, 500);
    // rmdir succeeds only on an empty directory, so it also catches files whose names the test
    // does not know.
    EXPECT_EQ(::rmdir(path("import").c_str()), 0) << "import directory not empty";
}

TEST_F(PixelMaps, ExportSendsTheFileWithItsSniffedType) {
    spit(path("cfg/pixelmaps.json"), "{\"pixelMaps\":[{\"id\":3,\"name\":\"C\"},{\"id\":4,\"name\":\"D\"}]}");
    // Runs without a pixel mapper, so Load's error is ignored; export needs only the list and the
    // file.
    conv_->Load();
    struct Case {
        const char *name;
        std::string content;
        const char *type;
    };
    // Strings with zero bytes are given a length, 8 for the PNG signature and 7 for the MVX bytes,
    // because a plain literal would end at the first zero. The 11 characters of the short text are
    // followed by zero bytes when sniffed, which makes it count as binary.
    const Case cases[] = {
        // A short text is sniffed with zero bytes after its end.
        {"short text", "plain words", "application/octet-stream"},
        {"text of the full buffer", std::string(600, 'a'), "text/plain; charset=utf-8"},
        {"png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(700, '\0'), "image/png"},
        {"binary with nul", std::string("MVX\0\x01\x02\xff", 7), "application/octet-stream"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        spit(path("pixelmaps/3.mvx"), c.content);
        vxtest::Reply r = serve("GET", "/converter/pixel-map/export/3");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.content);
        // The download is named after the id, not after the map's name "C".
        EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=3.mvx");
        EXPECT_EQ(r.header("Content-Type"), c.type);
    }

    spit(path("secret"), "not for export");
    // Map 4 is listed and the link's target is readable, so the failure shows that export refuses
    // to follow a link.
    ASSERT_EQ(::symlink(path("secret").c_str(), path("pixelmaps/4.mvx").c_str()), 0);
    struct Bad {
        const char *route;
        const char *logLine;
    };
    // Both failures give the client the same message; only the log tells a file that would not
    // open from an unknown map.
    const Bad bad[] = {
        {"/converter/pixel-map/export/4", "[Converter::ExportPixelMap] Failed to open file (path:"},
        {"/converter/pixel-map/export/5", "[Converter::ExportPixelMap] Failed to get pixel map (err:"},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.route);
        log().clear();
        vxtest::Reply r = serve("GET", b.route);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, envelope(500, "Failed to export pixel map"));
        EXPECT_TRUE(log().has(b.logLine)) << log().text();
    }
    ::unlink(path("pixelmaps/3.mvx").c_str());
    log().clear();
    // Map 3 is still listed and only its file is gone, which must end in an error and not in an
    // empty download.
    EXPECT_EQ(serve("GET", "/converter/pixel-map/export/3").status, 500);
    EXPECT_TRUE(log().has("[Converter::ExportPixelMap] Failed to open file (path:" + path("pixelmaps/3.mvx") + ", err:"));
}

// Reads must stay available while a route that changes the state waits for the pixel mapper.
TEST_F(PixelMaps, UnlockedReadsAnswerWhileALockedCallWaitsForASlowPixelMapper) {
    FakePixelMapper mapper;
    ASSERT_TRUE(mapper.ok());
    spit(path("cfg/pixelmaps.json"), "{\"pixelMaps\":[{\"id\":3,\"name\":\"C\"}]}");
    spit(path("cfg/universes.json"), "[9]");
    ASSERT_TRUE(conv_->Load().ok());
    // Held until the reads are done (at most the client's 25 s bound).
    mapper.script("activate_pixel_map", Answer::Slow, 20s);
    // Atomic because the request thread writes it while this thread reads it; 0 means that no
    // reply has come yet.
    std::atomic<int> status{0};
    std::thread slow([&] { status = serve("PUT", "/converter/pixel-map/activate/3").status; });
    // Waits until the call has reached the fake. Without this the reads could run before the slow
    // request had started, and would prove nothing.
    ASSERT_TRUE(vxtest::waitUntil([&] { return mapper.pending() == 1; }));
    // The reads do not wait for the pixel mapper's reply.
    EXPECT_EQ(list(), "{\"activePixelMap\":-1,\"pixelMaps\":[{\"id\":3,\"name\":\"C\",\"empty\":false}]}");
    EXPECT_EQ(serve("GET", "/converter/universes").body, "[9]");
    EXPECT_EQ(serve("GET", "/converter/artnet-nodes/empty").body, "true");
    // Still pending, and still no status on the next line, so the reads above were answered during
    // the call and not after it.
    EXPECT_EQ(mapper.pending(), 1);
    EXPECT_EQ(status.load(), 0);
    mapper.release();
    // Joined before the final checks, so that the status and the new active id are settled when
    // they are read.
    slow.join();
    EXPECT_EQ(status.load(), 200);
    EXPECT_EQ(list(), "{\"activePixelMap\":3,\"pixelMaps\":[{\"id\":3,\"name\":\"C\",\"empty\":false}]}");
}

TEST_F(PixelMaps, AHungPixelMapperEndsInAFailedCall) {
    FakePixelMapper mapper;
    ASSERT_TRUE(mapper.ok());
    // A converter with a bound of 300 ms for its calls, so that the test need not wait out the
    // normal one.
    makeConverter(300ms);
    spit(path("cfg/pixelmaps.json"), "{\"pixelMaps\":[{\"id\":3,\"name\":\"C\"}]}");
    conv_->Load();
    // Ten times the bound, so the converter gives up long before the fake would answer.
    mapper.script("activate_pixel_map", Answer::Slow, 3s);
    log().clear();
    vxtest::Reply r = serve("PUT", "/converter/pixel-map/activate/3");
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(log().has("[Converter::ActivatePixelMap] Failed to dbus call activate_pixel_map (err:")) << log().text();
    // A call that ran out of time changes nothing, just like a refusal.
    EXPECT_EQ(list(), "{\"activePixelMap\":-1,\"pixelMaps\":[{\"id\":3,\"name\":\"C\",\"empty\":false}]}");
    // The API lock is free again for the next locked route.
    EXPECT_EQ(serve("POST", "/converter/pixel-map/add", "{\"id\":4,\"name\":\"D\"}").status, 200);
}

// The connection to the service is made on first use, and here eight requests may all be the
// first.
TEST_F(PixelMaps, TheFirstBindingIsMadeOnceWhenRequestsRace) {
    FakePixelMapper mapper;
    ASSERT_TRUE(mapper.ok());
    spit(path("cfg/pixelmaps.json"), "{\"pixelMaps\":[{\"id\":3,\"name\":\"C\"}]}");
    // Loaded without a call: the state is read, the binding not yet made.
    makeConverter();
    // Drops whatever was logged during set-up, so that the count below covers only the racing
    // requests.
    log().clear();
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i) readers.emplace_back([&] { serve("GET", "/converter/status"); });
    // All readers must have finished before the log and the calls are counted.
    for (auto &t : readers) t.join();
    EXPECT_EQ(log().count("Connecting to service com.vomiraserver.Gridweaver"), 1u) << log().text();
    // Every request reached the pixel mapper, so those that did not make the binding used the one
    // that was made and did not give up.
    EXPECT_EQ(mapper.callsOf("get_converter_status").size(), 8u);
}

} // namespace
