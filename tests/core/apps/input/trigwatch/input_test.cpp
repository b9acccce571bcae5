// The Input object in-process: the policy switch, and button events crossing from
// the reader thread to the object's signal on a board that runs in real time.
#include "Input.h"
#include "gpio.h"

#include <corvid/logger.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

QCoreApplication& app()
{
    // QCoreApplication keeps referring to argc and argv for as long as it lives, so they have to
    // be static as well.
    static int argc = 1;
    static char name[] = "trigwatch_unit_test";
    static char* argv[] = {name, nullptr};
    // Built on the first call and never deleted, so every caller shares the one application object
    // Qt allows.
    static QCoreApplication* a = new QCoreApplication(argc, argv);
    return *a;
}

TEST(Policy, OnlyTheTwoExactTextsSwitchIt)
{
    struct Step { const char* text; bool on_press; };
    // The steps run in order on one Input, and a text that matches neither name must leave the
    // policy as the step before set it. The near misses (other case, a trailing space or newline,
    // the empty text) are therefore tried in both states. The last step repeats a policy already
    // in force.
    const Step steps[] = {
        {"GPIO_trigger_policy_on_press_and_release", true},
        {"", true},
        {"gpio_trigger_policy_on_press_release", true},
        {"GPIO_trigger_policy_on_press_release ", true},
        {"GPIO_trigger_policy_on_press_release", false},
        {"GPIO_TRIGGER_POLICY_ON_PRESS_AND_RELEASE", false},
        {"GPIO_trigger_policy_on_press_and_release\n", false},
        {"nonsense %s %n", false},
        {"GPIO_trigger_policy_on_press_and_release", true},
        {"GPIO_trigger_policy_on_press_and_release", true},
    };
    Input input;
    EXPECT_FALSE(input.gpio().reader().triggers_on_press()) << "release-only at start";
    for (const Step& s : steps) {
        input.set_trigger_policy(QString::fromUtf8(s.text));
        EXPECT_EQ(input.gpio().reader().triggers_on_press(), s.on_press) << '"' << s.text << '"';
    }
    // The steps above end with on-press switched on, so a new object starting at false shows that
    // the policy belongs to each Input and is not shared.
    Input fresh;
    EXPECT_FALSE(fresh.gpio().reader().triggers_on_press());
}

// A board without the GPIO interface.
class NoBoard : public gpio::Backend
{
public:
    int setup() override { return -1; }
    void pin_mode(int, int) override {}
    void digital_write(int, int) override {}
    int digital_read(int) override { return 0; }
    void delay(unsigned) override {}
    unsigned millis() override { return 0; }
};

TEST(InputConfigure, NeitherSourceReadyStillAnswersTrue)
{
    if (::access("/dev/midi", F_OK) == 0)
        GTEST_SKIP() << "this machine has a /dev/midi";
    gpio::set_backend(std::make_unique<NoBoard>());
    // The log has to go to the console for the stderr capture below to see it.
    corvid::Logger::instance().setOutput(corvid::Logger::Console);
    {
        Input input;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(input.configure());
        const std::string err = testing::internal::GetCapturedStderr();
        for (const char* line : {"Can't open /dev/midi\n", "MIDI configure error\n",
                                 "GPIO configure error\n"})
            EXPECT_NE(err.find(line), std::string::npos) << line << " in: " << err;
        // The order of the two lines shows that MIDI is configured before GPIO, and that its
        // failure does not stop the GPIO attempt.
        EXPECT_LT(err.find("MIDI configure error"), err.find("GPIO configure error"));
    }
    // Comes after the inner scope, so the Input is gone before its backend is taken away.
    gpio::set_backend(nullptr);
}

