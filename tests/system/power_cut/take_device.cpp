// The device side of the power-cut take tests, run as the sandbox's command on the
// power-cut disk: the server started as at boot, a console in the peer namespace
// that sends the show, the power cut over the line at the instant the role asks for;
// or, after a cut, the device started again and what a user sees of the take.
//
//   take_device record POLL_MS [written-back]
//       a take of the show; POLL_MS after its start a poll marks the frames the
//       recorder has handled; the power goes when the answer is a second old, and
//       a sync's room more (the poll's round trip on top, as the load stretches it);
//       with written-back the take and its directory are synced from outside the
//       recorder first, as the kernel writes dirty files back sooner or later
//   take_device end stop|start|status|latest [FLUSH_MS]
//       a take of one second of the show on a card whose flushes take FLUSH_MS
//       (a second unless given) from the take's start on, ended by the stop route,
//       by the start of another take, or by the record channel (awaited until the
//       status shows "off" or the latest recording names the take); the power goes
//       right after that answer; the GETs answered otherwise than 200 meanwhile;
//       for the stop route, the disk's flushes begun before its request and at its
//       answer, and its seconds
//   take_device early FLUSH_MS CUT_MS
//       a take of the show on a card whose flushes take FLUSH_MS from the take's
//       start on; the power goes CUT_MS after the start's answer
//   take_device after [play]
//       the device started on what the cut left: the latest recording and, with
//       play, the frames the node gets when the take plays once
//
// Each run reports one JSON object ("record", "end" or "after") over the line.

#include "support/power_cut_run.h"
#include "support/udp_drops.h"

#include "server_fixture.h"
#include "support.h"
#include "take_show.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace taketest;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Room for the take's last sync on its way to the card, beyond the second.
constexpr auto kSyncRoom = 500ms;
// Frames of the takes that end before the cut: one second of the show.
constexpr int kEndFrames = 3 * 40;

std::int64_t ns(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool isPollReply(const Bytes &p) { return p.size() >= 10 && p[8] == 0x00 && p[9] == 0x21; }

// The console: sends the show's frames on their schedule from one socket in the
// peer namespace, packets asked for in between, and polls whose answer proves
// that the recorder handled every frame sent before the poll (it reads its socket
// in order). One thread sends and reads.
class Console {
public:
    Console() : fd_(st::peer_socket(0)) {}
    ~Console() {
        stop();
        ::close(fd_);
    }

    // `first` at once, then frames 0..count-1 (count < 0: without end) on the schedule.
    void start(int count, std::vector<Bytes> first = {}) {
        for (auto &p : first) extra_.push_back(std::move(p));
        count_ = count;
        thread_ = std::thread([this] { run(); });
    }
    // p goes out after the frame in hand.
    void send(Bytes p) {
        std::lock_guard<std::mutex> g(m_);
        extra_.push_back(std::move(p));
    }
    // A poll goes out after the frames sent so far.
    void poll() {
        std::lock_guard<std::mutex> g(m_);
        pollWanted_ = true;
    }
    // The poll's answer came (within the deadline).
    bool answered(std::chrono::milliseconds deadline) {
        std::unique_lock<std::mutex> g(m_);
        return changed_.wait_for(g, deadline, [&] { return answeredAt_ > 0; });
    }
    bool allSent(std::chrono::milliseconds deadline) {
        std::unique_lock<std::mutex> g(m_);
        return changed_.wait_for(g, deadline, [&] { return static_cast<int>(sent_.size()) == count_; });
    }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // What happened, for the report (after stop).
    json facts() const {
        return {{"sent", sent_}, {"poll", {{"frames", pollFrames_}, {"sent", pollSentAt_}, {"answered", answeredAt_}}}};
    }
    std::int64_t pollSentAt() const { return pollSentAt_; }
    std::int64_t answeredAt() const { return answeredAt_; }

private:
    void out(const Bytes &p) { st::send_to(fd_, p, "10.66.0.1", 6454); }

    void run() {
        const auto t0 = Clock::now();
        auto lastPoll = t0;
        std::unique_lock<std::mutex> g(m_);
        while (!stopping_) {
            if (!extra_.empty()) {
                const Bytes p = std::move(extra_.front());
                extra_.pop_front();
                g.unlock();
                out(p);
                g.lock();
                continue;
            }
            const auto now = Clock::now();
            if (pollWanted_ && pollSentAt_ == 0) {
                pollFrames_ = static_cast<int>(sent_.size());
                g.unlock();
                out(st::art_poll());
                g.lock();
                pollSentAt_ = ns(now);
                lastPoll = now;
                continue;
            }
            // A poll (or its answer) lost in the load: ask again; the answer to any
            // of them still proves the frames before the first.
            if (pollSentAt_ > 0 && answeredAt_ == 0 && now - lastPoll >= 1s) {
                g.unlock();
                out(st::art_poll());
                g.lock();
                lastPoll = now;
            }
            const int k = static_cast<int>(sent_.size());
            const auto due = t0 + (k / kUniverses) * kFramePeriod;
            if ((count_ < 0 || k < count_) && now >= due) {
                const Bytes f = frame(k);
                g.unlock();
                const auto at = Clock::now();
                out(f);
                g.lock();
                sent_.push_back(ns(at));
                changed_.notify_all();
                continue;
            }
            g.unlock();
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 1) > 0) {
                Bytes reply;
                while (st::receive(fd_, reply, 0)) {
                    if (isPollReply(reply) && pollSentAt_ > 0 && answeredAt_ == 0) {
                        std::lock_guard<std::mutex> a(m_);
                        answeredAt_ = ns(Clock::now());
                        changed_.notify_all();
                    }
                }
            }
            g.lock();
        }
    }

    int fd_;
    int count_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex m_;
    std::condition_variable changed_;
    std::deque<Bytes> extra_;
    std::vector<std::int64_t> sent_;
    bool pollWanted_ = false;
    int pollFrames_ = -1;
    std::int64_t pollSentAt_ = 0;
    std::int64_t answeredAt_ = 0;
};

