// Cuelist files (golden texts of the list and effects files), the cuelist
// store's routes with their codes and texts, the store operations, and the
// state files that are not written again with the bytes they hold.

#include "http/router.h"
#include "playback/links.h"
#include "playback/playlists.h"
#include "playback/zones.h"
#include "util/app.h"
#include "util/files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using vx::Playlists;

// Each test gets its own fresh tree: root_ is a new directory under /tmp and dir_ is the data
// directory one level below it. The extra level matters: tests can put files in root_ that lie
// outside the data directory, and TearDown still removes them with the rest. The helpers take
// paths relative to dir_.
class DataDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name back over the six X characters, so this has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/vx-store-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        dir_ = root_ + "/data";
        ::mkdir(dir_.c_str(), 0755);
        ::mkdir((dir_ + "/playlists").c_str(), 0755);
        // A Playlists object is given no path; it finds its files through this process-wide
        // setting. Derived fixtures hold a store as a member, which is built before SetUp runs, so
        // the setting must be in place before Load and not before the constructor.
        vx::app::setDirs(dir_, "/tmp", "/tmp");
    }
    void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

    // The result of the read is dropped, so a missing file shows up only as a mismatch in the text
    // compared. Use exists() where a test has to tell a missing file from an empty one.
    std::string read(const std::string &rel) const {
        std::string s;
        vx::files::read(dir_ + "/" + rel, s);
        return s;
    }
    bool exists(const std::string &rel) const { return vx::files::exists(dir_ + "/" + rel); }
    // Writes in place, without the temporary file and rename of vx::files::writeAtomic: an
    // existing file keeps its inode, and a link would be written through. The stream is a
    // temporary, so it is flushed and closed before the function returns and the code under test
    // sees the whole text.
    void write(const std::string &rel, const std::string &text) const {
        std::string path = dir_ + "/" + rel;
        vx::files::mkdirAll(path.substr(0, path.rfind('/')), 0755);
        std::ofstream(path, std::ios::binary) << text;
    }

    struct Reply {
        int status;
        std::string body;
        std::string type;
    };
    // Runs one request through the router in this process, with no socket. The path is given
    // without the /vx/v1 prefix, and the body is put in place with bodyRead_ set, so it counts as
    // already read.
    Reply call(const vx::http::Router &root, const std::string &method, const std::string &path,
               const std::string &body = "") const {
        httplib::Response raw;
        vx::http::ResponseWriter w(raw);
        vx::http::Request req;
        req.method = method;
        req.path = "/vx/v1" + path;
        req.body = body;
        req.bodyRead_ = true;
        root.serve(w, req);
        // A handler that sets no status leaves statusWritten() false. That counts as 200, which is
        // how the tables can expect 200 with an empty body.
        return {w.statusWritten() ? w.status() : 200, raw.body, raw.get_header_value("Content-Type")};
    }
    // The message is inserted without JSON escaping, so an expected message must hold no double
    // quote or backslash. The apostrophe in "didn't found" needs no escape.
    static std::string envelope(int code, const std::string &msg) {
        return "{\"Code\":" + std::to_string(code) + ",\"Message\":\"" + msg + "\"}";
    }

    std::string root_, dir_;
};

// Takes a full path, unlike DataDir::read, for files that lie outside the data directory.
std::string vxtestRead(const std::string &path) {
    std::string s;
    vx::files::read(path, s);
    return s;
}

// The two records in either order (the list is written from a hash map).
bool listIs(const std::string &text, const std::string &a, const std::string &b) {
    return text == "[" + a + "," + b + "]" || text == "[" + b + "," + a + "]";
}

// ---- cuelist files ----

const char *const kListIn =
    R"([{"Id":3,"Name":"Intro","Items":9,"Icon":"","Status":"pause","startTime":"x","stopTime":"y","repeat":4,"repeatMonth":"6"},)"
    R"({"id":5,"name":"Show","loop":false,"icon":"star.png","status":"play","brightness":40,"speedBoost":10,"unique":false}])";
// What record 3 of kListIn becomes. Items 9 turns into 0 because no effects file lists any, the
// empty Icon into "undefined.png" and "pause" into "idle". The missing Loop, Brightness and Unique
// get true, 100 and true, and the four schedule values "x", "y", 4 and "6" are emptied.
const char *const kRec3 =
    R"({"Id":3,"Name":"Intro","Items":0,"Icon":"undefined.png","Loop":true,"Status":"idle","Brightness":100,)"
    R"("SpeedBoost":0,"Unique":true,"startTime":"","stopTime":"","repeat":0,"repeatMonth":""})";
// Record 5 comes in with lower-case keys and goes out with the canonical ones. Its values are
// kept, including the false ones, and Items is 2 because kEffects5In holds two effects.
const char *const kRec5 =
    R"({"Id":5,"Name":"Show","Items":2,"Icon":"star.png","Loop":false,"Status":"play","Brightness":40,)"
    R"("SpeedBoost":10,"Unique":false,"startTime":"","stopTime":"","repeat":0,"repeatMonth":""})";
// The first effect leaves out several keys and the zone of universe 4. The second spells its keys
// in other cases and carries an unknown key, which is dropped and does not fail the file.
const char *const kEffects5In =
    R"([{"Id":1,"path":"effects/5/a","fps":-1,"outputs":["0:10.0.0.5:6454"],"universes":[{"id":0,"zone":2},{"id":4}],)"
    R"("StartTime":"2024-06-01=20:00:00","repeat":1,"repeatMonth":"6,7","sort":2},)"
    R"({"ID":2,"PATH":"effects/5/b","Name":"B","Type":"cue","TimeOut":7,"uniCeil":3,"unknown":{"x":[1]}}])";
