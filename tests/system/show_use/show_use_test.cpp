// Record a show, play it, move it: the front end speaks only HTTP to the server
// (started as at boot on a freshly seeded data directory), a console in the peer
// namespace streams two universes to the device, and a node in the peer
// namespace receives what the player sends, with kernel receive timestamps.

#include "server_fixture.h"
#include "support.h"
#include "support/spacing.h"
#include "support/timestamped_node.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

using namespace vxtest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using Bytes = st::Bytes;

namespace {

const std::string kData = "/opt/vomira/data";
const std::string kPristine = "/sandbox/tmp/show-use-pristine";
constexpr int kCuelist = 7;
const std::string kCue = "effects/7/take1";

// The console's show: packet k on universe 0 (24 slots) or 1 (12 slots), its
// slots chosen so that halving them truncates (odd values, 255), sent after a
// gap of 15 ms or 75 ms in turn, so that the recorded spacing has a pattern a
// player that ignores it cannot reproduce.
constexpr int kPackets = 24;
int universeOf(int k) { return k % 2; }
int slotCount(int k) { return universeOf(k) == 0 ? 24 : 12; }
uint8_t slotOf(int k, int i) { return i == 0 ? 255 : static_cast<uint8_t>(k * 11 + i * 5 + 3); }
std::chrono::milliseconds gapBefore(int k) { return k % 2 ? 15ms : 75ms; }

Bytes showPacket(int k) {
    Bytes values;
    for (int i = 0; i < slotCount(k); ++i) values.push_back(slotOf(k, i));
    return st::art_dmx(universeOf(k), values, static_cast<uint8_t>(k + 1));
}

// One datagram as the node received it.
using Frame = testsupport::TimedDatagram;

// A UDP socket in the peer namespace on 0.0.0.0:6454 that stamps every datagram
// with its kernel receive time.
class Node : public testsupport::TimestampedNode {
public:
    Node() : TimestampedNode(st::peer_socket(6454)) {
        if (!stamped()) throw std::runtime_error("SO_TIMESTAMPNS refused");
    }
    // The next `count` ArtDmx frames, or fewer when a minute passed first.
    std::vector<Frame> next(std::size_t count) { return artDmx(count, std::chrono::minutes(1)); }
    // Whether an ArtDmx frame comes within the time.
    bool hears(std::chrono::milliseconds within) { return !artDmx(1, within).empty(); }
};

// The records of a cue file: the datagrams and the delay before each (0 for the first).
struct Cue {
    std::vector<Bytes> packets;
    std::vector<int64_t> delays;
    bool whole = true;
};

// Splits a cue file by its format: a datagram, then timing record and datagram pairs.
Cue readCue(const std::string &path) {
    const testsupport::CueRecords records = testsupport::splitCue(readFile(path));
    Cue cue;
    cue.packets = records.packets;
    for (std::size_t k = 0; k < records.packets.size(); ++k)
        cue.delays.push_back(k == 0 ? 0 : static_cast<int64_t>(records.delays[k - 1]));
    cue.whole = records.wellFormed && records.rest.empty();
    return cue;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// For a failure's message: each frame's universe, sequence and arrival (ms after
// the first), then the services' own lines about frames they could not send on.
std::string account(const std::vector<Frame> &frames) {
    std::string out = "frames (universe:sequence@ms):";
    for (const auto &f : frames)
        out += " " + std::to_string(f.universe()) + ":" + std::to_string(f.sequence()) + "@" +
               std::to_string((f.at - frames.front().at) / 1000000);
    std::istringstream log(vxtest::syslogText());
    for (std::string line; std::getline(log, line);)
        if (line.find("Failed to send") != std::string::npos || line.find("Can't send") != std::string::npos)
            out += "\n" + line;
    return out;
}

// Resets the data directory to the seeded one of the first boot.
void freshDataDir() {
    for (const auto &e : fs::directory_iterator(kData)) fs::remove_all(e.path());
    fs::copy(kPristine, kData, fs::copy_options::recursive);
}

class ShowUse : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!fs::exists(kPristine)) fs::copy(kData, kPristine, fs::copy_options::recursive);
    }

    void SetUp() override {
        freshDataDir();
        boot();
        console = st::peer_socket(0);
    }
    void TearDown() override {
        if (c) c->Put("/vx/v1/player/stop");
        if (console >= 0) ::close(console);
        server.stop();
    }

    // Starts the server as at boot and activates the shipped player, as the front end does.
    void boot() {
        ASSERT_TRUE(server.start()) << readFile("/sandbox/server.stderr");
        c = server.client();
        expect(c->Put("/vx/v1/renderers/activate/framecast"), 200);
    }

    static void expect(const httplib::Result &r, int status, const std::string &what = "") {
        ASSERT_TRUE(r) << what << ": no reply";
        ASSERT_EQ(r->status, status) << what << ": " << r->body;
    }
    void put(const std::string &path) { expect(c->Put(("/vx/v1" + path).c_str()), 200, path); }
    void post(const std::string &path, const std::string &body) {
        expect(c->Post(("/vx/v1" + path).c_str(), body, "application/json"), 200, path);
    }
    json get(const std::string &path) {
        auto r = c->Get(("/vx/v1" + path).c_str());
        if (!r || r->status != 200) return json();
        return json::parse(r->body, nullptr, false);
    }

    // The cuelist's entry in GET /player/status, or null.
    json cuelistStatus(int id) {
        json s = get("/player/status");
        if (s.is_object() && s["cuelists"].is_array())
            for (auto &e : s["cuelists"])
                if (e.value("id", -1) == id) return e;
        return json();
    }
    bool becomes(const std::string &status, std::chrono::milliseconds deadline = 15s) {
        return waitFor([&] { return cuelistStatus(kCuelist).value("status", "") == status; }, deadline);
    }

    // The front end writes the cuelist list and then the cuelist's one effect.
    void writeCuelist(bool loop, bool unique) {
        json list = json::array({{{"Id", kCuelist}, {"Name", "show"}, {"Loop", loop}, {"Unique", unique}}});
        post("/playlists", list.dump());
    }
    void addRecordedEffect() {
        json effect = {{"Id", 1},
                       {"path", kCue},
                       {"name", "take1"},
                       {"fps", -1},
                       {"uniceil", 1},
                       {"outputs", {"*:10.66.0.2:6454"}},
                       {"universes", {{{"id", 0}, {"zone", -1}}, {{"id", 1}, {"zone", -1}}}}};
        post("/pl/" + std::to_string(kCuelist), json::array({effect}).dump());
    }

    static bool isPollReply(const Frame &f) {
        return f.bytes.size() >= 10 && std::memcmp(f.bytes.data(), "Art-Net\0\x00\x21", 10) == 0;
    }

    // The recorder has handled every datagram sent before this.
    void fence(Node &node) {
        ASSERT_TRUE(st::synced_with_recorder(node.fd(), "10.66.0.1")) << "the recorder did not answer the poll after the show";
    }

    // The player's frames reach the node through the recorder, which sends them on
    // from its socket before it handles what it read with them, and answers a poll
    // from that socket: once the answer to a poll sent now is in, every frame the
    // player sent before has come. So the frames of a show that has ended (or been
    // paused or stopped) are all taken, and no more, whatever the machine's load did
    // to their spacing. At least `atLeast` are awaited as well, up to a minute, for a
    // frame the kernel handed on after the answer. The ArtDmx frames in order of arrival.
    std::vector<Frame> framesSentSoFar(Node &node, std::size_t atLeast = 0) {
        std::vector<Frame> got;
        Frame f;
        while (node.receive(f, 0)) // a former poll's answers must not end this one
            if (f.isArtDmx()) got.push_back(f);
        st::send_to(node.fd(), st::art_poll(), "10.66.0.1", 6454);
        bool answered = false;
        const auto end = std::chrono::steady_clock::now() + 60s;
        while ((!answered || got.size() < atLeast) && std::chrono::steady_clock::now() < end) {
            if (!node.receive(f, 50)) continue;
            if (f.isArtDmx()) got.push_back(f);
            else if (isPollReply(f)) answered = true;
        }
        EXPECT_TRUE(answered) << "the recorder did not answer the poll";
        return got;
    }

    // Plays the cuelist to its natural end: the player has sent every frame once
    // it reports the cuelist idle (the stop it signals goes after the play's request).
    std::vector<Frame> playToTheEnd(Node &node, std::size_t frames) {
        node.drain();
        put("/player/pl/7/play");
        EXPECT_TRUE(becomes("idle", 60s)) << get("/player/status").dump();
        return framesSentSoFar(node, frames);
    }

    // The whole recording as the front end does it: the cuelist, the grabber
    // started into it, the console's show, the grabber stopped, the cue added.
    void recordShow(Node &node, bool loop = false, bool unique = true) {
        writeCuelist(loop, unique);
        put("/grabber/pl/" + std::to_string(kCuelist) + "/start/take1");
        json st = get("/grabber/status");
        ASSERT_TRUE(st.is_object()) << "GET /grabber/status";
        EXPECT_NE(st.value("status", ""), "off");
        for (int k = 0; k < kPackets; ++k) {
            if (k) std::this_thread::sleep_for(gapBefore(k));
            st::send_to(console, showPacket(k), "10.66.0.1", 6454);
        }
        fence(node);
        put("/grabber/stop");
        EXPECT_EQ(get("/grabber/status").value("status", ""), "off");
        addRecordedEffect();
    }

    ServerProcess server;
    std::unique_ptr<httplib::Client> c;
    int console = -1;
};