// The device's server, driven over HTTP.
class Device {
public:
    bool boot() {
        if (!server_.start()) return false;
        http_ = server_.client();
        // Past the server's own limit for a recorder that waits for a slow card.
        http_->set_read_timeout(180, 0);
        return true;
    }
    int put(const std::string &path) {
        auto r = http_->Put(("/vx/v1" + path).c_str());
        return r ? r->status : -1;
    }
    int post(const std::string &path, const std::string &body) {
        auto r = http_->Post(("/vx/v1" + path).c_str(), body, "application/json");
        return r ? r->status : -1;
    }
    std::string get(const std::string &path) {
        auto r = http_->Get(("/vx/v1" + path).c_str());
        if (r && r->status != 200) ++failed_;
        return r && r->status == 200 ? r->body : "";
    }
    // GETs answered with another status than 200 so far.
    int failedGets() const { return failed_; }
    // The cuelist's status in GET /player/status ("" when it has no entry).
    std::string cuelistStatus() {
        const json s = json::parse(get("/player/status"), nullptr, false);
        if (s.is_object() && s.contains("cuelists") && s["cuelists"].is_array())
            for (const auto &e : s["cuelists"])
                if (e.value("id", -1) == kCuelist) return e.value("status", "");
        return "";
    }

private:
    vxtest::ServerProcess server_;
    std::unique_ptr<httplib::Client> http_;
    int failed_ = 0;
};

std::string recorderStatus(Device &device) {
    const json j = json::parse(device.get("/grabber/status"), nullptr, false);
    return j.is_object() ? j.value("status", "") : "";
}

bool namesTake(const std::string &latest) {
    return latest.find("\"filename\": \"" + kTakePath + "\"") != std::string::npos;
}

int fail(powercut::PowerLine &line, const std::string &role, const std::string &why) {
    line.report(role, json({{"error", why}}).dump());
    return 1;
}

// Boots the device with cuelist 1 and starts the take into it, on a card whose
// flushes take flushMs from then on when a line is given; what failed, or "".
std::string startTake(Device &device, bool recordControl, powercut::PowerLine *line = nullptr, int flushMs = 0) {
    if (!device.boot()) return "the server did not start: " + vxtest::readFile("/sandbox/server.stderr");
    if (device.post("/playlists", R"([{"Id":1,"Name":"show","Loop":false}])") != 200) return "POST /playlists failed";
    if (recordControl &&
        (device.put("/triggering/dmx/universe/" + std::to_string(kControlUniverse)) != 200 ||
         device.put("/triggering/dmx/record/" + std::to_string(kRecordChannel) + "," +
                    std::to_string(kRecordThreshold)) != 200))
        return "the record channel was not set";
    if (line && !line->disk("flush-delay " + std::to_string(flushMs))) return "the disk did not take the flush delay";
    if (device.put("/grabber/pl/1/start/" + kTake) != 200) return "the take did not start";
    return "";
}

