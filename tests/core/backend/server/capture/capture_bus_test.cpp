// The recording routes, node settings, DMX control settings and trigger
// dispatch against scripted recorder and input services on the sandbox's
// private bus: every route's codes and texts, the calls the recorder sees,
// the files written, and signals from the owners and from an impostor.

#include "bus/dbus_client.h"
#include "capture/dmx_triggering.h"
#include "capture/event_trigger.h"
#include "capture/grabber.h"
#include "capture/nodes.h"
#include "capture_fixture.h"
#include "fake_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace vx;
using namespace capturetest;
using fakebus::Answer;
using Strings = std::vector<std::string>;

namespace {

// Interface name that the recorder calls are checked against and that the tests emit the
// recorder's signals on. A call sent under another interface fails the comparison even if its
// member name is right.
const char *kDump = "com.vomiraserver.Streamtap.Dump";

// One bus connection serves the whole suite, while each test claims the service names with its own
// fakebus::Service objects and gives them up when these go out of scope. A service kept beyond its
// test would still own its name when the next test wants it.
class Bus : public ::testing::Test {
protected:
    // The order matters: the connection first, since the reload goes through it, then the service
    // files, then the reload that makes the bus read them. An Error converts to true when it holds
    // a failure, so ASSERT_FALSE around a call means that it must succeed.
    static void SetUpTestSuite() {
        Error err;
        // release() gives up the unique owner, and nothing here deletes the connection, so the
        // pointer handed to app::setBus stays valid for every test of the suite.
        conn = bus::Connection::session(err).release();
        ASSERT_NE(conn, nullptr) << err.message();
        app::setBus(conn);
        // The scripted services stand in for the real ones: a name without an
        // owner starts a program that fails at once.
        for (const char *name : {Grabber::kService, EventTrigger::kInput})
            writeFile("/sandbox/bus/services/" + std::string(name) + ".service",
                      "[D-BUS Service]\nName=" + std::string(name) + "\nExec=/bin/false\n");
        // The bus daemon reads its service files again on this call. Without it the two files just
        // written might not be known yet, and a call to a name without an owner would not have the
        // quick failure that the first check of StatusStopAndLatest counts on.
        ASSERT_FALSE(conn->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "ReloadConfig", {}, nullptr,
                                "org.freedesktop.DBus"));
    }
    // Static because SetUpTestSuite runs before any test object exists; the tests reach the same
    // connection to add and remove match rules.
    static bus::Connection *conn;
};
bus::Connection *Bus::conn = nullptr;

// An in-memory cuelist store that the tests fill directly. A list with no cues still exists, which
// is all that starting a recording asks for. Cues come back in the order they were put in, with
// repeated ids kept, so a test can check which of two equal ids is taken.
struct Cuelists : CuelistSource {
    std::map<int, std::vector<CueRef>> lists;
    // Existence is decided by the key alone, not by the cues: lists[7] = {} makes cuelist 7 known.
    // An empty Error means that it was found.
    Error CuelistExists(int id) override { return lists.count(id) ? Error() : Error("Cuelist not found"); }
    Error CuelistCues(int id, std::vector<CueRef> &out) override {
        auto it = lists.find(id);
        if (it == lists.end()) return Error("Cuelist not found");
        // Reached only for a known id; for an unknown one the function has returned above and the
        // caller's vector is left as it was.
        out = it->second;
        return {};
    }
};

// ---- recording ---------------------------------------------------------------

TEST_F(Bus, StatusStopAndLatest) {
    DataDir data;
    Grabber g("6454", data / "effects");
    // These three lambdas run one route each through call() and hand back the finished reply, so
    // every use below is a new request against the same Grabber and takes the next scripted
    // answer.
    auto status = [&] { return call([&](auto &w, auto &r) { g.Status(w, r); }); };
    auto stop = [&] { return call([&](auto &w, auto &r) { g.Stop(w, r); }); };
    auto latest = [&] { return call([&](auto &w, auto &r) { g.Latest(w, r); }); };
    {
        // No recorder on the bus.
        EXPECT_EQ(status().body, envelope(500, "Failed to get grabber status"));
    }
    // Created only now, because the check above needs the recorder's name to have no owner. From
    // here on the scripted service answers for it.
    fakebus::Service rec(Grabber::kService);
    ASSERT_TRUE(rec.ok());
    struct Case {
        const char *what;
        std::vector<Answer> statusReplies;
        int status;
        // A null body stands for the failure envelope, which the loop builds, so the three failing
        // rows need not repeat the text.
        const char *body;
        Strings members;
    } statusCases[] = {
        {"running", {Answer::text("run")}, 200, "{ \"status\": \"run\" }", {"get_status"}},
        {"idle", {Answer::text("off")}, 200, "{ \"status\": \"off\" }", {"get_status"}},
        {"error reply", {Answer::error()}, 500, nullptr, {"get_status"}},
        {"wrong type", {Answer::integer(3)}, 500, nullptr, {"get_status"}},
        {"no value", {Answer::none()}, 500, nullptr, {"get_status"}},
    };
    for (const auto &c : statusCases) {
        rec.clear();
        // Scripted again for every row, since clear() drops the recorded calls but not the
        // scripts: NodeRig below scripts its answers once and still gets them after many clears.
        rec.script("get_status", c.statusReplies);
        Reply r = status();
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, c.body ? c.body : envelope(500, "Failed to get grabber status")) << c.what;
        if (c.status == 200) {
            EXPECT_EQ(r.contentType, "application/json");
        }
        EXPECT_EQ(rec.members(), c.members) << c.what;
        // A fatal check, because the next line indexes the first call and must not do so on an
        // empty list.
        ASSERT_FALSE(rec.calls().empty());
        EXPECT_EQ(rec.calls()[0].interface, kDump);
    }
    // Stop asks for the status before it sends anything. With "off" there is nothing to stop and
    // the route still answers 200; with "on" or "run" the stop call follows; if the status cannot
    // be read, no stop is sent and the route fails.
    struct StopCase {
        const char *what;
        std::vector<Answer> statusReplies;
        std::vector<Answer> stopReplies;
        int status;
        Strings members;
    } stopCases[] = {
        {"idle: nothing sent", {Answer::text("off")}, {Answer::none()}, 200, {"get_status"}},
        {"armed", {Answer::text("on")}, {Answer::none()}, 200, {"get_status", "stop"}},
        {"recording", {Answer::text("run")}, {Answer::none()}, 200, {"get_status", "stop"}},
        {"status fails", {Answer::error()}, {Answer::none()}, 500, {"get_status"}},
        {"stop fails", {Answer::text("run")}, {Answer::error()}, 500, {"get_status", "stop"}},
    };
    for (const auto &c : stopCases) {
        rec.clear();
        rec.script("get_status", c.statusReplies);
        rec.script("stop", c.stopReplies);
        Reply r = stop();
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, c.status == 200 ? "" : envelope(500, "Failed to stop grabber")) << c.what;
        EXPECT_EQ(rec.members(), c.members) << c.what;
    }
    // The text after the closing brace makes this invalid JSON on purpose: the route would fail
    // here, or change the text, if it parsed the answer instead of passing it on.
    const std::string latestText = "{\"file\":\"/x/1/take\",\"universes\":[0,3]} trailing";
    // Three answers for the three latest() calls below, taken in order: a text, then an error
    // reply, then a bool where a string is expected. The last two must look the same to the
    // client.
    rec.script("latest_grab", {Answer::text(latestText), Answer::error(), Answer::boolean(true)});
    Reply l = latest();
    EXPECT_EQ(l.status, 200);
    EXPECT_EQ(l.body, latestText) << "passed through unchanged";
    EXPECT_EQ(l.contentType, "application/json");
    EXPECT_EQ(latest().body, envelope(500, "Failed to get latest grab"));
    EXPECT_EQ(latest().body, envelope(500, "Failed to get latest grab"));
}