// The node's frames against the cue's packets at one brightness: every frame in
// order, its header as recorded, its slots scaled (v * b / 100, truncated).
void expectFrames(const std::vector<Frame> &seen, const Cue &cue, int brightness) {
    ASSERT_EQ(seen.size(), cue.packets.size()) << "the node did not receive every frame";
    for (std::size_t k = 0; k < seen.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        const Bytes &want = cue.packets[k];
        const Bytes &got = seen[k].bytes;
        ASSERT_GE(got.size(), want.size());
        EXPECT_TRUE(std::equal(want.begin(), want.begin() + 18, got.begin())) << "header differs";
        for (std::size_t i = 18; i < want.size(); ++i)
            EXPECT_EQ(got[i], want[i] * brightness / 100) << "slot " << i - 18;
    }
}

TEST_F(ShowUse, RecordingHoldsEveryPacketOfTheConsoleInOrderWithItsTiming) {
    Node node;
    recordShow(node);

    // The recorder's latest recording is the new cue.
    auto r = c->Get("/vx/v1/grabber/latest");
    expect(r, 200, "GET /grabber/latest");
    json latest = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(latest.is_object()) << r->body;
    EXPECT_EQ(latest.value("filename", ""), kData + "/" + kCue);
    EXPECT_EQ(latest.value("empty", true), false);
    EXPECT_EQ(latest.value("uniceil", -1), 1);
    std::vector<int> universes = latest.value("universes", std::vector<int>{});
    std::sort(universes.begin(), universes.end());
    EXPECT_EQ(universes, (std::vector<int>{0, 1}));

    // The cuelist shows the cue: its effect, and one item in the list.
    json effects = get("/pl/" + std::to_string(kCuelist));
    ASSERT_TRUE(effects.is_array() && effects.size() == 1) << effects.dump();
    EXPECT_EQ(effects[0].value("path", ""), kCue);
    EXPECT_EQ(effects[0].value("Id", 0), 1);
    json list = get("/playlists");
    ASSERT_TRUE(list.is_array() && list.size() == 1) << list.dump();
    EXPECT_EQ(list[0].value("Id", 0), kCuelist);
    EXPECT_EQ(list[0].value("Items", 0), 1);

    // The cue file: every datagram byte for byte in the order sent, each after
    // a timing record with the time since the one before.
    const Cue cue = readCue(kData + "/" + kCue);
    EXPECT_TRUE(cue.whole) << "the cue file is not a sequence of whole records";
    ASSERT_EQ(cue.packets.size(), static_cast<std::size_t>(kPackets));
    for (int k = 0; k < kPackets; ++k) EXPECT_EQ(cue.packets[k], showPacket(k)) << "packet " << k;
    // The gaps alternate 75 ms and 15 ms. The recorder measures when it found
    // the datagram, so a loaded machine can stretch or squeeze single gaps; the
    // medians of the two kinds stay apart and near the sent gaps, while a
    // recorder writing no time, a fixed one or milliseconds fails.
    std::vector<double> longGaps, shortGaps;
    for (int k = 1; k < kPackets; ++k) {
        EXPECT_GE(cue.delays[k], 0) << "packet " << k;
        (gapBefore(k) == 75ms ? longGaps : shortGaps).push_back(cue.delays[k] / 1e6);
    }
    std::printf("recorded gaps: long %.3f ms, short %.3f ms\n", median(longGaps), median(shortGaps));
    EXPECT_GT(median(longGaps), 50.0);
    EXPECT_LT(median(longGaps), 150.0);
    EXPECT_LT(median(shortGaps), 45.0);
    EXPECT_GT(median(longGaps) - median(shortGaps), 30.0);
}

