// Schedule it: the device runs on a fake clock (libfaketime, started at a fixed
// date and running on from there); the front end sets the date and the time
// zone through the API and schedules the cuelist a few seconds ahead in that
// zone's local time. The scheduler starts it at its start time (frames reach the
// node) and stops it at its stop time, not before either.

#include "sandbox_test.h"
#include "show_device.h"

using namespace triggeruse;
using namespace std::chrono_literals;

namespace {

class ScheduleUse : public ShowDevice {
protected:
    // The device clock when the cuelist is first seen in the state; -1 when it
    // does not get there within the deadline.
    std::time_t clockWhen(int id, const std::string &state)
    {
        std::time_t at = -1;
        vxtest::waitFor(
            [&] {
                if (status(id) != state) return false;
                at = deviceClock();
                return true;
            },
            40s);
        return at;
    }
};

TEST_F(ScheduleUse, StartsAndStopsTheCuelistAtItsTimesInTheConfiguredZone)
{
    // 17:59:30 UTC is 19:59:30 in Riga (EET, +0200, before the summer time of
    // that year). A scheduler that read the schedule as UTC would start two
    // hours late and the test would see nothing within its deadlines.
    vxtest::ServerProcess::Options options;
    options.wrapper = {"faketime", "-f", "@2031-03-14 17:59:30"};
    options.env = {"TZ=UTC", "FAKETIME_DONT_FAKE_MONOTONIC=1"};
    boot(options);
    recordShow({5});

    // The front end sets the date it shows and the zone of the site.
    const std::string shown = get("/system/datetime");
    const auto at = shown.find("\"datetime\": \"");
    ASSERT_NE(at, std::string::npos) << shown;
    const std::string text = shown.substr(at + 13, shown.find('"', at + 13) - at - 13);
    ASSERT_EQ(post("/system/datetime", R"({"DateTime":")" + text + R"(","TimeZone":"Europe/Riga"})"), 200);
    std::string zone;
    const std::time_t now = deviceClock(&zone);
    ASSERT_GT(now, 0) << get("/system/datetime");
    ASSERT_EQ(zone, "EET+0200");

    // Start far enough ahead to see the cuelist idle first, and play long enough
    // to see frames at the node before the stop.
    const std::time_t start = now + 6;
    const std::time_t stop = start + 10;
    ASSERT_EQ(put("/player/schedule/5/" + routeTime(start) + "/" + routeTime(stop) + "/0"), 200);
    const std::string effects = get("/pl/5");
    EXPECT_NE(effects.find("\"StartTime\":\"" + routeTime(start) + "\""), std::string::npos) << effects;

    // Before the start the cuelist stays idle; it plays from the start on.
    const std::time_t playedAt = clockWhen(5, "play");
    ASSERT_GT(playedAt, 0) << status(5);
    // The scheduler rounds its clock to the nearest second and the date route
    // shows whole seconds cut off, so a correct device may act while the route
    // still shows the second before; anything earlier is a scheduler that does
    // not wait for its time.
    EXPECT_GE(playedAt, start - 1) << "played " << start - playedAt << " s before its start";
    EXPECT_TRUE(nodeReceivesShow()) << "the scheduled cuelist plays but no frame reaches the node";

    // The loop goes on until the stop time ends it.
    const std::time_t stoppedAt = clockWhen(5, "idle");
    ASSERT_GT(stoppedAt, 0) << status(5);
    EXPECT_GE(stoppedAt, stop - 1) << "stopped " << stop - stoppedAt << " s before its stop";
    EXPECT_TRUE(nodeFallsQuiet());

    // The fake date command received the date the front end sent.
    bool dateSet = false;
    for (const auto &call : sandbox_test::fake_args("date"))
        dateSet |= call == std::vector<std::string>{"-s", text};
    EXPECT_TRUE(dateSet);
}

} // namespace
