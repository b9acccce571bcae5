#pragma once
// Helpers for the tests that run inside the device sandbox: the service process,
// the session bus, the fake GPIO tree, /dev/midi and the sandbox's logs.

#include "support/fake_gpio.h"

#include <QObject>
#include <QProcess>
#include <QString>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace device {

// Ends the test program unless it runs in the sandbox, where reboot and mount
// are the recording fakes.
void require_sandbox();

// Runs the event loop until done() or 10 s; false on time-out.
bool wait_for(const std::function<bool()>& done);
// Runs the event loop for ms milliseconds.
void spin(int ms);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// The fake commands' calls since clear_fake_log(), without their time stamps:
// {"mount", "-o", "remount,rw", "/"}, ...
std::vector<std::vector<std::string>> fake_calls();
// Their time stamps (unix time in seconds), in the same order.
std::vector<double> fake_times();
void clear_fake_log();
void set_fake_rc(const std::string& name, int rc);
void clear_fakes();

// The syslog sink from a mark on.
class Syslog
{
public:
    Syslog();
    std::string text() const;
    int count(const std::string& needle) const;
    bool wait_count(const std::string& needle, int n) const;

private:
    size_t offset_;
};

// A fake /sys/class/gpio with the SoC chip at base 512 and every button line
// at its resting level; the test presses buttons by writing their value files.
class GpioTree
{
public:
    static constexpr int kBase = testsupport::kGpioBase;
    void build();
    void clear();
    void set(int wpi_pin, bool pressed);
    // Presses the pin and lets go once the service has sampled it pressed and at
    // least ms have passed since; false when the service never read it.
    bool hold(int wpi_pin, int ms);
    static int line_of(int wpi_pin);
};

// One run of the service.
class Service
{
public:
    explicit Service(QProcessEnvironment env = QProcessEnvironment::systemEnvironment());
    ~Service();
    bool start();              // starts it and waits for its bus name
    int terminate();           // SIGTERM; the exit code (-1 on a crash or time-out)
    int wait_exit();           // waits for it to end by itself
    std::string stderr_text() const;

private:
    QProcess proc_;
    std::string err_path_;
};

bool name_owned();

// Receives the service's two signals.
class Signals : public QObject
{
    Q_OBJECT
public:
    Signals();
    std::vector<std::pair<int, int>> gpio, midi;
public slots:
    void onGpio(int key, int subkey) { gpio.emplace_back(key, subkey); }
    void onMidi(int key, int subkey) { midi.emplace_back(key, subkey); }
};

} // namespace device
