// Exports the process logger at "/logger" on the session bus under the given name,
// as the player service does, and runs until it is ended.
#include <corvid/logger.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QTimer>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    corvid::Logger& logger = corvid::Logger::instance();
    if (argc < 2)
        return 2;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject(QStringLiteral("/logger"), &logger, QDBusConnection::ExportAllSlots))
        return 3;
    if (!bus.registerService(QString::fromUtf8(argv[1])))
        return 4;
    // Shows the logger's settings: logs at every level five times a second.
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [] {
        for (int level = -2; level <= 6; ++level)
            CORVID_LOG(level, "[Service::tick] level %d", level);
    });
    timer.start(200);
    return app.exec();
}
