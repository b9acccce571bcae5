#pragma once

// Trigger dispatch: starts the recorder and input services, subscribes to
// their trigger signals and runs one dispatcher task that hands each trigger
// event (key, subkey) to the task registered for its source. Signals count only
// when they come from the current owner of the source's bus name.

#include "bus/dbus_client.h"
#include "util/error.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vx {

enum class TriggerMethod { Artnet = 0, Midi = 1, Gpio = 2 };

using TaskFunc = std::function<Error(int32_t key, int32_t subkey)>;

struct Event {
    TaskFunc Task;
    TriggerMethod Method;
};

class EventTrigger {
public:
    static constexpr const char *kRecorder = "com.vomiraserver.Streamtap";
    static constexpr const char *kInput = "com.vomiraserver.Input";
    static constexpr const char *kArtnetSignal = "com.vomiraserver.Streamtap.Dump.OnArtnetTrigger";
    static constexpr const char *kMidiSignal = "com.vomiraserver.Input.Trigger.OnMidiTrigger";
    static constexpr const char *kGpioSignal = "com.vomiraserver.Input.Trigger.OnGpioTrigger";
    // An Art-Net trigger equal to the previous one within this time is the same held trigger.
    static constexpr std::chrono::milliseconds kHoldWindow{1000};

    using Clock = std::chrono::steady_clock;
    // True when `sender` owns `busName` now.
    using OwnerCheck = std::function<bool(const std::string &busName, const std::string &sender)>;
    // Runs one task; the default runs it on the API task queue (under the API lock).
    using TaskRunner = std::function<Error(const std::function<Error()> &task)>;

    EventTrigger();
    ~EventTrigger();
    EventTrigger(const EventTrigger &) = delete;
    EventTrigger &operator=(const EventTrigger &) = delete;

    void OnArtnet(TaskFunc task, const std::string &name);
    void OnMidi(TaskFunc task, const std::string &name);
    void OnGpio(TaskFunc task, const std::string &name);

    // Starts both services, adds the match rules and starts the dispatcher.
    Error Run();
    // Passes one trigger policy to the input service.
    Error SetOption(const std::string &option);

    // One signal through the dispatcher's rules at time `now`. Returns why a
    // signal was not handed on, or the task's error.
    Error Dispatch(const bus::Signal &s, Clock::time_point now);

    // Replaces the owner check (the default follows the owners of both names
    // from Run on) and the task runner.
    void SetOwnerCheck(OwnerCheck check);
    void SetTaskRunner(TaskRunner runner);

private:
    void add(TaskFunc task, TriggerMethod method);
    void stopDispatcher();
    void loop(std::shared_ptr<bus::SignalQueue> q, std::shared_ptr<std::atomic<bool>> stop);
    bool fromOwner(const std::string &sender, const std::string &name);

    std::mutex eventsM_;
    std::vector<Event> events_;

    std::mutex runM_; // the running dispatcher
    std::thread thread_;
    std::shared_ptr<bus::SignalQueue> queue_;
    std::shared_ptr<std::atomic<bool>> stop_;

    std::mutex ownersM_; // the owner trackers and the two hooks
    std::shared_ptr<bus::NameOwner> recorderOwner_;
    std::shared_ptr<bus::NameOwner> inputOwner_;
    OwnerCheck check_;
    TaskRunner runner_;

    // The last Art-Net trigger handed on (dispatcher task only).
    bool haveLast_ = false;
    int32_t lastKey_ = 0;
    int32_t lastSubkey_ = 0;
    Clock::time_point lastTime_{};

    std::once_flag bound_;
};

} // namespace vx