// The defaults differ from key to key: a missing fps or timeout becomes 0, but a missing ppf or
// uniceil becomes -1. Missing outputs are written as null, while missing universes are written as
// an empty array. Unlike in the list file, the schedule values of an effect are kept.
const char *const kEffects5Out =
    R"([{"Id":1,"path":"effects/5/a","name":"","type":"","fps":-1,"ppf":-1,"timeout":0,"uniceil":-1,)"
    R"("outputs":["0:10.0.0.5:6454"],"universes":[{"id":0,"zone":2},{"id":4,"zone":0}],"StartTime":"2024-06-01=20:00:00",)"
    R"("StopTime":"","repeat":1,"repeatMonth":"6,7","sort":2},)"
    R"({"Id":2,"path":"effects/5/b","name":"B","type":"cue","fps":0,"ppf":-1,"timeout":7,"uniceil":3,)"
    R"("outputs":null,"universes":[],"StartTime":"","StopTime":"","repeat":0,"repeatMonth":"","sort":0}])";

// Load is a read and a write: it decodes the list and the effects file of each cuelist, then puts
// the canonical text back on disk. The golden texts therefore check the decoder, the defaults and
// the encoder together.
TEST_F(DataDir, LoadFillsDefaultsAndRewritesBothFilesCanonically) {
    write("playlists/playlists.json", kListIn);
    write("playlists/5.json", kEffects5In);
    Playlists store;
    ASSERT_TRUE(store.Load().ok());
    EXPECT_TRUE(listIs(read("playlists/playlists.json"), kRec3, kRec5)) << read("playlists/playlists.json");
    EXPECT_EQ(read("playlists/5.json"), kEffects5Out);
    // A record without an effects file gets "[]" and no items.
    EXPECT_EQ(read("playlists/3.json"), "[]");
    EXPECT_EQ(store.Playing, 1); // "play" is kept and counted, "pause" becomes "idle"
    std::shared_ptr<vx::Playlist> p3;
    ASSERT_TRUE(store.Get(3, p3).ok());
    EXPECT_EQ(p3->Status, "idle");
    EXPECT_EQ(p3->Items, 0);

    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/playlists/5.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Decoding is all or nothing. One bad value anywhere refuses the whole text and leaves the output
// empty, even when earlier records were good.
TEST_F(DataDir, ReadingFailsOnTheWholeFileForBadValues) {
    struct Case {
        const char *text;
        bool ok;
        std::size_t count;
    };
    // Id covers the full signed 32-bit range: 2147483647 and -2147483648 pass, and one step beyond
    // either end is refused, not wrapped. A number with a fraction is refused, not rounded, and
    // null counts as an empty list.
    const Case lists[] = {
        {"null", true, 0},
        {"[]", true, 0},
        {R"([{"Id":2147483647},{"Id":-2147483648}])", true, 2},
        {"not json", false, 0},
        {R"({"Id":1})", false, 0},
        {"[1]", false, 0},
        {R"([{"Brightness":1.5}])", false, 0},
        {R"([{"Brightness":1e400}])", false, 0},
        {R"([{"Id":2147483648}])", false, 0},
        {R"([{"Id":-2147483649}])", false, 0},
        {R"([{"Name":5}])", false, 0},
        {R"([{"Loop":"yes"}])", false, 0},
        {R"([{"Id":1},{"startTime":3}])", false, 0}, // dropped keys are still type-checked
    };
    for (const auto &c : lists) {
        SCOPED_TRACE(c.text);
        std::vector<vx::Playlist> out;
        vx::Error e = vx::cuelist::decodeList(c.text, out);
        EXPECT_EQ(e.ok(), c.ok) << e.message();
        EXPECT_EQ(out.size(), c.count);
    }
    // The nested values are type-checked as strictly as the top level: a single text is not taken
    // as a list of one output, and universes must be an array of objects with whole-number ids.
    const Case effects[] = {
        {R"([{"fps":30,"outputs":[]}])", true, 1},
        {R"([{"fps":1.5}])", false, 0},
        {R"([{"outputs":"0:1.2.3.4:6454"}])", false, 0},
        {R"([{"outputs":[1]}])", false, 0},
        {R"([{"universes":[{"id":"a"}]}])", false, 0},
        {R"([{"universes":{"id":1}}])", false, 0},
    };
    for (const auto &c : effects) {
        SCOPED_TRACE(c.text);
        std::vector<vx::Effect> out;
        EXPECT_EQ(vx::cuelist::decodeEffects(c.text, out).ok(), c.ok);
        EXPECT_EQ(out.size(), c.count);
    }
}

// Keys match without regard to case, so "loop" and "BRIGHTNESS" fill Loop and Brightness. For
// effects the exact key is the lower-case "fps", so its -1 is taken and the 5 under "Fps" is not.
TEST_F(DataDir, CaseFoldedKeysAreTakenAndExactKeysWin) {
    std::vector<vx::Playlist> out;
    ASSERT_TRUE(vx::cuelist::decodeList(R"([{"loop":false,"BRIGHTNESS":7}])", out).ok());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].Loop);
    EXPECT_EQ(out[0].Brightness, 7);
    EXPECT_TRUE(out[0].Unique);
    EXPECT_EQ(out[0].SpeedBoost, 0);
    std::vector<vx::Effect> eff;
    ASSERT_TRUE(vx::cuelist::decodeEffects(R"([{"Fps":5,"fps":-1}])", eff).ok());
    EXPECT_EQ(eff.at(0).Fps, -1);
}

