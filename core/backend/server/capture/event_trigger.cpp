/*
 * Turns trigger signals of the recorder and input services into calls of registered tasks. Run
 * starts both services, adds the match rules, follows the owners of both names and starts one
 * thread; loop pops signals there and gives them to Dispatch, which checks name, sender and
 * argument count, drops held Art-Net repeats and then runs the task. Three mutexes split the
 * shared state into registered events, the running dispatcher, and the owner trackers with the two
 * hooks. Tasks may be registered before or after Run, since the lookup is made anew for each
 * signal.
 */
#include "capture/event_trigger.h"

#include "util/api_tasks.h"
#include "util/app.h"
#include "util/syslog.h"

namespace vx {

namespace {

// A value of another type counts as 0 and doesn't reject the signal: two string arguments give key
// 0 and subkey 0.
int32_t intArg(const bus::Value &v) { return v.type() == bus::Value::Type::Int32 ? static_cast<int32_t>(v.toInt()) : 0; }

} // namespace

EventTrigger::EventTrigger() = default;

// The thread works on this object, so it must be joined before the members go away.
EventTrigger::~EventTrigger() { stopDispatcher(); }

// Appends without replacing: Dispatch takes the first entry of a source, so a second task for the
// same source is not reached.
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

void EventTrigger::SetOwnerCheck(OwnerCheck check) {
    std::lock_guard<std::mutex> g(ownersM_);
    check_ = std::move(check);
}

void EventTrigger::SetTaskRunner(TaskRunner runner) {
    std::lock_guard<std::mutex> g(ownersM_);
    runner_ = std::move(runner);
}

bool EventTrigger::fromOwner(const std::string &sender, const std::string &name) {
    std::shared_ptr<bus::NameOwner> owner;
    {
        std::lock_guard<std::mutex> g(ownersM_);
        // A custom check replaces the trackers and runs with ownersM_ held, so it must not call
        // SetOwnerCheck or SetTaskRunner.
        if (check_) return check_(name, sender);
        owner = name == kRecorder ? recorderOwner_ : inputOwner_;
    }
    // Without a tracker, as before the first Run, the sender is refused.
    return owner && owner->isOwner(sender);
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
        // Noted for held repeats too, so the window slides with the latest packet: equal triggers
        // at 0, 600 and 1200 ms count as one, because the last comes 600 ms after its predecessor.
        // A gap of exactly 1000 ms starts a new trigger.
        haveLast_ = true;
        lastKey_ = key;
        lastSubkey_ = subkey;
        lastTime_ = now;
        if (held) return Error("Held trigger");
    }
    // The task is copied out so that it runs without eventsM_ and may itself register triggers.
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
    TaskRunner runner;
    {
        std::lock_guard<std::mutex> g(ownersM_);
        runner = runner_;
    }
    // Holds references to locals of this call, so a runner must finish it before returning and
    // must not keep it.
    auto run = [&]() -> Error { return task(key, subkey); };
    // Trigger tasks change what the handlers change: they run under the API lock.
    if (!runner) return app::apiTasks().run(run);
    return runner(run);
}

void EventTrigger::loop(std::shared_ptr<bus::SignalQueue> q, std::shared_ptr<std::atomic<bool>> stop) {
    bus::Signal s;
    for (;;) {
        bool got = q->pop(s);
        // Tested before `got`, so an ordered stop ends quietly and drops a signal just popped; the
        // message below is for a queue that ended by itself.
        if (stop->load()) return;
        if (!got) {
            log::line("Channel closed, event aborted");
            return;
        }
        (void)Dispatch(s, Clock::now());
    }
}

// The flag is set before the queue is closed, so a pop ended by the close finds it set. A task
// must not cause this call: the join would wait for the thread that is waiting for the task.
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
    // Ends an earlier dispatcher, so Run can be repeated. It locks runM_ itself and therefore has
    // to come before the guard below.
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
    };
    for (const auto &rule : rules)
        if (Error e = c->addMatch(rule)) return e;
    Error err;
    auto recorder = c->trackOwner(kRecorder, err);
    if (!recorder) return err;
    auto input = c->trackOwner(kInput, err);
    if (!input) return err;
    {
        // The trackers are in place before the thread starts; otherwise fromOwner would refuse the
        // first signals.
        std::lock_guard<std::mutex> g(ownersM_);
        recorderOwner_ = recorder;
        inputOwner_ = input;
    }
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
    // No reply is asked for, so success means that the call went through, not that the service
    // answered yes.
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
