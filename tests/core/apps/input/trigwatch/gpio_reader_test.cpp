// The button reader against a virtual board: a clock that only moves when the
// reader waits, and pin levels scripted over that clock.
#include "GpioReader.h"
#include "GpioTrigger.h"
#include "gpio.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

namespace {

struct Press
{
    unsigned from; // ms after the start of the run
    unsigned hold; // ms
};

class VirtualBoard : public gpio::Backend
{
public:
    int setup_rc = 0;
    unsigned start = 0;
    unsigned now = 0;
    // A pin missing from this map is taken as active low: digital_read then uses 0 as its pressed
    // level and 1 at rest.
    std::map<int, int> active;                // pin -> level meaning pressed
    std::map<int, std::vector<Press>> script; // pin -> presses
    std::vector<std::pair<int, int>> modes, writes;
    int reads = 0;

    int setup() override { return setup_rc; }
    void pin_mode(int pin, int mode) override { modes.emplace_back(pin, mode); }
    void digital_write(int pin, int value) override { writes.emplace_back(pin, value); }
    int digital_read(int pin) override
    {
        ++reads;
        // With start at 0xFFFFFF00 and now at 0x10 the offset is 0x110, 272 ms, although now is
        // the smaller number.
        const unsigned offset = now - start; // unsigned: right across the wrap
        const int on = active.count(pin) ? active[pin] : 0;
        // One unsigned comparison tests both ends of a press. Before p.from the subtraction wraps
        // to a huge value and fails, and at p.from + p.hold the difference equals the hold and
        // fails too. So {20, 9} reads as pressed at offsets 20 to 28.
        for (const Press& p : script[pin])
            if (offset - p.from < p.hold)
                return on;
        return on ? 0 : 1;
    }
    // Nothing else moves the clock, so a loop on millis() ends only if the reader waits through
    // this call.
    void delay(unsigned ms) override { now += ms; }
    unsigned millis() override { return now; }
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

class ReaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto b = std::make_unique<VirtualBoard>();
        board = b.get();
        gpio::set_backend(std::move(b));
        // A connection to a plain lambda runs directly inside the emit, so events is filled by the
        // time poll_once returns and no event loop is needed.
        QObject::connect(&reader, &GpioReader::Trigger,
                         [this](int key, int subkey) { events.push_back({key, subkey}); });
    }
    void TearDown() override { gpio::set_backend(nullptr); }

    // Moves the origin of the script together with the clock, so the offsets in Press count from
    // this call.
    void start_at(unsigned t) { board->start = board->now = t; }
    void run_for(unsigned ms)
    {
        // Compares elapsed time, not an end time: 550 ms from 0xFFFFFF00 ends at 294, which a
        // plain now < end would take as already past.
        while (board->now - board->start < ms)
            reader.poll_once();
    }

    VirtualBoard* board = nullptr;
    GpioReader reader;
    std::vector<Event> events;
};

struct SingleCase
{
    const char* name;
    int pin, active;
    unsigned start;
    Press press;
    bool on_press;
    std::vector<Event> expected;
};

// A single button is sampled every 1 ms, so the measured hold is exact.
TEST_F(ReaderTest, SingleButtonTable)
{
    // The rows pin both sides of the 10 ms limit. In the first wrap row the press comes at
    // 0xFFFFFFC8 and the release at 244, after the clock has passed zero. The reset pin 7 reports
    // its hold in ms as the key in place of 1, and gives no press event even with on_press set.
    const SingleCase cases[] = {
        {"9 ms is dropped", 8, 0, 0, {20, 9}, false, {}},
        {"10 ms is a release", 8, 0, 0, {20, 10}, false, {{1, 8}}},
        {"9 ms under press policy: the press only", 8, 0, 0, {20, 9}, true, {{0, 8}}},
        {"10 ms under press policy", 8, 0, 0, {20, 10}, true, {{0, 8}, {1, 8}}},
        {"active-high pin", 0, 1, 0, {20, 200}, false, {{1, 0}}},
        {"held for a minute: one press, one release", 9, 0, 0, {5, 60000}, true, {{0, 9}, {1, 9}}},
        {"release across the millis wrap", 8, 0, 0xFFFFFF00u, {200, 300}, false, {{1, 8}}},
        {"reset pin: no press, hold time as key", 7, 0, 0, {20, 4500}, true, {{4500, 7}}},
        {"reset pin: hold time across the wrap", 7, 0, 0xFFFFFF00u, {100, 4501}, false, {{4501, 7}}},
        {"reset pin: 9 ms is dropped", 7, 0, 0, {20, 9}, true, {}},
    };
    for (const SingleCase& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        board->active = {{c.pin, c.active}};
        board->script = {{c.pin, {c.press}}};
        ASSERT_TRUE(reader.configure({{c.pin, c.active}}));
        // Set for each row, so that no row depends on the policy of the row before.
        reader.trigger_on_press(c.on_press);
        start_at(c.start);
        // The extra 50 ms let the reader sample the release and leave room for a surplus event to
        // show up.
        run_for(c.press.from + c.press.hold + 50);
        EXPECT_EQ(events, c.expected);
    }
}