// Start checks the id's syntax, then the cuelist, then makes the directory, and only after that
// speaks to the recorder. The empty member lists and the directory checks at the end pin this
// order, so that a request refused early neither stops a running recording nor leaves a directory
// behind.
TEST_F(Bus, StartRecording) {
    DataDir data;
    fakebus::Service rec(Grabber::kService);
    ASSERT_TRUE(rec.ok());
    Grabber g("6454", data / "rec");
    Cuelists lists;
    // No cues are needed, as the route only asks whether the cuelist exists.
    lists.lists[7] = {};
    lists.lists[5] = {};
    g.SetPlaylists(&lists);
    // A regular file, used further down as the recordings directory so that no directory can be
    // made beneath it.
    writeFile(data / "plainfile", "x");
    // The status answers are used up call by call. In the second row the first "run" answers
    // Start's own check, the second "run" the check made while stopping, and "on" the check after
    // grab that confirms the start. The refused row scripts a single "off", which also serves the
    // check after grab, so the route sees that nothing has started and answers 500.
    struct Case {
        const char *what;
        const char *pl, *name;
        std::vector<Answer> statusReplies;
        int status;
        const char *message; // nullptr: no body
        Strings members;
        // The id goes into the path as it was posted: "007" is looked up as cuelist 7 but recorded
        // under rec/007. Null where grab must not be called, and then only the member list is
        // checked.
        const char *grabbed; // path given to grab, relative to the data dir
    } cases[] = {
        {"leading zeros kept", "007", "take1", {Answer::text("off"), Answer::text("on")}, 200, nullptr,
         {"get_status", "grab", "get_status"}, "rec/007/take1"},
        {"a running recording is stopped first", "5", "a",
         {Answer::text("run"), Answer::text("run"), Answer::text("on")}, 200, nullptr,
         {"get_status", "get_status", "stop", "grab", "get_status"}, "rec/5/a"},
        {"refused grab", "5", "b", {Answer::text("off")}, 500, "Failed to start grabber",
         {"get_status", "grab", "get_status"}, "rec/5/b"},
        {"recorder unreachable", "5", "c", {Answer::error()}, 500, "Failed to start grabber", {"get_status"}, nullptr},
        {"eleven digits", "99999999999", "a", {Answer::text("off")}, 400, "Grabber, Cuelist ID has incorrect syntax",
         {}, nullptr},
        {"unknown cuelist", "8", "a", {Answer::text("off")}, 404, "Grabber, Cuelist ID didn't found", {}, nullptr},
    };
    for (const auto &c : cases) {
        rec.clear();
        // Only the status is scripted, not grab, so success or failure of a row is decided by the
        // status read after the grab call.
        rec.script("get_status", c.statusReplies);
        Reply r = call([&](auto &w, auto &q) { g.Start(w, q); }, {{"pl", c.pl}, {"name", c.name}});
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, c.message ? envelope(c.status, c.message) : "") << c.what;
        EXPECT_EQ(rec.members(), c.members) << c.what;
        if (c.grabbed) {
            bool seen = false;
            for (const auto &call : rec.calls())
                if (call.member == "grab") {
                    // Without this flag the loop would pass without comparing any path if no grab
                    // call had been recorded.
                    seen = true;
                    // The recorded arguments show a string in double quotes. The / that joins
                    // paths binds tighter than +, so the path is complete before the quotes are
                    // put around it.
                    EXPECT_EQ(call.args, "\"" + data / c.grabbed + "\"") << c.what;
                    EXPECT_EQ(call.signature, "s");
                }
            EXPECT_TRUE(seen) << c.what;
        }
    }
    EXPECT_TRUE(exists(data / "rec/007")) << "directory made";
    EXPECT_TRUE(exists(data / "rec/5")) << "stays after a refused grab";
    // Cuelist 8 is unknown, so its request has to be refused before the directory is made.
    EXPECT_FALSE(exists(data / "rec/8"));

    // A directory that cannot be made.
    Grabber blocked("6454", data / "plainfile");
    // The store is set here too, since otherwise the request would end at the unknown cuelist,
    // also with 404, and never get to the directory. The message compared below tells the two
    // apart.
    blocked.SetPlaylists(&lists);
    rec.clear();
    Reply r = call([&](auto &w, auto &q) { blocked.Start(w, q); }, {{"pl", "7"}, {"name", "a"}});
    EXPECT_EQ(r.body, envelope(404, "Grabber, Can't create cue directory"));
    EXPECT_TRUE(rec.members().empty());

    // Without a cuelist store every cuelist is unknown.
    Grabber alone("6454", data / "rec");
    // Cuelist 7 was accepted in the first row above; the only thing this Grabber lacks is the
    // store.
    r = call([&](auto &w, auto &q) { alone.Start(w, q); }, {{"pl", "7"}, {"name", "a"}});
    EXPECT_EQ(r.status, 404);
}

