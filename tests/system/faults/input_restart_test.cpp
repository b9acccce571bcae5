// The input service. kill -9: the server starts it again without a call and
// a GPIO press and a MIDI note each play their cuelist. The MIDI device comes
// to its end (the keyboard's writer goes away): the service opens it again
// after a pause, without spinning meanwhile, and a new writer's note plays.

#include "device_inputs.h"
#include "restart_device.h"
#include "sandbox_test.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

using namespace restart;

namespace {

// A descriptor closed on every way out of a case: a writer left open would
// keep the FIFO from ever reaching its end in the next case.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0) ::close(fd);
    }
    void close()
    {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

class InputRestart : public RestartDevice {
protected:
    void SetUp() override
    {
        RestartDevice::SetUp();
        std::signal(SIGPIPE, SIG_IGN); // a FIFO write without a reader fails, it does not end the test
        capturetest::buildGpio();
        boot();
        recordShow({5, 6});
        ASSERT_EQ(post("/triggering/gpio", R"({"8":6})"), 200);
    }
    // A writer of /dev/midi (a FIFO in the sandbox), once the service reads it.
    static int midiWriter()
    {
        int fd = -1;
        vxtest::waitFor(
            [&] {
                fd = ::open("/dev/midi", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return fd >= 0;
            },
            15s);
        return fd;
    }
    // The GPIO reader of a service just started has read more than its main
    // thread did while starting: a press waits for the busiest reader.
    static bool readerBusiest(pid_t pid)
    {
        return vxtest::waitFor(
            [pid] {
                const auto calls = testsupport::readCallsByThread(pid);
                const auto most = std::max_element(calls.begin(), calls.end(),
                                                   [](const auto &a, const auto &b) { return a.second < b.second; });
                return most != calls.end() && most->first != pid;
            },
            30s);
    }
    static bool note(int fd, int number)
    {
        const unsigned char on[] = {0x90, static_cast<unsigned char>(number), 100};
        return ::write(fd, on, sizeof on) == 3;
    }
};

TEST_F(InputRestart, ButtonsAndMidiTriggerAgainWithoutACall)
{
    Fd midi{midiWriter()};
    ASSERT_GE(midi.fd, 0);
    const pid_t old = kill9("trigwatch");
    ASSERT_GT(old, 0);
    ASSERT_TRUE(runsAgain("trigwatch", old)) << vxtest::syslogText();
    ASSERT_TRUE(vxtest::waitFor([] { return sandbox_test::name_has_owner("com.vomiraserver.Input"); }, 30s));
    // The new service reads the FIFO once it owns its name; this writer held it open all along.
    EXPECT_TRUE(note(midi.fd, 5));
    EXPECT_TRUE(becomes(5, "play")) << status(5);
    ASSERT_TRUE(readerBusiest(testsupport::onlyPidOf("trigwatch")));
    ASSERT_TRUE(testsupport::pressFakeButton(8));
    EXPECT_TRUE(becomes(6, "play")) << status(6);
}

TEST_F(InputRestart, MidiIsReadAgainAfterItsEnd)
{
    Fd midi{midiWriter()};
    ASSERT_GE(midi.fd, 0);
    ASSERT_TRUE(note(midi.fd, 5));
    ASSERT_TRUE(becomes(5, "play")) << status(5);
    midi.close(); // the end of the device for its reader

    // Nobody writes: the service waits between its tries, it does not spin on
    // the end of file.
    const pid_t input = testsupport::onlyPidOf("trigwatch");
    ASSERT_GT(input, 0);
    const long long before = testsupport::readCallsByThread(input)[input];
    std::this_thread::sleep_for(3s);
    const long long after = testsupport::readCallsByThread(input)[input];
    EXPECT_LT(after - before, 100) << "read calls of the main thread in 3 s without a writer";

    midi.fd = midiWriter();
    ASSERT_GE(midi.fd, 0);
    // Written while the reader is open: it stays in the FIFO while this writer
    // holds it, also when the reader closes and opens again in between.
    ASSERT_TRUE(vxtest::waitFor([&] { return note(midi.fd, 6); }, 10s));
    EXPECT_TRUE(becomes(6, "play")) << status(6) << "\n" << vxtest::syslogText();
}

} // namespace
