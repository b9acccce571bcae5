#include "capture/event_trigger.h"

#include "util/app.h"
#include "util/syslog.h"

namespace vx {

namespace {

constexpr const char *kBus = "org.freedesktop.DBus";
constexpr const char *kBusPath = "/org/freedesktop/DBus";

int32_t intArg(const bus::Value &v) { return v.type() == bus::Value::Type::Int32 ? static_cast<int32_t>(v.toInt()) : 0; }

} // namespace

EventTrigger::EventTrigger() = default;

EventTrigger::~EventTrigger() { stopDispatcher(); }

void EventTrigger::add(TaskFunc task, TriggerMethod method) {
    std::lock_guard<std::mutex> g(eventsM_);
    events_.push_back(Event{std::move(task), method});
}

void EventTrigger::OnArtnet(TaskFunc task, const std::string &name) {
    add(std::move(task), TriggerMethod::Artnet);
    log::printf("Inserted new Artnet trigger for task %v", name);
}

void EventTrigger::OnMidi(TaskFunc task, const std::string &name) {
    add(std::move(task), TriggerMethod::Midi);
    log::printf("Inserted new MIDI trigger for task %v", name);
}

void EventTrigger::OnGpio(TaskFunc task, const std::string &name) {
    add(std::move(task), TriggerMethod::Gpio);
    log::printf("Inserted new GPIO trigger for task %v", name);
}

void EventTrigger::SetOwnerLookup(OwnerLookup lookup) {
    std::lock_guard<std::mutex> g(ownersM_);
    lookup_ = std::move(lookup);
    owners_.clear();
}

std::string EventTrigger::ownerOf(const std::string &name) {
    OwnerLookup lookup;
    {
        std::lock_guard<std::mutex> g(ownersM_);
        lookup = lookup_;
    }
    if (lookup) return lookup(name);
    bus::Connection *c = app::bus();
    if (!c) return {};
    std::vector<bus::Value> reply;
    if (c->call(kBus, kBusPath, "GetNameOwner", {bus::Value::string(name)}, &reply, kBus) || reply.empty())
        return {};
    return reply[0].toString();
}

// A sender counts when it is the owner last seen; otherwise the bus is asked
// once more, since the owner may have changed before its announcement arrived.
// Unique names are never reused, so a cached match cannot be stale in a way
// that admits another connection.
bool EventTrigger::fromOwner(const std::string &sender, const std::string &name) {
    if (sender.empty()) return false;
    {
        std::lock_guard<std::mutex> g(ownersM_);
        auto it = owners_.find(name);
        if (it != owners_.end() && it->second == sender) return true;
    }
    std::string owner = ownerOf(name);
    std::lock_guard<std::mutex> g(ownersM_);
    owners_[name] = owner;
    return !owner.empty() && owner == sender;
}

void EventTrigger::noteOwnerChange(const bus::Signal &s) {
    if (s.sender != kBus || s.args.size() != 3) return;
    const std::string &name = s.args[0].toString();
    if (name != kRecorder && name != kInput) return;
    std::lock_guard<std::mutex> g(ownersM_);
    owners_[name] = s.args[2].toString();
}

Error EventTrigger::Dispatch(const bus::Signal &s, Clock::time_point now) {
    const std::string name = s.fullName();
    TriggerMethod method;
    const char *owner;
    if (name == kArtnetSignal) {
        method = TriggerMethod::Artnet;
        owner = kRecorder;
    } else if (name == kMidiSignal) {
        method = TriggerMethod::Midi;
        owner = kInput;
    } else if (name == kGpioSignal) {
        method = TriggerMethod::Gpio;
        owner = kInput;
    } else {
        if (name == "org.freedesktop.DBus.NameOwnerChanged") noteOwnerChange(s);
        return Error("Unregistered method");
    }
    if (!fromOwner(s.sender, owner)) return Error("Sender is not the service");
    if (s.args.size() != 2) return Error("Too many arguments");
    const int32_t key = intArg(s.args[0]);
    const int32_t subkey = intArg(s.args[1]);
    if (method == TriggerMethod::Artnet) {
        // A DMX control channel held at one level repeats its trigger with
        // every packet: repeats close together are one held trigger.
        const bool held = haveLast_ && key == lastKey_ && subkey == lastSubkey_ && now - lastTime_ < kHoldWindow;
        haveLast_ = true;
        lastKey_ = key;
        lastSubkey_ = subkey;
        lastTime_ = now;
        if (held) return Error("Held trigger");
    }
    TaskFunc task;
    {
        std::lock_guard<std::mutex> g(eventsM_);
        for (const Event &e : events_)
            if (e.Method == method) {
                task = e.Task;
                break;
            }
    }
    if (!task) return Error("Unregistered event key");
    if (taskLock_) {
        std::lock_guard<std::mutex> g(*taskLock_);
        return task(key, subkey);
    }
    return task(key, subkey);
}

void EventTrigger::loop(std::shared_ptr<bus::SignalQueue> q, std::shared_ptr<std::atomic<bool>> stop) {
    bus::Signal s;
    for (;;) {
        bool got = q->pop(s);
        if (stop->load()) return;
        if (!got) {
            log::line("Channel closed, event aborted");
            return;
        }
        (void)Dispatch(s, Clock::now());
    }
}

void EventTrigger::stopDispatcher() {
    std::lock_guard<std::mutex> g(runM_);
    if (stop_) stop_->store(true);
    if (queue_) {
        if (bus::Connection *c = app::bus()) c->unsubscribe(queue_);
        queue_->close();
    }
    if (thread_.joinable()) thread_.join();
    queue_.reset();
    stop_.reset();
}

Error EventTrigger::Run() {
    log::line("Running event waiting loop ");
    stopDispatcher();
    bus::Connection *c = app::bus();
    if (!c) return Error("no session bus connection");
    for (const char *name : {kRecorder, kInput}) {
        if (Error e = c->startServiceByName(name, 0)) return e;
        log::printf("Service %s alseep successful", name);
    }
    log::line("Subscibe to Dbus signals");
    // The sender is part of each rule; the dispatcher checks it again against
    // the owner, since every queue sees every signal of the connection.
    const std::string rules[] = {
        std::string("type='signal',sender='") + kRecorder + "',path='/',interface='com.vomiraserver.Streamtap.Dump'",
        std::string("type='signal',sender='") + kInput + "',path='/',interface='com.vomiraserver.Input.Trigger'",
        std::string("type='signal',sender='") + kBus + "',interface='" + kBus + "',member='NameOwnerChanged',arg0='" +
            kRecorder + "'",
        std::string("type='signal',sender='") + kBus + "',interface='" + kBus + "',member='NameOwnerChanged',arg0='" +
            kInput + "'",
    };
    for (const auto &rule : rules)
        if (Error e = c->addMatch(rule)) return e;
    std::lock_guard<std::mutex> g(runM_);
    queue_ = c->subscribe(10, "event trigger");
    stop_ = std::make_shared<std::atomic<bool>>(false);
    thread_ = std::thread(&EventTrigger::loop, this, queue_, stop_);
    return {};
}

Error EventTrigger::SetOption(const std::string &option) {
    log::printf("[EventTrigger::SetOption] Set trigger option: %s", option);
    std::call_once(bound_, [] { log::printf("Connecting to service %s", kInput); });
    bus::Connection *c = app::bus();
    Error e = c ? c->call(kInput, "/", "set_trigger_policy", {bus::Value::string(option)}, nullptr,
                          "com.vomiraserver.Input.Trigger")
                : Error("no session bus connection");
    if (e) {
        log::printf("[EventTrigger::SetOption] Failed to dbus call set_trigger_policy (err:%v, dest:%v)", e, kInput);
        return Error("Failed to dbus call set_trigger_policy");
    }
    return {};
}

} // namespace vx