TEST_F(Bus, DuplicateCue) {
    // "/cues" inside the data directory's own name must not cut the reply short.
    DataDir data("/tmp/cues-XXXXXX");
    ::mkdir((data / "effects").c_str(), 0755);
    ::mkdir((data / "effects/3").c_str(), 0755);
    // Two real files with different names, so that the path given to dup_cue shows which of the
    // cues with id 12 was chosen.
    writeFile(data / "effects/3/first", "A");
    writeFile(data / "effects/3/second", "B");
    // A file that does exist outside the data directory. The rows that lead to it must therefore
    // be refused for where it lies, not because it is missing.
    writeFile("/tmp/outside-cue", "C");
    ::symlink("/tmp/outside-cue", (data / "effects/3/link").c_str());
    fakebus::Service rec(Grabber::kService);
    ASSERT_TRUE(rec.ok());
    Grabber g("6454", data / "effects");
    Cuelists lists;
    // Id 12 appears twice, and the first entry, effects/3/first, must win. Ids 20 to 24 each hold
    // one kind of path that may not be copied: a step upwards, an absolute path, a link that leads
    // outside, a directory, and a file that is not there.
    lists.lists[3] = {{11, "effects/3/second"}, {12, "effects/3/first"}, {12, "effects/3/second"},
                      {20, "../outside-cue"},   {21, "/tmp/outside-cue"}, {22, "effects/3/link"},
                      {23, "effects/3"},        {24, "effects/3/missing"}};
    g.SetPlaylists(&lists);
    // The recorder answers with a full path and the route gives back the part below the data
    // directory. With a directory like /tmp/cues-AbCdEf the answer is
    // /tmp/cues-AbCdEf/cues/first_1 and the reply must say cues/first_1; a cut at the first
    // "/cues" would wrongly begin at the directory's own name.
    const std::string copy = data / "cues/first_1";
    struct Case {
        const char *what;
        const char *pl, *cue;
        std::vector<Answer> statusReplies;
        std::vector<Answer> dupReplies;
        int status;
        std::string body; // full body
        Strings members;
    } cases[] = {
        {"first of two equal ids", "3", "12", {Answer::text("off")}, {Answer::text(copy)}, 200,
         "{\"cue_id\":12,\"path\":\"cues/first_1\",\"pl_id\":3}", {"get_status", "dup_cue"}},
        {"recording stopped first", "3", "12", {Answer::text("run"), Answer::text("run")}, {Answer::text(copy)}, 200,
         "{\"cue_id\":12,\"path\":\"cues/first_1\",\"pl_id\":3}", {"get_status", "get_status", "stop", "dup_cue"}},
        {"empty reply", "3", "12", {Answer::text("off")}, {Answer::text("")}, 404,
         envelope(404, "Internal error, can't clone"), {"get_status", "dup_cue"}},
        {"reply without /cues", "3", "12", {Answer::text("off")}, {Answer::text("/elsewhere/x")}, 404,
         envelope(404, "Internal error, incorrect path"), {"get_status", "dup_cue"}},
        {"reply outside the data directory", "3", "12", {Answer::text("off")}, {Answer::text("/other/cues/x")}, 404,
         envelope(404, "Internal error, incorrect path"), {"get_status", "dup_cue"}},
        {"recorder call fails", "3", "12", {Answer::text("off")}, {Answer::error()}, 404,
         envelope(404, "Internal call error. Contact with support team"), {"get_status", "dup_cue"}},
        {"path with ..", "3", "20", {Answer::text("off")}, {Answer::text(copy)}, 404,
         envelope(404, "Internal error, can't clone"), {}},
        {"absolute path", "3", "21", {Answer::text("off")}, {Answer::text(copy)}, 404,
         envelope(404, "Internal error, can't clone"), {}},
        {"link out of the data directory", "3", "22", {Answer::text("off")}, {Answer::text(copy)}, 404,
         envelope(404, "Internal error, can't clone"), {}},
        {"a directory", "3", "23", {Answer::text("off")}, {Answer::text(copy)}, 404,
         envelope(404, "Internal error, can't clone"), {}},
        {"missing file", "3", "24", {Answer::text("off")}, {Answer::text(copy)}, 404,
         envelope(404, "Internal error, can't clone"), {}},
        {"unknown cue", "3", "13", {Answer::text("off")}, {Answer::text(copy)}, 404, envelope(404, "Cue ID didn't found"),
         {}},
        {"unknown cuelist", "4", "12", {Answer::text("off")}, {Answer::text(copy)}, 404,
         envelope(404, "Cuelist ID didn't found"), {}},
        {"cuelist id too large", "4294967296", "12", {Answer::text("off")}, {Answer::text(copy)}, 400,
         envelope(400, "Invalid cuelist ID. Allowed numbers only"), {}},
        {"cue id too large", "3", "4294967296", {Answer::text("off")}, {Answer::text(copy)}, 400,
         envelope(400, "Invalid cue ID. Allowed numbers only"), {}},
    };
    // The rows with no members still script a recorder that would succeed, so their empty call
    // list shows that ids and file are checked before the recorder is asked anything. A bad
    // request therefore leaves a running recording alone. 4294967296 is 2 to the power of 32, one
    // more than 32 bits can hold, and is refused as syntax with 400, while the well-formed but
    // unknown ids 13 and 4 give 404.
    for (const auto &c : cases) {
        rec.clear();
        rec.script("get_status", c.statusReplies);
        rec.script("dup_cue", c.dupReplies);
        Reply r = call([&](auto &w, auto &q) { g.DuplicatePlaylist(w, q); }, {{"pl_id", c.pl}, {"cue_id", c.cue}});
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, c.body) << c.what;
        EXPECT_EQ(rec.members(), c.members) << c.what;
        for (const auto &call : rec.calls())
            if (call.member == "dup_cue") {
                // Two strings are sent, the target directory first and then the source file, both
                // as full paths. The check covers the failing recorder rows as well, because the
                // call is made there too.
                EXPECT_EQ(call.args, "\"" + data / "cues" + "\" \"" + data / "effects/3/first" + "\"") << c.what;
            }
    }
    EXPECT_TRUE(exists(data / "cues"));
    ::unlink("/tmp/outside-cue");
}

// Load reads the settings, or writes the defaults when there is no file, and then asks the
// recorder to start polling. Settings that cannot be read end it before the call, and a refused or
// failed call makes Load fail although the settings are already in place.
TEST_F(Bus, LoadWritesDefaultsAndStartsPolling) {
    fakebus::Service rec(Grabber::kService);
    ASSERT_TRUE(rec.ok());
    struct Case {
        const char *what;
        const char *file; // nullptr: none
        std::vector<Answer> pollReplies;
        bool fails;
        bool polled;
        const char *path; // Path afterwards, relative to the data dir ("" for an absolute one below)
    } cases[] = {
        {"fresh device: defaults written, polling starts", nullptr, {Answer::boolean(true)}, false, true, "effects"},
        {"file names another directory", "{\"path\": \"/srv/rec\"}", {Answer::boolean(true)}, false, true, ""},
        {"polling refused", "{}", {Answer::boolean(false)}, true, true, "effects"},
        {"polling call fails", "{}", {Answer::error()}, true, true, "effects"},
        {"invalid file", "{\"path\": 3}", {Answer::boolean(true)}, true, false, "effects"},
    };
    // A new data directory for every row, so a settings file written in one row cannot turn the
    // next into a device that already has one.
    for (const auto &c : cases) {
        DataDir data;
        rec.clear();
        rec.script("start_polling_artnet_nodes", c.pollReplies);
        if (c.file) {
            writeFile(data / "cfg/grabber.json", c.file);
        }
        Grabber g("6454", data / "effects");
        Error e = g.Load();
        EXPECT_EQ(static_cast<bool>(e), c.fails) << c.what << ": " << e.message();
        EXPECT_EQ(rec.members(), c.polled ? Strings{"start_polling_artnet_nodes"} : Strings{}) << c.what;
        // An empty path in the table stands for the absolute /srv/rec from the file. "{}" names no
        // path and keeps the one given to the constructor, and so does the file with a number as
        // its path.
        EXPECT_EQ(g.settings().Path, *c.path ? data / c.path : "/srv/rec") << c.what;
        if (!c.file) {
            // The defaults are the two constructor arguments, written with the port first; the
            // text is compared byte for byte, so a change in field order shows here.
            EXPECT_EQ(readFile(data / "cfg/grabber.json"), "{\"port\":\"6454\",\"path\":\"" + data / "effects" + "\"}");
            EXPECT_EQ(modeOf(data / "cfg/grabber.json"), 0644u);
        }
        // The message is compared only where the recorder answered false; for a call that failed,
        // the row asks for an error of any wording. Indexing the first answer is allowed because
        // every row scripts one.
        if (c.pollReplies[0].kind == Answer::Bool && !c.pollReplies[0].b) {
            EXPECT_EQ(e.message(), "Failed to start polling artnet nodes");
        }
    }
}

// ---- node settings -------------------------------------------------------------