// fsync of a file or directory; false when it fails.
bool syncPath(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

int record(powercut::PowerLine &line, int pollMs, bool writtenBack) {
    Device device;
    const std::string why = startTake(device, false);
    if (!why.empty()) return fail(line, "record", why);
    const auto start = Clock::now();
    const long drops = testsupport::udpReceiveBufferDrops();
    Console console;
    console.start(-1);
    std::this_thread::sleep_until(start + std::chrono::milliseconds(pollMs));
    console.poll();
    if (!console.answered(60s)) return fail(line, "record", "the recorder did not answer the poll");
    const std::int64_t roundTrip = console.answeredAt() - console.pollSentAt();
    const auto cutAt = Clock::time_point(std::chrono::nanoseconds(console.answeredAt())) + 1s + kSyncRoom +
                       std::chrono::nanoseconds(roundTrip);
    std::this_thread::sleep_until(cutAt);
    bool synced = true;
    if (writtenBack) synced = syncPath(kTakePath) && syncPath(kTakePath.substr(0, kTakePath.rfind('/')));
    const auto before = Clock::now();
    const bool cut = line.cut();
    const auto after = Clock::now();
    console.stop();
    json r = console.facts();
    if (!synced) r["error"] = "the take could not be written back";
    r["start"] = ns(start);
    r["cut"] = {ns(before), ns(after)};
    r["cutDone"] = cut;
    r["drops"] = testsupport::udpReceiveBufferDrops() - drops;
    line.report("record", r.dump());
    return cut ? 0 : 1;
}

int end(powercut::PowerLine &line, const std::string &by, int flushMs) {
    const bool control = by == "status" || by == "latest";
    if (!control && by != "stop" && by != "start") return fail(line, "end", "no such end: " + by);
    Device device;
    // A slow card: what is not on it when the answer comes, the cut right after takes
    // with it. The take's own syncs from its start on are slow too.
    const std::string why = startTake(device, control, &line, flushMs);
    if (!why.empty()) return fail(line, "end", why);
    const long drops = testsupport::udpReceiveBufferDrops();
    Console console;
    console.start(kEndFrames, control ? std::vector<Bytes>{recordControl(true)} : std::vector<Bytes>{});
    if (!console.allSent(60s)) return fail(line, "end", "the console did not send the show");
    console.poll();
    if (!console.answered(60s)) return fail(line, "end", "the recorder did not answer the poll");
    std::string answer;
    json stop;
    if (by == "stop") {
        const long before = line.count("flushes");
        const auto asked = Clock::now();
        answer = std::to_string(device.put("/grabber/stop"));
        stop = {{"flushesBefore", before},
                {"flushesAfter", line.count("flushes")},
                {"seconds", std::chrono::duration<double>(Clock::now() - asked).count()}};
    } else if (by == "start") {
        answer = std::to_string(device.put("/grabber/pl/1/start/second"));
    } else {
        console.send(recordControl(false));
        const auto deadline = Clock::now() + 120s;
        for (;;) {
            answer = by == "status" ? recorderStatus(device) : device.get("/grabber/latest");
            if (by == "status" ? answer == "off" : namesTake(answer)) break;
            if (Clock::now() >= deadline) return fail(line, "end", "the take did not end: " + answer);
            std::this_thread::sleep_for(2ms);
        }
    }
    const auto before = Clock::now();
    const bool cut = line.cut();
    const auto after = Clock::now();
    console.stop();
    json r = console.facts();
    r["answer"] = answer;
    r["failedGets"] = device.failedGets();
    if (!stop.is_null()) r["stop"] = stop;
    r["cut"] = {ns(before), ns(after)};
    r["cutDone"] = cut;
    r["drops"] = testsupport::udpReceiveBufferDrops() - drops;
    line.report("end", r.dump());
    return cut ? 0 : 1;
}

int early(powercut::PowerLine &line, int flushMs, int cutMs) {
    Device device;
    const std::string why = startTake(device, false, &line, flushMs);
    if (!why.empty()) return fail(line, "early", why);
    const auto start = Clock::now();
    Console console;
    console.start(-1);
    std::this_thread::sleep_until(start + std::chrono::milliseconds(cutMs));
    const auto before = Clock::now();
    const bool cut = line.cut();
    console.stop();
    json r = console.facts();
    r["start"] = ns(start);
    r["cut"] = ns(before);
    r["cutDone"] = cut;
    line.report("early", r.dump());
    return cut ? 0 : 1;
}

// The node at 10.66.0.2:6454 in the peer namespace, read all the time (a take
// played back to back after a stall must not overflow its socket): the numbers of
// the show frames in order of arrival, and the answers to its polls. The recorder
// forwards the player's frames from the socket it answers polls from, and reads
// that socket in order: a poll's answer proves that the recorder serves the port,
// and that every frame the player sent before the poll has come.
class Node {
public:
    Node() : fd_(st::peer_socket(6454)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Node() {
        stopping_ = true;
        thread_.join();
        ::close(fd_);
    }
    // Sends a poll and waits for an answer to it (the poll goes again every second).
    bool fence(std::chrono::milliseconds deadline) {
        const int before = answers();
        const auto end = Clock::now() + deadline;
        while (Clock::now() < end) {
            st::send_to(fd_, st::art_poll(), "10.66.0.1", 6454);
            std::unique_lock<std::mutex> g(m_);
            if (changed_.wait_for(g, 1s, [&] { return answers_ > before; })) return true;
        }
        return false;
    }
    std::vector<int> frames() {
        std::lock_guard<std::mutex> g(m_);
        return frames_;
    }
    void forget() {
        std::lock_guard<std::mutex> g(m_);
        frames_.clear();
    }

private:
    int answers() {
        std::lock_guard<std::mutex> g(m_);
        return answers_;
    }
    void run() {
        Bytes p;
        while (!stopping_) {
            if (!st::receive(fd_, p, 20)) continue;
            std::lock_guard<std::mutex> g(m_);
            if (p.size() >= 10 && p[8] == 0x00 && p[9] == 0x50) frames_.push_back(frameNumber(p));
            else if (isPollReply(p)) ++answers_;
            changed_.notify_all();
        }
    }

    int fd_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex m_;
    std::condition_variable changed_;
    std::vector<int> frames_;
    int answers_ = 0;
};

int after(powercut::PowerLine &line, bool play) {
    Device device;
    if (!device.boot()) return fail(line, "after", "the server did not start: " + vxtest::readFile("/sandbox/server.stderr"));
    json r;
    r["latest"] = device.get("/grabber/latest");
    r["status"] = recorderStatus(device);
    if (play) {
        Node node;
        json effect = {{"Id", 1},          {"path", "effects/1/" + kTake}, {"name", kTake}, {"fps", -1},
                       {"outputs", {"*:10.66.0.2:6454"}},
                       {"universes", {{{"id", 0}, {"zone", -1}}, {{"id", 1}, {"zone", -1}}, {{"id", 2}, {"zone", -1}}}}};
        r["activate"] = device.put("/renderers/activate/framecast");
        r["effects"] = device.post("/pl/1", json::array({effect}).dump());
        // The recorder, which sends the player's frames on, serves its port.
        r["forwarding"] = node.fence(60s);
        node.forget();
        const int played = device.put("/player/pl/1/play");
        r["play"] = played;
        if (played == 200) {
            r["ended"] = vxtest::waitFor([&] { return device.cuelistStatus() == "idle"; }, 120s);
            r["fenced"] = node.fence(60s);
            r["frames"] = node.frames();
        }
    }
    line.report("after", r.dump());
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    powercut::PowerLine line;
    const std::string role = argc > 1 ? argv[1] : "";
    // What the sandbox laid out for the device (its /etc, the shipped data and
    // storage files) is on the card before the device runs, as on a device.
    const int sandbox = ::open("/sandbox", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool laidOut = sandbox >= 0 && ::syncfs(sandbox) == 0;
    if (sandbox >= 0) ::close(sandbox);
    if (!laidOut) return fail(line, role, "the sandbox's files did not reach the card");
    if (role == "record" && (argc == 3 || argc == 4))
        return record(line, std::atoi(argv[2]), argc == 4 && std::string(argv[3]) == "written-back");
    if (role == "end" && (argc == 3 || argc == 4)) return end(line, argv[2], argc == 4 ? std::atoi(argv[3]) : 1000);
    if (role == "early" && argc == 4) return early(line, std::atoi(argv[2]), std::atoi(argv[3]));
    if (role == "after") return after(line, argc == 3 && std::string(argv[2]) == "play");
    return fail(line, role.empty() ? "usage" : role, "usage: take_device record POLL_MS [written-back] | end BY [FLUSH_MS] | early FLUSH_MS CUT_MS | after [play]");
}
