// Recording, node and DMX control settings and trigger dispatch with the real
// recorder and input services in the device sandbox: the server records a
// peer's Art-Net stream and duplicates the cue; ArtTrigger packets and a DMX
// control channel from the peer, a MIDI note on /dev/midi and a GPIO press
// reach the trigger tasks.

#include "bus/dbus_client.h"
#include "capture/dmx_triggering.h"
#include "capture/event_trigger.h"
#include "device_inputs.h"
#include "server_fixture.h"
#include "support.h"
#include "support/small_tmpfs.h"
#include "util/app.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

using namespace vx;
using vxtest::readFile;
using vxtest::waitFor;

namespace {

const std::string kData = "/opt/vomira/data";

class Device : public ::testing::Environment {
public:
    void SetUp() override { capturetest::buildGpio(); }
};
const auto *const kDevice = ::testing::AddGlobalTestEnvironment(new Device);

std::string body(const httplib::Result &r) { return r ? r->body : std::string("<no reply>"); }
int status(const httplib::Result &r) { return r ? r->status : -1; }

TEST(RealServices, RecordDuplicateNodesAndDmxThroughTheServer) {
    ::mkdir((kData + "/cfg").c_str(), 0755);
    vxtest::writeFile(kData + "/playlists/playlists.json", R"([{"Id":1,"Name":"one"}])");
    vxtest::writeFile(kData + "/playlists/1.json", R"([{"Id":12,"path":"effects/1/take1","fps":-1,"outputs":[]}])");
    vxtest::ServerProcess server;
    ASSERT_TRUE(server.start()) << readFile("/sandbox/server.stderr");
    auto c = server.client();

    // A fresh device writes the recording settings and polls for nodes at once.
    EXPECT_EQ(readFile(kData + "/cfg/grabber.json"), "{\"port\":\"6454\",\"path\":\"" + kData + "/effects\"}");

    auto r = c->Put("/vx/v1/grabber/pl/1/start/take1");
    ASSERT_EQ(status(r), 200) << body(r);
    r = c->Get("/vx/v1/grabber/status");
    EXPECT_EQ(body(r), "{ \"status\": \"on\" }");
    int peer = st::peer_socket(0);
    std::vector<st::Bytes> sent;
    for (int i = 0; i < 10; ++i) {
        sent.push_back(st::art_dmx(0, {static_cast<uint8_t>(i), 200, 7}, static_cast<uint8_t>(i + 1)));
        st::send_to(peer, sent.back(), "10.66.0.1", 6454);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(waitFor([&] { return body(c->Get("/vx/v1/grabber/status")) == "{ \"status\": \"run\" }"; }));
    const std::string cue = kData + "/effects/1/take1";
    auto holdsAll = [&] {
        std::string data = readFile(cue);
        for (const auto &p : sent)
            if (data.find(std::string(p.begin(), p.end())) == std::string::npos) return false;
        return true;
    };
    // A stop ends the recording between two datagrams the recorder has handled, so
    // the peer's last ones must have been handled first.
    ASSERT_TRUE(st::synced_with_recorder(peer, "10.66.0.1")) << "the recorder did not answer a poll";
    r = c->Put("/vx/v1/grabber/stop");
    EXPECT_EQ(status(r), 200) << body(r);
    EXPECT_TRUE(holdsAll()) << "every packet of the peer is in the cue file";
    EXPECT_EQ(body(c->Get("/vx/v1/grabber/status")), "{ \"status\": \"off\" }");
    r = c->Get("/vx/v1/grabber/latest");
    EXPECT_EQ(status(r), 200);
    json::Json latest;
    EXPECT_FALSE(json::parse(body(r), latest)) << body(r);
    // Stopping again sends nothing and succeeds.
    EXPECT_EQ(status(c->Put("/vx/v1/grabber/stop")), 200);

    // The cue duplicated into cues/, its path relative to the data directory.
    r = c->Put("/vx/v1/cue/duplicate/1/12");
    ASSERT_EQ(status(r), 200) << body(r);
    json::Json dup;
    ASSERT_FALSE(json::parse(body(r), dup)) << body(r);
    EXPECT_EQ(dup["cue_id"], 12);
    EXPECT_EQ(dup["pl_id"], 1);
    const std::string copyPath = dup["path"].get<std::string>();
    EXPECT_EQ(copyPath.rfind("cues/", 0), 0u) << copyPath;
    EXPECT_EQ(readFile(kData + "/" + copyPath), readFile(cue));
    EXPECT_EQ(body(c->Put("/vx/v1/cue/duplicate/1/13")), "{\"Code\":404,\"Message\":\"Cue ID didn't found\"}");
    EXPECT_EQ(status(c->Put("/vx/v1/grabber/pl/2/start/take1")), 404);

    // Node settings against the recorder.
    EXPECT_EQ(body(c->Put("/vx/v1/nodes/request-node-detection")),
              "{\"Code\":500,\"Message\":\"Failed to request node detection\"}")
        << "refused while automatic detection is on";
    EXPECT_EQ(status(c->Put("/vx/v1/nodes/auto-node-detection/false")), 200);
    EXPECT_EQ(status(c->Put("/vx/v1/nodes/request-node-detection")), 200);
    // Polling runs on a fresh device, so the request is served.
    EXPECT_TRUE(waitFor(
        [&] {
            return body(c->Get("/vx/v1/nodes/request-node-detection")) ==
                   "{ \"node_detection_request_pending\": false }";
        },
        std::chrono::seconds(30)));
    r = c->Get("/vx/v1/nodes/retrieve-detected-nodes");
    EXPECT_EQ(status(r), 200) << body(r);
    r = c->Post("/vx/v1/nodes/manual/add",
                R"({"id":3,"shortName":"n","longName":"node","universe":1,"ip":"::ffff:10.66.0.2","port":6454})",
                "application/json");
    EXPECT_EQ(status(r), 200) << body(r);
    EXPECT_EQ(body(c->Get("/vx/v1/nodes/manual/list")),
              R"([{"id":3,"shortName":"n","longName":"node","universe":1,"ip":"10.66.0.2","port":6454}])");
    EXPECT_EQ(status(c->Post("/vx/v1/nodes/manual/add", R"({"id":3,"shortName":"n","longName":"x","ip":"10.0.0.1"})",
                             "application/json")),
              500);

    // DMX control settings: the recorder decides what it accepts.
    EXPECT_EQ(status(c->Put("/vx/v1/triggering/dmx/universe/1")), 200);
    EXPECT_EQ(body(c->Put("/vx/v1/triggering/dmx/action/5,6,0")),
              "{\"Code\":500,\"Message\":\"SetControlAction: Cannot set control action\"}");
    EXPECT_EQ(body(c->Get("/vx/v1/triggering/dmx/status")),
              "{\"universe\":1,\"action_key_channel\":0,\"action_value_channel\":0,\"action_step\":0,"
              "\"record_channel\":0,\"record_threshold\":0}");
    EXPECT_EQ(body(c->Get("/vx/v1/triggering/gpio")).substr(0, 8), "{\"0\":0,\"");
    ::close(peer);
    server.stop();
}

struct Seen {
    std::mutex m;
    std::vector<std::string> list;
    void add(char src, int k, int s) {
        std::lock_guard<std::mutex> g(m);
        list.push_back(std::string(1, src) + " " + std::to_string(k) + " " + std::to_string(s));
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> g(m);
        return list;
    }
    bool has(const std::string &s) {
        auto l = get();
        return std::find(l.begin(), l.end(), s) != l.end();
    }
    int count(const std::string &s) {
        auto l = get();
        return static_cast<int>(std::count(l.begin(), l.end(), s));
    }
};

TEST(RealServices, TriggersFromEverySourceReachTheTasks) {
    Error err;
    auto conn = bus::Connection::session(err);
    ASSERT_TRUE(conn) << err.message();
    app::setBus(conn.get());
    Seen seen;
    EventTrigger trigger;
    trigger.SetTaskRunner([](const std::function<Error()> &t) { return t(); });
    trigger.OnArtnet([&](int32_t k, int32_t s) { seen.add('A', k, s); return Error(); }, "a");
    trigger.OnMidi([&](int32_t k, int32_t s) { seen.add('M', k, s); return Error(); }, "m");
    trigger.OnGpio([&](int32_t k, int32_t s) { seen.add('G', k, s); return Error(); }, "g");
    ASSERT_FALSE(trigger.Run()) << "both services start by name";
    ASSERT_FALSE(trigger.SetOption("GPIO_trigger_policy_on_press_and_release"));

    int peer = st::peer_socket(0);
    st::send_to(peer, st::art_trigger(1, 5), "10.66.0.1", 6454);
    ASSERT_TRUE(waitFor([&] { return seen.has("A 1 5"); })) << "ArtTrigger play";
    st::send_to(peer, st::art_trigger(2, 5), "10.66.0.1", 6454);
    ASSERT_TRUE(waitFor([&] { return seen.has("A 2 5"); })) << "ArtTrigger stop";

    // A DMX control channel held at one level for a second: one trigger.
    DmxTriggering dmx;
    ASSERT_FALSE(dmx.setControlUniverse(1));
    ASSERT_FALSE(dmx.setControlAction(1, 2, -1));
    for (int i = 0; i < 40; ++i) {
        st::send_to(peer, st::art_dmx(0, {1, 7, 0}, static_cast<uint8_t>(i + 1)), "10.66.0.1", 6454);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    st::send_to(peer, st::art_trigger(2, 7), "10.66.0.1", 6454); // marks the end
    ASSERT_TRUE(waitFor([&] { return seen.has("A 2 7"); }));
    EXPECT_EQ(seen.count("A 1 7"), 1) << "held channel counted once";
    ASSERT_FALSE(dmx.setControlUniverse(-1));

    int midi = ::open("/dev/midi", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(midi, 0);
    const unsigned char noteOn[] = {0x90, 60, 100};
    ASSERT_EQ(::write(midi, noteOn, sizeof noteOn), static_cast<ssize_t>(sizeof noteOn));
    EXPECT_TRUE(waitFor([&] { return seen.has("M 3 60"); })) << "MIDI note-on";
    ::close(midi);

    capturetest::setButton(8, true);
    EXPECT_TRUE(waitFor([&] {
        for (const auto &s : seen.get())
            if (s.rfind("G ", 0) == 0 && s.substr(s.size() - 2) == " 8") return true;
        return false;
    })) << "GPIO press of pin 8";
    capturetest::setButton(8, false);
    ::close(peer);
}

// Ends the running recorder service (the device's restart); the bus starts a
// fresh one when the server next asks for it.
void stopRecorder(bus::Connection &conn) {
    std::vector<bus::Value> out;
    if (conn.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "GetConnectionUnixProcessID",
                  {bus::Value::string("com.vomiraserver.Streamtap")}, &out, "org.freedesktop.DBus") ||
        out.empty())
        return; // not running
    const pid_t pid = static_cast<pid_t>(out[0].toUInt());
    ASSERT_GT(pid, 1);
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(waitFor(
        [&] {
            std::vector<bus::Value> has;
            return !conn.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "NameHasOwner",
                              {bus::Value::string("com.vomiraserver.Streamtap")}, &has, "org.freedesktop.DBus") &&
                   !has.empty() && !has[0].toBool();
        },
        std::chrono::seconds(30)));
}

// Waits for the recorder's node-list message `want`.
bool nodesMessage(bus::SignalQueue &q, const std::string &want, std::string &seen) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (std::chrono::steady_clock::now() < end) {
        bus::Signal s;
        if (!q.pop(s, std::chrono::milliseconds(200))) continue;
        if (s.fullName() != "com.vomiraserver.Streamtap.Dump.OnArtnetNodesUpdated" || s.args.empty()) continue;
        seen += s.args[0].toString() + "\n";
        if (s.args[0].toString() == want) return true;
    }
    return false;
}

// A manual node the recorder does not take (no port) is stored nowhere, and
// one such node in the stored settings does not keep the others from the
// recorder, and so from the player, after a restart.
TEST(RealServices, OneRefusedManualNodeSilencesNoOtherAfterARestart) {
    Error err;
    auto conn = bus::Connection::session(err);
    ASSERT_TRUE(conn) << err.message();
    stopRecorder(*conn);
    ::mkdir((kData + "/cfg").c_str(), 0755);
    ::unlink((kData + "/cfg/nodes.json").c_str());
    const std::string good = R"({"id":1,"shortName":"n","longName":"node","universe":1,"ip":"10.66.0.2","port":6454})";
    const std::string portless = R"({"id":2,"shortName":"p","longName":"portless","universe":2,"ip":"10.66.0.3"})";
    {
        vxtest::ServerProcess server;
        ASSERT_TRUE(server.start()) << readFile("/sandbox/server.stderr");
        auto c = server.client();
        EXPECT_EQ(status(c->Post("/vx/v1/nodes/manual/add", good, "application/json")), 200);
        auto r = c->Post("/vx/v1/nodes/manual/add", portless, "application/json");
        EXPECT_EQ(status(r), 500);
        EXPECT_EQ(body(r), "{\"Code\":500,\"Message\":\"Failed to add manual node\"}");
        EXPECT_EQ(body(c->Get("/vx/v1/nodes/manual/list")), "[" + good + "]");
        EXPECT_EQ(readFile(kData + "/cfg/nodes.json"),
                  "{\"unicast_enabled\":false,\"auto_node_detection\":true,\"manualNodes\":[" + good + "]}");
        // An update the recorder refuses leaves the stored node as it was.
        r = c->Post("/vx/v1/nodes/manual/update",
                    R"({"id":1,"shortName":"n","longName":"node","universe":1,"ip":"10.66.0.2","port":0})",
                    "application/json");
        EXPECT_EQ(body(r), "{\"Code\":500,\"Message\":\"Failed to update manual node\"}");
        EXPECT_EQ(body(c->Get("/vx/v1/nodes/manual/list")), "[" + good + "]");
        server.stop();
    }

    // The device restarts with settings that hold a node the recorder
    // refuses (as a server that stored refused nodes left them).
    stopRecorder(*conn);
    const std::string stored = "{\"unicast_enabled\":false,\"auto_node_detection\":true,\"manualNodes\":[" + good +
                               ",{\"id\":2,\"shortName\":\"p\",\"longName\":\"portless\",\"universe\":2,\"ip\":"
                               "\"10.66.0.3\",\"port\":0}]}";
    vxtest::writeFile(kData + "/cfg/nodes.json", stored);
    ASSERT_FALSE(conn->addMatch("type='signal',interface='com.vomiraserver.Streamtap.Dump',member='OnArtnetNodesUpdated'"));
    auto q = conn->subscribe(256, "nodes");
    const std::size_t logMark = vxtest::syslogText().size();
    vxtest::ServerProcess server;
    ASSERT_TRUE(server.start()) << readFile("/sandbox/server.stderr");
    std::string seen;
    EXPECT_TRUE(nodesMessage(*q, "1:1:10.66.0.2:6454;", seen)) << seen;
    EXPECT_TRUE(vxtest::syslogHas(
        "[Nodes::Load] Manual node left out of grabber, not a valid node (id:2, ip:10.66.0.3, port:0)"))
        << vxtest::syslogText();
    EXPECT_EQ(vxtest::syslogText().find("[startup] Nodes load failed", logMark), std::string::npos);
    auto c = server.client();
    // The settings keep every stored node; the recorder holds the good one.
    EXPECT_EQ(readFile(kData + "/cfg/nodes.json"), stored);
    EXPECT_EQ(status(c->Post("/vx/v1/nodes/manual/update", good, "application/json")), 200);
    conn->unsubscribe(q);
    server.stop();
}

// On a full card every manual-node change answers 500 and leaves the
// server's list, its file and the recorder's list as they were: once space is
// back, the refused add goes through, and the node that was kept can be
// changed and removed.
TEST(RealServices, AManualNodeChangeThatCannotBeStoredLeavesNoGhost) {
    Error err;
    auto conn = bus::Connection::session(err);
    ASSERT_TRUE(conn) << err.message();
    stopRecorder(*conn); // a fresh recorder with no manual node
    ::mkdir((kData + "/cfg").c_str(), 0755);
    support::SmallTmpfs card(kData + "/cfg", 256 * 1024);
    ASSERT_TRUE(card.ok()) << card.error();
    vxtest::ServerProcess server;
    ASSERT_TRUE(server.start()) << readFile("/sandbox/server.stderr");
    auto c = server.client();
    const std::string one = R"({"id":1,"shortName":"n","longName":"node","universe":1,"ip":"10.66.0.2","port":6454})";
    const std::string two = R"({"id":2,"shortName":"t","longName":"two","universe":2,"ip":"10.66.0.3","port":6454})";
    const std::string oneChanged =
        R"({"id":1,"shortName":"m","longName":"moved","universe":5,"ip":"10.66.0.4","port":6454})";
    ASSERT_EQ(status(c->Post("/vx/v1/nodes/manual/add", one, "application/json")), 200);
    const std::string file = readFile(kData + "/cfg/nodes.json");

    ASSERT_TRUE(card.fill());
    const struct {
        const char *what;
        std::function<httplib::Result()> change;
        const char *reply;
    } refused[] = {
        {"add", [&] { return c->Post("/vx/v1/nodes/manual/add", two, "application/json"); },
         "Failed to add manual node"},
        {"update", [&] { return c->Post("/vx/v1/nodes/manual/update", oneChanged, "application/json"); },
         "Failed to update manual node"},
        {"remove", [&] { return c->Delete("/vx/v1/nodes/manual/remove/1"); }, "Failed to remove manual node"},
        {"remove all", [&] { return c->Delete("/vx/v1/nodes/manual/remove-all"); },
         "Failed to remove all manual nodes"},
    };
    for (const auto &k : refused) {
        auto r = k.change();
        EXPECT_EQ(body(r), "{\"Code\":500,\"Message\":\"" + std::string(k.reply) + "\"}") << k.what;
        EXPECT_EQ(body(c->Get("/vx/v1/nodes/manual/list")), "[" + one + "]") << k.what;
        EXPECT_EQ(readFile(kData + "/cfg/nodes.json"), file) << k.what;
    }

    // The recorder holds node 1 as it was and no node 2.
    card.unfill();
    EXPECT_EQ(status(c->Post("/vx/v1/nodes/manual/add", two, "application/json")), 200);
    EXPECT_EQ(status(c->Post("/vx/v1/nodes/manual/update", oneChanged, "application/json")), 200);
    EXPECT_EQ(status(c->Delete("/vx/v1/nodes/manual/remove/1")), 200);
    EXPECT_EQ(status(c->Post("/vx/v1/nodes/manual/add", one, "application/json")), 200);
    EXPECT_EQ(body(c->Get("/vx/v1/nodes/manual/list")), "[" + two + "," + one + "]");
    EXPECT_EQ(readFile(kData + "/cfg/nodes.json"),
              "{\"unicast_enabled\":false,\"auto_node_detection\":true,\"manualNodes\":[" + two + "," + one + "]}");
    server.stop();
    stopRecorder(*conn);
}

} // namespace
