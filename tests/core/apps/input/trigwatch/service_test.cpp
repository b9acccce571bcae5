// The input service on the device: its bus interface, start-up and exit, the
// buttons through a fake sysfs tree, the reset button's system actions through
// the recording fakes, and MIDI through the /dev/midi FIFO.
#include "device.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QXmlStreamReader>

#include <fcntl.h>
#include <unistd.h>


using device::GpioTree;
using device::Service;
using device::Signals;
using device::Syslog;
using Calls = std::vector<std::vector<std::string>>;
using Events = std::vector<std::pair<int, int>>;

namespace {

const Calls kRebootOnly = {{"reboot", "-f"}};
// The root is made writable, then read-only again, and only then does the reboot follow. The calls
// are compared in this order.
const Calls kRestore = {{"mount", "-o", "remount,rw", "/"},
                        {"mount", "-o", "remount,ro", "/"},
                        {"reboot", "-f"}};

void set_policy(const QString& policy)
{
    // The call blocks until the service replies, so a button held after set_policy returns comes
    // after the service has handled the change.
    QDBusMessage m = QDBusMessage::createMethodCall(
        "com.vomiraserver.Input", "/", "com.vomiraserver.Input.Trigger", "set_trigger_policy");
    m << policy;
    QDBusMessage r = QDBusConnection::sessionBus().call(m);
    ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
    EXPECT_TRUE(r.arguments().isEmpty());
}

class Device : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Must come first: the lines after it overwrite a file in the root directory and open the
        // MIDI device.
        device::require_sandbox();
        device::clear_fakes();
        // Emptied so that a test can tell whether the service wrote to it.
        device::write_file("/restore_default_settings", "");
        gpio.build();
        // The test holds the FIFO open for writing for the whole run.
        midi_fd = ::open("/dev/midi", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        // Opened with O_RDWR, the FIFO needs no reader yet, so this works before the service
        // starts. While the descriptor is open, the service sees no end of file.
        ASSERT_GE(midi_fd, 0);
    }
    void TearDown() override
    {
        // The descriptor is -1 when the open failed or when a test has already closed it, and must
        // not be closed again then.
        if (midi_fd >= 0)
            ::close(midi_fd);
    }

    void hold(int pin, int ms) { ASSERT_TRUE(gpio.hold(pin, ms)) << "pin " << pin << " never read"; }

