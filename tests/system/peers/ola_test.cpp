// OLA's daemon with its Art-Net plugin, in the peer namespace, as the two peers of
// a show: the console whose output the device records into a cue file through the
// HTTP API, and the node whose universe receives, frame for frame, what the device
// plays from a cue file. olad refuses to run as root, so it runs in a nested user
// namespace with its configuration in a temporary directory.

#include "peers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

using namespace std::chrono_literals;
using peers::Frame;
using peers::kData;
using peers::peer;

namespace {

class OlaPeer : public ::testing::Test {
protected:
    void SetUp() override {
        st::app();
        dir = "/sandbox/tmp/ola-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_EQ(0, st::run("mkdir -p " + dir + " && chmod 777 " + dir));
        const char *off[] = {"dummy", "e131", "espnet", "ftdidmx", "gpio", "karate", "kinet",
                             "milinst", "opendmx", "openpixelcontrol", "osc", "pathport",
                             "renard", "sandnet", "shownet", "spi", "stageprofi", "uartdmx",
                             "usbdmx", "usbserial"};
        for (const char *plugin : off) st::write_file(dir + "/ola-" + plugin + ".conf", "enabled = false\n");
        st::write_file(dir + "/ola-artnet.conf",
                       "enabled = true\nip = 10.66.0.2\nshort_name = OLA Peer\n"
                       "long_name = OLA peer node\nnet = 0\nsubnet = 0\noutput_ports = 4\n"
                       "always_broadcast = false\nuse_limited_broadcast = false\n"
                       "use_loopback = false\n");
        // Its log (standard error) goes to olad.log.
        olad = sandbox_test::start_peer({"sh", "-c",
                                         "exec unshare --user --map-user=1000 --map-group=1000 olad -c " + dir +
                                             " --no-http --no-register-with-dns-sd -l 3 2>&1"},
                                        dir + "/olad.log");
        // The Art-Net device of olad, once its plugin has started.
        ASSERT_TRUE(st::wait_for([&] {
            std::smatch m;
            const std::string info = peer("ola_dev_info");
            if (std::regex_search(info, m, std::regex("Device (\\d+): ArtNet"))) device = m[1];
            return !device.empty();
        }, 30000)) << st::read_file(dir + "/olad.log");
    }

    void TearDown() override {
        server.stop();
        olad.stop();
    }

    void startServer() {
        ASSERT_TRUE(server.start()) << vxtest::readFile("/sandbox/server.stderr");
        c = server.client();
    }