struct NodeRig {
    // The order of these members matters: the grabber takes its path from data, and nodes keeps a
    // pointer to the grabber. Members are built from top to bottom and destroyed in reverse, so
    // what a later one uses is there for its whole life.
    DataDir data;
    fakebus::Service rec{Grabber::kService};
    Grabber grabber{"6454", data / "effects"};
    Nodes nodes{&grabber, nullptr};
    // Makes the recorder agree to every change, so a test scripts only the answer it wants to
    // differ. These scripts outlast clear(), and a single answer serves any number of calls, so a
    // test that scripts a refusal has to script the agreement again before it goes on.
    NodeRig() {
        for (const char *m : {"set_automatic_node_detection", "init_manual_nodes", "add_manual_node",
                              "update_manual_node", "remove_manual_node", "request_node_detection",
                              "remove_detected_nodes"})
            rec.script(m, {Answer::boolean(true)});
        // This member answers without a value, unlike the bool of the others, so for it only an
        // error reply counts as a failure.
        rec.script("remove_all_manual_nodes", {Answer::none()});
    }
    template <class H>
    Reply run(H h, std::map<std::string, std::string> vars = {}, std::string body = {}) {
        // Takes a pointer to a Nodes method and runs it on this rig's object with the given route
        // variables and body, so one table can drive different routes.
        return call([&](auto &w, auto &r) { (nodes.*h)(w, r); }, std::move(vars), std::move(body));
    }
    // Reads the file anew on each call, so a text saved before a request can be compared with what
    // the request left on disk.
    std::string file() { return readFile(data / "cfg/nodes.json"); }
};

// Load pushes two things to the recorder in a fixed order, the detection switch and then the whole
// list of manual nodes, and stops at the first refusal. The stored settings stay in memory even
// when the recorder refuses the list.
TEST_F(Bus, NodesLoad) {
    NodeRig rig;
    ASSERT_TRUE(rig.rec.ok());
    // There is no settings file yet, so this first Load also writes the defaults that the next
    // line reads.
    EXPECT_FALSE(rig.nodes.Load());
    EXPECT_EQ(rig.file(), "{\"unicast_enabled\":false,\"auto_node_detection\":true,\"manualNodes\":[]}");
    EXPECT_EQ(modeOf(rig.data / "cfg/nodes.json"), 0644u);
    auto calls = rig.rec.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].member, "set_automatic_node_detection");
    EXPECT_EQ(calls[0].args, "true");
    EXPECT_EQ(calls[1].member, "init_manual_nodes");
    // In D-Bus notation this is an array of structs of integer, string, string, integer, string,
    // integer: id, short name, long name, universe, address and port. It must hold for an empty
    // list too, which has no elements to take the type from.
    EXPECT_EQ(calls[1].signature, "a(issisi)");
    EXPECT_EQ(calls[1].args, "[]");

    // A recorder that still holds its list refuses it: Load fails, memory keeps the file.
    writeFile(rig.data / "cfg/nodes.json",
              "{\"auto_node_detection\":false,\"manualNodes\":[{\"id\":4,\"shortName\":\"a\",\"longName\":\"b\","
              "\"universe\":2,\"ip\":\"10.0.0.9\",\"port\":6454}]}");
    rig.rec.clear();
    rig.rec.script("init_manual_nodes", {Answer::boolean(false)});
    EXPECT_EQ(rig.nodes.Load().message(), "Failed to initialize manual nodes in grabber");
    calls = rig.rec.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, "false");
    EXPECT_EQ(calls[1].args, "[(4 \"a\" \"b\" 2 \"10.0.0.9\" 6454)]");
    // The node from the file is still held although the recorder turned the list down.
    EXPECT_EQ(rig.nodes.settings().ManualNodes.size(), 1u);
    // Stored nodes the recorder would refuse are left out of the initial list
    // (and logged); the others still go, and the settings keep them all.
    writeFile(rig.data / "cfg/nodes.json",
              "{\"manualNodes\":[{\"id\":1,\"shortName\":\"a\",\"longName\":\"b\",\"ip\":\"10.0.0.1\",\"port\":0},"
              "{\"id\":2,\"shortName\":\"a\",\"longName\":\"b\",\"ip\":\"10.0.0.2\",\"port\":6454},"
              "{\"id\":3,\"shortName\":\"a\",\"longName\":\"b\",\"ip\":\"10.0.0.3\",\"port\":65536},"
              "{\"id\":-4,\"shortName\":\"a\",\"longName\":\"b\",\"ip\":\"10.0.0.4\",\"port\":6454},"
              "{\"id\":5,\"shortName\":\"a\",\"longName\":\"b\",\"ip\":\"::ffff:10.0.0.5\",\"port\":6454},"
              "{\"id\":6,\"shortName\":\"a\",\"longName\":\"b\",\"ip\":\"10.0.0.6\",\"port\":65535}]}");
    rig.rec.clear();
    rig.rec.script("init_manual_nodes", {Answer::boolean(true)});
    EXPECT_FALSE(rig.nodes.Load());
    calls = rig.rec.calls();
    ASSERT_EQ(calls.size(), 2u);
    // Of six stored nodes, two are sent. Port 0, port 65536, the negative id and the address in
    // mapped IPv6 form drop out, while 65535 is still a valid port. Neither node names a universe,
    // so 0 is sent.
    EXPECT_EQ(calls[1].args, "[(2 \"a\" \"b\" 0 \"10.0.0.2\" 6454) (6 \"a\" \"b\" 0 \"10.0.0.6\" 65535)]");
    // Leaving nodes out concerns only what is sent; dropping them from the settings as well would
    // lose them from the file at the next save.
    EXPECT_EQ(rig.nodes.settings().ManualNodes.size(), 6u);
    // A refused detection switch stops before the list.
    rig.rec.clear();
    // This refusal stays scripted for the rest of the test, as clear() does not take it back.
    rig.rec.script("set_automatic_node_detection", {Answer::boolean(false)});
    EXPECT_TRUE(rig.nodes.Load());
    EXPECT_EQ(rig.rec.members(), Strings{"set_automatic_node_detection"});
    writeFile(rig.data / "cfg/nodes.json", "{\"manualNodes\": 5}");
    EXPECT_TRUE(rig.nodes.Load());
}

