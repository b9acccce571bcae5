// Trigger it: with the trigger map and the DMX control settings set through the
// API, an ArtTrigger from the peer, a DMX control channel in the console's
// stream, a GPIO press on the fake GPIO tree and a MIDI note each play, stop or
// toggle their cuelist. GET /player/status shows the state; frames at the node
// show that "play" plays and "idle" is silent.

#include "device_inputs.h"
#include "show_device.h"

#include <fcntl.h>

using namespace triggeruse;
using namespace std::chrono_literals;

namespace {

class TriggerUse : public ShowDevice {
protected:
    void SetUp() override
    {
        // The input service reads the GPIO tree when the server starts it at boot.
        capturetest::buildGpio();
        boot();
        recordShow({5, 6});
        // Pin 8 toggles cuelist 6 (the default map gives it no cuelist).
        ASSERT_EQ(post("/triggering/gpio", R"({"8":6})"), 200);
        ASSERT_NE(get("/triggering/gpio").find("\"8\":6"), std::string::npos) << get("/triggering/gpio");
    }

    void artTrigger(int key, int subkey)
    {
        st::send_to(console, st::art_trigger(key, subkey), "10.66.0.1", 6454);
    }
    // The console's control universe (Art-Net universe 0): key in slot 1, value in slot 2.
    void controlLevels(int key, int value)
    {
        for (int i = 0; i < 3; ++i) {
            st::send_to(console, st::art_dmx(0, {static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(value)}),
                        "10.66.0.1", 6454);
            std::this_thread::sleep_for(30ms);
        }
    }
    void press(int pin) { ASSERT_TRUE(testsupport::pressFakeButton(pin)) << "pin " << pin; }
    // The keyboard stays plugged in: one writer holds /dev/midi (a FIFO in the
    // sandbox) open for the whole test, as a real device never reaches its end.
    void note(int number)
    {
        if (midi < 0) midi = ::open("/dev/midi", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(midi, 0);
        const unsigned char on[] = {0x90, static_cast<unsigned char>(number), 100};
        EXPECT_EQ(::write(midi, on, sizeof on), 3);
    }
    void TearDown() override
    {
        if (midi >= 0) ::close(midi);
        ShowDevice::TearDown();
    }

    void expectPlaying(int id, int other)
    {
        EXPECT_TRUE(becomes(id, "play")) << status(id);
        EXPECT_TRUE(nodeReceivesShow()) << "cuelist " << id << " plays but no frame reaches the node";
        EXPECT_EQ(status(other), "idle");
    }
    void expectStopped(int id)
    {
        EXPECT_TRUE(becomes(id, "idle")) << status(id);
        EXPECT_TRUE(nodeFallsQuiet()) << "cuelist " << id << " stopped but the node still receives frames";
    }

    int midi = -1;
};

TEST_F(TriggerUse, ArtTriggerPlaysAndStops)
{
    artTrigger(1, 5);
    expectPlaying(5, 6);
    artTrigger(9, 5); // a key without an action leaves it playing
    artTrigger(2, 6); // stopping another cuelist leaves it playing
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(status(5), "play");
    artTrigger(2, 5);
    expectStopped(5);
}

TEST_F(TriggerUse, MidiNoteTogglesTheCuelistOfItsNumber)
{
    note(6);
    expectPlaying(6, 5);
    note(6);
    expectStopped(6);
}

TEST_F(TriggerUse, GpioPressTogglesTheCuelistOfTheMap)
{
    // Pin 9 has no cuelist in the map. Events are handled in order, so once pin
    // 8's cuelist plays, pin 9's press has been handled: had it toggled either
    // cuelist, 5 would play or 6 would be idle again.
    press(9);
    press(8);
    expectPlaying(6, 5);
    press(8);
    expectStopped(6);

    // A new entry takes effect for the next press.
    ASSERT_EQ(post("/triggering/gpio", R"({"8":5})"), 200);
    press(8);
    expectPlaying(5, 6);
    press(8);
    expectStopped(5);
}

TEST_F(TriggerUse, DmxControlChannelPlaysAndStops)
{
    ASSERT_EQ(put("/triggering/dmx/universe/1"), 200);
    ASSERT_EQ(put("/triggering/dmx/action/1,2,-1"), 200);
    const std::string control = get("/triggering/dmx/status");
    EXPECT_NE(control.find("\"universe\":1"), std::string::npos) << control;

    controlLevels(1, 5);
    expectPlaying(5, 6);
    controlLevels(2, 5);
    expectStopped(5);
    controlLevels(1, 6);
    expectPlaying(6, 5);
    controlLevels(2, 6);
    expectStopped(6);
}

} // namespace
