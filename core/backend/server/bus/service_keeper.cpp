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
    if (s.args[0].toString() != name || s.args[1].toString().empty() || !s.args[2].toString().empty()) return false;
    if (owner) *owner = s.args[1].toString();
    return true;
}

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
    pause_ = std::min(std::max(pause_, kFirst / 2) * 2, kMost);
    ++attempt_;
    return pause_;
}

ServiceKeeper::ServiceKeeper(Connection *bus, std::string name, bool startByName)
    : bus_(bus), name_(std::move(name)), startByName_(startByName) {}

ServiceKeeper::~ServiceKeeper() {
    stopping_ = true;
    if (queue_) {
        if (subscribed_ && bus_) bus_->unsubscribe(queue_);
        queue_->close();
    }
    if (task_.joinable()) task_.join();
}

Error ServiceKeeper::Start(bool watch) {
    if (watch) {
        if (!bus_) return Error("dbus: no session bus connection");
        Error err;
        // The match rule for the name's NameOwnerChanged; the tracker itself is not needed.
        if (!bus_->trackOwner(name_, err)) return err;
        // Every signal of the connection comes through: a queue that keeps up.
        queue_ = bus_->subscribe(64, "keeper " + name_);
        subscribed_ = true;
    } else {
        queue_ = std::make_shared<SignalQueue>(8, "keeper " + name_);
    }
    task_ = std::thread([this] { run(); });
    return {};
}

void ServiceKeeper::Lost(const std::string &owner) {
    if (!queue_) return;
    Signal s;
    s.sender = "org.freedesktop.DBus";
    s.path = "/org/freedesktop/DBus";
    s.interface = "org.freedesktop.DBus";
    s.member = "NameOwnerChanged";
    s.args = {Value::string(name_), Value::string(owner), Value::string("")};
    (void)queue_->tryPush(std::move(s));
}

void ServiceKeeper::run() {
    using Clock = RestartPauses::Clock;
    Signal s;
    while (!stopping_) {
        bool got;
        if (due_) {
            const auto now = Clock::now();
            if (now >= *due_) {
                due_.reset();
                attempt();
                continue;
            }
            got = queue_->pop(s, std::chrono::duration_cast<std::chrono::milliseconds>(*due_ - now) +
                                     std::chrono::milliseconds(1));
        } else {
            got = queue_->pop(s);
        }
        if (stopping_) return;
        if (!got) continue;
        std::string owner;
        if (!lostOwnerSignal(s, name_, &owner)) continue;
        if (lost_ && !lost_(owner)) continue;
        if (due_) {
            log::printf("[ServiceKeeper] %s left the bus again (owner:%s), its start is due already", name_, owner);
            continue;
        }
        const auto pause = pauses_.lost(Clock::now());
        log::printf("[ServiceKeeper] %s left the bus (owner:%s), starting it again in %d ms (attempt %d)", name_,
                    owner, pause.count(), pauses_.attempt());
        due_ = Clock::now() + pause;
    }
}

void ServiceKeeper::attempt() {
    using Clock = RestartPauses::Clock;
    pauses_.started(Clock::now());
    log::printf("[ServiceKeeper] Starting %s (attempt %d)", name_, pauses_.attempt());
    Error e;
    if (startByName_) e = bus_ ? bus_->startServiceByName(name_, 0) : Error("dbus: no session bus connection");
    if (!e && started_) e = started_();
    if (!e) {
        log::printf("[ServiceKeeper] %s runs again", name_);
        return;
    }
    const auto pause = pauses_.failed();
    log::printf("[ServiceKeeper] Failed to start %s (err:%v), next attempt in %d ms (attempt %d)", name_, e,
                pause.count(), pauses_.attempt());
    due_ = Clock::now() + pause;
}

} // namespace vx::bus