// The rows build on one another: nodes 1, 2 and 0 are added in turn, the "taken id" row needs node
// 1 to be there, and the update changes it. Moving or removing a row changes what later ones meet
// and the list compared after the loop.
TEST_F(Bus, ManualNodeRoutes) {
    NodeRig rig;
    ASSERT_TRUE(rig.rec.ok());
    ASSERT_FALSE(rig.nodes.Load());
    const std::string addFail = envelope(500, "Failed to add manual node");
    const std::string updFail = envelope(500, "Failed to update manual node");
    struct Case {
        const char *what;
        bool update;
        std::string body;
        std::string reply;      // "" for 200
        // The struct the recorder must get, in the order id, short name, long name, universe,
        // address, port. Null means that the record is refused before the recorder is called.
        const char *recorderArgs; // nullptr: no recorder call
    } cases[] = {
        {"new node", false, R"({"id":1,"shortName":"s","longName":"l","universe":32767,"ip":"10.0.0.5","port":6454})",
         "", "(1 \"s\" \"l\" 32767 \"10.0.0.5\" 6454)"},
        {"universe 32768", false, R"({"id":2,"shortName":"s","longName":"l","universe":32768,"ip":"10.0.0.5"})",
         addFail, nullptr},
        {"universe -1", false, R"({"id":2,"shortName":"s","longName":"l","universe":-1,"ip":"10.0.0.5"})", addFail,
         nullptr},
        {"taken id", false, R"({"id":1,"shortName":"s","longName":"l","ip":"10.0.0.5"})", addFail, nullptr},
        {"negative id", false, R"({"id":-3,"shortName":"s","longName":"l","ip":"10.0.0.5"})", addFail, nullptr},
        {"empty short name", false, R"({"id":2,"longName":"l","ip":"10.0.0.5"})", addFail, nullptr},
        {"empty long name", false, R"({"id":2,"shortName":"s","ip":"10.0.0.5"})", addFail, nullptr},
        {"no IPv4", false, R"({"id":2,"shortName":"s","longName":"l","ip":"fe80::1"})", addFail, nullptr},
        {"not JSON", false, "{", addFail, nullptr},
        {"mapped form stored dotted", false, R"({"id":2,"shortName":"s","longName":"l","ip":"::ffff:10.1.2.3"})", "",
         "(2 \"s\" \"l\" 0 \"10.1.2.3\" 0)"},
        {"no id: id 0", false, R"({"shortName":"z","longName":"z","ip":"10.0.0.7"})", "",
         "(0 \"z\" \"z\" 0 \"10.0.0.7\" 0)"},
        {"update absent", true, R"({"id":9,"shortName":"s","longName":"l","ip":"10.0.0.5"})", updFail, nullptr},
        {"update in place", true, R"({"id":1,"shortName":"n","longName":"m","universe":3,"ip":"10.0.0.6"})", "",
         "(1 \"n\" \"m\" 3 \"10.0.0.6\" 0)"},
        {"update with bad ip", true, R"({"id":1,"shortName":"n","longName":"m","ip":"10.0.0"})", updFail, nullptr},
    };
    for (const auto &c : cases) {
        rig.rec.clear();
        Reply r = c.update ? rig.run(&Nodes::UpdateManualNode, {}, c.body) : rig.run(&Nodes::AddManualNode, {}, c.body);
        // The expected reply text also decides the status: an accepted change has an empty body
        // and 200, while every refusal in the table is a 500 with one of the two envelopes.
        EXPECT_EQ(r.status, c.reply.empty() ? 200 : 500) << c.what;
        EXPECT_EQ(r.body, c.reply) << c.what;
        auto calls = rig.rec.calls();
        if (c.recorderArgs) {
            ASSERT_EQ(calls.size(), 1u) << c.what;
            EXPECT_EQ(calls[0].member, c.update ? "update_manual_node" : "add_manual_node") << c.what;
            EXPECT_EQ(calls[0].signature, "(issisi)");
            EXPECT_EQ(calls[0].args, c.recorderArgs) << c.what;
        } else {
            EXPECT_TRUE(calls.empty()) << c.what;
        }
    }
    // Node 1 keeps its first place after the update, and its port has gone from 6454 to 0 because
    // the update's body names none: an update replaces the whole record and does not merge fields
    // into it.
    const std::string list = "[{\"id\":1,\"shortName\":\"n\",\"longName\":\"m\",\"universe\":3,\"ip\":\"10.0.0.6\","
                             "\"port\":0},{\"id\":2,\"shortName\":\"s\",\"longName\":\"l\",\"universe\":0,\"ip\":"
                             "\"10.1.2.3\",\"port\":0},{\"id\":0,\"shortName\":\"z\",\"longName\":\"z\",\"universe\":0,"
                             "\"ip\":\"10.0.0.7\",\"port\":0}]";
    Reply l = rig.run(&Nodes::GetManualNodes);
    EXPECT_EQ(l.body, list);
    EXPECT_EQ(l.contentType, "application/json");
    EXPECT_EQ(rig.file(), "{\"unicast_enabled\":false,\"auto_node_detection\":true,\"manualNodes\":" + list + "}");

    // A change the recorder refuses, or that does not reach it, is stored
    // nowhere: neither in memory nor in the file.
    const std::string fileBefore = rig.file();
    struct Refusal {
        const char *member;
        Answer answer;
        bool update;
        const char *body;
        // A reference to one of the two envelopes above, which outlive this table.
        const std::string &reply;
    } refusals[] = {
        {"add_manual_node", Answer::boolean(false), false,
         R"({"id":5,"shortName":"s","longName":"l","ip":"10.0.0.5"})", addFail},
        {"add_manual_node", Answer::error(), false, R"({"id":5,"shortName":"s","longName":"l","ip":"10.0.0.5"})",
         addFail},
        {"update_manual_node", Answer::boolean(false), true,
         R"({"id":1,"shortName":"x","longName":"y","universe":9,"ip":"10.0.0.8"})", updFail},
        {"update_manual_node", Answer::error(), true,
         R"({"id":1,"shortName":"x","longName":"y","universe":9,"ip":"10.0.0.8"})", updFail},
    };
    Reply r;
    for (const auto &c : refusals) {
        // Sets the refusal for this one request. The agreement is scripted again at the end of the
        // pass, since a later row or the add after the loop would otherwise be refused too.
        rig.rec.script(c.member, {c.answer});
        r = c.update ? rig.run(&Nodes::UpdateManualNode, {}, c.body) : rig.run(&Nodes::AddManualNode, {}, c.body);
        EXPECT_EQ(r.body, c.reply) << c.member << " " << c.body;
        EXPECT_EQ(rig.run(&Nodes::GetManualNodes).body, list) << c.member;
        EXPECT_EQ(rig.file(), fileBefore) << c.member;
        rig.rec.script(c.member, {Answer::boolean(true)});
    }
    // Taken once the recorder takes it.
    r = rig.run(&Nodes::AddManualNode, {}, R"({"id":5,"shortName":"s","longName":"l","ip":"10.0.0.5"})");
    // Id 5 was refused twice in the loop. Had either attempt left it in memory, it would now count
    // as taken and this request would fail.
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(rig.file().find("\"id\":5"), std::string::npos);

    // A removal that does not reach the recorder leaves the list and the file.
    const std::string listed = rig.run(&Nodes::GetManualNodes).body;
    const std::string stored = rig.file();
    struct Unreached {
        const char *member;
        void (Nodes::*handler)(http::ResponseWriter &, http::Request &);
        std::map<std::string, std::string> vars;
        const char *reply;
    } unreached[] = {
        {"remove_manual_node", &Nodes::RemoveManualNode, {{"id", "5"}}, "Failed to remove manual node"},
        {"remove_all_manual_nodes", &Nodes::RemoveAllManualNodes, {}, "Failed to remove all manual nodes"},
    };
    // Both handlers must get the recorder's answer before they change their own list; if the list
    // were changed first, it and the recorder would disagree after a failed call.
    for (const auto &c : unreached) {
        rig.rec.script(c.member, {Answer::error()});
        EXPECT_EQ(rig.run(c.handler, c.vars).body, envelope(500, c.reply)) << c.member;
        EXPECT_EQ(rig.run(&Nodes::GetManualNodes).body, listed) << c.member;
        EXPECT_EQ(rig.file(), stored) << c.member;
    }
    // Back to the constructor's answers, which the removals below need.
    rig.rec.script("remove_manual_node", {Answer::boolean(true)});
    rig.rec.script("remove_all_manual_nodes", {Answer::none()});

    // Id 7 is not in the list and 99999999999 does not fit in 32 bits; both end before the
    // recorder is called. Removing id 2 leaves the others in their order, 1, 0, 5.
    struct RemoveCase {
        const char *id;
        std::string reply;
        Strings ids; // left, in order
    } removes[] = {
        {"7", envelope(500, "Failed to remove manual node"), {"1", "2", "0", "5"}},
        {"99999999999", envelope(500, "Failed to remove manual node"), {"1", "2", "0", "5"}},
        {"2", "", {"1", "0", "5"}},
    };
    for (const auto &c : removes) {
        rig.rec.clear();
        r = rig.run(&Nodes::RemoveManualNode, {{"id", c.id}});
        EXPECT_EQ(r.body, c.reply) << c.id;
        Strings ids;
        for (const auto &n : rig.nodes.settings().ManualNodes) ids.push_back(std::to_string(n.Id));
        EXPECT_EQ(ids, c.ids) << c.id;
        EXPECT_EQ(rig.rec.members(), c.reply.empty() ? Strings{"remove_manual_node"} : Strings{}) << c.id;
    }
    rig.rec.clear();
    r = rig.run(&Nodes::RemoveAllManualNodes);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(rig.rec.members(), Strings{"remove_all_manual_nodes"});
    EXPECT_EQ(rig.run(&Nodes::GetManualNodes).body, "[]");
    // The list is already empty at this point, yet the failure is still reported, so the recorder
    // is asked even when there is nothing left to remove.
    rig.rec.script("remove_all_manual_nodes", {Answer::error()});
    EXPECT_EQ(rig.run(&Nodes::RemoveAllManualNodes).body, envelope(500, "Failed to remove all manual nodes"));
}

