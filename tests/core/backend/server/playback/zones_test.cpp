// Zones: the list file, the route checks, the idle guard, and the push of
// every change to the cuelist store and to a fake renderer service.

#include "fake_renderer.h"

#include "bus/dbus_client.h"
#include "playback/renders.h"
#include "playback/zones.h"
#include "util/app.h"

#include "sandbox_test.h"
#include "support/fsync_gate.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <sys/stat.h>

using vx::Error;
using vxtest::FakeRenderer;

namespace {

// The cuelist store as the zones see it.
class FakeStore : public vx::ZoneStore {
public:
    // PlayingCount() hands this out; a test sets it to 1 to make the zones refuse changes.
    int playing = 0;
    // While set, calls are still logged but return an error.
    bool fail = false;
    std::vector<std::string> calls;
    int PlayingCount() override { return playing; }
    // Ids are joined in list order, so zones 4 and 9 log as "init 4,9" and an empty list as "init
    // " with its trailing space.
    Error InitializeZones(const std::vector<vx::Zone> &zones) override {
        std::string ids;
        for (const auto &z : zones) ids += (ids.empty() ? "" : ",") + std::to_string(z.id);
        return record("init " + ids);
    }
    Error AddZone(int32_t id) override { return record("add " + std::to_string(id)); }
    Error RemoveZone(int32_t id) override { return record("remove " + std::to_string(id)); }
    Error RemoveAllZones() override { return record("remove-all"); }

private:
    // Logs before it decides on the result, so a test can see a refused call too. A default Error
    // means success.
    Error record(const std::string &c) {
        calls.push_back(c);
        return fail ? Error("store refused") : Error();
    }
};

// Copy of what a handler answered, which outlives the response objects local to call().
struct Reply {
    int code;
    std::string body;
};

// Runs a real Zones on a fresh directory between two fakes: store_ is called directly, while the
// renderer is reached through a real Renders and the session bus. Tests compare three places after
// a change: the file, store_.calls and fake_->calls().
class ZonesTest : public ::testing::Test {
protected:
    void SetUp() override {
        Error err;
        conn_ = vx::bus::Connection::session(err);
        ASSERT_TRUE(conn_) << err.message();
        vx::app::setBus(conn_.get());
        fake_ = std::make_unique<FakeRenderer>("com.vomiratest.ZoneRender");
        ASSERT_TRUE(fake_->ok());
        // mkdtemp replaces the XXXXXX in place, so it needs this writable local string.
        std::string t = sandbox_test::dir() + "/zones-XXXXXX";
        dir_ = ::mkdtemp(t.data());
        ::mkdir((dir_ + "/renderers").c_str(), 0755);
        ::mkdir((dir_ + "/zones").c_str(), 0755);
        // Service has to be the same name the FakeRenderer was created with above, or the pushes
        // would not arrive there.
        sandbox_test::write_file(dir_ + "/renderers/r",
                                 "{\"r\":{\"Name\":\"R\",\"Service\":\"com.vomiratest.ZoneRender\",\"LogObjPath\":\"/logger\"}}");
        renders_ = std::make_unique<vx::Renders>(nullptr);
        (void)renders_->Load(dir_ + "/renderers"); // nothing to activate
        // Built last, since it is given raw pointers to the store and the renderers.
        zones_ = std::make_unique<vx::Zones>(path(), &store_, renders_.get());
    }
    // Takes things down in the opposite order of SetUp: zones_ goes before the renderers it points
    // to, and the global bus pointer is cleared while conn_ still exists, as the members are
    // destroyed only after TearDown.
    void TearDown() override {
        zones_.reset();
        renders_.reset();
        fake_.reset();
        vx::app::setBus(nullptr);
    }
    std::string path() const { return dir_ + "/zones/zones.json"; }
    std::string file() const { return sandbox_test::read_file(path()); }

