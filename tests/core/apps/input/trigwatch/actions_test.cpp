// The reset button's handling and the two system actions, run in this process
// against the sandbox's recording fakes of reboot and mount.
#include "GpioTrigger.h"
#include "device.h"
#include "system.h"

#include <gtest/gtest.h>

using Calls = std::vector<std::vector<std::string>>;

namespace {

// Each inner list is one command with its arguments, in the form device::fake_calls() returns
// after it drops the time stamp. Whole vectors are compared, so a missing call, an extra one or a
// changed order fails the test.
const Calls kReboot = {{"reboot", "-f"}};
const Calls kRestore = {{"mount", "-o", "remount,rw", "/"},
                        {"mount", "-o", "remount,ro", "/"},
                        {"reboot", "-f"}};
const Calls kRemountOnly = {{"mount", "-o", "remount,rw", "/"},
                            {"mount", "-o", "remount,ro", "/"}};

class Actions : public ::testing::Test
{
protected:
    // The sandbox check comes first because it ends the process when reboot and mount are not the
    // fakes; only then is it right to delete files and call the actions.
    void SetUp() override
    {
        device::require_sandbox();
        device::clear_fakes();
    }
};

TEST_F(Actions, SystemActionsTable)
{
    struct Case
    {
        const char* name;
        bool restore;
        // Only reboot's code decides the expected result: mount_rc 32 still gives true, reboot_rc
        // 1 gives false.
        int reboot_rc, mount_rc;
        bool result;
        Calls calls;
    };
    const Case cases[] = {
        {"reboot", false, 0, 0, true, kReboot},
        {"failing reboot", false, 1, 0, false, kReboot},
        {"restore", true, 0, 0, true, kRestore},
        {"restore, failing reboot", true, 1, 0, false, kRestore},
        {"restore, failing remounts are ignored", true, 0, 32, true, kRestore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device::clear_fakes();
        device::set_fake_rc("reboot", c.reboot_rc);
        device::set_fake_rc("mount", c.mount_rc);
        // The old text is longer than "Reboot\n", so a restore that overwrote the file without
        // truncating it would leave a tail and fail the comparison. A plain reboot has to leave
        // the text as it was.
        device::write_file("/restore_default_settings", "older content, longer\n");
        EXPECT_EQ(c.restore ? corvid::restore_to_factory() : corvid::reboot(), c.result);
        EXPECT_EQ(device::fake_calls(), c.calls);
        EXPECT_EQ(device::read_file("/restore_default_settings"),
                  c.restore ? "Reboot\n" : "older content, longer\n");
        if (c.restore) {
            // The reboot waits a second after the read-only remount (a lower bound
            // of the wait, not a speed check; the stamps are in microseconds).
            const std::vector<double> t = device::fake_times();
            // Stops here on a wrong count, since t[2] and t[1] below need the three stamps:
            // remount rw, remount ro, reboot.
            ASSERT_EQ(t.size(), 3u);
            EXPECT_GE(t[2] - t[1], 0.999);
        }
    }
}

TEST_F(Actions, MarkerThatCannotBeWrittenRemountsReadOnlyAndDoesNotReboot)
{
    // The directory does not exist, so the marker file cannot be created there.
    EXPECT_FALSE(corvid::detail::restore_to_factory_at("/sandbox/no-such-dir/restore_default_settings"));
    EXPECT_EQ(device::fake_calls(), kRemountOnly);
}

TEST_F(Actions, ResetButtonHoldTimeChoosesTheAction)
{
    struct Case
    {
        int key, pin;
        Calls calls;
        bool emitted;
    };
    // On pin 7 the limit lies between 4500, which still reboots, and 4501, which restores. The
    // other pins run no command and pass key and pin on through the signal.
    const Case cases[] = {
        {10, 7, kReboot, false},   {4500, 7, kReboot, false}, {4501, 7, kRestore, false},
        {60000, 7, kRestore, false}, {0, 8, {}, true},        {1, 8, {}, true},
        {1, 0, {}, true},
    };
    GpioTrigger trigger;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << c.key << " pin " << c.pin);
        device::clear_fakes();
        std::vector<std::pair<int, int>> out;
        auto conn = QObject::connect(&trigger, &GpioTrigger::Trigger,
                                     [&](int key, int subkey) { out.emplace_back(key, subkey); });
        trigger.ProcessTrigger(c.key, c.pin);
        // The trigger outlives the loop body but `out` does not, so the lambda that refers to it
        // must be detached before the next case.
        QObject::disconnect(conn);
        EXPECT_EQ(device::fake_calls(), c.calls);
        if (c.emitted)
            EXPECT_EQ(out, (std::vector<std::pair<int, int>>{{c.key, c.pin}}));
        else
            EXPECT_TRUE(out.empty());
    }
}

} // namespace
