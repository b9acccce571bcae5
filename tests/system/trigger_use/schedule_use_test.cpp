// Schedule it: the device runs on a fake clock (libfaketime, started at a fixed
// date and running on from there); the front end sets the date and the time
// zone through the API and schedules the cuelist a few seconds ahead in that
// zone's local time. The scheduler starts it at its start time (frames reach the
// node) and stops it at its stop time, not before either. A change of zone
// moves the schedules to the new zone's clock; a zone the device does not know
// is refused, and the schedules still run after a restart.

#include "sandbox_test.h"
#include "show_device.h"

#include <cstdio>
#include <ctime>

using namespace triggeruse;
using namespace std::chrono_literals;

namespace {

const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

class ScheduleUse : public ShowDevice {
protected:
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

    // The server on libfaketime's clock, started at `utc` and running on.
    static vxtest::ServerProcess::Options fakeClock(const std::string &utc)
    {
        vxtest::ServerProcess::Options options;
        options.wrapper = {"faketime", "-f", "@" + utc};
        options.env = {"TZ=UTC", "FAKETIME_DONT_FAKE_MONOTONIC=1"};
        return options;
    }

    // The cuelist plays from its start time (frames reach the node) and stops
    // at its stop time, not before either, as the device's clock shows them.
    void playsFromStartToStop(int id, std::time_t start, std::time_t stop)
    {
        const std::time_t playedAt = clockWhen(id, "play");
        ASSERT_GT(playedAt, 0) << "the cuelist did not play at " << routeTime(start) << ": " << status(id);
        // The scheduler rounds its clock to the nearest second and the date
        // route shows whole seconds cut off, so a correct device may act while
        // the route still shows the second before; anything earlier is a
        // scheduler that does not wait for its time.
        EXPECT_GE(playedAt, start - 1) << "played " << start - playedAt << " s before its start";
        EXPECT_TRUE(nodeReceivesShow()) << "the scheduled cuelist plays but no frame reaches the node";
        // The loop goes on until the stop time ends it.
        const std::time_t stoppedAt = clockWhen(id, "idle");
        ASSERT_GT(stoppedAt, 0) << status(id);
        EXPECT_GE(stoppedAt, stop - 1) << "stopped " << stop - stoppedAt << " s before its stop";
        EXPECT_TRUE(nodeFallsQuiet());
    }

    // The date text GET /system/datetime shows, as the front end sends it back.
    std::string shownDate()
    {
        const std::string shown = get("/system/datetime");
        const auto at = shown.find("\"datetime\": \"");
        if (at == std::string::npos) return "";
        return shown.substr(at + 13, shown.find('"', at + 13) - at - 13);
    }
    int setZone(const std::string &zone)
    {
        return post("/system/datetime", R"({"DateTime":")" + shownDate() + R"(","TimeZone":")" + zone + "\"}");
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
};

TEST_F(ScheduleUse, StartsAndStopsTheCuelistAtItsTimesInTheConfiguredZone)
{
    // 17:59:30 UTC is 19:59:30 in Riga (EET, +0200, before the summer time of
    // that year). A scheduler that read the schedule as UTC would start two
    // hours late and the test would see nothing within its deadlines.
    const auto options = fakeClock("2031-03-14 17:59:30");
    boot(options);
    recordShow({5});

    // The front end sets the date it shows and the zone of the site.
    const std::string text = shownDate();
    ASSERT_FALSE(text.empty()) << get("/system/datetime");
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
    playsFromStartToStop(5, start, stop);

    // The fake date command received the date the front end sent.
    bool dateSet = false;
    for (const auto &call : sandbox_test::fake_args("date"))
        dateSet |= call == std::vector<std::string>{"-s", text};
    EXPECT_TRUE(dateSet);
}

TEST_F(ScheduleUse, AChangeOfZoneMovesTheSchedulesToTheNewZonesClock)
{
    // 17:59:30 UTC in July is 19:59:30 CEST in Berlin and 13:59:30 EDT in New
    // York. The cuelist is set in Berlin to play a few seconds after New York's
    // time of day; once the zone is New York it must play then, not six hours
    // later when Berlin's clock shows that time.
    const auto options = fakeClock("2031-07-14 17:59:30");
    boot(options);
    recordShow({5});
    ASSERT_EQ(setZone("Europe/Berlin"), 200);
    std::string zone;
    const std::time_t berlin = deviceClock(&zone);
    ASSERT_GT(berlin, 0) << get("/system/datetime");
    ASSERT_EQ(zone, "CEST+0200");

    const std::time_t newYork = berlin - 6 * 3600;
    const std::time_t start = newYork + 15;
    const std::time_t stop = start + 10;
    ASSERT_EQ(put("/player/schedule/5/" + routeTime(start) + "/" + routeTime(stop) + "/1"), 200);
    ASSERT_EQ(setZone("America/New_York"), 200);
    ASSERT_GT(deviceClock(&zone), 0);
    ASSERT_EQ(zone, "EDT-0400");
    EXPECT_EQ(status(5), "idle");

    playsFromStartToStop(5, start, stop);
}

TEST_F(ScheduleUse, AnUnknownZoneIsRefusedAndTheSchedulesRunAfterARestart)
{
    // Every start of the fake clock begins at the same instant, so a range
    // around it is running again after the restart.
    const auto options = fakeClock("2031-03-14 17:59:30");
    boot(options);
    recordShow({5});
    ASSERT_EQ(setZone("Europe/Riga"), 200);
    const std::time_t now = deviceClock();
    ASSERT_GT(now, 0) << get("/system/datetime");
    ASSERT_EQ(put("/player/schedule/5/" + routeTime(now - 120) + "/" + routeTime(now + 600) + "/1"), 200);
    ASSERT_TRUE(becomes(5, "play")) << status(5);

    // A well-formed name the zone database lacks.
    auto r = http->Post("/vx/v1/system/datetime", R"({"DateTime":")" + shownDate() + R"(","TimeZone":"Mars/Olympus"})",
                        "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, R"({"Code":400,"Message":"Can't change timezone to Mars/Olympus"})");
    std::string zone;
    ASSERT_GT(deviceClock(&zone), 0) << get("/system/datetime");
    EXPECT_EQ(zone, "EET+0200");

    // The device restarts: the range is running, so the schedule plays it.
    server.stop();
    ASSERT_TRUE(server.start(options)) << vxtest::readFile("/sandbox/server.stderr");
    http = server.client();
    ASSERT_GT(deviceClock(&zone), 0) << get("/system/datetime");
    EXPECT_EQ(zone, "EET+0200");
    EXPECT_TRUE(becomes(5, "play")) << status(5);
    EXPECT_TRUE(nodeReceivesShow());
}

} // namespace