// A bad effects file does not stop the load. Cuelist 1 fails on fps 2.5, cuelist 2 is still read,
// and the error is returned at the end with both cuelists in the store. A later write from memory
// would replace the text of 1.json with something that was never read from it, so that file has to
// be left alone.
TEST_F(DataDir, PartialLoadKeepsUnreadableFilesAsTheyAre) {
    write("playlists/playlists.json", R"([{"Id":1},{"Id":2}])");
    const std::string bad = R"([{"Id":1,"fps":2.5}])";
    write("playlists/1.json", bad);
    write("playlists/2.json", R"([{"Id":7}])");
    const std::string listBefore = read("playlists/playlists.json");
    Playlists store;
    EXPECT_EQ(store.Load().message(), "Failed to reload playlist");
    // The other cuelist is loaded and canonical; the bad file and the list stay.
    EXPECT_EQ(store.size(), 2u);
    // The canonical text spells out every key, so any rewrite of this short input must differ from
    // it.
    EXPECT_NE(read("playlists/2.json"), R"([{"Id":7}])");
    EXPECT_EQ(read("playlists/1.json"), bad);
    EXPECT_EQ(read("playlists/playlists.json"), listBefore);
    // Zone clean-up over every cuelist leaves the unreadable file alone too.
    EXPECT_TRUE(store.RemoveAllZones().ok());
    EXPECT_EQ(read("playlists/1.json"), bad);
}

// After a failed load the store is empty. If a later operation saved that state, it would replace
// the damaged but perhaps repairable text with an empty list, so StopAllPlaylists must succeed
// here without writing.
TEST_F(DataDir, UnreadableListIsNeverRewritten) {
    write("playlists/playlists.json", "[{\"Id\":1,");
    Playlists store;
    EXPECT_FALSE(store.Load().ok());
    EXPECT_EQ(store.size(), 0u);
    EXPECT_TRUE(store.StopAllPlaylists().ok());
    EXPECT_EQ(read("playlists/playlists.json"), "[{\"Id\":1,");
    // A missing list file fails the load and nothing writes a default one.
    ::unlink((dir_ + "/playlists/playlists.json").c_str());
    EXPECT_FALSE(store.Load().ok());
    EXPECT_TRUE(store.StopAllPlaylists().ok());
    EXPECT_FALSE(exists("playlists/playlists.json"));
}

// ---- the store's routes ----

const char *const kShowList = R"([{"Id":1,"Name":"One"},{"Id":2,"Name":"Two"}])";
// Zone values in this show: 3 is a zone assigned to the universe, -1 means none is assigned, and
// -2 marks a universe that is skipped. Effect id 10 occurs twice, in the first and the last
// record, for the tests that depend on which of the two is picked.
const char *const kShowEffects1 =
    R"([{"Id":10,"path":"effects/1/a","universes":[{"id":0,"zone":-1},{"id":1,"zone":3}]},)"
    R"({"Id":11,"path":"effects/1/b","universes":[{"id":0,"zone":-2}]},)"
    R"({"Id":10,"path":"effects/1/c","universes":[{"id":0,"zone":-1}]}])";

// A store with its routes.
struct Routed {
    // The member order matters. api refers to a subrouter obtained from root, so root must be
    // built first. Destruction runs in reverse, so the routes go away before the store they were
    // registered by.
    Playlists store;
    vx::http::Router root;
    vx::http::Router &api = root.subrouter("/vx/v1");
    Routed() {
        store.RegisterKeyRoutes(api);
        store.RegisterRoutes(api);
    }
};

// Adds a loaded show of two cuelists and the zones 3 and 4. Cuelist 1 has three effects with cue
// files; cuelist 2 starts without an effects file, and Load gives it an empty one.
class Store : public DataDir {
protected:
    void SetUp() override {
        DataDir::SetUp();
        writeShow(routed_);
    }
    // The files must be there before Load reads them. Zone 4 is known but used by no universe, so
    // tests can assign it. A failed ASSERT leaves only this helper, so a test that calls it
    // directly carries on after the failure.
    void writeShow(Routed &r) {
        write("playlists/playlists.json", kShowList);
        write("playlists/1.json", kShowEffects1);
        write("effects/1/a", "cue a");
        write("effects/1/b", "cue b");
        write("effects/1/c", "cue c");
        ASSERT_TRUE(r.store.Load().ok());
        ASSERT_TRUE(r.store.AddZone(3).ok());
        ASSERT_TRUE(r.store.AddZone(4).ok());
    }
    Routed routed_;
    // Short names bound to members of routed_, which must therefore be declared above them.
    Playlists &store = routed_.store;
    vx::http::Router &root = routed_.root;
};