TEST_F(ReaderTest, FullTableReportsOnlyThePressedButton)
{
    for (const auto& b : GpioTrigger::buttons())
        board->active[b.first] = b.second;
    ASSERT_TRUE(reader.configure(GpioTrigger::buttons()));

    // Idle levels give nothing, the active-high pin 0 included.
    run_for(1000);
    EXPECT_TRUE(events.empty());

    for (bool on_press : {false, true}) {
        SCOPED_TRACE(on_press ? "press and release" : "release only");
        events.clear();
        reader.trigger_on_press(on_press);
        // Rebases the script on the present time without turning the clock back for a reader that
        // has already been running.
        start_at(board->now);
        // The 200 ms hold spans many samples even with the full table, and the run goes on for 150
        // ms after the release.
        board->script = {{8, {{50, 200}}}};
        run_for(400);
        std::vector<Event> expected;
        if (on_press)
            expected.push_back({0, 8});
        expected.push_back({1, 8});
        EXPECT_EQ(events, expected);
    }
}

TEST_F(ReaderTest, LongHoldOfResetButtonCarriesItsDuration)
{
    for (const auto& b : GpioTrigger::buttons())
        board->active[b.first] = b.second;
    ASSERT_TRUE(reader.configure(GpioTrigger::buttons()));
    reader.trigger_on_press(true);
    // The clock wraps 4096 ms after the start, and the hold lasts from 100 to 6100 ms.
    start_at(0xFFFFF000u); // the wrap falls inside the hold
    board->script = {{7, {{100, 6000}}}};
    run_for(6300);
    // A single event also shows that pin 7 reports no press under the press policy. The assertion
    // must hold before events[0] is read.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].subkey, 7);
    // Eleven buttons: each is sampled every 11 ms.
    EXPECT_GE(events[0].key, 6000 - 11);
    // A press noticed late shortens the measured hold and a release noticed late lengthens it,
    // each by up to one pass, hence the margin on both sides.
    EXPECT_LE(events[0].key, 6000 + 11);
}

TEST_F(ReaderTest, ConfigureSetsEveryPinToInputAtItsRestingLevel)
{
    ASSERT_TRUE(reader.configure(GpioTrigger::buttons()));
    // Compared as a sequence: the pins must be set up in this order, each exactly once.
    const std::vector<std::pair<int, int>> pins = {{8, gpio::INPUT}, {9, gpio::INPUT}, {7, gpio::INPUT},
                                                   {30, gpio::INPUT}, {21, gpio::INPUT}, {22, gpio::INPUT},
                                                   {10, gpio::INPUT}, {11, gpio::INPUT}, {31, gpio::INPUT},
                                                   {16, gpio::INPUT}, {0, gpio::INPUT}};
    EXPECT_EQ(board->modes, pins);
    std::vector<std::pair<int, int>> rest;
    // The resting level is the opposite of the pressed one: low for the active-high pin 0, high
    // for the others.
    for (const auto& p : pins)
        rest.emplace_back(p.first, p.first == 0 ? gpio::LOW : gpio::HIGH);
    EXPECT_EQ(board->writes, rest);
}

TEST_F(ReaderTest, FailedSetupConfiguresNothing)
{
    board->setup_rc = -1;
    EXPECT_FALSE(reader.configure(GpioTrigger::buttons()));
    EXPECT_TRUE(board->modes.empty());
}

TEST_F(ReaderTest, EmptyListSleepsInsteadOfSpinning)
{
    ASSERT_TRUE(reader.configure({}));
    const unsigned before = board->now;
    // With no button to sample, poll_once still has to wait by itself, or a loop around it would
    // take a whole core.
    reader.poll_once();
    EXPECT_GT(board->now, before);
    EXPECT_EQ(board->reads, 0);
}

} // namespace
