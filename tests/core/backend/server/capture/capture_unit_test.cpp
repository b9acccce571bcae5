// Trigger dispatch rules, trigger tasks, the trigger map and its routes,
// number and address parsing, the output-trigger record; no bus involved.

#include "capture/dmx_triggering.h"
#include "capture/event_trigger.h"
#include "capture/nodes.h"
#include "capture/otrigger.h"
#include "capture/trigger_tasks.h"
#include "capture/triggering_map.h"
#include "util/ipv4.h"
#include "util/strconv.h"
#include "capture_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace vx;
using namespace capturetest;
using bus::Signal;
using bus::Value;
using std::chrono::milliseconds;

namespace {

const std::string kRecorderOwner = ":1.10";
const std::string kInputOwner = ":1.11";

// Builds a signal as the bus would deliver it, so Dispatch can be driven without a connection. The
// sender is free to choose, which lets a case pose as any bus client.
Signal signal(const std::string &sender, const std::string &iface, const std::string &member, std::vector<Value> args) {
    Signal s;
    s.sender = sender;
    s.path = "/";
    s.interface = iface;
    s.member = member;
    s.args = std::move(args);
    return s;
}

// Two int32 values are the shape Dispatch accepts. A test of the sender check overrides the
// default sender, for example with ":1.99".
Signal artnet(int key, int subkey, const std::string &sender = kRecorderOwner) {
    return signal(sender, "com.vomiraserver.Streamtap.Dump", "OnArtnetTrigger", {Value::int32(key), Value::int32(subkey)});
}

// One task call as the recording tasks saw it: the letter names the task that ran (A for Art-Net,
// M for MIDI, G for GPIO), so a signal routed to the wrong source shows up even when its numbers
// are right.
struct Seen {
    char source;
    int key, subkey;
    bool operator==(const Seen &o) const { return source == o.source && key == o.key && subkey == o.subkey; }
};
std::ostream &operator<<(std::ostream &os, const Seen &s) { return os << s.source << "(" << s.key << "," << s.subkey << ")"; }

// An EventTrigger with recording tasks and fixed owners.
struct Dispatcher {
    EventTrigger trigger;
    std::vector<Seen> seen;
    Dispatcher() {
        // The check gets the service name the dispatcher expects and the actual sender. Only the
        // recorder's name maps to ":1.10"; any other name maps to ":1.11", so a signal from one
        // service under the other's interface is refused.
        trigger.SetOwnerCheck([](const std::string &name, const std::string &sender) {
            return sender == (name == EventTrigger::kRecorder ? kRecorderOwner : kInputOwner);
        });
        // The tasks capture this and append to seen, so a Dispatcher has to stay where it was
        // constructed; a copy's tasks would still write to the original. The empty Error they
        // return means success.
        trigger.OnArtnet([this](int32_t k, int32_t s) { seen.push_back({'A', k, s}); return Error(); }, "a");
        trigger.OnMidi([this](int32_t k, int32_t s) { seen.push_back({'M', k, s}); return Error(); }, "m");
        trigger.OnGpio([this](int32_t k, int32_t s) { seen.push_back({'G', k, s}); return Error(); }, "g");
    }
};

TEST(Dispatch, SignalsReachTheirSourceTaskOnlyFromTheServiceOwner) {
    // Dispatch takes the time as an argument, so the tests choose it freely and never sleep.
    // Starting an hour after the clock's epoch keeps t0 away from a zero time point.
    const auto t0 = EventTrigger::Clock::time_point{} + std::chrono::hours(1);
    struct Case {
        const char *what;
        Signal s;
        const char *error; // nullptr: handed on
        std::vector<Seen> seen;
    } cases[] = {
        {"art-net from the recorder", artnet(1, 5), nullptr, {{'A', 1, 5}}},
        {"midi from the input service",
         signal(kInputOwner, "com.vomiraserver.Input.Trigger", "OnMidiTrigger", {Value::int32(3), Value::int32(60)}),
         nullptr, {{'M', 3, 60}}},
        {"gpio from the input service",
         signal(kInputOwner, "com.vomiraserver.Input.Trigger", "OnGpioTrigger", {Value::int32(0), Value::int32(21)}),
         nullptr, {{'G', 0, 21}}},
        {"art-net from an impostor", artnet(1, 5, ":1.99"), "Sender is not the service", {}},
        {"art-net from the input service", artnet(1, 5, kInputOwner), "Sender is not the service", {}},
        {"midi from the recorder",
         signal(kRecorderOwner, "com.vomiraserver.Input.Trigger", "OnMidiTrigger", {Value::int32(3), Value::int32(1)}),
         "Sender is not the service", {}},
        {"node list of the recorder",
         signal(kRecorderOwner, "com.vomiraserver.Streamtap.Dump", "OnArtnetNodesUpdated", {Value::string("{}")}),
         "Unregistered method", {}},
        {"stop signal of the player",
         signal(":1.12", "com.vomiraserver.Framecast", "OnPlaylistStopped", {Value::int32(5)}), "Unregistered method",
         {}},
        {"three values",
         signal(kRecorderOwner, "com.vomiraserver.Streamtap.Dump", "OnArtnetTrigger",
                {Value::int32(1), Value::int32(5), Value::int32(0)}),
         "Too many arguments", {}},
        {"one value", signal(kRecorderOwner, "com.vomiraserver.Streamtap.Dump", "OnArtnetTrigger", {Value::int32(1)}),
         "Too many arguments", {}},
        {"values that are no int32 count as 0",
         signal(kRecorderOwner, "com.vomiraserver.Streamtap.Dump", "OnArtnetTrigger",
                {Value::string("1"), Value::uint32(7)}),
         nullptr, {{'A', 0, 0}}},
    };
    for (const auto &c : cases) {
        // Each case gets its own dispatcher, because the repeat rule for Art-Net remembers earlier
        // triggers: several cases use key 1, subkey 5 at the same t0 and would otherwise influence
        // each other.
        Dispatcher d;
        Error e = d.trigger.Dispatch(c.s, t0);
        // An Error that holds no failure reads "<nil>", so one comparison covers both success and
        // the exact failure text. Refused signals must also leave seen empty.
        EXPECT_EQ(e.message(), c.error ? c.error : "<nil>") << c.what;
        EXPECT_EQ(d.seen, c.seen) << c.what;
    }
}

// A repeat is judged by its distance from the last packet seen, not from the last one handed on.
// In the second case 999 ms is suppressed but still moves the mark, and 1999 ms passes because it
// comes exactly 1000 ms after that. Only the latest pair counts: in the third case 1,5 at 20 ms is
// new again because 1,6 came between.
TEST(Dispatch, AHeldArtnetTriggerCountsOnce) {
    const auto t0 = EventTrigger::Clock::time_point{} + std::chrono::hours(1);
    struct Step {
        int key, subkey, atMs;
        bool handed;
    };
    struct Case {
        const char *what;
        std::vector<Step> steps;
    } cases[] = {
        {"40 per second for 2 s: one trigger",
         [] {
             std::vector<Step> v;
             // 80 packets 25 ms apart run from 0 to 1975 ms. Packet 40 is already 1000 ms after
             // the first, so measuring from the first packet would hand on a second trigger there
             // and fail the case.
             for (int i = 0; i < 80; ++i) v.push_back({1, 5, i * 25, i == 0});
             return v;
         }()},
        {"a repeat after a pause of 1 s is a new trigger", {{1, 5, 0, true}, {1, 5, 999, false}, {1, 5, 1999, true}}},
        {"another subkey or key is a new trigger",
         {{1, 5, 0, true}, {1, 6, 10, true}, {1, 5, 20, true}, {2, 5, 30, true}, {1, 5, 40, true}}},
    };
    for (const auto &c : cases) {
        Dispatcher d;
        std::vector<Seen> want;
        for (const auto &s : c.steps) {
            d.trigger.Dispatch(artnet(s.key, s.subkey), t0 + milliseconds(s.atMs));
            // The expected list is built from the handed flags, so a suppressed step that still
            // reached the task makes seen longer than want.
            if (s.handed) want.push_back({'A', s.key, s.subkey});
        }
        EXPECT_EQ(d.seen, want) << c.what;
    }
    // MIDI notes are not held triggers: each toggles.
    Dispatcher d;
    Signal note = signal(kInputOwner, "com.vomiraserver.Input.Trigger", "OnMidiTrigger", {Value::int32(3), Value::int32(9)});
    d.trigger.Dispatch(note, t0);
    d.trigger.Dispatch(note, t0 + milliseconds(10));
    EXPECT_EQ(d.seen.size(), 2u);
}

TEST(Dispatch, FirstRegisteredTaskOfTheSourceRunsUnderTheApiLock) {
    EventTrigger trigger;
    trigger.SetOwnerCheck([](const std::string &, const std::string &sender) { return sender == kRecorderOwner; });
    const auto t0 = EventTrigger::Clock::time_point{} + std::chrono::hours(1);
    // With no task registered, a signal that passes the sender check still fails. The later
    // dispatch uses subkey 2 instead of 1, so it can't be taken for a repeat of this one.
    EXPECT_EQ(trigger.Dispatch(artnet(1, 1), t0).message(), "Unregistered event key");
    std::vector<std::string> ran;
    trigger.OnArtnet(
        [&](int32_t, int32_t) {
            // Probes the lock from inside the task: try_lock fails while the dispatcher holds it.
            // If it does succeed, the lock is given back at once so the test can go on and report
            // "unlocked".
            bool free = app::apiLock().try_lock();
            if (free) app::apiLock().unlock();
            ran.push_back(free ? "unlocked" : "locked");
            return Error("task failed");
        },
        "first");
    trigger.OnArtnet([&](int32_t, int32_t) { ran.push_back("second"); return Error(); }, "second");
    EXPECT_EQ(trigger.Dispatch(artnet(1, 2), t0).message(), "task failed");
    // A single entry proves two things: the lock was held, and the second task did not run, not
    // even as a fallback after the first one failed.
    EXPECT_EQ(ran, (std::vector<std::string>{"locked"}));
}

// Logs each request as text, such as "play 5", and returns fail for all three actions. A default
// fail is success; setting it makes every later call report that error while still logging it.
struct FakePlayback : PlaybackControl {
    std::vector<std::string> calls;
    Error fail;
    Error PlayPlaylistId(int id) override { calls.push_back("play " + std::to_string(id)); return fail; }
    Error StopPlaylistId(int id) override { calls.push_back("stop " + std::to_string(id)); return fail; }
    Error TogglePlaylistId(int id) override { calls.push_back("toggle " + std::to_string(id)); return fail; }
};

TEST(TriggerTasks, KeysBecomePlaybackActions) {
    DataDir data;
    TriggeringMap map;
    ASSERT_FALSE(map.CreateConfigFileIfEmpty());
    std::ifstream in(TriggeringMap::path());
    ASSERT_FALSE(map.Load(in));
    // Pin 8 plays cuelist 12; the other default pins map to 0.
    ASSERT_EQ(call([&](auto &w, auto &r) { map.Update(w, r); }, {{"type", "gpio"}}, "{\"8\": 12}").status, 200);
    FakePlayback player;
    // Tasks receive a function that yields the player, not the player itself, so they ask for it
    // when they run and have to cope with a null answer.
    auto source = [&]() -> PlaybackControl * { return &player; };
    TaskFunc a = artnetTask(source), m = midiTask(source), g = gpioTask(source, [&] { return &map; });
    // Art-Net takes the action from the key (1 plays, 2 stops, others are ignored) and the cuelist
    // from the subkey. MIDI toggles the subkey for key 3 and ignores key 4. GPIO disregards the
    // key and looks the subkey up in the map: pin 8 gives 12, pin 21 gives 0 and still toggles 0,
    // while pin 5 has no entry and fails without reaching the player.
    struct Case {
        TaskFunc *task;
        int key, subkey;
        const char *call; // nullptr: none
        const char *error;
    } cases[] = {
        {&a, 1, 5, "play 5", nullptr},     {&a, 2, 5, "stop 5", nullptr},    {&a, 9, 5, nullptr, nullptr},
        {&a, 0, 5, nullptr, nullptr},      {&m, 3, 60, "toggle 60", nullptr}, {&m, 4, 10, nullptr, nullptr},
        {&g, 1, 8, "toggle 12", nullptr},  {&g, 0, 8, "toggle 12", nullptr}, {&g, 1, 21, "toggle 0", nullptr},
        {&g, 1, 5, nullptr, "Key not found"},
    };
    for (const auto &c : cases) {
        // The player is shared by all cases, so its log is emptied first; otherwise an ignored key
        // would seem to have caused the previous case's call.
        player.calls.clear();
        Error e = (*c.task)(c.key, c.subkey);
        EXPECT_EQ(e.message(), c.error ? c.error : "<nil>") << c.key << "," << c.subkey;
        EXPECT_EQ(player.calls, c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{})
            << c.key << "," << c.subkey;
    }
    // A failing player reaches the dispatcher through the task; none loaded is an error too.
    player.fail = Error("No active render");
    EXPECT_EQ(g(1, 8).message(), "No active render");
    EXPECT_EQ(a(1, 5).message(), "No active render");
    TaskFunc none = artnetTask([]() -> PlaybackControl * { return nullptr; });
    EXPECT_TRUE(none(1, 5));
    EXPECT_FALSE(none(7, 5)) << "ignored keys need no player";
}

TEST(TriggeringMapFile, DefaultTextAndRoutes) {
    DataDir data;
    TriggeringMap map;
    // Without a file-creation mask the default file has the full mode 0666.
    const mode_t mask = ::umask(0);
    Error created = map.CreateConfigFileIfEmpty();
    ::umask(mask);
    ASSERT_FALSE(created);
    const std::string text = readFile(TriggeringMap::path());
    // The default file is pinned byte for byte in length, and its start, middle and end are
    // compared separately, so a change of indentation fails here as well as a change of keys.
    EXPECT_EQ(text.size(), 247u);
    EXPECT_EQ(text.substr(0, 27), "{\n\t\t\t\"gpio\": {\n\t\t\t\t\"8\": 0,\n");
    const std::string tail = "\t\t\t},\n\t\t\t\"artnet\": {\n\t\t\t\t\"1\": 0,\n\t\t\t\t\"2\": 0\n\t\t\t}\n\t}";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_NE(text.find("\t\t\t\t\"16\": 0\n\t\t\t},\n\t\t\t\"midi\": {\n\t\t\t\t\"3\": 0,\n"), std::string::npos);
    EXPECT_EQ(modeOf(TriggeringMap::path()), 0666u);
    // An existing file is left alone.
    writeFile(TriggeringMap::path(), "{\"gpio\":{\"3\":4}}");
    ASSERT_FALSE(map.CreateConfigFileIfEmpty());
    EXPECT_EQ(readFile(TriggeringMap::path()), "{\"gpio\":{\"3\":4}}");
    writeFile(TriggeringMap::path(), text);
    std::ifstream in(TriggeringMap::path());
    ASSERT_FALSE(map.Load(in));
    ::chmod(TriggeringMap::path().c_str(), 0600);

    // Both helpers supply the "type" variable that the route would take from its path; the
    // handlers choose or refuse the map by it.
    auto list = [&](const char *type) { return call([&](auto &w, auto &r) { map.List(w, r); }, {{"type", type}}); };
    auto update = [&](const char *type, const char *body) {
        return call([&](auto &w, auto &r) { map.Update(w, r); }, {{"type", type}}, body);
    };
    Reply r = list("gpio");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "application/json");
    // Keys are strings and sort as text, which is why "10" to "31" stand before "8" and "9".
    EXPECT_EQ(r.body, "{\"0\":0,\"10\":0,\"11\":0,\"16\":0,\"21\":0,\"22\":0,\"30\":0,\"31\":0,\"8\":0,\"9\":0}");