    void send(const std::vector<unsigned char>& bytes)
    {
        // The bytes go out in one write, so a short message reaches the FIFO in one piece. A
        // partial write fails the test.
        ASSERT_EQ(::write(midi_fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }

    GpioTree gpio;
    int midi_fd = -1;
};

TEST_F(Device, IntrospectionShowsExactlyTheThreeMembers)
{
    Service s;
    ASSERT_TRUE(s.start());
    QDBusMessage m = QDBusMessage::createMethodCall("com.vomiraserver.Input", "/",
                                                    "org.freedesktop.DBus.Introspectable",
                                                    "Introspect");
    QDBusMessage r = QDBusConnection::sessionBus().call(m);
    ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage);
    // "kind name: arg name/type/direction ..." per member of the interface.
    std::vector<std::string> members;
    // Tells a missing interface apart from one that is there but has no members.
    bool found = false;
    QXmlStreamReader xml(r.arguments().value(0).toString());
    bool inside = false;
    while (!xml.atEnd()) {
        xml.readNext();
        const QString tag = xml.name().toString();
        if (xml.isStartElement() && tag == "interface") {
            // Set at each interface start tag, so members of the standard interfaces in the same
            // document are passed over.
            inside = xml.attributes().value("name") == QLatin1String("com.vomiraserver.Input.Trigger");
            found = found || inside;
        } else if (xml.isEndElement() && tag == "interface") {
            inside = false;
        } else if (inside && xml.isStartElement() && (tag == "method" || tag == "signal")) {
            // A member starts an entry and the arg tags that follow extend it: the signal
            // OnMidiTrigger begins as "signal OnMidiTrigger:" and then gains " key/i/out" and "
            // subkey/i/out".
            members.push_back(tag.toStdString() + " " +
                              xml.attributes().value("name").toString().toStdString() + ":");
        } else if (inside && xml.isStartElement() && tag == "arg" && !members.empty()) {
            const auto a = xml.attributes();
            members.back() += " " + a.value("name").toString().toStdString() + "/" +
                              a.value("type").toString().toStdString() + "/" +
                              a.value("direction").toString().toStdString();
        } else if (inside && xml.isStartElement() && tag == "property") {
            // None is expected, so a property added to the interface shows up as an extra entry
            // and fails the comparison.
            members.push_back("property " + xml.attributes().value("name").toString().toStdString());
        }
    }
    // The loop also ends on malformed XML, because atEnd() turns true on an error. Without this
    // check a truncated document could pass for a complete one.
    ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    ASSERT_TRUE(found);
    // Compared in document order, so swapping two members fails as well as adding or renaming one.
    const std::vector<std::string> expected = {
        "signal OnMidiTrigger: key/i/out subkey/i/out",
        "signal OnGpioTrigger: key/i/out subkey/i/out",
        "method set_trigger_policy: policy/s/in",
    };
    EXPECT_EQ(members, expected);
    EXPECT_EQ(s.terminate(), 0);
}

TEST_F(Device, BannerOnStandardErrorTheRestInSyslogAndSigtermEndsWithZero)
{
    Syslog log;
    Service s;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(log.wait_count("trigwatch started", 1));
    EXPECT_EQ(log.count("Trigwatch Version"), 0);
    // Waits until the reader thread is up, so that the SIGTERM below reaches a service that is
    // really polling.
    ASSERT_TRUE(log.wait_count("GPIO reader thread started", 1));
    EXPECT_EQ(log.count("GPIO configure error"), 0);
    // The reader thread is polling: the exit must still be clean.
    EXPECT_EQ(s.terminate(), 0);
    // Read after the exit, when the process can write no more.
    const std::string err = s.stderr_text();
    EXPECT_NE(err.find("Trigwatch Version: 1.0.10 \n"), std::string::npos) << err;
    EXPECT_EQ(err.find("trigwatch started"), std::string::npos) << err;
}

TEST_F(Device, BusFailuresExitWithOne)
{
    {
        Syslog log;
        auto env = QProcessEnvironment::systemEnvironment();
        // Points the service at a socket path with no bus behind it; the other settings stay as
        // they are.
        env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/sandbox/no-such-bus");
        Service s(env);
        // The result is not checked, since the service is expected to give up. The exit code below
        // is what counts.
        s.start();
        EXPECT_EQ(s.wait_exit(), 1);
        // The doubled backslashes stand for a literal backslash and n: the line breaks of the
        // message appear escaped in the log, while the tab is kept as it is.
        EXPECT_TRUE(log.wait_count("Cannot connect to the D-Bus session bus.\\nTo start it, run:\\n"
                                   "\teval `dbus-launch --auto-syntax`\\n", 1))
            << log.text();
    }
    {
        Service first;
        ASSERT_TRUE(first.start());
        // Created once the first service is up, so that the wait below concerns the second one.
        Syslog log;
        Service second;
        second.start();
        EXPECT_EQ(second.wait_exit(), 1);
        EXPECT_TRUE(device::name_owned()) << "the first keeps its name";
        // The text stops at the colon that begins every unique bus name, because the number after
        // it differs from run to run.
        EXPECT_TRUE(log.wait_count("The name com.vomiraserver.Input is already owned by :", 1))
            << log.text();
        EXPECT_EQ(first.terminate(), 0);
    }
}

TEST_F(Device, ButtonsUnderBothPolicies)
{
    Service s;
    ASSERT_TRUE(s.start());
    Signals sig;

    hold(8, 300);
    // Waits for the first release before the next button goes down, which fixes the order of the
    // two events.
    ASSERT_TRUE(device::wait_for([&] { return !sig.gpio.empty(); }));
    hold(0, 300); // active high
    ASSERT_TRUE(device::wait_for([&] { return sig.gpio.size() >= 2; }));
    EXPECT_EQ(sig.gpio, (Events{{1, 8}, {1, 0}}));

    sig.gpio.clear();
    set_policy("GPIO_trigger_policy_on_press_and_release");
    hold(8, 300);
    ASSERT_TRUE(device::wait_for([&] { return sig.gpio.size() >= 2; }));
    EXPECT_EQ(sig.gpio, (Events{{0, 8}, {1, 8}}));

    sig.gpio.clear();
    set_policy("GPIO_trigger_policy_on_press_release");
    hold(16, 300);
    // Waiting for one event is enough: a press would go out before the release and put {0, 16} at
    // the front.
    ASSERT_TRUE(device::wait_for([&] { return !sig.gpio.empty(); }));
    EXPECT_EQ(sig.gpio, (Events{{1, 16}}));

    // A restart falls back to release-only.
    sig.gpio.clear();
    // Leaves the service on press and release before it ends, so the release-only event after the
    // restart shows that the setting was not kept.
    set_policy("GPIO_trigger_policy_on_press_and_release");
    EXPECT_EQ(s.terminate(), 0);
    Service again;
    ASSERT_TRUE(again.start());
    hold(9, 300);
    ASSERT_TRUE(device::wait_for([&] { return !sig.gpio.empty(); }));
    // The same Signals object receives from both processes, as it listens on the bus and not to
    // one of them.
    EXPECT_EQ(sig.gpio, (Events{{1, 9}}));
    // Ordinary buttons must not run any system command.
    EXPECT_TRUE(device::fake_calls().empty());
    EXPECT_EQ(again.terminate(), 0);
}

TEST_F(Device, ResetButtonRebootsOrRestoresAndStaysOffTheBus)
{
    Service s;
    ASSERT_TRUE(s.start());
    Signals sig;
    // With presses switched on as well, the final comparison covers both kinds of event for pin 7.
    set_policy("GPIO_trigger_policy_on_press_and_release");

    // A short hold reboots.
    hold(7, 500);
    ASSERT_TRUE(device::wait_for([] { return !device::fake_calls().empty(); }));
    EXPECT_EQ(device::fake_calls(), kRebootOnly);
    // Still empty after the short hold, so a plain reboot does not ask for a restore.
    EXPECT_EQ(device::read_file("/restore_default_settings"), "");

    // A hold above 4.5 s restores the factory settings.
    device::clear_fake_log();
    // A full second above the limit, so the coarse sampling of the fake pins cannot bring the
    // measured hold below it.
    hold(7, 5500);
    // Waits for all three commands; the first of them alone would leave the comparison with an
    // incomplete list.
    ASSERT_TRUE(device::wait_for([] { return device::fake_calls().size() >= 3; }));
    EXPECT_EQ(device::fake_calls(), kRestore);
    EXPECT_EQ(device::read_file("/restore_default_settings"), "Reboot\n");

    // Another button still goes out; pin 7 never did.
    hold(8, 300);
    ASSERT_TRUE(device::wait_for([&] { return sig.gpio.size() >= 2; }));
    // The list has been collecting since the start of the test, so an event from either hold of
    // pin 7 would stand before these two.
    EXPECT_EQ(sig.gpio, (Events{{0, 8}, {1, 8}}));
    EXPECT_EQ(s.terminate(), 0);
}

TEST_F(Device, WithoutGpioTheServiceRunsWithMidiOnly)
{
    // Removes the fake tree before the service starts, so its GPIO setup finds nothing.
    gpio.clear();
    Syslog log;
    Service s;
    ASSERT_TRUE(s.start());
    EXPECT_TRUE(log.wait_count("GPIO configure error", 1));
    Signals sig;
    send({0x90, 0x3C, 0x64});
    // The failed GPIO setup must not hold back the MIDI source: a note still arrives as a signal.
    ASSERT_TRUE(device::wait_for([&] { return !sig.midi.empty(); }));
    EXPECT_EQ(sig.midi, (Events{{3, 60}}));
    EXPECT_EQ(s.terminate(), 0);
}

// Every read of the device logs exactly one of these lines.
int midi_lines(const Syslog& log)
{
    return log.count("on note: ") + log.count("on control change: ") + log.count("on unknow: ") +
           log.count(" out of border");
}

TEST_F(Device, MidiReadsBecomeSignals)
{
    struct Case
    {
        std::vector<unsigned char> bytes; // one write
        // The number of reads one write turns into, and so the number of log lines to wait for:
        // six bytes at up to four per read make 2.
        int reads;
        Events events;
        const char* line; // expected in syslog
    };
    const Case cases[] = {
        {{0x90, 0x3C, 0x64}, 1, {{3, 60}}, "on note: pitch 3c, velocity 64"},
        {{0x95, 0x3C, 0x00}, 1, {{3, 60}}, "on note: pitch 3c, velocity 0"},
        {{0xB0, 0x00, 0x7F}, 1, {{4, 127}}, "on control change: 0, value 127"},
        {{0xB0, 0x01, 0x10}, 1, {{40, 16}}, "on control change: 1, value 16"},
        {{0xB3, 0x07, 0x64}, 1, {{7, 100}}, "on control change: 7, value 100"},
        {{0xB0, 0x04, 0x05}, 1, {{4, 5}}, "on control change: 4, value 5"},
        {{0x80, 0x3C, 0x40}, 1, {}, "on unknow: cid 8, cn 0, status index 0, buffer len 3"},
        {{0x3C, 0x90, 0x3D, 0x50}, 1, {{3, 61}}, "on note: pitch 3d, velocity 50"},
        {{0x3C, 0x40}, 1, {}, "status index 2 out of border"},
        {{0x90, 0x3C}, 1, {}, "on unknow: cid 9, cn 0, status index 0, buffer len 2"},
        {{0x3C, 0x90}, 1, {}, "on unknow: cid 9, cn 0, status index 1, buffer len 2"},
        {{0xFE}, 1, {}, "on unknow: cid f, cn e, status index 0, buffer len 1"},
        {{0x90, 0xF8, 0x3C, 0x64}, 1, {}, "on unknow: cid 9, cn 0, status index 0, buffer len 4"},
        // Two messages at once: read as 4 and 2 bytes, the tail triggers nothing.
        {{0x90, 0x3C, 0x64, 0x90, 0x3D, 0x64}, 2, {{3, 60}}, "status index 2 out of border"},
    };
    Service s;
    ASSERT_TRUE(s.start());
    Signals sig;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        // A new log for each case, because the counts below are exact and two of the cases expect
        // the same line.
        Syslog log;
        sig.midi.clear();
        send(c.bytes);
        // The case must be read before the sentinel is written. A FIFO keeps no message
        // boundaries, so the bytes of both writes could otherwise end up in one read.
        ASSERT_TRUE(device::wait_for([&] { return midi_lines(log) >= c.reads; })) << log.text();
        EXPECT_EQ(log.count(c.line), 1) << log.text();
        // A sentinel message: the signals arrive in order, so whatever the case
        // emitted has arrived before it.
        send({0x9A, 0x01, 0x01});
        ASSERT_TRUE(device::wait_for([&] {
            return !sig.midi.empty() && sig.midi.back() == std::make_pair(3, 1);
        }));
        // Takes the sentinel off again, so that what is left is exactly what the case emitted.
        sig.midi.pop_back();
        EXPECT_EQ(sig.midi, c.events);
        // The sink may write the sentinel's line after its signal arrived.
        ASSERT_TRUE(device::wait_for([&] { return midi_lines(log) >= c.reads + 1; }));
        // The one extra line is the sentinel's. A higher count would mean that the service split
        // the bytes into more reads than expected.
        EXPECT_EQ(midi_lines(log), c.reads + 1) << log.text();
    }
    EXPECT_EQ(s.terminate(), 0);
}