TEST_F(Bus, DetectionRoutes) {
    NodeRig rig;
    ASSERT_TRUE(rig.rec.ok());
    ASSERT_FALSE(rig.nodes.Load());
    // Detected nodes: the recorder's text unchanged, but only when it is JSON.
    const std::string detected = "[{\"id\":1,\"short_name\":\"x\",\"long_name\":\"y\"}]";
    // One answer for each of the three requests below: valid JSON, JSON broken off in the middle,
    // and an error reply. The second reaches the route as a proper string, so only a look at its
    // content can refuse it.
    rig.rec.script("get_detected_nodes", {Answer::text(detected), Answer::text("[{\"id\":"), Answer::error()});
    Reply r = rig.run(&Nodes::GetDetectedNodes);
    EXPECT_EQ(r.body, detected);
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_EQ(rig.run(&Nodes::GetDetectedNodes).body, envelope(500, "Failed to get detected nodes"));
    EXPECT_EQ(rig.run(&Nodes::GetDetectedNodes).body, envelope(500, "Failed to get detected nodes"));

    struct BoolRoute {
        const char *member;
        void (Nodes::*handler)(http::ResponseWriter &, http::Request &);
        const char *failure;
    } routes[] = {
        {"remove_detected_nodes", &Nodes::RemoveDetectedNodes, "Failed to remove detected nodes"},
        {"request_node_detection", &Nodes::RequestNodeDetection, "Failed to request node detection"},
    };
    for (const auto &route : routes) {
        // True, false and an error reply for each route. A plain refusal and a failed call must
        // end in the same envelope.
        for (Answer reply : {Answer::boolean(true), Answer::boolean(false), Answer::error()}) {
            rig.rec.script(route.member, {reply});
            Reply got = rig.run(route.handler);
            // The kind is checked first because the bool field means something only in a bool
            // answer.
            bool ok = reply.kind == Answer::Bool && reply.b;
            EXPECT_EQ(got.body, ok ? "" : envelope(500, route.failure)) << route.member;
        }
    }
    // Here false is a valid result and not a refusal, unlike in the routes above; only the error
    // reply makes the request fail.
    rig.rec.script("node_detection_request_pending", {Answer::boolean(true), Answer::boolean(false), Answer::error()});
    EXPECT_EQ(rig.run(&Nodes::NodeDetectionRequestPending).body, "{ \"node_detection_request_pending\": true }");
    EXPECT_EQ(rig.run(&Nodes::NodeDetectionRequestPending).body, "{ \"node_detection_request_pending\": false }");
    EXPECT_EQ(rig.run(&Nodes::NodeDetectionRequestPending).body,
              envelope(500, "Failed to check node detection pending"));

    // Automatic detection: memory first, then the recorder, then the file.
    const std::string before = rig.file();
    // After this refusal the three places differ: memory already says false, the recorder has
    // refused, and the file still says true. Manual nodes work the other way round, with memory
    // changed only after the recorder agrees.
    rig.rec.script("set_automatic_node_detection", {Answer::boolean(false)});
    r = rig.run(&Nodes::SetAutomaticNodeDetection, {{"enabled", "false"}});
    EXPECT_EQ(r.body, envelope(500, "Failed to set automatic node detection"));
    EXPECT_EQ(rig.run(&Nodes::GetAutomaticNodeDetection).body, "{ \"auto_node_detection\": false }");
    EXPECT_EQ(rig.file(), before);
    rig.rec.script("set_automatic_node_detection", {Answer::boolean(true)});
    // The same request again, now accepted. The value in memory is already false, so the route
    // must not skip the file on the ground that nothing has changed.
    EXPECT_EQ(rig.run(&Nodes::SetAutomaticNodeDetection, {{"enabled", "false"}}).status, 200);
    EXPECT_NE(rig.file().find("\"auto_node_detection\":false"), std::string::npos);

    // Unicast: memory and file (no renderers on this device).
    EXPECT_EQ(rig.run(&Nodes::SetUnicastEnabled, {{"enabled", "true"}}).status, 200);
    EXPECT_EQ(rig.run(&Nodes::GetUnicastEnabled).body, "{ \"unicast_enabled\": true }");
    EXPECT_NE(rig.file().find("\"unicast_enabled\":true"), std::string::npos);
}

// ---- DMX control settings ------------------------------------------------------