    // The rows run in order against one map. The last is the only accepted one, and it merges: 8
    // becomes 12, 40 is added with 3, and the other pins keep their 0.
    struct Case {
        const char *type, *body;
        int status;
        const char *reply; // body or envelope message
    } cases[] = {
        {"midi", "{\"3\": 1}", 500, "Incorrect type 'midi' (should be 'gpio')"},
        {"gpio", "[1, 2]", 400, nullptr},
        {"gpio", "{\"8\": \"x\"}", 400, nullptr},
        {"gpio", "{\"8\": 1.5}", 400, nullptr},
        {"gpio", "not json", 400, nullptr},
        {"gpio", "{\"8\": 12, \"40\": 3}", 200, ""},
    };
    for (const auto &c : cases) {
        Reply u = update(c.type, c.body);
        EXPECT_EQ(u.status, c.status) << c.body << u.body;
        // A null reply means only the status is fixed, since the wording for a malformed body is
        // not part of the test. Success is checked separately below as an empty body.
        if (c.reply && c.status != 200) {
            EXPECT_EQ(u.body, envelope(c.status, c.reply)) << c.body;
        }
        if (c.status == 200) {
            EXPECT_EQ(u.body, "");
        }
    }
    EXPECT_EQ(list("artnet").body, envelope(500, "Incorrect type 'artnet' (should be 'gpio')"));
    // An accepted update rewrites the whole file in compact form, with the midi and artnet
    // sections carried over from the load. The refused midi update left "3" at 0, and the "40"
    // under midi is independent of the new gpio pin 40.
    EXPECT_EQ(readFile(TriggeringMap::path()),
              "{\"gpio\":{\"0\":0,\"10\":0,\"11\":0,\"16\":0,\"21\":0,\"22\":0,\"30\":0,\"31\":0,\"40\":3,\"8\":12,"
              "\"9\":0},\"midi\":{\"3\":0,\"4\":0,\"40\":0},\"artnet\":{\"1\":0,\"2\":0}}");
    EXPECT_EQ(modeOf(TriggeringMap::path()), 0600u) << "an existing file keeps its mode";
    int cuelist = -1;
    // The lookup sees the new pin without another Load, so the update changed the map in memory as
    // well as the file.
    EXPECT_FALSE(map.FindGpio(40, cuelist));
    EXPECT_EQ(cuelist, 3);
}

