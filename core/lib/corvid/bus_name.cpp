/*
 * Registers a service name on a D-Bus connection and puts a refusal into words.
 */
#include <corvid/bus_name.h>

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusError>

namespace corvid {

bool register_bus_name(QDBusConnection& bus, const QString& name, QString* error)
{
    if (bus.registerService(name))
        return true;
    // error is written only on this failure path and must point to a string.
    if (bus.lastError().isValid())
        *error = bus.lastError().message();
    else
        *error = QStringLiteral("The name %1 is already owned by %2")
                     .arg(name, bus.interface()->serviceOwner(name).value());
    return false;
}

} // namespace corvid
