#include "Repeater.h"

#include <corvid/logger.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusReply>
#include <QDBusServiceWatcher>

#include <cstdlib>
#include <memory>

namespace {

const char* const version = "1.8.2";

// True when either named variable is present in the environment (its value does
// not matter).
bool init_env(const char* session, const char* starter)
{
    return std::getenv(session) != nullptr || std::getenv(starter) != nullptr;
}

int bus_failure(const QString& message)
{
    CORVID_LOG(-2, "%s\n", message.toLocal8Bit().constData());
    return 1;
}

// The bus refuses a taken name with a plain reply rather than an error, which
// leaves the connection's last error empty; name the cause then.
bool register_service(QDBusConnection& bus, const QString& service, QString& error)
{
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
        bus.interface()->registerService(service, QDBusConnectionInterface::DontQueueService,
                                         QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered)
        return true;
    error = reply.isValid() ? QString("Bus name %1 already has an owner").arg(service) : reply.error().message();
    return false;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);

    corvid::Logger& logger = corvid::Logger::instance();
    logger.setLevel(3);
    logger.setOutput(corvid::Logger::Syslog);
    CORVID_LOG(1, "framecast Version: %s ", version);
    CORVID_LOG(1, "framecast log level: %d ", logger.getLevel());

    if (!init_env("DBUS_SESSION_BUS_ADDRESS", "DBUS_STARTER_ADDRESS")) {
        CORVID_LOG(-2, "DBUS session bus variable not found (DBUS_SESSION_BUS_ADDRESS or DBUS_STARTER_ADDRESS)");
        return 1;
    }

    // Destroyed on every way out, which stops and joins the render thread.
    auto repeater = std::make_unique<Repeater>();

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        CORVID_LOG(-2, "Cannot connect to the D-Bus session bus.\nTo start it, run:\n\teval `dbus-launch --auto-syntax`\n");
        return 1;
    }
    // The recorder's node messages are subscribed before the name is taken:
    // the recorder gives the whole node map to a player as soon as the name
    // has an owner, and it must not arrive before the subscription.
    // Only the recorder (the owner of its bus name) may change the node map.
    if (!bus.connect("com.vomiraserver.Streamtap", "/", "com.vomiraserver.Streamtap.Dump", "OnArtnetNodesUpdated",
                     repeater.get(), SLOT(update_artnet_node_map(QString))))
        return bus_failure(bus.lastError().message());
    // The nodes of a recorder that left are gone with it.
    QDBusServiceWatcher recorder_watcher(QStringLiteral("com.vomiraserver.Streamtap"), bus,
                                         QDBusServiceWatcher::WatchForUnregistration);
    QObject::connect(&recorder_watcher, &QDBusServiceWatcher::serviceUnregistered, repeater.get(),
                     [&repeater](const QString&) {
                         CORVID_LOG(3, "[main] The recorder left the bus, its nodes are forgotten");
                         repeater->forget_nodes();
                     });
    const QString service = QString("%1.Framecast").arg("com.vomiraserver");
    QString error;
    if (!register_service(bus, service, error))
        return bus_failure(error);
    if (!bus.registerObject("/", repeater.get(),
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals))
        return bus_failure(bus.lastError().message());
    if (!bus.registerObject("/logger", &logger, QDBusConnection::ExportAllSlots))
        return bus_failure(bus.lastError().message());

    repeater->set_root_dir(QCoreApplication::applicationDirPath() + "/../data");
    repeater->set_playlist_desc_path("playlists/playlists.json");

    return app.exec();
}