TEST(TriggeringMapFile, FindAndUnreadableFiles) {
    // Keys are text but are looked up by number. "-4" matches -4, while "x" is no number and must
    // not pass for 0, which is why looking up 0 fails.
    TriggerNumberMap m{{"8", 1}, {"x", 2}, {"-4", 4}};
    struct Case {
        int number;
        int want; // -1: Key not found
    } cases[] = {{8, 1}, {-4, 4}, {9, -1}, {0, -1}};
    for (const auto &c : cases) {
        int got = -1;
        Error e = TriggeringMap::Find(c.number, m, got);
        if (c.want < 0) {
            EXPECT_EQ(e.message(), "Key not found") << c.number;
        } else {
            EXPECT_EQ(got, c.want) << c.number;
        }
    }
    TriggeringMap map;
    // Empty text, an array in place of the object and a boolean in place of a number must each
    // make Load fail and leave the gpio map empty. One map serves all three, so nothing may linger
    // from an earlier attempt.
    for (const char *bad : {"", "{\"gpio\": []}", "{\"gpio\": {\"1\": true}}"}) {
        std::istringstream in(bad);
        EXPECT_TRUE(map.Load(in)) << bad;
        EXPECT_TRUE(map.maps().Gpio.empty()) << bad;
    }
}

TEST(BodyReadErrors, CutBodiesChangeNothing) {
    DataDir data;
    TriggeringMap map;
    ASSERT_FALSE(map.CreateConfigFileIfEmpty());
    std::ifstream in(TriggeringMap::path());
    ASSERT_FALSE(map.Load(in));
    Nodes nodes(nullptr, nullptr);
    struct Case {
        const char *what;
        std::function<void(http::ResponseWriter &, http::Request &)> handler;
        const char *message;
    } cases[] = {
        {"trigger map", [&](auto &w, auto &r) { map.Update(w, r); }, "Can't read input data"},
        {"node add", [&](auto &w, auto &r) { nodes.AddManualNode(w, r); }, "Failed to add manual node"},
        {"node update", [&](auto &w, auto &r) { nodes.UpdateManualNode(w, r); }, "Failed to update manual node"},
    };
    for (const auto &c : cases) {
        // The request is assembled by hand because call() has no way to set bodyError_.
        httplib::Response raw;
        http::ResponseWriter w(raw);
        http::Request req;
        req.vars["type"] = "gpio";
        // What arrived before the connection broke off parses on its own.
        req.body = R"({"8": 5, "id": 1, "shortName": "s", "longName": "l", "ip": "10.0.0.1"})";
        // Marks the body as cut off although its text is complete JSON. A handler that parses
        // without looking at this error first would miss the expected message or change its state.
        req.bodyError_ = Error("body cut off after 70 bytes");
        c.handler(w, req);
        EXPECT_EQ(w.status(), 400) << c.what;
        EXPECT_EQ(raw.body, envelope(400, c.message)) << c.what;
    }
    // The default of 0 for pin 8 is still there, not the 5 from the body, and no manual node was
    // stored: a failed read is refused before anything is applied.
    EXPECT_EQ(map.maps().Gpio.at("8"), 0);
    EXPECT_TRUE(nodes.settings().ManualNodes.empty());
}

