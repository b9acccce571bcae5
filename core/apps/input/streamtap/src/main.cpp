/*
 * Starts the service around one Dump and keeps it running until SIGTERM. The signal pipe and
 * handler come first, then the application object, logging, and the Dump for the port in the first
 * argument. The Dump repairs its takes, and only then is the bus name claimed and the object
 * exported at "/". A missing argument, pipe, bus connection, name or export ends the process with
 * code 1.
 */
#include "Dump.h"

#include <corvid/bus_name.h>
#include <corvid/cue_takes.h>
#include <corvid/logger.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusError>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace {

const char* const version = "1.5.2";
const char* const service_prefix = "com.vomiraserver";

// SIGTERM only writes one byte into this pipe; the event loop reads it and exits.
int term_pipe[2] = {-1, -1};

void on_sigterm(int)
{
    // The write may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const char byte = 1;
    ssize_t r = ::write(term_pipe[1], &byte, 1);
    (void)r;
    errno = saved;
}

// Reads digits up to the first other character, so "9000x" gives 9000 and "x" gives 0. Stopping
// once the value passes 0xFFFFFF keeps it below 167772160, which fits an int.
int leading_number(const char* text)
{
    long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > 0xFFFFFF)
            break;
    }
    return static_cast<int>(value);
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 2) {
        qDebug("Usage: ./streamtap port");
        qDebug("  ,where        port - dump on port");
        return 1;
    }

    // The pipe has to exist before the handler can write to it. Being non-blocking, it can't stall
    // the handler, and the drain loop below ends once it is empty.
    if (::pipe2(term_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;
    struct sigaction action = {};
    action.sa_handler = on_sigterm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);

    QCoreApplication app(argc, argv);
    QSocketNotifier term_notifier(term_pipe[0], QSocketNotifier::Read);
    QObject::connect(&term_notifier, &QSocketNotifier::activated, &app, [&app] {
        char buf[16];
        while (::read(term_pipe[0], buf, sizeof buf) > 0) {
        }
        app.exit(0);
    });

    corvid::Logger& logger = corvid::Logger::instance();
    logger.setOutput(corvid::Logger::Syslog);
    logger.setLevel(3);
    CORVID_LOG(1, "Streamtap Version: %s", version);

    FileSyncer::Options durability;
    durability.marker = corvid::takes::marker_in("/opt/vomira/data");
    std::unique_ptr<Dump> dump(new Dump(leading_number(argv[1]), 1, durability));

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        CORVID_LOG(-2, "Cannot connect to the D-Bus session bus.\nTo start it, run:\n"
                       "\teval `dbus-launch --auto-syntax`\n");
        return 1;
    }
    // A take left unfinished is whole before the name is taken, so no caller finds it
    // torn; one that a running recorder still holds is left alone.
    dump->repair_takes();
    const QString name = QStringLiteral("%1.Streamtap").arg(QLatin1String(service_prefix));
    QString refusal;
    if (!corvid::register_bus_name(bus, name, &refusal)) {
        CORVID_LOG(-2, "%s\n", refusal.toUtf8().constData());
        return 1;
    }
    if (!bus.registerObject(QStringLiteral("/"), dump.get(),
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals)) {
        CORVID_LOG(-2, "%s\n", bus.lastError().message().toUtf8().constData());
        return 1;
    }

    dump->announce_to_new_players(bus);

    const int code = app.exec();
    // Destroyed here while bus still exists; at the end of the scope bus, declared later, would go
    // first.
    dump.reset();
    return code;
}
