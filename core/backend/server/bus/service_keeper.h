#pragma once

// Keeps a session service in service: when its bus name loses its owner (the
// process ended or was killed), the service is started again by name after a
// pause and set up again by its owner's hook. A service that dies again soon
// after a start waits twice as long before the next start, up to a bound, so a
// broken service cannot keep the server busy. Every loss, pause and attempt is
// logged.

#include "bus/dbus_client.h"
#include "util/error.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vx::bus {

// True for the bus daemon's NameOwnerChanged telling that `name` lost its
// owner; the owner that left goes to `owner` when given.
bool lostOwnerSignal(const Signal &s, const std::string &name, std::string *owner = nullptr);

// The pauses between a loss and the next start.
class RestartPauses {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kFirst{1000};
    static constexpr std::chrono::milliseconds kMost{60000};
    // A service that ran at least this long after its last start is well again:
    // its next loss waits kFirst.
    static constexpr std::chrono::milliseconds kSettled{30000};

    // The pause before the next start after a loss at `now`.
    std::chrono::milliseconds lost(Clock::time_point now);
    // A start was tried at `now`.
    void started(Clock::time_point now) { lastStart_ = now; }
    // The start failed: the pause before the next try.
    std::chrono::milliseconds failed();
    // Starts in a row that were followed by a quick death, the coming one included.
    int attempt() const { return attempt_; }

private:
    std::chrono::milliseconds pause_{0};
    std::optional<Clock::time_point> lastStart_;
    int attempt_ = 0;
};

class ServiceKeeper {
public:
    // Called on the keeper's task with the owner that left; true to start the
    // service again.
    using LostHook = std::function<bool(const std::string &owner)>;
    // Called on the keeper's task once the service runs again (or, without
    // start by name, when its pause is over); an error is logged and the next
    // try waits a longer pause.
    using StartedHook = std::function<Error()>;

    // `startByName` false: the keeper does not start the service itself; the
    // started hook does what brings it back.
    ServiceKeeper(Connection *bus, std::string name, bool startByName = true);
    ~ServiceKeeper();
    ServiceKeeper(const ServiceKeeper &) = delete;
    ServiceKeeper &operator=(const ServiceKeeper &) = delete;

    void OnLost(LostHook hook) { lost_ = std::move(hook); }
    void OnStarted(StartedHook hook) { started_ = std::move(hook); }

    // Starts the keeper's tasks; with `watch` it follows the bus name's owner
    // itself, else it acts only on Lost. Hooks are set before.
    Error Start(bool watch = true);
    // A loss seen by the caller, who follows the name already.
    void Lost(const std::string &owner);

    const std::string &name() const { return name_; }

private:
    // Takes the connection's signals as they come, so that a start that takes
    // long never lets a loss be dropped from a full queue.
    void watch();
    // Starts the service each time a start is due.
    void starter();
    void attempt();

    Connection *const bus_;
    const std::string name_;
    const bool startByName_;
    LostHook lost_;
    StartedHook started_;
    std::shared_ptr<SignalQueue> queue_;
    std::atomic<bool> stopping_{false};
    std::thread watcher_;
    std::thread starter_;
    std::mutex m_; // the three below
    std::condition_variable cv_;
    RestartPauses pauses_;
    std::optional<RestartPauses::Clock::time_point> due_;
};

} // namespace vx::bus