TEST(Parsing, IntegersBoolsAndAddresses) {
    struct IntCase {
        const char *text;
        bool ok;
        int32_t value;
    } ints[] = {{"0", true, 0}, {"007", true, 7}, {"-1", true, -1}, {"2147483647", true, 2147483647},
                {"-2147483648", true, -2147483647 - 1}, {"2147483648", false, 0}, {"99999999999", false, 0},
                {"", false, 0}, {"-", false, 0}, {"1a", false, 0}, {"99999999999999999999999999", false, 0}};
    for (const auto &c : ints) {
        // A marker value shows that a failed parse leaves the output untouched; after "1a" it must
        // still be 12345, not 1.
        int32_t v = 12345;
        Error e = strconv::atoi(c.text, v);
        EXPECT_EQ(!e, c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 12345) << c.text;
    }
    struct IpCase {
        const char *text;
        const char *dotted; // nullptr: refused
    } ips[] = {{"10.0.0.5", "10.0.0.5"},       {"::ffff:10.0.0.5", "10.0.0.5"},
               {"::ffff:a00:5", "10.0.0.5"},    {"0:0:0:0:0:ffff:c0a8:101", "192.168.1.1"},
               {"::1", nullptr},                {"fe80::1", nullptr},
               {"10.0.0", nullptr},             {"10.0.0.256", nullptr},
               {"", nullptr},                   {"host.local", nullptr},
               {" 10.0.0.5", nullptr}};
    for (const auto &c : ips) {
        std::string out = "unchanged";
        bool ok = ipv4Text(c.text, out);
        EXPECT_EQ(ok, c.dotted != nullptr) << c.text;
        if (c.dotted) {
            EXPECT_EQ(out, c.dotted) << c.text;
        }
    }
}