TEST_F(ShowUse, PlayReachesTheNodeScaledAtTheBoostedSpacingAndEndsByItself) {
    Node node;
    recordShow(node);
    const Cue cue = readCue(kData + "/" + kCue);
    ASSERT_EQ(cue.packets.size(), static_cast<std::size_t>(kPackets));

    put("/player/pl/7/brightness/50");
    put("/player/pl/7/speed-boost/100");
    node.drain();
    put("/player/pl/7/play");
    json st = cuelistStatus(kCuelist);
    EXPECT_EQ(st.value("brightness", -1), 50) << st.dump();
    EXPECT_EQ(st.value("speedBoost", -1), 100) << st.dump();

    // The natural end of a cuelist that does not loop: idle again, every frame sent.
    ASSERT_TRUE(becomes("idle", 60s)) << get("/player/status").dump();
    const std::vector<Frame> seen = framesSentSoFar(node, kPackets);
    expectFrames(seen, cue, 50);
    ASSERT_EQ(seen.size(), cue.packets.size());

    // Speed boost 100 halves every recorded delay. The kernel timestamps show
    // the spacing the device kept against the boosted schedule (frame k due at
    // due[k] ms after the first), pair by pair, so that a stall of the loaded
    // machine cannot decide it: some two frames 150 ms apart on it must have kept
    // it (a player that ignores the boost puts every pair twice as far apart, one
    // that applies it twice half as far, one that does not wait at no distance).
    for (const auto &f : seen) ASSERT_GE(f.at, 0) << "no kernel receive timestamp";
    std::vector<double> due(kPackets, 0.0), late(kPackets, 0.0), arrival(kPackets, 0.0);
    for (int k = 1; k < kPackets; ++k) due[k] = due[k - 1] + cue.delays[k] / 2e6;
    for (int k = 0; k < kPackets; ++k) arrival[k] = (seen[k].at - seen[0].at) / 1e6;
    const testsupport::Spacing spacing = testsupport::spacing(arrival, due, 150);
    std::printf("played %.3f s of %.3f s boosted; pairs 150 ms apart that kept the boosted spacing: %zu of %zu, "
                "median ratio %.3f\n",
                arrival.back() / 1e3, due.back() / 1e3, spacing.kept(), spacing.ratios.size(), spacing.median());
    EXPECT_GT(spacing.kept(), 0u) << "no two frames kept the boosted spacing; median ratio " << spacing.median()
                                  << " (2: the boost was not applied, 0.5: applied twice, 0: the player did not wait)";
    // Each frame against the boosted schedule, from the earliest fit (no frame
    // leaves early), printed for the record but not judged: the render thread
    // spins, yielding, to each due time, so on a busy machine it waits out a
    // round of the run queue after a burst, and every frame after a short gap
    // can come a round late; a bare spinning loop on the same schedule does the
    // same there. The exact spacing, packet by packet, is held by the engine's
    // tests on a controlled clock, and the lateness of the whole path against a
    // plain sender in the same window by the whole-path benchmark.
    double origin = 1e300;
    for (int k = 0; k < kPackets; ++k) origin = std::min(origin, arrival[k] - due[k]);
    double leastAfterLong = 1e300, leastAfterShort = 1e300;
    for (int k = 0; k < kPackets; ++k) {
        late[k] = arrival[k] - due[k] - origin;
        if (k == 0) continue;
        double &least = gapBefore(k) == 75ms ? leastAfterLong : leastAfterShort;
        least = std::min(least, late[k]);
    }
    std::printf("least late: after a long gap %.2f ms, after a short gap %.2f ms; median late %.2f ms\n",
                leastAfterLong, leastAfterShort, median(late));

    // Nothing plays any more.
    EXPECT_TRUE(waitFor([&] { return get("/player/status").value("state", "") == "stop"; }));
}

