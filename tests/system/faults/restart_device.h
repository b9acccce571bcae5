#pragma once
// The device of the restart scenarios: the show device of the trigger tests,
// and its services killed and found again by their command names.

#include "show_device.h"
#include "support/processes.h"

#include <csignal>
#include <unistd.h>
#include <sys/types.h>

namespace restart {

using namespace triggeruse;
using namespace std::chrono_literals;

class RestartDevice : public ShowDevice {
protected:
    // Every case starts from services the bus has yet to start and from the
    // settings of a fresh device.
    void SetUp() override
    {
        endServices();
        for (const char *file : {"cfg/nodes.json", "cfg/control.json", "zones/zones.json"})
            ::unlink((std::string("/opt/vomira/data/") + file).c_str());
    }
    void TearDown() override
    {
        ShowDevice::TearDown();
        endServices();
    }
    static void endServices() { testsupport::endServices(); }
    // Kills the one running `program` with SIGKILL; its pid, -1 when there was
    // no single one.
    pid_t kill9(const std::string &program)
    {
        const pid_t pid = testsupport::onlyPidOf(program);
        if (pid > 0) ::kill(pid, SIGKILL);
        return pid;
    }
    // A single `program` that is not `old` runs (within the deadline).
    bool runsAgain(const std::string &program, pid_t old, std::chrono::milliseconds deadline = 30s)
    {
        return vxtest::waitFor(
            [&] {
                const pid_t now = testsupport::onlyPidOf(program);
                return now > 0 && now != old;
            },
            deadline);
    }
    // The effects of cuelist `id`: the show cue to `outputs` (a JSON array),
    // universe 0 in `zone`.
    int setEffects(int id, const std::string &outputs, int zone)
    {
        return post("/pl/" + std::to_string(id),
                    R"([{"Id":1,"path":")" + cue() + R"(","name":"cue","fps":-1,"outputs":)" + outputs +
                        R"(,"universes":[{"id":0,"zone":)" + std::to_string(zone) + "}]}]");
    }
    // The cue that recordShow recorded for its first cuelist.
    std::string cue()
    {
        const std::string effects = get("/pl/5");
        const std::string key = "\"path\":\"";
        const auto at = effects.find(key);
        if (at == std::string::npos) return "";
        return effects.substr(at + key.size(), effects.find('"', at + key.size()) - at - key.size());
    }
    // Every one of the next `count` ArtDmx frames of universe 0 at the node
    // carries the show's marker in slot 2; false when one does not or they do
    // not come.
    bool markerInEveryFrame(int count = 40, std::chrono::milliseconds deadline = 20s, std::string *why = nullptr)
    {
        int seen = 0;
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (seen < count && std::chrono::steady_clock::now() < end) {
            st::Bytes p;
            if (!st::receive(node, p, 200)) continue;
            if (p.size() < 20 || p[8] != 0x00 || p[9] != 0x50 || p[14] != 0 || p[15] != 0) continue;
            if (p[19] != kMarker) {
                if (why)
                    *why = "frame " + std::to_string(seen) + " has slots " + std::to_string(p[18]) + ", " +
                           std::to_string(p[19]);
                return false;
            }
            ++seen;
        }
        if (why && seen < count) *why = std::to_string(seen) + " frames of " + std::to_string(count);
        return seen == count;
    }
    // Drops what the node has received so far (a show keeps sending: only
    // what is queued now).
    void drainNode()
    {
        st::Bytes p;
        for (int i = 0; i < 10000 && st::receive(node, p, 0); ++i) {
        }
    }
};

} // namespace restart
