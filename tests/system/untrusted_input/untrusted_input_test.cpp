// Input from outside read as what it says, with the real programs started as at
// boot on a seeded data directory: a cuelist's output addresses as a node page
// shows them, Content-Types that only begin like a multipart form on the server's
// socket, and a sender's ArtDmx with the top bit of its Net byte set, recorded and
// played. The node at 10.66.0.2 listens on its own address alone, so it counts
// only what is sent to it (not the broadcasts of a player with no output for a
// universe).

#include "server_fixture.h"
#include "support.h"

#include <corvid/ArtNetWire.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using Bytes = st::Bytes;

namespace {

const std::string kData = "/opt/vomira/data";
const std::string kPristine = "/sandbox/tmp/untrusted-input-pristine";
constexpr int kFrames = 20;

bool isArtDmx(const Bytes &p) { return p.size() >= 18 && std::memcmp(p.data(), "Art-Net\0\x00\x50", 10) == 0; }
bool isPollReply(const Bytes &p) { return p.size() >= 10 && std::memcmp(p.data(), "Art-Net\0\x00\x21", 10) == 0; }

// Frame k of a show: 24 slots that differ from those of every other frame.
Bytes slotsOf(int k) {
    Bytes values;
    for (int i = 0; i < 24; ++i) values.push_back(static_cast<std::uint8_t>(k * 37 + i * 11 + 3));
    return values;
}
Bytes slotsIn(const Bytes &frame) {
    const std::size_t n = frame.size() >= 18 ? std::min<std::size_t>(frame.size() - 18, frame[16] << 8 | frame[17]) : 0;
    return Bytes(frame.begin() + 18, frame.begin() + 18 + static_cast<long>(n));
}

// The Art-Net node at 10.66.0.2.
class Node {
public:
    Node() : fd_(st::peer_socket(6454, "10.66.0.2")) {}
    ~Node() { ::close(fd_); }
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;

    // The ArtDmx frames that came before the recorder answered a poll sent now:
    // it sends the player's frames on from the socket it answers polls from,
    // before it handles what it read with them, so these are all the frames the
    // player sent so far, whatever the machine's load did to their spacing.
    std::vector<Bytes> framesSoFar() {
        std::vector<Bytes> got;
        const auto end = std::chrono::steady_clock::now() + 60s;
        auto resend = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < end) {
            if (std::chrono::steady_clock::now() >= resend) {
                st::send_to(fd_, st::art_poll(), "10.66.0.1", 6454);
                resend = std::chrono::steady_clock::now() + 2s;
            }
            Bytes p;
            if (!st::receive(fd_, p, 100)) continue;
            if (isArtDmx(p)) got.push_back(p);
            else if (isPollReply(p)) return got;
        }
        ADD_FAILURE() << "the recorder did not answer the poll";
        return got;
    }

private:
    int fd_;
};

class UntrustedInput : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!fs::exists(kPristine)) fs::copy(kData, kPristine, fs::copy_options::recursive);
    }
    void SetUp() override {
        for (const auto &e : fs::directory_iterator(kData)) fs::remove_all(e.path());
        fs::copy(kPristine, kData, fs::copy_options::recursive);
        vxtest::writeFile("/sandbox/syslog.log", "");
        ASSERT_TRUE(server.start()) << vxtest::readFile("/sandbox/server.stderr");
        c = server.client();
        put("/renderers/activate/framecast");
    }
    void TearDown() override {
        if (c) c->Put("/vx/v1/player/stop");
        server.stop();
    }

    void put(const std::string &path) {
        auto r = c->Put(("/vx/v1" + path).c_str());
        ASSERT_TRUE(r) << path;
        ASSERT_EQ(r->status, 200) << path << ": " << r->body;
    }
    void post(const std::string &path, const std::string &body) {
        auto r = c->Post(("/vx/v1" + path).c_str(), body, "application/json");
        ASSERT_TRUE(r) << path;
        ASSERT_EQ(r->status, 200) << path << ": " << r->body;
    }
    // One cuelist that plays its one cue once to these outputs.
    void writeCuelist(int id, const std::string &cue, const json &outputs) {
        post("/playlists", json::array({{{"Id", id}, {"Name", "show"}, {"Loop", false}}}).dump());
        post("/pl/" + std::to_string(id),
             json::array({{{"Id", 1}, {"path", cue}, {"name", "cue"}, {"fps", -1}, {"outputs", outputs},
                           {"universes", {{{"id", 0}, {"zone", -1}}}}}})
                 .dump());
    }
    // Plays the cuelist to its end; the frames the node received.
    std::vector<Bytes> playToTheEnd(int id, Node &node) {
        put("/player/pl/" + std::to_string(id) + "/play");
        EXPECT_TRUE(vxtest::waitFor([&] { return vxtest::cuelistState(*c, id) == "idle"; }, 60s))
            << vxtest::cuelistState(*c, id);
        return node.framesSoFar();
    }

    vxtest::ServerProcess server;
    std::unique_ptr<httplib::Client> c;
};