TEST_F(Device, UnpluggedMidiIsLoggedOnceAndTheServiceRunsOn)
{
    ::close(midi_fd); // this test's writer comes and goes
    // Marks the descriptor as closed for TearDown.
    midi_fd = -1;
    Syslog log;
    Service s;
    ASSERT_TRUE(s.start());
    Signals sig;
    // Opening a FIFO for writing only, without blocking, fails while nobody has it open for
    // reading, so success also shows that the service holds the device.
    int w = ::open("/dev/midi", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(w, 0);
    const unsigned char note[] = {0x90, 0x3C, 0x64};
    ASSERT_EQ(::write(w, note, 3), 3);
    // The note has to arrive before the writer closes, which shows that the source worked up to
    // the end of file.
    ASSERT_TRUE(device::wait_for([&] { return !sig.midi.empty(); }));
    ::close(w); // end of file for the service
    ASSERT_TRUE(log.wait_count("End of /dev/midi", 1));
    // At end of file a read returns at once with no bytes, so a service that kept on reading would
    // log the line many times within this half second.
    device::spin(500);
    EXPECT_EQ(log.count("End of /dev/midi"), 1) << "logged once, not spinning";

    hold(8, 300);
    ASSERT_TRUE(device::wait_for([&] { return !sig.gpio.empty(); }));
    // The buttons go on working after the MIDI source has ended.
    EXPECT_EQ(sig.gpio, (Events{{1, 8}}));
    EXPECT_EQ(s.terminate(), 0);
}

} // namespace