TEST_F(ShowUse, ZonesRestrictTheUniversesTheNodeReceives) {
    Node node;
    recordShow(node);
    const Cue cue = readCue(kData + "/" + kCue);
    ASSERT_EQ(cue.packets.size(), static_cast<std::size_t>(kPackets));

    // Universe 0 into a zone of four slots, universe 1 skipped.
    post("/zones/add", R"({"id":3,"name":"front","priority":2,"channels":[1,2,5,30]})");
    put("/pl/assign-zone/7,1,0,3");
    put("/pl/skip-universe/7,1,1");
    json effects = get("/pl/7");
    ASSERT_TRUE(effects.is_array() && effects.size() == 1) << effects.dump();
    EXPECT_EQ(effects[0]["universes"], json::parse(R"([{"id":0,"zone":3},{"id":1,"zone":-2}])"));

    // Only universe 0 is sent; in it only the zone's slots within the packet
    // (1, 2 and 5; 30 is beyond its 24 slots) are written, the rest stay 0.
    std::vector<const Bytes *> want;
    for (const auto &p : cue.packets)
        if (((p[14] | (p[15] << 8))) == 0) want.push_back(&p);
    const std::vector<Frame> seen = playToTheEnd(node, want.size());
    ASSERT_EQ(seen.size(), want.size()) << account(seen);
    for (std::size_t k = 0; k < seen.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        const Bytes &p = *want[k];
        const Bytes &got = seen[k].bytes;
        ASSERT_GE(got.size(), p.size());
        EXPECT_TRUE(std::equal(p.begin(), p.begin() + 18, got.begin()));
        for (std::size_t i = 0; i + 18 < p.size(); ++i) {
            const bool inZone = i == 1 || i == 2 || i == 5;
            EXPECT_EQ(got[18 + i], inZone ? p[18 + i] : 0) << "slot " << i;
        }
    }

    // Zones change again once nothing plays; with the zone gone the universe
    // plays unrestricted.
    expect(c->Delete("/vx/v1/zones/remove/3"), 200, "remove zone");
    effects = get("/pl/7");
    EXPECT_EQ(effects[0]["universes"], json::parse(R"([{"id":0,"zone":-1},{"id":1,"zone":-2}])"));
    const std::vector<Frame> again = playToTheEnd(node, want.size());
    ASSERT_EQ(again.size(), want.size()) << account(again);
    for (std::size_t k = 0; k < again.size(); ++k)
        EXPECT_TRUE(std::equal(want[k]->begin(), want[k]->end(), again[k].bytes.begin())) << "frame " << k;
}