    using Handler = void (vx::Zones::*)(vx::http::ResponseWriter &, vx::http::Request &);
    // Calls the handler straight on zones_, with no HTTP server in between. A non-empty id is
    // passed as the route variable "id"; the status comes from the writer and the body from the
    // httplib response beneath it.
    Reply call(Handler h, const std::string &body = "", const std::string &id = "") {
        httplib::Response raw;
        vx::http::ResponseWriter w(raw);
        vx::http::Request r;
        r.body = body;
        if (!id.empty()) r.vars["id"] = id;
        ((*zones_).*h)(w, r);
        return {w.status(), raw.body};
    }
    Reply add(const std::string &body) { return call(&vx::Zones::AddZone, body); }

    // Owns the connection; vx::app holds only a raw pointer to it between SetUp and TearDown.
    std::unique_ptr<vx::bus::Connection> conn_;
    std::unique_ptr<FakeRenderer> fake_;
    std::string dir_;
    FakeStore store_;
    std::unique_ptr<vx::Renders> renders_;
    std::unique_ptr<vx::Zones> zones_;
};

// The add route gives this same answer whatever the cause, so the tests tell causes apart by what
// reached the file, the store and the renderer.
const std::string kAddFailed = "{\"Code\":500,\"Message\":\"Failed to add zone\"}";

TEST_F(ZonesTest, LoadCreatesTheEmptyListOrTakesTheFileAsItIs) {
    // An Error converts to true on failure, so ASSERT_FALSE here demands success.
    ASSERT_FALSE(zones_->Load());
    EXPECT_EQ(file(), "[]");
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(store_.calls, std::vector<std::string>{"init "});
    ASSERT_EQ(fake_->calls().size(), 1u);
    EXPECT_EQ(fake_->calls()[0].member, "init_zones");
    // D-Bus notation for an array of structs, each with two int32 values and an int32 array: id,
    // priority and channels. The name is not sent.
    EXPECT_EQ(fake_->calls()[0].signature, "a(iiai)");

    // Zones from the file are not checked.
    sandbox_test::write_file(path(), "[{\"id\":4,\"name\":\"\",\"priority\":-2,\"channels\":[600,600]},"
                                     "{\"id\":9,\"name\":\"b\",\"priority\":1,\"channels\":[1]}]");
    store_.calls.clear();
    fake_->clear();
    ASSERT_FALSE(zones_->Load());
    EXPECT_EQ(store_.calls, std::vector<std::string>{"init 4,9"});
    ASSERT_EQ(fake_->calls().size(), 1u);
    // The integers of both structs in one row: 4, -2, 600, 600 for the first zone, then 9, 1, 1
    // for the second. The repeated 600 and the negative priority survive, which the add route
    // would not allow for such channels.
    EXPECT_EQ(fake_->calls()[0].ints, (std::vector<long long>{4, -2, 600, 600, 9, 1, 1}));
    EXPECT_EQ(call(&vx::Zones::GetZones).body,
              "[{\"id\":4,\"name\":\"\",\"priority\":-2,\"channels\":[600,600]},"
              "{\"id\":9,\"name\":\"b\",\"priority\":1,\"channels\":[1]}]");

    // Failures, in order: the file, the store, the renderers.
    sandbox_test::write_file(path(), "{");
    // A file that does not parse leaves an empty list, not the two zones loaded before.
    EXPECT_TRUE(zones_->Load());
    EXPECT_EQ(call(&vx::Zones::GetZones).body, "[]");
    // Gives Load a valid file again, so that the next error can come only from the store.
    sandbox_test::write_file(path(), "[]");
    store_.fail = true;
    EXPECT_EQ(zones_->Load().message(), "Failed to initialize zones in playlists");
    store_.fail = false;
    fake_->answer("init_zones", FakeRenderer::Answer::False);
    EXPECT_EQ(zones_->Load().message(), "Failed to initialize zones in renderers");
}

// Runs the cases in order against one growing list, so a later case may depend on an earlier one:
// "again" is refused because id 1 was added first.
TEST_F(ZonesTest, AddChecksTheZoneAndPushesIt) {
    ASSERT_FALSE(zones_->Load());
    store_.calls.clear();
    fake_->clear();
    struct Case {
        std::string body;
        int code;
        std::string stored; // the zone as the list holds it afterwards ("" when refused)
        std::vector<long long> sent;
    };
    // The first case drops the second 5 and keeps the order of first appearance: 5,3,5,7 becomes
    // 5,3,7, sent as 1, 3, 5, 3, 7 with id and priority in front. Channels run from 0 to 511, and
    // one bad entry refuses the whole zone, as in [0,512]. A missing priority becomes 0, and keys
    // match in other letter cases.
    const Case cases[] = {
        {R"({"id":1,"name":"a","priority":3,"channels":[5,3,5,7]})", 200,
         R"({"id":1,"name":"a","priority":3,"channels":[5,3,7]})", {1, 3, 5, 3, 7}},
        {R"({"id":2,"name":"b","channels":[511]})", 200, R"({"id":2,"name":"b","priority":0,"channels":[511]})",
         {2, 0, 511}},
        {R"({"ID":3,"Name":"c","Channels":[0]})", 200, R"({"id":3,"name":"c","priority":0,"channels":[0]})",
         {3, 0, 0}},
        {R"({"id":1,"name":"again","channels":[1]})", 500, "", {}},
        {R"({"id":-1,"name":"neg","channels":[1]})", 500, "", {}},
        {R"({"id":4,"name":"","channels":[1]})", 500, "", {}},
        {R"({"id":4,"name":"d","channels":[]})", 500, "", {}},
        {R"({"id":4,"name":"d"})", 500, "", {}},
        {R"({"id":4,"name":"d","channels":[0,512]})", 500, "", {}},
        {R"({"id":4,"name":"d","channels":[-1]})", 500, "", {}},
        {R"({"id":4,"name":"d","channels":"1"})", 500, "", {}},
        {"not json", 500, "", {}},
    };
    // Grows only with accepted zones and stays without its closing bracket, so each comparison
    // adds "]" and a refused case must leave the file as it was.
    std::string expected = "[";
    for (const auto &c : cases) {
        store_.calls.clear();
        fake_->clear();
        Reply r = add(c.body);
        EXPECT_EQ(r.code, c.code) << c.body;
        if (c.code == 200) {
            EXPECT_EQ(r.body, "") << c.body;
            expected += (expected.size() > 1 ? "," : "") + c.stored;
            EXPECT_EQ(store_.calls.size(), 1u) << c.body;
            ASSERT_EQ(fake_->calls().size(), 1u) << c.body;
            EXPECT_EQ(fake_->calls()[0].member, "add_zone");
            EXPECT_EQ(fake_->calls()[0].ints, c.sent) << c.body;
        } else {
            EXPECT_EQ(r.body, kAddFailed) << c.body;
            EXPECT_TRUE(store_.calls.empty()) << c.body;
            EXPECT_TRUE(fake_->calls().empty()) << c.body;
        }
        EXPECT_EQ(file(), expected + "]") << c.body;
    }
}

TEST_F(ZonesTest, EveryChangeIsRefusedWhileACuelistPlays) {
    ASSERT_FALSE(zones_->Load());
    ASSERT_EQ(add(R"({"id":1,"name":"a","channels":[1]})").code, 200);
    // From here on the store reports one playing cuelist. The bodies below are otherwise valid, so
    // the refusals can come only from that.
    store_.playing = 1;
    store_.calls.clear();
    fake_->clear();
    const std::string before = file();
    EXPECT_EQ(add(R"({"id":2,"name":"b","channels":[1]})").body, kAddFailed);
    EXPECT_EQ(call(&vx::Zones::UpdateZone, R"({"id":1,"name":"x","channels":[2]})").body,
              "{\"Code\":500,\"Message\":\"Failed to update zone\"}");
    EXPECT_EQ(call(&vx::Zones::RemoveZone, "", "1").body, "{\"Code\":500,\"Message\":\"Failed to remove zone\"}");
    EXPECT_EQ(call(&vx::Zones::RemoveAllZones).body, "{\"Code\":500,\"Message\":\"Failed to remove all zones\"}");
    EXPECT_EQ(file(), before);
    EXPECT_TRUE(store_.calls.empty());
    EXPECT_TRUE(fake_->calls().empty());
    // The same request that was refused above succeeds once nothing plays.
    store_.playing = 0;
    EXPECT_EQ(call(&vx::Zones::RemoveAllZones).code, 200);
}

TEST_F(ZonesTest, UpdateRemoveAndRemoveAll) {
    ASSERT_FALSE(zones_->Load());
    for (const char *b : {R"({"id":1,"name":"a","priority":1,"channels":[1]})",
                          R"({"id":2,"name":"b","priority":2,"channels":[2]})",
                          R"({"id":3,"name":"c","priority":3,"channels":[3]})"})
        ASSERT_EQ(add(b).code, 200);
    store_.calls.clear();
    fake_->clear();

    // Update replaces the whole zone; the store is not told (ids do not change).
    EXPECT_EQ(call(&vx::Zones::UpdateZone, R"({"id":2,"name":"B","channels":[9,9,8]})").code, 200);
    // Zone 2 keeps its place between 1 and 3. Its priority falls from 2 to 0 because the body
    // leaves it out, and 9,9,8 is stored as 9,8.
    EXPECT_EQ(file(), R"([{"id":1,"name":"a","priority":1,"channels":[1]},{"id":2,"name":"B","priority":0,"channels":[9,8]},{"id":3,"name":"c","priority":3,"channels":[3]}])");
    EXPECT_TRUE(store_.calls.empty());
    ASSERT_EQ(fake_->members(), std::vector<std::string>{"update_zone"});
    EXPECT_EQ(fake_->calls()[0].ints, (std::vector<long long>{2, 0, 9, 8}));
    // Refused in turn for an unknown id, an empty name and a channel above 511.
    for (const char *b : {R"({"id":7,"name":"x","channels":[1]})", R"({"id":2,"name":"","channels":[1]})",
                          R"({"id":2,"name":"x","channels":[512]})"})
        EXPECT_EQ(call(&vx::Zones::UpdateZone, b).code, 500) << b;

    // Remove keeps the others in order.
    fake_->clear();
    EXPECT_EQ(call(&vx::Zones::RemoveZone, "", "2").code, 200);
    EXPECT_EQ(file(), R"([{"id":1,"name":"a","priority":1,"channels":[1]},{"id":3,"name":"c","priority":3,"channels":[3]}])");
    // This is the only entry since the log was cleared, so neither the update nor the three
    // refused ones reached the store.
    EXPECT_EQ(store_.calls, std::vector<std::string>{"remove 2"});
    ASSERT_EQ(fake_->members(), std::vector<std::string>{"remove_zone"});
    EXPECT_EQ(fake_->calls()[0].ints, std::vector<long long>{2});
    EXPECT_EQ(call(&vx::Zones::RemoveZone, "", "2").code, 500);
    // The number does not fit the int32 ids (maximum 2147483647) and has to be refused, not cut
    // down to some other id.
    EXPECT_EQ(call(&vx::Zones::RemoveZone, "", "99999999999").code, 500);

    fake_->clear();
    store_.calls.clear();
    EXPECT_EQ(call(&vx::Zones::RemoveAllZones).code, 200);
    EXPECT_EQ(file(), "[]");
    // Clearing is one call to the store and one to the renderer, not one for each zone.
    EXPECT_EQ(store_.calls, std::vector<std::string>{"remove-all"});
    EXPECT_EQ(fake_->members(), std::vector<std::string>{"remove_all_zones"});
    EXPECT_EQ(call(&vx::Zones::GetZones).body, "[]");
}

// By the time the renderer refuses, the file and the store already hold the zone. The caller gets
// a 500 although the zone stays, so a retry fails as a duplicate.
TEST_F(ZonesTest, AChangeTheRendererRefusesIsNotRolledBack) {
    ASSERT_FALSE(zones_->Load());
    fake_->answer("add_zone", FakeRenderer::Answer::False);
    EXPECT_EQ(add(R"({"id":5,"name":"a","channels":[1]})").body, kAddFailed);
    EXPECT_EQ(file(), R"([{"id":5,"name":"a","priority":0,"channels":[1]}])");
    EXPECT_EQ(store_.calls.back(), "add 5");
    fake_->answer("add_zone", FakeRenderer::Answer::True);
    fake_->clear();
    EXPECT_EQ(add(R"({"id":5,"name":"a","channels":[1]})").body, kAddFailed); // now a duplicate
    // The renderer would accept now; its silence shows that the second refusal came from the
    // duplicate check before any push.
    EXPECT_TRUE(fake_->calls().empty());
}

// A card that stalls the flush of zones.json holds up the change that writes
// it, never the list route, which answers with the list the change published.
TEST_F(ZonesTest, TheListNeverWaitsForAStalledFileWrite) {
    ASSERT_FALSE(zones_->Load());
    ASSERT_EQ(add(R"({"id":1,"name":"a","channels":[1]})").code, 200);
    const std::string one = R"({"id":1,"name":"a","priority":0,"channels":[1]})";
    // The cases share one zones_ and build on each other: add leaves zones 1 and 2, update changes
    // 2, remove takes 1 away and remove all empties the list.
    struct Case {
        const char *what;
        std::function<Reply()> change;
        std::string listed; // during the write and after it
    } cases[] = {
        {"add", [&] { return add(R"({"id":2,"name":"b","channels":[2]})"); },
         "[" + one + R"(,{"id":2,"name":"b","priority":0,"channels":[2]}])"},
        {"update", [&] { return call(&vx::Zones::UpdateZone, R"({"id":2,"name":"c","channels":[3]})"); },
         "[" + one + R"(,{"id":2,"name":"c","priority":0,"channels":[3]}])"},
        {"remove", [&] { return call(&vx::Zones::RemoveZone, "", "1"); },
         R"([{"id":2,"name":"c","priority":0,"channels":[3]}])"},
        {"remove all", [&] { return call(&vx::Zones::RemoveAllZones); }, "[]"},
    };
    for (const auto &c : cases) {
        // The gate is closed before the change starts, otherwise the flush could slip through
        // first.
        fsync_gate::hold("/zones/.zones.json.");
        // launch::async forces a separate thread. A deferred call would start only at get(), and
        // waitHeld would wait for a flush that had not begun.
        auto changed = std::async(std::launch::async, c.change);
        const bool held = fsync_gate::waitHeld(std::chrono::seconds(10));
        auto listed = std::async(std::launch::async, [&] { return call(&vx::Zones::GetZones); });
        // If nothing was held the list is not waited for, as its answer would prove nothing about
        // a stalled write.
        const bool answered = held && listed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        // Release comes before the expectations and both get() calls. The results are kept in
        // bools until then, because waiting for the change while its flush is held would hang the
        // test.
        fsync_gate::release();
        EXPECT_TRUE(held) << c.what << ": the change never flushed the file";
        EXPECT_TRUE(answered) << c.what << ": the list waited for the file write";
        EXPECT_EQ(listed.get().body, c.listed) << c.what;
        EXPECT_EQ(changed.get().code, 200) << c.what;
        // Read only after changed.get(), when the write is finished.
        EXPECT_EQ(file(), c.listed) << c.what;
    }
}

} // namespace