TEST_F(Store, RouteRepliesTable) {
    struct Case {
        const char *method, *path, *body;
        int code;
        const char *message; // envelope message; nullptr: an empty 200
    };
    // The id 99999999999 consists of digits, so it reaches the handler, but it does not fit 32
    // bits: GET answers that with 500, POST and DELETE with 400. The zone routes take cuelist,
    // effect, universe and then zone, and answer 500 for anything they can't find, where the other
    // routes use 404. Codes and texts are checked exactly as they stand.
    const Case cases[] = {
        {"GET", "/pl/99999999999", "", 500, "Cuelist ID has incorrect syntax"},
        {"GET", "/pl/7", "", 404, "Cuelist ID not found"},
        {"POST", "/pl/99999999999", "[]", 400, "Cuelist ID has incorrect syntax"},
        {"POST", "/pl/7", "[]", 404, "Cuelist ID not found"},
        {"POST", "/pl/2", "{not json", 500, "Failed to update playlist"},
        {"POST", "/pl/2", "[{\"Id\":1}]", 200, nullptr},
        {"DELETE", "/pl/99999999999", "", 400, "Delete, Playlist ID has incorrect syntax"},
        {"DELETE", "/pl/7", "", 404, "Delete, Playlist ID didn't found"},
        {"DELETE", "/pl/2", "", 200, nullptr},
        {"DELETE", "/pl/99999999999/1", "", 400, "Delete, Playlist ID has incorrect syntax"},
        {"DELETE", "/pl/1/99999999999", "", 400, "Delete, Playlist item ID has incorrect syntax"},
        {"DELETE", "/pl/7/10", "", 404, "Delete, Playlist ID didn't found"},
        {"DELETE", "/pl/1/42", "", 404, "Delete, Playlist item could not be deleted"},
        {"DELETE", "/pl/1/11", "", 200, nullptr},
        {"PUT", "/pl/assign-zone/1,10,0,4", "", 200, nullptr},
        {"PUT", "/pl/assign-zone/1,10,0,5", "", 500, "Failed to assign zone"},  // zone not in the set
        {"PUT", "/pl/assign-zone/1,12,0,4", "", 500, "Failed to assign zone"},  // no such effect
        {"PUT", "/pl/assign-zone/1,10,9,4", "", 500, "Failed to assign zone"},  // no such universe
        {"PUT", "/pl/assign-zone/7,10,0,4", "", 500, "Failed to assign zone"},  // no such cuelist
        {"PUT", "/pl/assign-zone/99999999999,10,0,4", "", 500, "Failed to assign zone"},
        {"PUT", "/pl/unassign-zone/1,10,1", "", 200, nullptr},
        {"PUT", "/pl/unassign-zone/1,10,9", "", 500, "Failed to unassign zone"},
        {"PUT", "/pl/unassign-zone/7,10,1", "", 500, "Failed to unassign zone"},
        {"PUT", "/pl/skip-universe/1,10,0", "", 200, nullptr},
        {"PUT", "/pl/skip-universe/1,99,0", "", 500, "Failed to skip universe"},
        {"PUT", "/pl/skip-universe/1,10,99999999999", "", 500, "Failed to skip universe"},
        {"POST", "/playlists", "{\"Id\":1}", 500, "Can't reload updated playlist from file"},
        {"POST", "/playlists", "[{\"Id\":4}]", 200, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        // Every row on the same fresh show.
        TearDown();
        // Only the base SetUp is called. Store::SetUp would load the show into routed_ a second
        // time, and AddZone(3) would then fail because the zone already exists there. The new
        // root_ is removed by the next TearDown, in the end by the one the test framework runs.
        DataDir::SetUp();
        Routed fresh;
        writeShow(fresh);
        Reply r = call(fresh.root, c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.code);
        if (c.message) {
            EXPECT_EQ(r.body, envelope(c.code, c.message));
            EXPECT_EQ(r.type, "application/json");
        } else {
            EXPECT_EQ(r.body, "");
        }
    }
}

TEST_F(Store, ReadingRoutesAnswerJsonFromMemory) {
    Reply r = call(root, "GET", "/pl/2");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[]");
    EXPECT_EQ(r.type, "application/json");
    r = call(root, "GET", "/playlists");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.type, "application/json");
    // The order of the records is not fixed, so the reply is compared with the file from the load
    // and not with a golden text. Both come from the same unchanged store and agree on the order.
    EXPECT_EQ(r.body, read("playlists/playlists.json"));
}

// A posted effects body goes to disk exactly as sent, with no canonical rewrite, while GET answers
// the decoded effects with every default filled in. File and reply therefore differ here until
// something saves the cuelist again.
TEST_F(Store, PostedEffectsAreWrittenAsSentAndReadAgain) {
    // A good body is kept byte for byte, and read.
    const std::string body = R"([{"id":3,"Path":"effects/1/x","fps":25}])";
    // Cleared by hand, so that the check after the POST shows this request setting it and not
    // something left over from SetUp.
    store.IsUpdated = false;
    EXPECT_EQ(call(root, "POST", "/pl/1", body).status, 200);
    EXPECT_TRUE(store.IsUpdated);
    EXPECT_EQ(read("playlists/1.json"), body);
    EXPECT_EQ(call(root, "GET", "/pl/1").body,
              R"([{"Id":3,"path":"effects/1/x","name":"","type":"","fps":25,"ppf":-1,"timeout":0,"uniceil":-1,)"
              R"("outputs":null,"universes":[],"StartTime":"","StopTime":"","repeat":0,"repeatMonth":"","sort":0}])");
    // An unknown id writes nothing.
    EXPECT_EQ(call(root, "POST", "/pl/9", body).status, 404);
    EXPECT_FALSE(exists("playlists/9.json"));
}

// A refused POST must change nothing: neither the files, nor the replies made from memory, nor the
// number of cuelists. The body has to be decoded in full before the first byte on disk or the
// first cuelist is touched.
TEST_F(Store, BodiesTheReaderRefusesLeaveBothFilesAndTheCuelistsAsTheyWere) {
    struct Case {
        const char *what;
        std::string body;
        bool badList, badEffects; // refused by the list reader, by the effects reader
    };
    // Each reader checks only the keys it knows. Loop as a text fails the list but is merely an
    // unknown key to the effects reader, so that body is not posted to /pl/1, where it would be
    // accepted and change the state. The UTF-16 bodies are built with explicit lengths, 10 and 8,
    // because a plain C string would end at its first zero byte.
    const Case cases[] = {
        {"not JSON", "{not json", true, true},
        {"cut short", R"([{"Id":1,"Name":"One"})", true, true},
        {"UTF-16 text with its byte order mark", std::string("\xff\xfe[\0{\0}\0]\0", 10), true, true},
        {"UTF-16 text without one", std::string("[\0{\0}\0]\0", 8), true, true},
        {"an object, not an array", R"({"Id":1})", true, true},
        {"a text", R"("[]")", true, true},
        {"an element that is no object", "[1]", true, true},
        {"Id as a text", R"([{"Id":"1"}])", true, true},
        {"Id with a fraction", R"([{"Id":1.5}])", true, true},
        {"Id beyond 32 bits", R"([{"Id":2147483648}])", true, true},
        {"Loop as a text", R"([{"Id":1,"Loop":"yes"}])", true, false},
        {"Brightness as a text", R"([{"Id":1,"Brightness":"x"}])", true, false},
        {"outputs as a text", R"([{"Id":1,"outputs":"x"}])", false, true},
        {"universes of the wrong shape", R"([{"Id":1,"universes":[{"id":"a"}]}])", false, true},
    };
    // Taken once, before the loop. The cases run one after another on the same store without a
    // reset, so every refusal is measured against the state before the first of them.
    const std::string listBefore = read("playlists/playlists.json");
    const std::string effectsBefore = read("playlists/1.json");
    const std::string listReply = call(root, "GET", "/playlists").body;
    const std::string effectsReply = call(root, "GET", "/pl/1").body;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.badList) {
            Reply r = call(root, "POST", "/playlists", c.body);
            EXPECT_EQ(r.status, 500);
            EXPECT_EQ(r.body, envelope(500, "Can't reload updated playlist from file"));
        }
        if (c.badEffects) {
            Reply r = call(root, "POST", "/pl/1", c.body);
            EXPECT_EQ(r.status, 500);
            EXPECT_EQ(r.body, envelope(500, "Failed to update playlist"));
        }
        EXPECT_EQ(read("playlists/playlists.json"), listBefore);
        EXPECT_EQ(read("playlists/1.json"), effectsBefore);
        EXPECT_EQ(call(root, "GET", "/playlists").body, listReply);
        EXPECT_EQ(call(root, "GET", "/pl/1").body, effectsReply);
        EXPECT_EQ(store.size(), 2u);
    }
}