TEST_F(Bus, DmxControlRoutes) {
    DataDir data;
    fakebus::Service rec(Grabber::kService);
    ASSERT_TRUE(rec.ok());
    DmxTriggering dmx;
    ASSERT_FALSE(dmx.Load());
    // With no file there is nothing to restore, so Load succeeds without a single call to the
    // recorder.
    EXPECT_TRUE(rec.calls().empty()) << "nothing pushed without a file";
    const char *uniFail = "SetControlUniverse: Cannot set control universe";
    const char *actFail = "SetControlAction: Cannot set control action";
    const char *recFail = "SetControlRecord: Cannot set control record";
    using Handler = void (DmxTriggering::*)(http::ResponseWriter &, http::Request &);
    // The rows share one DmxTriggering, so each expected file is the sum of the changes accepted
    // so far: universe -1, then the action 1 2 10, then the record 3 100. A row that fails repeats
    // the text of the row before it.
    struct Case {
        const char *what;
        Handler h;
        std::map<std::string, std::string> vars;
        const char *member;
        Answer reply;
        const char *failure; // nullptr: 200
        // Null for the numbers that do not fit in 32 bits: they are refused before the call,
        // although the recorder is scripted to agree.
        const char *args;    // nullptr: no call
        const char *file;    // the file afterwards
    } cases[] = {
        {"universe -1 passed on", &DmxTriggering::SetControlUniverse, {{"universe", "-1"}}, "set_ctrl_universe",
         Answer::boolean(true), nullptr, "-1",
         "{\"universe\":-1,\"action_key_channel\":0,\"action_value_channel\":0,\"action_step\":0,\"record_channel\":0,"
         "\"record_threshold\":0}"},
        {"action accepted", &DmxTriggering::SetControlAction,
         {{"key_channel", "1"}, {"value_channel", "2"}, {"step", "10"}}, "set_ctrl_action", Answer::boolean(true),
         nullptr, "1 2 10",
         "{\"universe\":-1,\"action_key_channel\":1,\"action_value_channel\":2,\"action_step\":10,\"record_channel\":0,"
         "\"record_threshold\":0}"},
        {"action refused", &DmxTriggering::SetControlAction,
         {{"key_channel", "5"}, {"value_channel", "6"}, {"step", "0"}}, "set_ctrl_action", Answer::boolean(false),
         actFail, "5 6 0",
         "{\"universe\":-1,\"action_key_channel\":1,\"action_value_channel\":2,\"action_step\":10,\"record_channel\":0,"
         "\"record_threshold\":0}"},
        {"record call fails", &DmxTriggering::SetControlRecord, {{"channel", "3"}, {"threshold", "100"}},
         "set_ctrl_record", Answer::error(), recFail, "3 100",
         "{\"universe\":-1,\"action_key_channel\":1,\"action_value_channel\":2,\"action_step\":10,\"record_channel\":0,"
         "\"record_threshold\":0}"},
        {"record reply not a bool", &DmxTriggering::SetControlRecord, {{"channel", "3"}, {"threshold", "100"}},
         "set_ctrl_record", Answer::text("true"), recFail, "3 100",
         "{\"universe\":-1,\"action_key_channel\":1,\"action_value_channel\":2,\"action_step\":10,\"record_channel\":0,"
         "\"record_threshold\":0}"},
        {"record accepted", &DmxTriggering::SetControlRecord, {{"channel", "3"}, {"threshold", "100"}},
         "set_ctrl_record", Answer::boolean(true), nullptr, "3 100",
         "{\"universe\":-1,\"action_key_channel\":1,\"action_value_channel\":2,\"action_step\":10,\"record_channel\":3,"
         "\"record_threshold\":100}"},
        {"universe too large", &DmxTriggering::SetControlUniverse, {{"universe", "99999999999"}}, "set_ctrl_universe",
         Answer::boolean(true), uniFail, nullptr,
         "{\"universe\":-1,\"action_key_channel\":1,\"action_value_channel\":2,\"action_step\":10,\"record_channel\":3,"
         "\"record_threshold\":100}"},
        {"step too large", &DmxTriggering::SetControlAction,
         {{"key_channel", "1"}, {"value_channel", "2"}, {"step", "-99999999999"}}, "set_ctrl_action",
         Answer::boolean(true), actFail, nullptr,
         "{\"universe\":-1,\"action_key_channel\":1,\"action_value_channel\":2,\"action_step\":10,\"record_channel\":3,"
         "\"record_threshold\":100}"},
    };
    for (const auto &c : cases) {
        rec.clear();
        rec.script(c.member, {c.reply});
        // Runs the row's handler on the shared object, so changes accepted in earlier rows are
        // still in force.
        Reply r = call([&](auto &w, auto &q) { (dmx.*c.h)(w, q); }, c.vars);
        EXPECT_EQ(r.status, c.failure ? 500 : 200) << c.what;
        EXPECT_EQ(r.body, c.failure ? envelope(500, c.failure) : "") << c.what;
        auto calls = rec.calls();
        if (c.args) {
            ASSERT_EQ(calls.size(), 1u) << c.what;
            EXPECT_EQ(calls[0].member, c.member);
            EXPECT_EQ(calls[0].interface, kDump);
            EXPECT_EQ(calls[0].args, c.args) << c.what;
        } else {
            EXPECT_TRUE(calls.empty()) << c.what;
        }
        // The first row is an accepted one, so the file exists from then on. Comparing both the
        // file and the status route shows that a refused change reaches neither disk nor memory.
        EXPECT_EQ(readFile(data / "cfg/control.json"), c.file) << c.what;
        EXPECT_EQ(call([&](auto &w, auto &q) { dmx.GetControlStatus(w, q); }).body, c.file) << c.what;
    }
    EXPECT_EQ(modeOf(data / "cfg/control.json"), 0644u);
}

// Load sends the three stored groups one by one: universe, action, record. A universe of 0 or an
// action of 0 0 0 is not sent, whereas -1 is a value like any other and is. One refusal makes Load
// fail but does not hold back the groups after it.
TEST_F(Bus, DmxControlRestoredAtStart) {
    fakebus::Service rec(Grabber::kService);
    ASSERT_TRUE(rec.ok());
    struct Case {
        const char *what;
        const char *file;
        Answer universeReply;
        Strings calls; // member args
        bool fails;
    } cases[] = {
        {"groups holding 0 are skipped",
         "{\"universe\":1,\"action_key_channel\":0,\"action_value_channel\":0,\"action_step\":0,\"record_channel\":3,"
         "\"record_threshold\":100}",
         Answer::boolean(true), {"set_ctrl_universe 1", "set_ctrl_record 3 100"}, false},
        {"a refused group does not keep the others back",
         "{\"universe\":40000,\"action_key_channel\":1,\"action_value_channel\":2,\"action_step\":-1,"
         "\"record_channel\":3,\"record_threshold\":100}",
         Answer::boolean(false), {"set_ctrl_universe 40000", "set_ctrl_action 1 2 -1", "set_ctrl_record 3 100"}, true},
        {"after one accepted change on a fresh device",
         "{\"universe\":-1,\"action_key_channel\":0,\"action_value_channel\":0,\"action_step\":0,\"record_channel\":0,"
         "\"record_threshold\":0}",
         Answer::boolean(true), {"set_ctrl_universe -1"}, false},
        {"not JSON", "{", Answer::boolean(true), {}, true},
    };
    for (const auto &c : cases) {
        DataDir data;
        writeFile(data / "cfg/control.json", c.file);
        rec.clear();
        // Only the answer for the universe differs between the rows; the other two groups are
        // always accepted, so a failing Load comes from the universe or from the file itself.
        rec.script("set_ctrl_universe", {c.universeReply});
        rec.script("set_ctrl_action", {Answer::boolean(true)});
        rec.script("set_ctrl_record", {Answer::boolean(true)});
        DmxTriggering dmx;
        Error e = dmx.Load();
        EXPECT_EQ(static_cast<bool>(e), c.fails) << c.what;
        Strings got;
        // Member and arguments are joined into one text, so a single comparison covers which
        // groups were sent, with what values and in what order.
        for (const auto &call : rec.calls()) got.push_back(call.member + " " + call.args);
        EXPECT_EQ(got, c.calls) << c.what;
        if (c.universeReply.kind == Answer::Bool && !c.universeReply.b) {
            // The action and record calls after the refused one succeed, and they must not wipe
            // out its message.
            EXPECT_EQ(e.message(), "Failed to set control universe");
        }
    }
}