    sandbox_test::Child olad;
    std::string dir, device;
    vxtest::ServerProcess server;
    std::unique_ptr<httplib::Client> c;
};

std::string csv(const std::vector<std::uint8_t> &values) {
    std::string s;
    for (std::size_t i = 0; i < values.size(); ++i) s += (i ? "," : "") + std::to_string(values[i]);
    return s;
}

// Consecutive equal frames as one: a sender may repeat a frame, never reorder.
std::vector<Frame> distinct(const std::vector<Frame> &frames) {
    std::vector<Frame> out;
    for (const Frame &f : frames)
        if (out.empty() || !(out.back() == f)) out.push_back(f);
    return out;
}

TEST_F(OlaPeer, ConsoleOutputIsRecordedSlotForSlot) {
    peers::writeDeviceData("from-ola");
    startServer();
    // OLA universe 0 goes out of output port 1 to the Art-Net nodes of port-address 0,
    // once OLA has found the device among them (the device answers OLA's polls).
    peer("ola_patch -d " + device + " -p 1 -u 0");
    ASSERT_TRUE(st::wait_for([&] { return peer("ola_artnet -d " + device + " -u 0").find("10.66.0.1") != std::string::npos; },
                             30000))
        << peer("ola_artnet -d " + device + " -u 0");

    auto r = c->Put("/vx/v1/grabber/pl/5/start/from-ola");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;

    // The show: 12 full frames, one every 40 ms, streamed by one OLA client.
    constexpr int kFrames = 12;
    std::vector<Frame> sent;
    std::string lines;
    for (int k = 0; k < kFrames; ++k) {
        sent.push_back(peers::showFrame(k, 512));
        lines += csv(sent.back().values) + "\n";
    }
    st::write_file(dir + "/show.txt", lines);
    const std::string out =
        peer("bash -c 'while read -r l; do echo \"$l\"; sleep 0.04; done < " + dir + "/show.txt | ola_streaming_client -u 0'");

    // The recorder writes through a buffer: a closing frame, sent until the file
    // holds more than the show's bytes, proves the whole show reached the file.
    const Frame closing{0, std::vector<std::uint8_t>(512, 238)};
    const std::string cue = kData + "/effects/5/from-ola";
    const std::size_t showBytes = 530 + (kFrames - 1) * (18 + 530);
    EXPECT_TRUE(st::wait_for([&] {
        peer("ola_streaming_client -u 0 -d " + csv(closing.values));
        return vxtest::readFile(cue).size() > showBytes;
    }, 30000)) << out;

    r = c->Put("/vx/v1/grabber/stop");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;

    std::vector<Frame> recorded = distinct(peers::readCue(cue));
    for (std::size_t i = 0; i < recorded.size(); ++i)
        if (recorded[i] == closing) {
            recorded.resize(i);
            break;
        }
    ASSERT_EQ(recorded.size(), sent.size());
    for (std::size_t k = 0; k < sent.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(recorded[k].universe, 0);
        EXPECT_EQ(recorded[k].values, sent[k].values);
    }
}

// The frames of an ola_recorder show file ("OLA Show", then per change a line
// "<universe> <slot>,<slot>,..." and a line with the milliseconds to the next).
// The delays are left out: they are taken where OLA's client gets the change,
// after olad's own scheduling; the spacing is checked on the wire instead.
std::vector<Frame> readOlaShow(const std::string &path) {
    std::vector<Frame> out;
    std::istringstream in(st::read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        // The header and the delay lines hold no space.
        if (line.find(' ') == std::string::npos) continue;
        std::istringstream fields(line);
        int universe = 0;
        std::string data;
        if (!(fields >> universe >> data)) continue;
        Frame f;
        f.universe = universe;
        std::istringstream values(data);
        std::string v;
        while (std::getline(values, v, ',')) f.values.push_back(static_cast<std::uint8_t>(std::stoi(v)));
        out.push_back(f);
    }
    return out;
}

TEST_F(OlaPeer, NodeReceivesThePlayedCueFrameForFrame) {
    constexpr int kFrames = 20, kSpacingMs = 40;
    std::vector<Frame> cue;
    for (int k = 0; k < kFrames; ++k) cue.push_back(peers::showFrame(k, 512));
    peers::writeDeviceData("to-ola");
    vxtest::writeFile(kData + "/effects/5/to-ola", peers::cueFile(cue, kSpacingMs));
    startServer();

    // Art-Net universe 0 from the network comes into OLA universe 0 through input
    // port 0; ola_recorder records every change of that universe.
    peer("ola_patch -d " + device + " -p 0 -i -u 0");
    const std::string show = dir + "/received.show";
    sandbox_test::Child recorder =
        sandbox_test::start_peer({"ola_recorder", "-r", show, "-u", "0"}, dir + "/recorder.log");
    ASSERT_TRUE(st::wait_for([&] { return st::read_file(dir + "/olad.log").find("Added sink client") != std::string::npos; },
                             10000))
        << st::read_file(dir + "/olad.log");

    auto r = c->Put("/vx/v1/player/pl/5/play");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_TRUE(vxtest::waitFor([&] { return peers::cuelistState(*c) == "idle"; }, 20s)) << peers::cuelistState(*c);
    // ola_recorder writes its show as it goes and ends on an interrupt.
    EXPECT_TRUE(vxtest::waitFor([&] { return readOlaShow(show).size() >= cue.size(); }, 10s));
    recorder.signal(SIGINT);
    EXPECT_EQ(recorder.wait(10s), 0) << st::read_file(dir + "/recorder.log");

    const std::vector<Frame> received = readOlaShow(show);
    ASSERT_EQ(received.size(), cue.size()) << st::read_file(show).substr(0, 2000);
    for (std::size_t k = 0; k < cue.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(received[k].universe, 0);
        EXPECT_EQ(received[k].values, cue[k].values);
    }
}

} // namespace
