// A device with a hardware clock: the clock follows every date update.

#include "../server_fixture.h"

#include <gtest/gtest.h>

namespace {

using Calls = std::vector<std::vector<std::string>>;

TEST(AdminRtc, DateUpdateWritesTheHardwareClock)
{
    ::mkdir("/opt/vomira/data/cfg", 0755);
    // The log of fake commands is emptied after the start, so that the list compared below holds
    // just what the request ran.
    vxtest::ServerProcess server;
    ASSERT_TRUE(server.start()) << vxtest::readFile("/sandbox/server.stderr");
    vxtest::writeFile("/sandbox/fake.log", "");
    auto c = server.client();
    auto rtc = c->Get("/vx/v1/system/is_rtc_available");
    ASSERT_TRUE(rtc);
    EXPECT_EQ(rtc->status, 200);

    auto r = c->Post("/vx/v1/system/datetime", R"({"DateTime":"Wed Dec 16 2026 07:27:38 UTC+0000"})",
                     "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    // The order counts: date sets the system clock first, then hwclock copies that time to the
    // hardware clock.
    EXPECT_EQ(vxtest::fakeCalls(), (Calls{{"date", "-s", "Wed Dec 16 2026 07:27:38 UTC+0000"},
                                          {"hwclock", "-f", "/dev/rtc0", "-w"}}));

    // From here the fake hwclock exits with 1. The date command before it still works, yet the
    // request as a whole must answer 500 with that exit status.
    vxtest::writeFile("/sandbox/fakes/hwclock.rc", "1");
    r = c->Post("/vx/v1/system/datetime", R"({"DateTime":"Wed Dec 16 2026 07:27:38 UTC+0000"})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, R"({"Code":500,"Message":"Can't update system date and time: exit status 1"})");
}

} // namespace