// The two operations search from opposite ends. With id 10 on records a and c, assigning zone 4
// changes a, the first match, while deleting id 10 removes c, the last one, together with its cue
// file. What is left is a with zone 4, then b.
TEST_F(Store, DuplicateEffectIdsDeleteTheLaterAndAssignTheEarlier) {
    EXPECT_EQ(call(root, "PUT", "/pl/assign-zone/1,10,0,4").status, 200);
    EXPECT_EQ(call(root, "DELETE", "/pl/1/10").status, 200);
    EXPECT_FALSE(exists("effects/1/c"));
    EXPECT_TRUE(exists("effects/1/a"));
    std::vector<vx::Effect> eff;
    ASSERT_TRUE(vx::cuelist::decodeEffects(read("playlists/1.json"), eff).ok());
    ASSERT_EQ(eff.size(), 2u);
    EXPECT_EQ(eff[0].Path, "effects/1/a");
    EXPECT_EQ(eff[0].Universes.at(0).zone, 4);
    EXPECT_EQ(eff[1].Path, "effects/1/b");
}

// The cue file of effect 11 is already gone, which must not stop the delete. "extra" is named by
// no record, so it disappears only because the whole directory effects/1 is removed and not just
// the listed cues.
TEST_F(Store, DeletingACuelistRemovesItsFilesAndToleratesMissingCues) {
    ::unlink((dir_ + "/effects/1/b").c_str());
    write("effects/1/extra", "left by a recording");
    EXPECT_EQ(call(root, "DELETE", "/pl/1").status, 200);
    EXPECT_FALSE(exists("effects/1"));
    EXPECT_FALSE(exists("playlists/1.json"));
    // With a single record left the order can't vary, so the whole file is compared.
    EXPECT_EQ(read("playlists/playlists.json"),
              R"([{"Id":2,"Name":"Two","Items":0,"Icon":"undefined.png","Loop":true,"Status":"idle","Brightness":100,)"
              R"("SpeedBoost":0,"Unique":true,"startTime":"","stopTime":"","repeat":0,"repeatMonth":""}])");
    EXPECT_EQ(call(root, "GET", "/pl/1").status, 404);
}

TEST_F(DataDir, CueFileRemovalStaysInsideEffectsAndCues) {
    // Files outside the data directory and outside effects/ and cues/.
    const std::string outside = root_ + "/outside";
    ::mkdir(outside.c_str(), 0755);
    std::ofstream(outside + "/victim") << "keep";
    write("cfg/brand.json", "keep");
    write("effects/9/real", "cue");
    ASSERT_EQ(::symlink(outside.c_str(), (dir_ + "/effects/link").c_str()), 0);
    ASSERT_TRUE(vx::files::mkdirAll(dir_ + "/cues", 0755).ok());
    ASSERT_EQ(::symlink((outside + "/victim").c_str(), (dir_ + "/cues/victim-link").c_str()), 0);
    struct Case {
        std::string path;
        bool removesOwnEntry;
    };
    // Refused are absolute paths, paths that leave effects/ or cues/ through "..", paths that pass
    // through a linked directory, the effects directory itself and the empty path. A link as the
    // last part is different: the link is removed and its target stays. A file or directory that
    // does not exist counts as already removed.
    const Case cases[] = {
        {"../outside/victim", false},
        {outside + "/victim", false},
        {"effects/../cfg/brand.json", false},
        {"effects/../../outside/victim", false},
        {"cfg/brand.json", false},
        {"effects/link/victim", false},
        {"effects", false},
        {"", false},
        {"cues/victim-link", true}, // the link itself goes, never its target
        {"effects/9/missing", true},
        {"effects/nodir/x", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // Refused paths report success as well, so the return value can't tell them from a
        // removal. The checks after the loop show what really happened on disk.
        EXPECT_TRUE(vx::cuelist::removeCueFile(c.path).ok());
    }
    EXPECT_EQ(vxtestRead(outside + "/victim"), "keep");
    EXPECT_EQ(read("cfg/brand.json"), "keep");
    EXPECT_FALSE(exists("cues/victim-link"));
    EXPECT_TRUE(exists("effects/link"));
    // "." and empty parts are dropped, so this names the same file as effects/9/real and is
    // removed.
    EXPECT_TRUE(vx::cuelist::removeCueFile("effects/./9//real").ok());
    EXPECT_FALSE(exists("effects/9/real"));
}

// Two ways out of the tree are tried. First a link lies inside effects/1: the recursive delete
// must unlink it and not descend into it. Then effects itself is a link, so effects/2 would
// resolve to outside/2, and that directory must survive the delete of cuelist 2.
TEST_F(Store, DeletingACuelistNeverFollowsLinksOutOfTheDataDirectory) {
    const std::string outside = root_ + "/outside";
    vx::files::mkdirAll(outside + "/1", 0755);
    std::ofstream(outside + "/1/keep") << "keep";
    std::ofstream(outside + "/other") << "keep";
    // A link inside the cuelist's directory goes as a link.
    ASSERT_EQ(::symlink(outside.c_str(), (dir_ + "/effects/1/link").c_str()), 0);
    EXPECT_EQ(call(root, "DELETE", "/pl/1").status, 200);
    EXPECT_FALSE(exists("effects/1"));
    EXPECT_EQ(vxtestRead(outside + "/other"), "keep");
    EXPECT_EQ(vxtestRead(outside + "/1/keep"), "keep");
    // A linked effects/ is not gone through.
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "/effects'").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (dir_ + "/effects").c_str()), 0);
    write("playlists/2.json", "[]");
    EXPECT_EQ(call(root, "DELETE", "/pl/2").status, 200);
    vx::files::mkdirAll(outside + "/2", 0755);
    std::ofstream(outside + "/2/keep") << "keep";
    // The DELETE before this took cuelist 2 out of the store while outside/2 did not exist yet. It
    // is listed again here, so that the second DELETE runs with a real directory behind the link.
    ASSERT_EQ(call(root, "POST", "/playlists", R"([{"Id":2}])").status, 200);
    EXPECT_EQ(call(root, "DELETE", "/pl/2").status, 200);
    EXPECT_EQ(vxtestRead(outside + "/2/keep"), "keep");
    EXPECT_EQ(vxtestRead(outside + "/1/keep"), "keep");
}

