// The keeper on the sandbox's private bus: a kept service killed with SIGKILL
// is started again by name after its pause, and the started hook runs once it
// owns its name again; the lost hook learns the owner that left.

#include "bus/service_keeper.h"

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

using vx::bus::Connection;
using vx::bus::ServiceKeeper;
using vx::bus::Value;
using namespace std::chrono_literals;

namespace {

// Started by the bus as the kept service: owns the name until it is killed.
const bool kServiceMode = [] {
    // This runs while statics are initialised, before main. A process the bus started therefore
    // acts as the service and never gets to the tests; without the variable the lambda returns at
    // once and the tests run as usual.
    const char *name = std::getenv("VX_KEPT_SERVICE");
    if (!name) return false;
    DBusError err;
    dbus_error_init(&err);
    DBusConnection *c = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
    if (c) dbus_bus_request_name(c, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
    // At most 600 waits of 100 ms, so a service nobody kills ends by itself after about a minute.
    // It ends sooner when the bus connection closes.
    for (int i = 0; c && i < 600 && dbus_connection_read_write_dispatch(c, 100); ++i) {
    }
    // Leaves without running destructors. It is also the way out when the connection failed, or
    // this process would go on to run the tests itself.
    std::_Exit(0);
}();

bool waitUntil(const std::function<bool()> &pred, std::chrono::milliseconds deadline = 20s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return pred();
}

// Gives the unique bus name of the connection that owns the name, or an empty string when the call
// fails, as it does for a name without an owner.
std::string ownerOf(Connection &c, const std::string &name) {
    std::vector<Value> reply;
    if (c.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "GetNameOwner", {Value::string(name)}, &reply,
               "org.freedesktop.DBus"))
        return "";
    return reply.empty() ? "" : reply[0].toString();
}

// Gives -1 on failure. Callers must check this before kill, because kill with pid -1 signals every
// process it may reach.
pid_t pidOf(Connection &c, const std::string &name) {
    std::vector<Value> reply;
    if (c.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "GetConnectionUnixProcessID", {Value::string(name)},
               &reply, "org.freedesktop.DBus"))
        return -1;
    return reply.empty() ? -1 : static_cast<pid_t>(reply[0].toUInt());
}

class Keeper : public ::testing::Test {
protected:
    void SetUp() override {
        char self[4096] = {};
        // readlink adds no terminator; the zeroed buffer and the one byte held back supply it.
        ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
        for (const char *name : {"com.vomiratest.Kept"}) {
            std::ofstream f(std::string("/sandbox/services/") + name + ".service");
            // The service is this same test program, started with the variable that kServiceMode
            // looks for.
            f << "[D-BUS Service]\nName=" << name << "\nExec=/usr/bin/env VX_KEPT_SERVICE=" << name << " " << self
              << "\n";
        }
        vx::Error err;
        bus = Connection::session(err);
        ASSERT_TRUE(bus) << err.message();
        // Makes the bus read the service file just written. The stream is closed at the end of the
        // loop body, so the file is complete by now.
        ASSERT_TRUE(bus->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "ReloadConfig", {}, nullptr,
                              "org.freedesktop.DBus")
                        .ok());
    }
    std::unique_ptr<Connection> bus;
};

TEST_F(Keeper, KilledServiceIsStartedAgainAndSetUp) {
    const std::string name = "com.vomiratest.Kept";
    ASSERT_TRUE(bus->startServiceByName(name).ok());
    const std::string first = ownerOf(*bus, name);
    ASSERT_FALSE(first.empty());

    std::mutex m;
    std::string lostOwner;
    std::string setUpOwner;
    std::atomic<int> setUps{0};
    // Declared after the mutex and the variables its hooks capture, so it is destroyed before
    // them.
    ServiceKeeper keeper(bus.get(), name);
    keeper.OnLost([&](const std::string &owner) {
        std::lock_guard<std::mutex> g(m);
        lostOwner = owner;
        return true;
    });
    keeper.OnStarted([&]() -> vx::Error {
        // The hook runs once the service owns its name again.
        std::lock_guard<std::mutex> g(m);
        // The owner is stored before the count goes up, so a waiter that sees 1 finds it set.
        setUpOwner = ownerOf(*bus, name);
        ++setUps;
        return {};
    });
    ASSERT_TRUE(keeper.Start().ok());

    const pid_t pid = pidOf(*bus, name);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return setUps.load() == 1; })) << "not started again";
    // Waits until the hook has let go of the mutex before its results are read.
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(lostOwner, first);
    EXPECT_FALSE(setUpOwner.empty());
    // A bus does not hand out a unique name twice in its lifetime, so a different owner proves a
    // new process. A hook run for the first owner would fail here.
    EXPECT_NE(setUpOwner, first);
    EXPECT_EQ(ownerOf(*bus, name), setUpOwner);
}

} // namespace
