/*
 * Runs the button and MIDI service on the session bus until SIGTERM. The signal pipe is set up
 * first, then the application object, the Input and logging; the sources are started before the
 * bus name is claimed and the Input exported at "/". Without the bus connection, the name or the
 * export the process ends with code 1, whereas a failed signal set-up or source is only logged.
 */
#include "Input.h"

#include <corvid/bus_name.h>
#include <corvid/logger.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

// SIGTERM only writes a byte into this pipe; the event loop reads it and quits.
int g_term_pipe[2] = {-1, -1};

void on_term(int)
{
    const int saved = errno;
    const char c = 1;
    ssize_t ignored = ::write(g_term_pipe[1], &c, 1);
    (void)ignored;
    errno = saved;
}

bool install_term_handler()
{
    // Created before the handler that writes to it is installed. Non-blocking, so the handler
    // can't stall and the read loop in main ends when the pipe is empty.
    if (::pipe2(g_term_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction sa{};
    sa.sa_handler = on_term;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &sa, nullptr) == 0;
}

} // namespace

int main(int argc, char* argv[])
{
    const bool term_ok = install_term_handler();

    QCoreApplication app(argc, argv);
    QSocketNotifier* term_notifier = nullptr;
    if (term_ok) {
        term_notifier = new QSocketNotifier(g_term_pipe[0], QSocketNotifier::Read, &app);
        QObject::connect(term_notifier, &QSocketNotifier::activated, &app, [] {
            char buf[16];
            while (::read(g_term_pipe[0], buf, sizeof buf) > 0) {
            }
            QCoreApplication::exit(0);
        });
    }

    // Declared after app, so it is destroyed first and its button thread ends while app still
    // exists.
    Input input;

    corvid::Logger& logger = corvid::Logger::instance();
    logger.setLevel(3);
    logger.setOutput(corvid::Logger::Syslog);
    CORVID_LOG(1, "trigwatch started");
    if (!term_ok)
        CORVID_LOG(-1, "SIGTERM handler not installed");

    // Button events seen from here on are queued to this thread and wait until an event loop runs.
    input.configure();

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        CORVID_LOG(-2, "Cannot connect to the D-Bus session bus.\n"
                       "To start it, run:\n"
                       "\teval `dbus-launch --auto-syntax`\n");
        return 1;
    }
    const QString name = QStringLiteral("%1.Input").arg(QStringLiteral("com.vomiraserver"));
    QString refusal;
    if (!corvid::register_bus_name(bus, name, &refusal)) {
        CORVID_LOG(-2, "%s\n", refusal.toLocal8Bit().constData());
        return 1;
    }
    if (!bus.registerObject(QStringLiteral("/"), &input,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals)) {
        CORVID_LOG(-2, "%s\n", bus.lastError().message().toLocal8Bit().constData());
        return 1;
    }
    return app.exec();
}
