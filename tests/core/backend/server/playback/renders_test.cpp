// The renderer client and registry against fake renderer services on the
// sandbox's private bus: calls by member name alone, boolean answers, renderer
// files and their checks, activation, fan-outs that stop at the first failure,
// and the stop signal turned into a loopback stop request only when it comes
// from the owner of the renderer's name.

#include "fake_renderer.h"

#include "bus/dbus_client.h"
#include "playback/renders.h"
#include "status.h"
#include "util/app.h"
#include "util/json.h"

#include "sandbox_test.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using vx::Error;
using vx::Render;
using vx::Renders;
using vxtest::FakeRenderer;

namespace {

// mkdtemp replaces the six X's in the string's own buffer and returns a pointer into it, so the
// result is copied into the returned string before t goes away. A failure throws, which ends the
// calling test.
std::string tempDir(const std::string &tag) {
    std::string t = sandbox_test::dir() + "/" + tag + "-XXXXXX";
    char *d = ::mkdtemp(t.data());
    if (!d) throw std::runtime_error("mkdtemp");
    return d;
}

// The mode is set by a separate chmod because the umask would otherwise take bits away: under a
// umask of 022 a file created as 0664 would end up 0644, and the permission cases would test
// nothing.
void writeFile(const std::string &path, const std::string &text, mode_t mode = 0644) {
    sandbox_test::write_file(path, text);
    ::chmod(path.c_str(), mode);
}

// One renderer description as a file member.
std::string desc(const std::string &key, const std::string &name, const std::string &service,
                 const std::string &logPath = "/logger") {
    // Builds a "key":{...} member without outer braces, so callers can join several with commas
    // and wrap them in one object. Values go in unescaped: a double quote or backslash in an
    // argument would break the JSON, while the single quotes used by one test are harmless.
    return "\"" + key + "\":{\"Name\":\"" + name + "\",\"Caption\":\"C " + name + "\",\"Descr\":\"D " + name +
           "\",\"Icon\":\"" + name + ".png\",\"Service\":\"" + service + "\",\"LogObjPath\":\"" + logPath + "\"}";
}

// The server's own HTTP listener as the stop listener sees it: records the
// method and path of every request.
class LoopbackServer {
public:
    LoopbackServer() {
        // The handler runs on the HTTP library's threads while the test reads the list, hence the
        // lock here and in seen(). The body is recorded by its size alone.
        srv_.Put(".*", [this](const httplib::Request &r, httplib::Response &res) {
            std::lock_guard<std::mutex> g(m_);
            seen_.push_back(r.method + " " + r.path + " body:" + std::to_string(r.body.size()));
            // Answering 500 makes each request look failed to the sender. The stop signal test
            // still gets a second request afterwards, so a failed answer must not end the signal
            // listener.
            res.status = 500;
        });
        // Binding happens on the constructing thread, before the loop starts, so port() is already
        // valid when the fixture passes it on.
        port_ = srv_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { srv_.listen_after_bind(); });
        // The library's stop() does nothing before its loop runs, and the loop
        // would then never end: a short test on a busy machine can get there
        // before the thread has started.
        while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~LoopbackServer() {
        // stop() makes listen_after_bind() return, and join() then waits for that. Destroying a
        // thread that is still joinable would terminate the process.
        srv_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    // Returns a copy taken under the lock, so a caller can poll and compare it while further
    // requests come in.
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> g(m_);
        return seen_;
    }

private:
    httplib::Server srv_;
    int port_ = 0;
    std::thread thread_;
    std::mutex m_;
    std::vector<std::string> seen_;
};

class RendersTest : public ::testing::Test {
protected:
    // Runs before each test body, so every test begins with a new connection, new directories and
    // no Renders. Tests write their renderer files first and then call make() and Load().
    void SetUp() override {
        vx::Error err;
        conn_ = vx::bus::Connection::session(err);
        ASSERT_TRUE(conn_) << err.message();
        // The app keeps a raw pointer while conn_ stays the owner, so TearDown has to clear it
        // before the connection is destroyed.
        vx::app::setBus(conn_.get());
        // Points the program's own address at the recording server, which is how loopback stop
        // requests end up in http_.seen().
        vx::app::setSelfAddress("127.0.0.1", http_.port());
        dir_ = tempDir("renders");
        store_ = tempDir("state");
        // The file does not exist yet. Tests that need a stored renderer name write it and call
        // status_->Load() before Renders::Load, which picks the active renderer from it.
        status_ = std::make_unique<vx::Status>(store_ + "/status.json");
    }
    void TearDown() override {
        // The order matters: the registry goes first, while its bus connection is still alive,
        // then the shared pointer is cleared, and the connection is closed last.
        renders_.reset();
        vx::app::setBus(nullptr);
        conn_.reset();
    }
    // Replaces any earlier registry, so a reference from a previous make() is dangling afterwards.
    // Directories and status_ are kept, which lets one test load twice under different conditions.
    Renders &make() {
        renders_ = std::make_unique<Renders>(status_.get());
        // Stands in for the playlist side: it counts how often activation asks for all playlists
        // to stop, and the empty Error it returns means success.
        renders_->SetStopAllPlaylists([this] {
            ++stopAll_;
            return Error();
        });
        return *renders_;
    }
    // Calls the list handler directly, without a network round trip, and returns the JSON it
    // wrote. renders_ must be set, so make() comes first.
    std::string listBody() {
        httplib::Response raw;
        vx::http::ResponseWriter w(raw);
        vx::http::Request r;
        renders_->GetList(w, r);
        return raw.body;
    }