// ---- trigger dispatch -----------------------------------------------------------

struct Triggers {
    // The handlers add entries while the test's own thread is sleeping in waitUntil, so both sides
    // take this lock around the vector.
    std::mutex m;
    std::vector<std::string> seen;
    void add(const std::string &s) {
        std::lock_guard<std::mutex> g(m);
        seen.push_back(s);
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> g(m);
        // Returns a copy made under the lock, so the caller can go through it while more triggers
        // arrive.
        return seen;
    }
};

// Asks up to 500 times with pauses of 10 milliseconds, about five seconds in all, and returns as
// soon as the condition holds. The last check after the loop counts what arrived during the final
// pause.
bool waitUntil(const std::function<bool()> &cond) {
    for (int i = 0; i < 500; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

TEST_F(Bus, DispatcherTakesTriggersFromTheOwnersOnly) {
    fakebus::Service rec(EventTrigger::kRecorder);
    fakebus::Service input(EventTrigger::kInput);
    // Sends the same signals as the real services but from a connection that owns neither of their
    // names, so only the sender tells its signals from genuine ones.
    fakebus::Service impostor("");
    ASSERT_TRUE(rec.ok() && input.ok() && impostor.ok());
    Triggers got;
    {
        // Lives in an inner block and is therefore gone before the services and before got, which
        // its handlers hold by reference.
        EventTrigger trigger;
        trigger.OnArtnet([&](int32_t k, int32_t s) { got.add("A " + std::to_string(k) + " " + std::to_string(s)); return Error(); }, "a");
        trigger.OnMidi([&](int32_t k, int32_t s) { got.add("M " + std::to_string(k) + " " + std::to_string(s)); return Error(); }, "m");
        trigger.OnGpio([&](int32_t k, int32_t s) { got.add("G " + std::to_string(k) + " " + std::to_string(s)); return Error(); }, "g");
        ASSERT_FALSE(trigger.Run());
        // Another consumer's broad rule brings every such signal to the connection.
        ASSERT_FALSE(conn->addMatch("type='signal',interface='com.vomiraserver.Streamtap.Dump'"));
        // The bus itself now no longer filters out signals from other senders, so the refusals
        // expected below have to come from the dispatcher.
        ASSERT_FALSE(conn->addMatch("type='signal',interface='com.vomiraserver.Input.Trigger'"));

        // The value 66 marks signals from a wrong sender; it must not turn up in any trigger that
        // is seen.
        impostor.emitInts(kDump, "OnArtnetTrigger", {1, 66});
        impostor.emitInts("com.vomiraserver.Input.Trigger", "OnGpioTrigger", {1, 66});
        // The recorder owns a trusted name, but not the one this interface belongs to, so owning
        // some known name is not enough.
        rec.emitInts("com.vomiraserver.Input.Trigger", "OnMidiTrigger", {3, 66});
        // Three integers where a trigger has two. If the extra one were merely ignored, "A 1 5"
        // would be seen twice.
        rec.emitInts(kDump, "OnArtnetTrigger", {1, 5, 0});
        // A signal of the same sender and interface that is not a trigger; it must be passed over
        // without disturbing those that follow.
        rec.emitStringInt(kDump, "OnArtnetNodesUpdated", "x", 1);
        rec.emitInts(kDump, "OnArtnetTrigger", {1, 5});
        input.emitInts("com.vomiraserver.Input.Trigger", "OnMidiTrigger", {3, 60});
        input.emitInts("com.vomiraserver.Input.Trigger", "OnGpioTrigger", {0, 21});
        rec.emitInts(kDump, "OnArtnetTrigger", {2, 5});
        ASSERT_TRUE(waitUntil([&] { return got.get().size() >= 4; }));
        // Four triggers are the full expected number, so the wait above could end while a wrongly
        // accepted one is still on its way. The pause gives it time to show up, which matters most
        // for the impostor, whose signals have no fixed order relative to those of the owners.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The bus keeps the order of each sender's signals, not the order
        // between two senders: each owner's triggers in its own order.
        std::vector<std::string> fromRecorder, fromInput;
        // The first letter tells the handler: A comes from the recorder, M and G from the input
        // service.
        for (const std::string &t : got.get()) (t[0] == 'A' ? fromRecorder : fromInput).push_back(t);
        EXPECT_EQ(fromRecorder, (std::vector<std::string>{"A 1 5", "A 2 5"}));
        EXPECT_EQ(fromInput, (std::vector<std::string>{"M 3 60", "G 0 21"}));
        // The connection is shared by the suite, so rules left on it would go on bringing these
        // signals to later tests.
        conn->removeMatch("type='signal',interface='com.vomiraserver.Streamtap.Dump'");
        conn->removeMatch("type='signal',interface='com.vomiraserver.Input.Trigger'");

        // Trigger options go to the input service.
        input.clear();
        EXPECT_FALSE(trigger.SetOption("GPIO_trigger_policy_on_press_release"));
        auto calls = input.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].interface, "com.vomiraserver.Input.Trigger");
        EXPECT_EQ(calls[0].member, "set_trigger_policy");
        EXPECT_EQ(calls[0].args, "\"GPIO_trigger_policy_on_press_release\"");
        // The call now reaches the service but is answered with an error, which SetOption has to
        // report and not swallow.
        input.script("set_trigger_policy", {Answer::error()});
        EXPECT_EQ(trigger.SetOption("x").message(), "Failed to dbus call set_trigger_policy");
    }
}

TEST_F(Bus, ANewOwnerOfTheRecorderNameIsFollowed) {
    Triggers got;
    fakebus::Service input(EventTrigger::kInput);
    // Held by pointer so that this owner can be taken off the bus in the middle of the test while
    // the trigger keeps running.
    auto first = std::make_unique<fakebus::Service>(EventTrigger::kRecorder);
    ASSERT_TRUE(input.ok() && first->ok());
    EventTrigger trigger;
    trigger.OnArtnet([&](int32_t k, int32_t s) { got.add(std::to_string(k) + " " + std::to_string(s)); return Error(); }, "a");
    ASSERT_FALSE(trigger.Run());
    first->emitInts(kDump, "OnArtnetTrigger", {1, 1});
    // The first trigger must have been handled before its sender leaves, or it could be judged
    // when the name no longer belongs to that sender.
    ASSERT_TRUE(waitUntil([&] { return got.get().size() == 1; }));
    // Gives the name back before the second service asks for it, as a name has one owner at a
    // time.
    first.reset();
    fakebus::Service second(EventTrigger::kRecorder);
    ASSERT_TRUE(second.ok());
    // Run is not called again after the change, so the dispatcher has to notice the new owner on
    // its own. One that kept the first owner's address would drop this signal, and the wait below
    // would run out.
    second.emitInts(kDump, "OnArtnetTrigger", {1, 2});
    ASSERT_TRUE(waitUntil([&] { return got.get().size() == 2; }));
    EXPECT_EQ(got.get(), (std::vector<std::string>{"1 1", "1 2"}));
}

} // namespace