// From the data directory, "../victim" points to a file that really exists in root_. Deleting the
// effect must still succeed and drop the record, since otherwise a bad path could never be cleared
// from the cuelist, but the file must stay.
TEST_F(Store, UnsafeCuePathDropsTheRecordButNoFile) {
    const std::string outside = root_ + "/victim";
    std::ofstream(outside) << "keep";
    write("playlists/2.json", R"([{"Id":1,"path":"../victim"},{"Id":2,"path":"effects/2/ok"}])");
    write("effects/2/ok", "cue");
    // Writing 2.json alone does not change the loaded store. Posting the same text makes it take
    // over the two effects.
    ASSERT_EQ(call(root, "POST", "/pl/2", read("playlists/2.json")).status, 200);
    EXPECT_EQ(call(root, "DELETE", "/pl/2/1").status, 200);
    EXPECT_EQ(vxtestRead(outside), "keep");
    EXPECT_EQ(call(root, "DELETE", "/pl/2").status, 200);
    EXPECT_FALSE(exists("effects/2/ok"));
    EXPECT_EQ(vxtestRead(outside), "keep");
}

// ---- store operations ----

TEST_F(Store, ZoneSetOperations) {
    EXPECT_EQ(store.AddZone(3).message(), "Zone already exists (id:3)");
    EXPECT_EQ(store.RemoveZone(9).message(), "Zone does not exist (id:9)");
    // Zone 3 leaves: its entries become -1; skipped entries stay.
    ASSERT_TRUE(store.RemoveZone(3).ok());
    EXPECT_EQ(read("playlists/1.json").find("\"zone\":3"), std::string::npos);
    EXPECT_NE(read("playlists/1.json").find("{\"id\":0,\"zone\":-2}"), std::string::npos);
    // Initialising drops every zone not in the new set.
    ASSERT_EQ(call(root, "PUT", "/pl/assign-zone/1,10,0,4").status, 200);
    // Zone 4 is not in the new set, so the universe assigned to it just before goes back to -1.
    // From here on 4 is refused by assign-zone and 7 is accepted.
    ASSERT_TRUE(store.InitializeZones({7}).ok());
    EXPECT_EQ(read("playlists/1.json").find("\"zone\":4"), std::string::npos);
    EXPECT_EQ(store.zones(), std::set<int32_t>({7}));
    EXPECT_EQ(call(root, "PUT", "/pl/assign-zone/1,10,0,4").status, 500);
    ASSERT_EQ(call(root, "PUT", "/pl/assign-zone/1,10,0,7").status, 200);
    ASSERT_TRUE(store.RemoveAllZones().ok());
    // Universe 0 of the first effect went from 4 to -1, then to 7 and back to -1. Universe 1 lost
    // zone 3 at the start. The -2 of effect 11 survives every clean-up, because a skipped universe
    // belongs to no zone.
    EXPECT_EQ(read("playlists/1.json"),
              R"([{"Id":10,"path":"effects/1/a","name":"","type":"","fps":0,"ppf":-1,"timeout":0,"uniceil":-1,"outputs":null,)"
              R"("universes":[{"id":0,"zone":-1},{"id":1,"zone":-1}],"StartTime":"","StopTime":"","repeat":0,"repeatMonth":"","sort":0},)"
              R"({"Id":11,"path":"effects/1/b","name":"","type":"","fps":0,"ppf":-1,"timeout":0,"uniceil":-1,"outputs":null,)"
              R"("universes":[{"id":0,"zone":-2}],"StartTime":"","StopTime":"","repeat":0,"repeatMonth":"","sort":0},)"
              R"({"Id":10,"path":"effects/1/c","name":"","type":"","fps":0,"ppf":-1,"timeout":0,"uniceil":-1,"outputs":null,)"
              R"("universes":[{"id":0,"zone":-1}],"StartTime":"","StopTime":"","repeat":0,"repeatMonth":"","sort":0}])");
}