TEST_F(ShowUse, PauseHoldsTheShowResumeContinuesItStopEndsIt) {
    Node node;
    // Looping and not unique: a play of the paused cuelist resumes it.
    recordShow(node, true, false);
    const Cue cue = readCue(kData + "/" + kCue);
    ASSERT_EQ(cue.packets.size(), static_cast<std::size_t>(kPackets));

    node.drain();
    put("/player/pl/7/play");
    std::vector<Frame> before = node.next(4);
    ASSERT_EQ(before.size(), 4u);
    // Zones do not change while a cuelist plays.
    auto r = c->Post("/vx/v1/zones/add", R"({"id":9,"name":"late","channels":[0]})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, R"({"Code":500,"Message":"Failed to add zone"})");
    EXPECT_EQ(get("/zones/list"), json::array());
    put("/player/pl/7/pause");
    EXPECT_TRUE(becomes("pause"));
    EXPECT_EQ(get("/player/status").value("state", ""), "stop");
    // The frames sent before the pause took hold may still be on their way; after
    // them the node hears nothing while the pause lasts (the show's longest gap is 75 ms).
    for (auto &f : framesSentSoFar(node)) before.push_back(std::move(f));
    EXPECT_FALSE(node.hears(600ms)) << "frames arrived during the pause";
    const int held = before.back().sequence();

    put("/player/pl/7/play");
    EXPECT_TRUE(becomes("play"));
    const std::vector<Frame> resumed = node.next(3);
    ASSERT_EQ(resumed.size(), 3u) << "no frames after the resume";
    // The show goes on with the packet after the one it was held at.
    EXPECT_EQ(resumed[0].sequence(), held % kPackets + 1) << "held at " << held;
    for (std::size_t k = 1; k < resumed.size(); ++k)
        EXPECT_EQ(resumed[k].sequence(), resumed[k - 1].sequence() % kPackets + 1);

    put("/player/pl/7/stop");
    EXPECT_TRUE(becomes("idle"));
    framesSentSoFar(node); // the last frames on their way
    EXPECT_FALSE(node.hears(600ms)) << "frames arrived after the stop";
}

TEST_F(ShowUse, ExportedShowPlaysTheSameFramesOnAFreshDevice) {
    Node node;
    recordShow(node);
    post("/zones/add", R"({"id":4,"name":"wash","priority":1,"channels":[0,1,2]})");
    const std::string cueBytes = readFile(kData + "/" + kCue);
    const std::string listBefore = get("/playlists").dump();

    auto r = c->Get("/vx/v1/playlists/export");
    expect(r, 200, "export");
    EXPECT_EQ(r->get_header_value("Content-Disposition"), "attachment; filename=\"cuelists.vx\"");
    const std::string archive = r->body;
    ASSERT_GT(archive.size(), 2u);
    EXPECT_EQ(static_cast<uint8_t>(archive[0]), 0x1f);
    EXPECT_EQ(static_cast<uint8_t>(archive[1]), 0x8b);

    // A fresh device: the seeded data directory, a new server start.
    server.stop();
    freshDataDir();
    boot();
    ASSERT_FALSE(fileExists(kData + "/" + kCue));
    json empty = get("/playlists");
    EXPECT_TRUE(empty.is_null() || empty.empty()) << empty.dump();

    httplib::MultipartFormDataItems items = {{"file", archive, "cuelists.vx", "application/gzip"}};
    expect(c->Post("/vx/v1/playlists/import", items), 200, "import");
    EXPECT_EQ(readFile(kData + "/" + kCue), cueBytes);
    EXPECT_EQ(get("/playlists").dump(), listBefore);
    json zones = get("/zones/list");
    ASSERT_TRUE(zones.is_array() && zones.size() == 1) << zones.dump();
    EXPECT_EQ(zones[0].value("id", -1), 4);

    const Cue cue = readCue(kData + "/" + kCue);
    ASSERT_EQ(cue.packets.size(), static_cast<std::size_t>(kPackets));
    expectFrames(playToTheEnd(node, kPackets), cue, 100);
}

} // namespace
