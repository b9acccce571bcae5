/*
 * Drives the service under test from outside and reads back what it did. Input goes in through
 * button value files and signals to the process; results come back from log files, the session bus
 * and the exit code. The waits here run the Qt event loop on the calling thread, because process
 * state changes and bus signals are delivered only while it runs. Logs are read afresh on each
 * query, so a test clears them or takes a mark before the action it checks. The application object
 * behind the event loop is made once and shared by all of these helpers.
 */
#include "device.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace device {

namespace {

// QCoreApplication keeps references to argc and argv, so they are static like the object itself,
// which is created on the first call and never deleted.
QCoreApplication& app()
{
    static int argc = 1;
    static char name[] = "trigwatch_system_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* a = new QCoreApplication(argc, argv);
    return *a;
}

const char* const kBusName = "com.vomiraserver.Input";

} // namespace

void require_sandbox()
{
    const char* dir = std::getenv("SANDBOX_DIR");
    // Collects both resolved paths, one per line, reboot first; the comparison below needs exactly
    // that text.
    std::string reboot;
    if (FILE* p = ::popen("command -v reboot; command -v mount", "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p))
            reboot += buf;
        ::pclose(p);
    }
    if (!dir || std::string(dir) != "/sandbox" ||
        reboot != "/sandbox/fakebin/reboot\n/sandbox/fakebin/mount\n") {
        std::fprintf(stderr, "this test runs only inside the device sandbox\n");
        // Leaves at once, without running exit handlers or static destructors.
        std::_Exit(2);
    }
    app();
}

bool wait_for(const std::function<bool()>& done)
{
    QElapsedTimer t;
    t.start();
    // The condition is tested before the deadline, so one that already holds returns true without
    // running the event loop.
    while (!done()) {
        if (t.elapsed() > 10000)
            return false;
        app().processEvents(QEventLoop::AllEvents, 10);
        ::usleep(2000);
    }
    return true;
}

void spin(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        app().processEvents(QEventLoop::AllEvents, 10);
        ::usleep(2000);
    }
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A log line holds tab-separated fields, the stamp first: "12.5", "mount", "-o", "remount,rw", "/"
// becomes {"mount", "-o", "remount,rw", "/"}.
std::vector<std::vector<std::string>> fake_calls()
{
    std::vector<std::vector<std::string>> calls;
    std::istringstream in(read_file("/sandbox/fake.log"));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::string field;
        std::istringstream ls(line);
        while (std::getline(ls, field, '\t'))
            fields.push_back(field);
        if (!fields.empty())
            fields.erase(fields.begin()); // the time stamp
        // Added even when the line had no fields, which keeps the indexes equal to those of
        // fake_times().
        calls.push_back(fields);
    }
    return calls;
}

// strtod stops at the tab after the stamp, so the whole line can be handed to it.
std::vector<double> fake_times()
{
    std::vector<double> times;
    std::istringstream in(read_file("/sandbox/fake.log"));
    std::string line;
    while (std::getline(in, line))
        times.push_back(std::strtod(line.c_str(), nullptr));
    return times;
}

void clear_fake_log()
{
    write_file("/sandbox/fake.log", "");
}

void set_fake_rc(const std::string& name, int rc)
{
    write_file("/sandbox/fakes/" + name + ".rc", std::to_string(rc) + "\n");
}

// Removes the exit codes set by set_fake_rc() as well as the logged calls, so one case's settings
// do not reach the next.
void clear_fakes()
{
    for (const auto& e : fs::directory_iterator("/sandbox/fakes"))
        fs::remove_all(e.path());
    clear_fake_log();
}

// The mark is the log's size in bytes at construction; create the object before the action whose
// messages are wanted.
Syslog::Syslog() : offset_(read_file("/sandbox/syslog.log").size()) {}

std::string Syslog::text() const
{
    std::string all = read_file("/sandbox/syslog.log");
    // substr throws when the offset lies beyond the end, so a log shorter than the mark gives an
    // empty text instead.
    return offset_ < all.size() ? all.substr(offset_) : std::string();
}

int Syslog::count(const std::string& needle) const
{
    const std::string t = text();
    int n = 0;
    // The search resumes one character further on, so overlapping matches count: "aa" occurs twice
    // in "aaa".
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1))
        ++n;
    return n;
}

bool Syslog::wait_count(const std::string& needle, int n) const
{
    return wait_for([&] { return count(needle) >= n; });
}

int GpioTree::line_of(int wpi_pin)
{
    return testsupport::gpioLine(wpi_pin);
}

void GpioTree::clear()
{
    for (const auto& e : fs::directory_iterator("/sys/class/gpio"))
        fs::remove_all(e.path());
}

void GpioTree::build()
{
    clear();
    testsupport::buildFakeGpio();
}