// The steps build on each other, each starting from the state the last one left. Playing counts
// only cuelists in "play", so a pause lowers it. Cuelist 1 stays UniquePlaylist while paused and
// is released by a stop, and pausing the idle cuelist 2 does not make it the unique one. Repeating
// a step changes nothing and must not write the list.
TEST_F(Store, StatusUpdatesKeepCountsAndRewriteOnChange) {
    struct Step {
        const char *op;
        int id;
        const char *status; // of cuelist `id` afterwards
        int playing;
        bool unique; // UniquePlaylist is cuelist `id`
        bool rewritten;
    };
    const Step steps[] = {
        {"play", 1, "play", 1, true, true},
        {"play", 1, "play", 1, true, false},
        {"pause", 1, "pause", 0, true, true},
        {"pause", 1, "pause", 0, true, false},
        {"play", 1, "play", 1, true, true},
        {"stop", 1, "idle", 0, false, true},
        {"stop", 1, "idle", 0, false, false},
        {"pause", 2, "pause", 0, false, true},
        {"stopall", 2, "idle", 0, false, true},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(std::string(s.op) + " " + std::to_string(s.id));
        // The store works from memory and does not read this text back. If "marker" is still there
        // after the step, the list was not written; any write replaces it.
        write("playlists/playlists.json", "marker");
        vx::Error e;
        if (std::string(s.op) == "play") e = store.PlayPlaylist(s.id);
        else if (std::string(s.op) == "pause") e = store.PausePlaylist(s.id);
        else if (std::string(s.op) == "stop") e = store.StopPlaylist(s.id);
        else e = store.StopAllPlaylists();
        ASSERT_TRUE(e.ok()) << e.message();
        std::shared_ptr<vx::Playlist> pl;
        ASSERT_TRUE(store.Get(s.id, pl).ok());
        EXPECT_EQ(pl->Status, s.status);
        EXPECT_EQ(store.Playing, s.playing);
        // Compares the pointers, not the contents: UniquePlaylist has to be the very object that
        // Get hands out.
        EXPECT_EQ(store.UniquePlaylist == pl, s.unique);
        EXPECT_EQ(read("playlists/playlists.json") != "marker", s.rewritten);
    }
    EXPECT_EQ(store.PlayPlaylist(9).message(), "Failed to get playlist");
    ASSERT_TRUE(store.SetPlaylistBrightness(2, 55).ok());
    ASSERT_TRUE(store.SetPlaylistSpeedBoost(2, 12).ok());
    // Searches for a part of the record instead of comparing the whole file, since the two records
    // may stand in either order.
    EXPECT_NE(read("playlists/playlists.json").find("\"Id\":2,\"Name\":\"Two\",\"Items\":0,\"Icon\":\"undefined.png\","
                                                    "\"Loop\":true,\"Status\":\"idle\",\"Brightness\":55,\"SpeedBoost\":12"),
              std::string::npos);
}

// ---- state files written again with the same bytes ----
// Left alone (no write, no flush of the card), while changed bytes are still
// written whole through a temporary file and a rename.

const char *const kZonedEffects1 = R"([{"Id":10,"path":"effects/1/a","universes":[{"id":0,"zone":3},{"id":1,"zone":-1}]}])";
const char *const kZone = R"({"id":3,"name":"front","priority":1,"channels":[0,1]})";

