/*
 * Restarts a bus service after its name loses its owner, with pauses that grow while it keeps
 * dying. A watcher thread picks losses out of the signal queue and passes them to Lost, which sets
 * a due time under m_. The starter thread sleeps until then, clears it and makes one attempt with
 * the lock released; a failed attempt sets the next due time. Hooks must be set before Start,
 * because both threads read them without a lock.
 */
#include "bus/service_keeper.h"

#include "util/syslog.h"

#include <algorithm>

namespace vx::bus {

bool lostOwnerSignal(const Signal &s, const std::string &name, std::string *owner) {
    if (s.sender != "org.freedesktop.DBus" || s.path != "/org/freedesktop/DBus" ||
        s.fullName() != "org.freedesktop.DBus.NameOwnerChanged" || s.args.size() != 3)
        return false;
    for (const auto &a : s.args)
        if (a.type() != Value::Type::String) return false;
    // The arguments are name, old owner and new owner. A handover from ":1.5" to ":1.9" is no
    // loss, since the new owner is not empty.
    if (s.args[0].toString() != name || s.args[1].toString().empty() || !s.args[2].toString().empty()) return false;
    if (owner) *owner = s.args[1].toString();
    return true;
}

// Deaths within 30 s of the last start give 1, 2, 4 s and so on up to 60 s; a later one begins
// again at 1 s.
std::chrono::milliseconds RestartPauses::lost(Clock::time_point now) {
    if (!lastStart_ || now - *lastStart_ >= kSettled || pause_.count() == 0) {
        pause_ = kFirst;
        attempt_ = 1;
    } else {
        pause_ = std::min(pause_ * 2, kMost);
        ++attempt_;
    }
    return pause_;
}

std::chrono::milliseconds RestartPauses::failed() {
    // The floor of 500 ms makes the first pause 1 s even when no loss came before; doubling alone
    // would stay at zero.
    pause_ = std::min(std::max(pause_, kFirst / 2) * 2, kMost);
    ++attempt_;
    return pause_;
}

ServiceKeeper::ServiceKeeper(Connection *bus, std::string name, bool startByName)
    : bus_(bus), name_(std::move(name)), startByName_(startByName) {}

ServiceKeeper::~ServiceKeeper() {
    {
        // Set under m_, so the starter cannot miss the wake-up between its check and its wait.
        std::lock_guard<std::mutex> g(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (queue_) {
        if (bus_) bus_->unsubscribe(queue_);
        queue_->close();
    }
    // Closing the queue ends the watcher's pop; an attempt already running is waited for.
    if (watcher_.joinable()) watcher_.join();
    if (starter_.joinable()) starter_.join();
}

Error ServiceKeeper::Start(bool watch) {
    if (watch) {
        if (!bus_) return Error("dbus: no session bus connection");
        Error err;
        // The match rule for the name's NameOwnerChanged; the tracker itself is not needed.
        if (!bus_->trackOwner(name_, err)) return err;
        queue_ = bus_->subscribe(64, "keeper " + name_);
        watcher_ = std::thread([this] { this->watch(); });
    }
    starter_ = std::thread([this] { starter(); });
    return {};
}

void ServiceKeeper::watch() {
    Signal s;
    while (queue_->pop(s)) {
        std::string owner;
        if (lostOwnerSignal(s, name_, &owner)) Lost(owner);
    }
}

void ServiceKeeper::Lost(const std::string &owner) {
    if (lost_ && !lost_(owner)) return;
    std::lock_guard<std::mutex> g(m_);
    // A second loss before the start must not double the pause or move the due time.
    if (due_) {
        log::printf("[ServiceKeeper] %s left the bus again (owner:%s), its start is due already", name_, owner);
        return;
    }
    const auto now = RestartPauses::Clock::now();
    const auto pause = pauses_.lost(now);
    log::printf("[ServiceKeeper] %s left the bus (owner:%s), starting it again in %d ms (attempt %d)", name_, owner,
                pause.count(), pauses_.attempt());
    due_ = now + pause;
    cv_.notify_all();
}

void ServiceKeeper::starter() {
    std::unique_lock<std::mutex> l(m_);
    while (!stopping_) {
        if (!due_) {
            cv_.wait(l);
            continue;
        }
        if (RestartPauses::Clock::now() < *due_) {
            cv_.wait_until(l, *due_);
            continue;
        }
        // Cleared before unlocking, so a loss during the attempt can set a new due time.
        due_.reset();
        pauses_.started(RestartPauses::Clock::now());
        l.unlock();
        attempt();
        l.lock();
    }
}

void ServiceKeeper::attempt() {
    int attempt;
    {
        std::lock_guard<std::mutex> g(m_);
        attempt = pauses_.attempt();
    }
    log::printf("[ServiceKeeper] Starting %s (attempt %d)", name_, attempt);
    Error e;
    if (startByName_) e = bus_ ? bus_->startServiceByName(name_, 0) : Error("dbus: no session bus connection");
    if (!e && started_) e = started_();
    if (!e) {
        log::printf("[ServiceKeeper] %s runs again", name_);
        return;
    }
    std::lock_guard<std::mutex> g(m_);
    const auto pause = pauses_.failed();
    log::printf("[ServiceKeeper] Failed to start %s (err:%v), next attempt in %d ms (attempt %d)", name_, e,
                pause.count(), pauses_.attempt());
    // A due time set by Lost during the attempt stands.
    if (!due_) due_ = RestartPauses::Clock::now() + pause;
}

} // namespace vx::bus