namespace {

std::string value_path(int wpi_pin)
{
    return testsupport::gpioValueFile(wpi_pin);
}

} // namespace

bool GpioTree::hold(int wpi_pin, int ms)
{
    set(wpi_pin, true);
    // Reads of the value file are watched from after the press on. The first one
    // seen may have begun before it and returned the old level; the second began
    // after the first had ended, so it saw the press, whatever the machine's load.
    const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Without a watch the loop is skipped, the button is released at once and the result is false.
    const bool watched = in >= 0 && ::inotify_add_watch(in, value_path(wpi_pin).c_str(), IN_ACCESS) >= 0;
    int reads = 0;
    QElapsedTimer since_sampled;
    QElapsedTimer t;
    t.start();
    // Two phases: first wait for the second read, then for ms counted from that read. The timer is
    // consulted only after it has been started.
    while (watched && (reads < 2 || since_sampled.elapsed() < ms)) {
        // The 10 s limit covers only the wait for the reads, so ms itself may be longer.
        if (reads < 2 && t.elapsed() > 10000)
            break;
        alignas(inotify_event) char buf[4096];
        ssize_t n;
        // The descriptor is non-blocking: read returns -1 once the queue is empty, which ends this
        // loop and lets Qt events run.
        while ((n = ::read(in, buf, sizeof buf)) > 0) {
            for (char* p = buf; p < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                if ((e->mask & IN_ACCESS) && ++reads == 2)
                    since_sampled.start();
                // Events vary in length, as e->len bytes of name may follow the fixed part.
                p += sizeof(inotify_event) + e->len;
            }
        }
        app().processEvents(QEventLoop::AllEvents, 10);
        ::usleep(2000);
    }
    if (in >= 0)
        ::close(in);
    set(wpi_pin, false);
    return reads >= 2;
}

void GpioTree::set(int wpi_pin, bool pressed)
{
    if (!testsupport::setFakeButton(wpi_pin, pressed))
        std::perror("pwrite");
}

bool name_owned()
{
    QDBusConnectionInterface* i = QDBusConnection::sessionBus().interface();
    // The interface pointer is null when there is no bus connection, which counts as not owned.
    return i && i->isServiceRegistered(QString::fromLatin1(kBusName)).value();
}

static int service_runs = 0;

Service::Service(QProcessEnvironment env)
{
    err_path_ = "/tmp/trigwatch-" + std::to_string(++service_runs) + ".err";
    proc_.setProcessEnvironment(env);
    proc_.setStandardErrorFile(QString::fromStdString(err_path_));
    proc_.setStandardOutputFile(QProcess::nullDevice());
    proc_.setProgram(QStringLiteral(TRIGWATCH_BIN));
}

// A process left running by a test that stopped early would keep the bus name, and the next
// start() would take that name for its own service's.
Service::~Service()
{
    if (proc_.state() != QProcess::NotRunning) {
        proc_.kill();
        proc_.waitForFinished(5000);
    }
}

bool Service::start()
{
    proc_.start();
    if (!proc_.waitForStarted(10000))
        return false;
    // The wait also ends when the process exits early, so a failed start does not use up the full
    // time; the state check then tells the two outcomes apart.
    return wait_for([&] { return name_owned() || proc_.state() == QProcess::NotRunning; }) &&
           proc_.state() == QProcess::Running;
}

int Service::terminate()
{
    ::kill(pid_t(proc_.processId()), SIGTERM);
    return wait_exit();
}

int Service::wait_exit()
{
    // waitForFinished returns false for a process that has already ended, so the state is checked
    // first to keep its exit code from turning into -1.
    if (proc_.state() != QProcess::NotRunning && !proc_.waitForFinished(10000))
        return -1;
    return proc_.exitStatus() == QProcess::NormalExit ? proc_.exitCode() : -1;
}

std::string Service::stderr_text() const
{
    return read_file(err_path_);
}

Signals::Signals()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString iface = QStringLiteral("com.vomiraserver.Input.Trigger");
    // The empty service name accepts the signal from whichever sender emits it. The slots run only
    // while events are processed, as in wait_for() or spin().
    bus.connect(QString(), QStringLiteral("/"), iface, QStringLiteral("OnGpioTrigger"), this,
                SLOT(onGpio(int, int)));
    bus.connect(QString(), QStringLiteral("/"), iface, QStringLiteral("OnMidiTrigger"), this,
                SLOT(onMidi(int, int)));
    // The match rules go out without waiting for the bus. The bus handles one
    // connection's messages in order: once a later call is answered, both rules
    // are in place and no signal emitted from now on can be missed.
    bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                            QStringLiteral("/org/freedesktop/DBus"),
                                            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")));
}

} // namespace device