// Tells a write from a skipped write by the inode. A write through a temporary file and a rename
// puts a new inode under the name, while a file left alone keeps its old one, so even a rewrite
// with identical bytes is noticed.
class UnchangedFiles : public DataDir {
protected:
    void SetUp() override {
        DataDir::SetUp();
        for (const char *d : {"/zones", "/effects", "/effects/1"}) ::mkdir((dir_ + d).c_str(), 0755);
        ::umask(022);
        write("playlists/playlists.json", kShowList);
        write("playlists/1.json", kZonedEffects1);
        write("effects/1/a", "cue a");
        write("zones/zones.json", std::string("[") + kZone + "]");
        ASSERT_TRUE(store.Load().ok());
        // Built here and not as a plain member, because dir_ is empty until the base SetUp has
        // run. The store is loaded first, since the zones reach it through links.
        zones.reset(new vx::Zones(dir_ + "/zones/zones.json", &links, nullptr));
        ASSERT_TRUE(zones->Load().ok());
    }
    // lstat looks at the entry itself, so a link gives its own inode and not that of its target. 0
    // stands for a missing file; callers that compare inodes should rule it out first.
    ino_t inode(const std::string &rel) const {
        struct stat st {};
        return ::lstat((dir_ + "/" + rel).c_str(), &st) == 0 ? st.st_ino : 0;
    }
    mode_t mode(const std::string &rel) const {
        struct stat st {};
        return ::lstat((dir_ + "/" + rel).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    // Entries of a directory that start with "." (the writers' temporary files).
    std::vector<std::string> hidden(const std::string &relDir) const {
        // A directory that can't be opened also gives an empty result, so an empty list proves no
        // leftovers only if the directory exists.
        std::vector<std::string> out;
        if (DIR *d = ::opendir((dir_ + "/" + relDir).c_str())) {
            while (dirent *e = ::readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != ".." && n[0] == '.') out.push_back(n);
            }
            ::closedir(d);
        }
        return out;
    }
    int route(const std::string &method, const std::string &path, const std::string &body = "") {
        return call(routed_.root, method, path, body).status;
    }
    // Calls the handler directly, because the router in routed_ carries only the routes of the
    // store. A status that was not written counts as 200, as in call().
    int updateZone(const std::string &body) {
        httplib::Response raw;
        vx::http::ResponseWriter w(raw);
        vx::http::Request req;
        req.body = body;
        req.bodyRead_ = true;
        zones->UpdateZone(w, req);
        return w.statusWritten() ? w.status() : 200;
    }

    Routed routed_;
    Playlists &store = routed_.store;
    // Points at the store inside routed_, and zones in turn holds a pointer to links. Declared in
    // this order, zones is destroyed first and never outlives what it points to.
    vx::PlaybackLinks links{&store, nullptr};
    std::unique_ptr<vx::Zones> zones;
};

TEST_F(UnchangedFiles, IdenticalBytesAreNotRewrittenAndChangedBytesAreWrittenAtomically) {
    struct Case {
        const char *name;
        const char *file;                   // relative to the data directory
        std::function<bool()> same;         // writes the bytes the file holds
        std::function<bool()> changed;      // writes other bytes
        const char *after;                  // a part of the changed file
    };
    // The cases share one directory and run in this order, so each starts from what the earlier
    // ones left. The first changes only universe 1, to -2; universe 0 keeps zone 3, which the
    // second case needs: giving {3} again alters nothing, and giving {4} turns that 3 into -1.
    const std::vector<Case> cases = {
        {"effects file: the store loaded again", "playlists/1.json", [&] { return store.Load().ok(); },
         [&] { return route("PUT", "/pl/skip-universe/1,10,1") == 200; }, R"({"id":1,"zone":-2})"},
        {"effects files: the zone set given again", "playlists/1.json",
         [&] { return store.InitializeZones({3}).ok(); }, [&] { return store.InitializeZones({4}).ok(); },
         R"({"id":0,"zone":-1})"},
        {"effects file made at load, then posted", "playlists/2.json", [&] { return store.Load().ok(); },
         [&] { return route("POST", "/pl/2", R"([{"Id":7,"path":"effects/2/x"}])") == 200; },
         R"([{"Id":7,"path":"effects/2/x"}])"},
        {"list file: all stopped again", "playlists/playlists.json", [&] { return store.StopAllPlaylists().ok(); },
         [&] { return store.SetPlaylistBrightness(1, 40).ok(); }, R"("Brightness":40)"},
        {"zone list: a zone updated to what it is", "zones/zones.json", [&] { return updateZone(kZone) == 200; },
         [&] { return updateZone(R"({"id":3,"name":"front","priority":9,"channels":[0,1]})") == 200; },
         R"("priority":9)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Bring the file to its canonical form first.
        ASSERT_TRUE(c.same());
        const std::string held = read(c.file);
        // Read after the first same() call, which may rewrite the file to reach its canonical
        // form. Only the second call has to leave the inode alone.
        const ino_t before = inode(c.file);
        ASSERT_NE(before, 0u);
        ASSERT_TRUE(c.same());
        EXPECT_EQ(inode(c.file), before) << "rewritten with the same bytes";
        EXPECT_EQ(read(c.file), held);

        ASSERT_TRUE(c.changed());
        // The temporary file exists beside the old one until the rename, so the two can't share an
        // inode. A write in place would keep the old number and fail here.
        EXPECT_NE(inode(c.file), before) << "changed bytes not put in place by a rename";
        EXPECT_NE(read(c.file).find(c.after), std::string::npos) << read(c.file);
        EXPECT_EQ(mode(c.file), 0644u);
        const std::string relDir = std::string(c.file).substr(0, std::string(c.file).rfind('/'));
        // front() is evaluated only when the check fails, which means the list has an entry, so it
        // is never called on an empty one.
        EXPECT_TRUE(hidden(relDir).empty()) << hidden(relDir).front();
    }
}

// What counts as "the same file": the bytes, the mode the write would give, and
// a regular file (a link there is replaced, as the write always did).
TEST_F(UnchangedFiles, OnlyTheSameBytesInAPlainFileOfTheModeAreLeftAlone) {
    // A file used by neither the store nor the zones, so writeAtomic can be tested by itself.
    const std::string path = dir_ + "/zones/state.json";
    struct Case {
        const char *name;
        std::function<void()> plant;
        bool left;
    };
    // Each row differs from "[1,2]" with mode 0644 in one respect. "[1,3]" has the same five bytes
    // in length, so comparing sizes is not enough, and the longer and shorter files share a
    // beginning with the new text, so comparing a prefix is not enough either.
    const std::vector<Case> cases = {
        {"same bytes", [&] { write("zones/state.json", "[1,2]"); ::chmod(path.c_str(), 0644); }, true},
        {"same size, other bytes", [&] { write("zones/state.json", "[1,3]"); ::chmod(path.c_str(), 0644); }, false},
        {"a longer file", [&] { write("zones/state.json", "[1,2]\n"); ::chmod(path.c_str(), 0644); }, false},
        {"a shorter file", [&] { write("zones/state.json", "[1,"); ::chmod(path.c_str(), 0644); }, false},
        {"same bytes, other mode", [&] { write("zones/state.json", "[1,2]"); ::chmod(path.c_str(), 0600); }, false},
        {"a link to the same bytes",
         [&] {
             write("zones/target.json", "[1,2]");
             ::chmod((dir_ + "/zones/target.json").c_str(), 0644);
             ::symlink("target.json", path.c_str());
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(path.c_str());
        // The old entry is unlinked before this, because planting through a leftover link would
        // write to its target, and a leftover file would pass on its mode and inode.
        c.plant();
        const ino_t before = inode("zones/state.json");
        ASSERT_TRUE(vx::files::writeAtomic(path, "[1,2]", 0644).ok());
        // For the link row, before is the inode of the link itself. It must change even though
        // reading through the link would have given the right bytes and mode.
        EXPECT_EQ(inode("zones/state.json") == before, c.left);
        EXPECT_EQ(read("zones/state.json"), "[1,2]");
        struct stat st {};
        // lstat again, so that a link still in place would fail the regular-file check and not
        // pass on the strength of its target.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
}

} // namespace