// Pins read their resting level unless the test holds one down.
class LiveBoard : public gpio::Backend
{
public:
    // Set by the test thread and read by the reader thread, hence atomic. The value -1 matches no
    // pin, so nothing is held.
    std::atomic<int> pressed{-1};
    std::atomic<int> reads_down{0}; // samples of the held pin
    int setup() override { return 0; }
    void pin_mode(int, int) override {}
    void digital_write(int, int) override {}
    int digital_read(int pin) override
    {
        // Loaded once per sample, so the count and the returned level agree even if the test lets
        // go in between.
        const bool down = pressed.load() == pin;
        if (down)
            ++reads_down;
        const int active = pin == 0 ? 1 : 0;
        return down ? active : 1 - active;
    }
    void delay(unsigned ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    unsigned millis() override
    {
        // The cast keeps the low 32 bits, which wrap about every 49.7 days, so only differences
        // between two readings mean anything.
        return unsigned(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count());
    }
};

struct Event
{
    int key, subkey;
    bool operator==(const Event& o) const { return key == o.key && subkey == o.subkey; }
};

std::ostream& operator<<(std::ostream& os, const Event& e)
{
    return os << "(" << e.key << ", " << e.subkey << ")";
}

// Runs the Qt event loop until done() holds, because a signal queued from another thread is
// delivered only while this thread handles its events. Returns false after about 10 s, so a lost
// event fails the test and does not hang it.
bool process_until(const std::function<bool()>& done)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > 10000)
            return false;
        app().processEvents(QEventLoop::AllEvents, 20);
        // processEvents returns at once when nothing is pending; the short sleep keeps the loop
        // from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Holds the pin until the reader has sampled it twice (the press is then
// registered), then lets go; the next pass sees the release.
void press(LiveBoard& board, int pin)
{
    // Cleared before the pin goes down. In the other order a sample of this press could be wiped
    // out, or the count of an earlier press could end the wait too soon.
    board.reads_down = 0;
    board.pressed = pin;
    // With eleven buttons read one per ms, two samples of a pin lie about 11 ms apart, just over
    // the 10 ms a hold needs to count.
    ASSERT_TRUE(process_until([&] { return board.reads_down.load() >= 2; }));
    board.pressed = -1;
}

TEST(InputLive, ButtonEventsReachTheSignalUnderBothPolicies)
{
    app();
    auto owned = std::make_unique<LiveBoard>();
    // The reference stays usable after the board is handed to gpio, as long as it remains the
    // backend; the test steers the pins through it.
    LiveBoard& board = *owned;
    gpio::set_backend(std::move(owned));
    {
        Input input;
        input.configure(); // no /dev/midi here: MIDI stays off, buttons work
        std::vector<Event> events;
        QObject::connect(&input, &Input::OnGpioTrigger,
                         [&](int key, int subkey) { events.push_back({key, subkey}); });

        press(board, 8);
        // Waits for the first event before the next button goes down, so the order of the two is
        // certain.
        ASSERT_TRUE(process_until([&] { return !events.empty(); }));
        press(board, 0);
        ASSERT_TRUE(process_until([&] { return events.size() >= 2; }));
        EXPECT_EQ(events, (std::vector<Event>{{1, 8}, {1, 0}}));

        events.clear();
        // Switched while the reader thread runs, but between presses, so no press is split over
        // two policies.
        input.set_trigger_policy("GPIO_trigger_policy_on_press_and_release");
        press(board, 31);
        ASSERT_TRUE(process_until([&] { return events.size() >= 2; }));
        EXPECT_EQ(events, (std::vector<Event>{{0, 31}, {1, 31}}));

        events.clear();
        input.set_trigger_policy("GPIO_trigger_policy_on_press_release");
        press(board, 16);
        // One event is enough to wait for: a press would be reported before its release, so {0,
        // 16} would come first and fail the comparison.
        ASSERT_TRUE(process_until([&] { return !events.empty(); }));
        EXPECT_EQ(events, (std::vector<Event>{{1, 16}}));
        // Leaving the scope stops and joins the reader thread.
    }
    gpio::set_backend(nullptr);
}

} // namespace