TEST_F(UntrustedInput, ZeroPaddedOutputAddressReachesItsNodeAndNoOtherFormIsTaken) {
    std::string cue;
    for (int k = 0; k < kFrames; ++k) {
        if (k) {
            std::uint8_t t[18];
            corvid::wire::timing_record(20'000'000, t);
            cue.append(reinterpret_cast<const char *>(t), sizeof t);
        }
        const Bytes p = st::art_dmx(0, slotsOf(k), static_cast<std::uint8_t>(k + 1));
        cue.append(p.begin(), p.end());
    }
    vxtest::writeFile(kData + "/effects/5/padded", cue);
    // Forms a lenient reader takes for other hosts (10.0.0.2, 10.0.0.2, 10.0.0.1).
    const std::vector<std::string> refused = {"0x0a.0.0.2", "167772162", "10.1"};
    json outputs = {"*:010.066.000.002:6454"};
    for (const auto &a : refused) outputs.push_back("*:" + a + ":6454");
    writeCuelist(5, "effects/5/padded", outputs);

    Node node;
    const std::vector<Bytes> got = playToTheEnd(5, node);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kFrames)) << "frames the node at 10.66.0.2 received";
    for (int k = 0; k < kFrames; ++k) EXPECT_EQ(slotsIn(got[k]), slotsOf(k)) << "frame " << k;
    for (const auto &a : refused)
        EXPECT_TRUE(vxtest::syslogHas("[PlaylistParser::parse_effects] Invalid ip specified in output (" + a + ")"))
            << a;
}

TEST_F(UntrustedInput, ContentTypesThatOnlyBeginLikeAMultipartFormSmuggleNoRequest) {
    // The head of a part, then a request inside a 20,000-byte body. The server
    // has read all of the first piece before the rest comes: a reader that gave
    // up after the part's head would next read the request inside.
    const std::string part = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.vx\"\r\n\r\n";
    const std::string inside = "GET /vx/v1/player/status HTTP/1.1\r\nHost: device\r\n\r\n";
    std::string rest = inside;
    rest.append(20000 - part.size() - inside.size(), 'a');
    // After the body, the connection's last request.
    rest += "GET /vx/v1/zones/list HTTP/1.1\r\nHost: device\r\nConnection: close\r\n\r\n";
    struct Case {
        const char *type;
        const char *path;
        std::vector<std::string> replies; // "code" or "code body", in order
    };
    const Case cases[] = {
        // Not a multipart form: the body as it is, which holds no archive.
        {"multipart/form-dataX; boundary=XyZ", "/playlists/import",
         {R"(400 {"Code":400,"Message":"Invalid HTTP request format"})", "200"}},
        {"multipart/form-data,boundary=XyZ", "/group/icon",
         {R"(400 {"Code":400,"Message":"Incorrect FORM request, no 'icon' field"})", "200"}},
        {"multipart/form-dataX; boundary=XyZ", "/no/such/route", {"404", "200"}},
        {"multipart/form-data,boundary=XyZ", "/system/datetime", {"400", "200"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.type) + " to " + k.path);
        const std::string head = std::string("POST /vx/v1") + k.path + " HTTP/1.1\r\nHost: device\r\nContent-Type: " +
                                 k.type + "\r\nContent-Length: 20000\r\n\r\n";
        const auto replies = vxtest::splitReplies(vxtest::sendInPieces(server.port(), {head + part, rest}));
        for (const auto &r : replies) {
            EXPECT_FALSE(vxtest::headMentions(r, "exception")) << r.head;
            EXPECT_EQ(r.body.find("\"cuelists\""), std::string::npos) << "the request inside the body was answered";
        }
        EXPECT_EQ(vxtest::describeLike(replies, k.replies), k.replies);
    }
}

TEST_F(UntrustedInput, NetByteWithItsTopBitSetIsRecordedAndPlayedAsItsUniverse) {
    post("/playlists", R"([{"Id":6,"Name":"take","Loop":false}])");
    put("/grabber/pl/6/start/take");
    // A console that sets bit 7 of Net: the port-address is universe 0.
    const int console = st::peer_socket(0);
    for (int k = 0; k < kFrames; ++k) {
        if (k) std::this_thread::sleep_for(10ms);
        Bytes p = st::art_dmx(0, slotsOf(k), static_cast<std::uint8_t>(k + 1));
        p[15] = 0x80;
        st::send_to(console, p, "10.66.0.1", 6454);
    }
    ASSERT_TRUE(st::synced_with_recorder(console, "10.66.0.1")) << "the recorder did not answer the poll";
    ::close(console);
    put("/grabber/stop");
    auto r = c->Get("/vx/v1/grabber/latest");
    ASSERT_TRUE(r);
    const json latest = json::parse(r->body, nullptr, false);
    EXPECT_EQ(latest.value("universes", std::vector<int>{}), std::vector<int>{0}) << r->body;

    // Played to an output of universe 0 alone.
    writeCuelist(6, "effects/6/take", {"0:10.66.0.2:6454"});
    Node node;
    const std::vector<Bytes> got = playToTheEnd(6, node);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kFrames)) << "frames the output of universe 0 received";
    for (int k = 0; k < kFrames; ++k) EXPECT_EQ(slotsIn(got[k]), slotsOf(k)) << "frame " << k;
}

} // namespace