TEST(Otrigger, DefaultsFileAndScriptKeptAsText) {
    DataDir data;
    Otrigger o;
    EXPECT_TRUE(o.Load()) << "a missing file is an error";
    EXPECT_EQ(o.Script, "default.sh");
    EXPECT_TRUE(o.IsEnableType);
    // The script value contains a second shell command that would create the file "ran". Loading
    // must keep it as plain text, so that file's absence at the end shows nothing was executed.
    writeFile(data / "cfg/otrigger.json", "{\"script\": \"x.sh; touch " + data.path() + "/ran\", \"isenabletype\": false}");
    EXPECT_FALSE(o.Load());
    EXPECT_EQ(o.Script, "x.sh; touch " + data.path() + "/ran");
    EXPECT_FALSE(o.IsEnableType);
    // The file does not mention this setting, and it is still on after the load.
    EXPECT_TRUE(o.EnableCuelistId);
    EXPECT_FALSE(exists(data / "ran"));
}

TEST(DmxControl, StatusWithoutAFileIsAllZero) {
    DataDir data;
    DmxTriggering dmx;
    // Unlike the output-trigger record, a missing control file is no error here and leaves every
    // field at 0. A file that exists but holds text where a number belongs does fail, as the end
    // of the test shows.
    EXPECT_FALSE(dmx.Load());
    Reply r = call([&](auto &w, auto &q) { dmx.GetControlStatus(w, q); });
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_EQ(r.body, "{\"universe\":0,\"action_key_channel\":0,\"action_value_channel\":0,\"action_step\":0,"
                      "\"record_channel\":0,\"record_threshold\":0}");
    writeFile(data / "cfg/control.json", "{\"universe\": \"one\"}");
    EXPECT_TRUE(dmx.Load());
}

} // namespace
