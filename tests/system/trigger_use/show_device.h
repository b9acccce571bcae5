#pragma once

// The device as a front end and the LAN meet it: the server started as at boot,
// driven only over HTTP; a console (peer namespace) that streams Art-Net into the
// device; a node (peer namespace, 10.66.0.2:6454) that receives what the player
// sends. A show is recorded through the API into cuelists that play to the node.

#include "server_fixture.h"
#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace triggeruse {

using namespace std::chrono_literals;

constexpr int kNodePort = 6454;

// Slot 2 of every recorded frame; slot 1 counts 10, 11, ... per frame.
constexpr std::uint8_t kMarker = 99;
constexpr int kFrames = 20;

inline const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

class ShowDevice : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (console >= 0) ::close(console);
        if (node >= 0) ::close(node);
        server.stop();
    }

    // Boots the server with the command line of the device, optionally wrapped.
    void boot(const vxtest::ServerProcess::Options &options = {})
    {
        ASSERT_TRUE(server.start(options)) << vxtest::readFile("/sandbox/server.stderr");
        http = server.client();
        console = st::peer_socket(0);
        node = st::peer_socket(kNodePort);
        ASSERT_GE(console, 0);
        ASSERT_GE(node, 0);
    }

    int put(const std::string &path)
    {
        auto r = http->Put(("/vx/v1" + path).c_str());
        return r ? r->status : -1;
    }
    int post(const std::string &path, const std::string &body)
    {
        auto r = http->Post(("/vx/v1" + path).c_str(), body, "application/json");
        return r ? r->status : -1;
    }
    std::string get(const std::string &path)
    {
        auto r = http->Get(("/vx/v1" + path).c_str());
        return r && r->status == 200 ? r->body : "";
    }

    // Creates the cuelists (looping), records the console's stream into the first
    // through the grabber, and gives every cuelist that recording as its one
    // effect, played to the node.
    void recordShow(const std::vector<int> &ids)
    {
        ASSERT_EQ(put("/renderers/activate/framecast"), 200);
        std::string list = "[";
        for (int id : ids)
            list += (list.size() > 1 ? "," : "") + std::string(R"({"Id":)") + std::to_string(id) +
                    R"(,"Name":"show )" + std::to_string(id) + R"(","Loop":true})";
        ASSERT_EQ(post("/playlists", list + "]"), 200);

        // A new cue name for every recording of the process.
        static int takes = 0;
        const std::string name = "take" + std::to_string(++takes);
        const std::string first = std::to_string(ids.front());
        ASSERT_EQ(put("/grabber/pl/" + first + "/start/" + name), 200);
        for (int i = 0; i < kFrames; ++i) {
            st::send_to(console, st::art_dmx(0, {static_cast<std::uint8_t>(10 + i), kMarker, 0, 0},
                                             static_cast<std::uint8_t>(i + 1)),
                        "10.66.0.1", 6454);
            std::this_thread::sleep_for(25ms);
        }
        // A stop ends the recording between two datagrams the recorder has handled:
        // the last ones are handled first. The cue file must then hold at least half
        // of the frames (whole packets of 22 bytes).
        ASSERT_TRUE(st::synced_with_recorder(console, "10.66.0.1")) << "the recorder did not answer a poll";
        ASSERT_EQ(put("/grabber/stop"), 200);
        const std::string cue = "effects/" + first + "/" + name;
        ASSERT_TRUE(vxtest::waitFor(
            [&] { return vxtest::readFile("/opt/vomira/data/" + cue).size() > kFrames / 2 * 22u; }, 10s));

        for (int id : ids) {
            const std::string effects = R"([{"Id":1,"path":")" + cue +
                                        R"(","name":"cue","fps":-1,"outputs":["*:10.66.0.2:6454"],)"
                                        R"("universes":[{"id":0,"zone":-1}]}])";
            ASSERT_EQ(post("/pl/" + std::to_string(id), effects), 200);
        }
        for (int id : ids) ASSERT_EQ(status(id), "idle");
    }

    // The status of one cuelist in GET /player/status, or what the reply was.
    std::string status(int id)
    {
        const std::string body = get("/player/status");
        std::smatch m;
        const std::regex re("\"id\":" + std::to_string(id) + ",\"speedBoost\":[0-9]+,\"status\":\"([a-z]+)\"");
        if (std::regex_search(body, m, re)) return m[1];
        return "no entry in: " + body;
    }
    bool becomes(int id, const std::string &want, std::chrono::milliseconds deadline = 15s)
    {
        return vxtest::waitFor([&] { return status(id) == want; }, deadline);
    }

    // One ArtDmx at the node on universe 0 that is one of the recorded frames.
    static bool isShowFrame(const st::Bytes &p)
    {
        if (p.size() < 18 + 2 || std::string(p.begin(), p.begin() + 8) != std::string("Art-Net\0", 8)) return false;
        if (p[8] != 0x00 || p[9] != 0x50 || p[14] != 0 || p[15] != 0) return false;
        return p[18] >= 10 && p[18] < 10 + kFrames && p[19] == kMarker;
    }

    // The node receives recorded frames: at least `count`, and more than one
    // distinct frame (the cue advances, it is not one frame repeated).
    bool nodeReceivesShow(int count = 5, std::chrono::milliseconds deadline = 15s)
    {
        int seen = 0;
        std::vector<bool> distinct(kFrames, false);
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            st::Bytes p;
            if (!st::receive(node, p, 200)) continue;
            if (!isShowFrame(p)) continue;
            ++seen;
            distinct[p[18] - 10] = true;
            int kinds = 0;
            for (bool d : distinct) kinds += d;
            if (seen >= count && kinds > 1) return true;
        }
        return false;
    }

    // The node hears no show frame for a whole second (frames already on their
    // way when the player stopped are let through first).
    bool nodeFallsQuiet(std::chrono::milliseconds deadline = 10s)
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        auto quietSince = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < end) {
            st::Bytes p;
            if (st::receive(node, p, 100) && isShowFrame(p)) quietSince = std::chrono::steady_clock::now();
            if (std::chrono::steady_clock::now() - quietSince >= 1s) return true;
        }
        return false;
    }

    // The server's own clock as GET /system/datetime reports it, as seconds of a
    // naive calendar (local time of its zone read as if it were UTC); -1 when the
    // reply does not read.
    std::time_t deviceClock(std::string *zone = nullptr)
    {
        const std::string body = get("/system/datetime");
        const std::string key = "\"datetime\": \"";
        const auto at = body.find(key);
        if (at == std::string::npos) return -1;
        char month[4] = {}, tz[32] = {};
        std::tm t{};
        if (std::sscanf(body.c_str() + at + key.size(), "%*3s %3s %d %d %d:%d:%d %31[^\"]", month, &t.tm_mday,
                        &t.tm_year, &t.tm_hour, &t.tm_min, &t.tm_sec, tz) != 7)
            return -1;
        t.tm_year -= 1900;
        t.tm_mon = -1;
        for (int m = 0; m < 12; ++m)
            if (std::string(month) == kMonths[m]) t.tm_mon = m;
        if (t.tm_mon < 0) return -1;
        if (zone) *zone = tz;
        return ::timegm(&t);
    }

    // "YYYY-MM-DD=H:MM:SS" of a naive calendar time, as the schedule route takes it.
    static std::string routeTime(std::time_t naive)
    {
        std::tm t{};
        ::gmtime_r(&naive, &t);
        char buf[96];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d=%d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                      t.tm_hour, t.tm_min, t.tm_sec);
        return buf;
    }

    vxtest::ServerProcess server;
    std::unique_ptr<httplib::Client> http;
    int console = -1;
    int node = -1;
};

} // namespace triggeruse