    std::unique_ptr<vx::bus::Connection> conn_;
    std::string dir_, store_;
    std::unique_ptr<vx::Status> status_;
    LoopbackServer http_;
    std::unique_ptr<Renders> renders_;
    std::atomic<int> stopAll_{0};
};

TEST_F(RendersTest, EveryCallGoesByMemberNameAloneWithTypedArguments) {
    FakeRenderer fake("com.vomiratest.RenderA");
    ASSERT_TRUE(fake.ok());
    vx::RenderDesc d;
    d.Name = "A";
    d.Service = "com.vomiratest.RenderA";
    Render r("a", d, conn_.get());
    // The expected signature (iiai) has no string, so the name "stage" is not sent: this zone
    // travels as 7, -3, then 5, 3, 7, with the list in its given order and not sorted.
    vx::Zone z{7, "stage", -3, {5, 3, 7}};
    bool ok = false;
    struct Case {
        std::function<Error()> op;
        std::string member, signature;
        std::vector<long long> ints;
    };
    // The fake flattens arguments into one list of integers. The two zones of init_zones become 7,
    // -3, 5, 3, 7 followed by 1, 2, 0, and the boolean true becomes 1.
    const Case cases[] = {
        {[&] { return r.StopPlaylist(5); }, "stop_playlist", "i", {5}},
        {[&] { return r.PausePlaylist(6); }, "pause_playlist", "i", {6}},
        {[&] { return r.Stop(); }, "stop", "", {}},
        {[&] { return r.PlayPlaylist(-2); }, "play_playlist", "i", {-2}},
        {[&] { return r.SetPlaylistBrightness(5, 80); }, "set_brightness", "ii", {5, 80}},
        {[&] { return r.SetPlaylistSpeedBoost(5, 30); }, "set_speed_boost", "ii", {5, 30}},
        {[&] { return r.SetUnicastEnabled(true); }, "set_unicast_enabled", "b", {1}},
        {[&] { return r.InitializeZones({z, {1, "x", 2, {0}}}, ok); }, "init_zones", "a(iiai)", {7, -3, 5, 3, 7, 1, 2, 0}},
        {[&] { return r.AddZone(z, ok); }, "add_zone", "(iiai)", {7, -3, 5, 3, 7}},
        {[&] { return r.UpdateZone(z, ok); }, "update_zone", "(iiai)", {7, -3, 5, 3, 7}},
        {[&] { return r.RemoveZone(7, ok); }, "remove_zone", "i", {7}},
        {[&] { return r.RemoveAllZones(ok); }, "remove_all_zones", "", {}},
    };
    for (const auto &c : cases) {
        // Clearing first makes the size check below mean that this operation sent exactly one
        // message. That check is an ASSERT because the following lines index calls[0].
        fake.clear();
        Error e = c.op();
        EXPECT_FALSE(e) << c.member << ": " << e.message();
        auto calls = fake.calls();
        ASSERT_EQ(calls.size(), 1u) << c.member;
        EXPECT_EQ(calls[0].member, c.member);
        EXPECT_EQ(calls[0].interface, "") << c.member;
        EXPECT_EQ(calls[0].signature, c.signature) << c.member;
        EXPECT_EQ(calls[0].ints, c.ints) << c.member;
    }
}

TEST_F(RendersTest, AnswersAndFailuresOfTheCalls) {
    FakeRenderer fake("com.vomiratest.RenderB");
    ASSERT_TRUE(fake.ok());
    vx::RenderDesc d;
    d.Name = "B";
    d.Service = "com.vomiratest.RenderB";
    Render r("b", d, conn_.get());
    using A = FakeRenderer::Answer;
    struct Case {
        const char *member;
        A answer;
        std::function<Error()> op;
        std::string error; // "" success
    };
    bool ok = true;
    // Play and pause turn a false answer into an error that carries the playlist id, while a wrong
    // type and a failed call have messages of their own. The True row comes after three failures
    // of the same member, showing that they leave nothing behind.
    const Case cases[] = {
        {"play_playlist", A::False, [&] { return r.PlayPlaylist(5); }, "Failed to play playlist (playlistId:5)"},
        {"play_playlist", A::NotABool, [&] { return r.PlayPlaylist(5); },
         "Failed to store result from dbus call play_playlist"},
        {"play_playlist", A::Error, [&] { return r.PlayPlaylist(5); }, "Failed to dbus call play_playlist"},
        {"play_playlist", A::True, [&] { return r.PlayPlaylist(5); }, ""},
        {"pause_playlist", A::False, [&] { return r.PausePlaylist(9); }, "Failed to pause playlist (playlistId:9)"},
        {"pause_playlist", A::NotABool, [&] { return r.PausePlaylist(9); },
         "Failed to store result from dbus call pause_playlist"},
        {"add_zone", A::NotABool, [&] { return r.AddZone({}, ok); }, "Failed to store result from dbus call add_zone"},
        {"remove_zone", A::Error, [&] { return r.RemoveZone(1, ok); }, "Failed to dbus call remove_zone"},
    };
    for (const auto &c : cases) {
        fake.answer(c.member, c.answer);
        Error e = c.op();
        if (c.error.empty())
            EXPECT_FALSE(e) << c.member << ": " << e.message();
        else
            EXPECT_EQ(e.message(), c.error) << c.member;
    }
    // A zone call hands a false answer back without an error.
    fake.answer("add_zone", A::False);
    // ok is set to the opposite of the expected answer, so finding false afterwards proves the
    // call wrote it. The later True case starts from that false for the same reason.
    ok = true;
    EXPECT_FALSE(r.AddZone({}, ok));
    EXPECT_FALSE(ok);
    fake.answer("add_zone", A::True);
    EXPECT_FALSE(r.AddZone({}, ok));
    EXPECT_TRUE(ok);
    // Members without an answer fail only when the call fails.
    fake.failAll(true);
    EXPECT_EQ(r.StopPlaylist(1).message(), "Failed to dbus call stop_playlist");
    EXPECT_EQ(r.Stop().message(), "Failed to dbus call stop");
    EXPECT_EQ(r.SetPlaylistBrightness(1, 2).message(), "Failed to dbus call set_brightness");
    EXPECT_EQ(r.SetPlaylistSpeedBoost(1, 2).message(), "Failed to dbus call set_speed_boost");
    EXPECT_EQ(r.SetUnicastEnabled(false).message(), "refused by the fake"); // the call's own error
}

TEST_F(RendersTest, RendererFilesAndTheirChecks) {
    FakeRenderer a("com.vomiratest.RenderA");
    FakeRenderer b("com.vomiratest.RenderB");
    ASSERT_TRUE(a.ok() && b.ok());
    // Files in name order: "1" and "2" share the key "main"; the first wins.
    writeFile(dir_ + "/1", "{" + desc("main", "First", "com.vomiratest.RenderA") + "}");
    // Losing the duplicate key "main" costs this file one description, not all of them: "Other" is
    // still loaded from it.
    writeFile(dir_ + "/2", "{" + desc("main", "Second", "com.vomiratest.RenderB") + "," +
                               desc("other", "Other", "com.vomiratest.RenderB") + "}");
    // Refused files and descriptions are skipped and loading goes on.
    writeFile(dir_ + "/3-group-writable", "{" + desc("gw", "GroupWritable", "com.vomiratest.RenderA") + "}", 0664);
    // Mode 0646 gives write permission to others but not to the group, so this checks that bit
    // separately from the 0664 file above.
    writeFile(dir_ + "/4-world-writable", "{" + desc("ww", "WorldWritable", "com.vomiratest.RenderA") + "}", 0646);
    // The target has the normal 0644 mode and valid content, so the entry is refused for being a
    // link and for nothing else.
    writeFile(sandbox_test::dir() + "/elsewhere.json", "{" + desc("ln", "Linked", "com.vomiratest.RenderA") + "}");
    ASSERT_EQ(::symlink((sandbox_test::dir() + "/elsewhere.json").c_str(), (dir_ + "/5-link").c_str()), 0);
    ASSERT_EQ(::mkdir((dir_ + "/6-subdir").c_str(), 0755), 0);
    // The file itself is well formed and each description has one flaw: quotes in the service
    // name, a hyphen in it, or an object path without a leading slash. D-Bus permits a hyphen in a
    // bus name but not in an interface name, and the service name also serves as the signal's
    // interface.
    writeFile(dir_ + "/7-bad-names",
              "{" + desc("q", "Quote", "com.x',interface='y") + "," + desc("dash", "Dash", "com.vomira-test.R") + "," +
                  desc("path", "BadPath", "com.vomiratest.RenderA", "logger") + "}");
    writeFile(store_ + "/status.json",
              "{\"UpdateUID\":0,\"Renderer\":\"Other\"}");
    ASSERT_FALSE(status_->Load());

    Renders &rs = make();
    Error e = rs.Load(dir_);
    ASSERT_FALSE(e) << e.message();
    // The two are "First" under key "main" and "Other" under key "other".
    EXPECT_EQ(rs.size(), 2u);
    Render *r = nullptr;
    // Lookup goes by the Name field, not by the key: "First" is found and its key turns out to be
    // "main".
    ASSERT_FALSE(rs.GetRender("First", r));
    EXPECT_EQ(r->Key(), "main");
    EXPECT_TRUE(rs.GetRender("Second", r));
    EXPECT_EQ(rs.GetRender("Second", r).message(), "Render with id \"Second\" not found");
    for (const char *skipped : {"GroupWritable", "WorldWritable", "Linked", "Quote", "Dash", "BadPath"})
        EXPECT_TRUE(rs.GetRender(skipped, r)) << skipped;
    ASSERT_FALSE(rs.GetActiveRenderer(r));
    EXPECT_EQ(r->Name(), "Other");
    // The listing marks the active renderer but leaves out the service name and log path, which
    // come from ActiveRendererLog instead.
    EXPECT_EQ(listBody(),
              "[{\"Name\":\"First\",\"Caption\":\"C First\",\"Descr\":\"D First\",\"Icon\":\"First.png\",\"Active\":false},"
              "{\"Name\":\"Other\",\"Caption\":\"C Other\",\"Descr\":\"D Other\",\"Icon\":\"Other.png\",\"Active\":true}]");
    vx::RendererLogInfo info;
    ASSERT_FALSE(rs.ActiveRendererLog(info));
    EXPECT_EQ(info.Service, "com.vomiratest.RenderB");
    EXPECT_EQ(info.LogObjPath, "/logger");
}

TEST_F(RendersTest, LoadFailuresLeaveNoActiveRenderer) {
    {
        Renders &rs = make();
        EXPECT_EQ(rs.Load(dir_).message(), "Cannot activate renderer"); // empty directory
        EXPECT_EQ(listBody(), "[]");
        Render *r = nullptr;
        EXPECT_EQ(rs.GetActiveRenderer(r).message(), "Active renderer is not set");
    }
    FakeRenderer a("com.vomiratest.RenderA");
    ASSERT_TRUE(a.ok());
    writeFile(dir_ + "/a", "{" + desc("a", "A", "com.vomiratest.RenderA") + "}");
    // Valid JSON, but an array where an object is expected. Unlike a refused file, this ends the
    // whole load with an error.
    writeFile(dir_ + "/b", "[1,2]");
    writeFile(dir_ + "/c", "{" + desc("c", "C", "com.vomiratest.RenderA") + "}");
    writeFile(store_ + "/status.json", "{\"Renderer\":\"A\"}");
    ASSERT_FALSE(status_->Load());
    Renders &rs = make();
    EXPECT_TRUE(rs.Load(dir_));
    Render *r = nullptr;
    EXPECT_FALSE(rs.GetRender("A", r)); // before the bad file
    EXPECT_TRUE(rs.GetRender("C", r));  // after it: not read
    // "A" is both registered and the stored name, yet it is not active: the load failed before it
    // got to activation.
    EXPECT_TRUE(rs.GetActiveRenderer(r));
    EXPECT_TRUE(rs.Load(dir_ + "/missing"));
}

TEST_F(RendersTest, ActivationStopsTheOldRendererFirst) {
    FakeRenderer a("com.vomiratest.RenderA");
    FakeRenderer b("com.vomiratest.RenderB");
    ASSERT_TRUE(a.ok() && b.ok());
    writeFile(dir_ + "/r", "{" + desc("a", "A", "com.vomiratest.RenderA") + "," + desc("b", "B", "com.vomiratest.RenderB") + "}");
    Renders &rs = make();
    // The returned error concerns activation alone. Both renderers are registered and can be
    // activated below.
    EXPECT_TRUE(rs.Load(dir_)); // no stored name: none active
    EXPECT_EQ(stopAll_, 0);

    // Goes through the HTTP handler with the name as a path variable, so status code and body are
    // checked as a client would see them.
    auto activate = [&](const std::string &name) {
        httplib::Response raw;
        vx::http::ResponseWriter w(raw);
        vx::http::Request req;
        req.vars["name"] = name;
        rs.ActivateRenderer(w, req);
        return std::make_pair(w.status(), raw.body);
    };
    auto res = activate("A");
    EXPECT_EQ(res.first, 200);
    EXPECT_EQ(res.second, "");
    EXPECT_EQ(a.members(), std::vector<std::string>{}); // nothing was active
    EXPECT_EQ(status_->Renderer(), "A");
    // The choice is also written to disk, where a later Load can find it.
    EXPECT_NE(sandbox_test::read_file(store_ + "/status.json").find("\"Renderer\":\"A\""), std::string::npos);

    // The active renderer again: stopped, every cuelist idle, still active.
    // The first call to a player this server has not set up brings the zones first.
    res = activate("A");
    EXPECT_EQ(res.first, 200);
    EXPECT_EQ(a.members(), (std::vector<std::string>{"init_zones", "stop"}));
    EXPECT_EQ(stopAll_, 1);

    // An unknown name: the old one is stopped first and stays active.
    a.clear();
    res = activate("Nobody");
    EXPECT_EQ(res.first, 400);
    EXPECT_EQ(res.second, "{\"Code\":400,\"Message\":\"Cannot activate renderer. Please stop all renderers.\"}");
    EXPECT_EQ(a.members(), std::vector<std::string>{"stop"});
    EXPECT_EQ(stopAll_, 2);
    Render *r = nullptr;
    ASSERT_FALSE(rs.GetActiveRenderer(r));
    EXPECT_EQ(r->Name(), "A");

    // A renderer that cannot be stopped blocks the switch.
    a.failAll(true);
    // The renderer is stopped before the playlists, so a failure here leaves the counter at 2 and
    // "A" active.
    EXPECT_EQ(rs.SetActiveRenderer("B").message(), "Failed to stop renderer (name:A)");
    EXPECT_EQ(stopAll_, 2);
    ASSERT_FALSE(rs.GetActiveRenderer(r));
    EXPECT_EQ(r->Name(), "A");
    a.failAll(false);
    // This replaces the counting callback, so stopAll_ no longer changes from here on. The
    // renderer now stops, but the playlist error still blocks the switch.
    rs.SetStopAllPlaylists([] { return Error("disk full"); });
    EXPECT_EQ(rs.SetActiveRenderer("B").message(), "Failed to stop all playlists");
    rs.SetStopAllPlaylists([] { return Error(); });
    EXPECT_FALSE(rs.SetActiveRenderer("B"));
    ASSERT_FALSE(rs.GetActiveRenderer(r));
    EXPECT_EQ(r->Name(), "B");
}

TEST_F(RendersTest, FanOutsReachEveryRendererAndStopAtTheFirstFailure) {
    FakeRenderer a("com.vomiratest.RenderA");
    FakeRenderer b("com.vomiratest.RenderB");
    ASSERT_TRUE(a.ok() && b.ok());
    // Keys "1" and "2": the registry walks "1" (A) first.
    writeFile(dir_ + "/r", "{" + desc("2", "B", "com.vomiratest.RenderB") + "," + desc("1", "A", "com.vomiratest.RenderA") + "}");
    Renders &rs = make();
    (void)rs.Load(dir_);
    using Ans = FakeRenderer::Answer;
    vx::Zone z{3, "z", 1, {0, 1}};
    struct Case {
        std::function<Error()> op;
        const char *member;
        Ans refusal;     // how A refuses
        std::string error;
    };
    const Case cases[] = {
        {[&] { return rs.InitializeZones({z}); }, "init_zones", Ans::False, "Failed to initialize zones (name:A)"},
        {[&] { return rs.AddZone(z); }, "add_zone", Ans::False, "Failed to add zone (name:A)"},
        {[&] { return rs.UpdateZone(z); }, "update_zone", Ans::Error, "Failed to update zone (name:A)"},
        {[&] { return rs.RemoveZone(3); }, "remove_zone", Ans::NotABool, "Failed to remove zone (name:A)"},
        {[&] { return rs.RemoveAllZones(); }, "remove_all_zones", Ans::False, "Failed to remove all zones (name:A)"},
    };
    for (const auto &c : cases) {
        a.clear();
        b.clear();
        a.answer(c.member, Ans::True);
        EXPECT_FALSE(c.op()) << c.member;
        EXPECT_EQ(a.members(), std::vector<std::string>{c.member});
        EXPECT_EQ(b.members(), std::vector<std::string>{c.member});
        a.clear();
        b.clear();
        a.answer(c.member, c.refusal);
        EXPECT_EQ(c.op().message(), c.error);
        EXPECT_EQ(a.members(), std::vector<std::string>{c.member});
        EXPECT_TRUE(b.members().empty()) << c.member;
        a.answer(c.member, Ans::True);
    }
    // The calls without an answer stop at a failed call.
    a.failAll(true);
    b.clear();
    EXPECT_EQ(rs.SetPlaylistBrightness(5, 100).message(), "Failed to set brightness");
    EXPECT_EQ(rs.SetPlaylistSpeedBoost(5, 10).message(), "Failed to set speed boost");
    EXPECT_EQ(rs.SetUnicastEnabled(true).message(), "refused by the fake");
    EXPECT_TRUE(b.members().empty());
    a.failAll(false);
    EXPECT_FALSE(rs.SetPlaylistBrightness(5, 100));
    EXPECT_EQ(b.members(), std::vector<std::string>{"set_brightness"});
}

TEST_F(RendersTest, StopSignalFromTheOwnerBecomesALoopbackStopRequest) {
    auto owner = std::make_unique<FakeRenderer>("com.vomiratest.RenderA");
    FakeRenderer impostor("");
    ASSERT_TRUE(owner->ok() && impostor.ok());
    writeFile(dir_ + "/r", "{" + desc("a", "A", "com.vomiratest.RenderA") + "}");
    Renders &rs = make();
    (void)rs.Load(dir_);
    const std::string iface = "com.vomiratest.RenderA";

    // Signals that must not become requests, then one that must: the listener
    // takes them in order, so once the good one is seen the others were handled.
    impostor.emit("/", iface, "OnPlaylistStopped", {11});          // not the owner
    owner->emit("/other", iface, "OnPlaylistStopped", {12});       // not path "/"
    owner->emit("/", iface, "OnPlaylistStopped", {13, 14});        // two values
    owner->emit("/", iface, "OnPlaylistStopped", {}, "15");        // not an int32
    owner->emit("/", iface, "OnSomethingElse", {16});              // another member
    owner->emit("/", "com.vomiratest.Other", "OnPlaylistStopped", {17});
    owner->emit("/", iface, "OnPlaylistStopped", {5});
    ASSERT_TRUE(sandbox_test::wait_until([&] { return !http_.seen().empty(); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(http_.seen(), std::vector<std::string>{"PUT /vx/v1/player/pl/5/stop body:0"});

    // A new owner of the name is followed; the old owner's connection is gone.
    owner.reset();
    FakeRenderer next("com.vomiratest.RenderA");
    ASSERT_TRUE(next.ok());
    const std::string nextName = next.uniqueName();
    // The tracker learns of the new owner from the bus; a signal sent after
    // the name was taken arrives after that news.
    next.emit("/", iface, "OnPlaylistStopped", {-7});
    ASSERT_TRUE(sandbox_test::wait_until([&] { return http_.seen().size() == 2; }));
    EXPECT_EQ(http_.seen()[1], "PUT /vx/v1/player/pl/-7/stop body:0");
}

} // namespace
