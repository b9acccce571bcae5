#pragma once

#include <QString>

class QDBusConnection;

namespace corvid {

// Registers the service's bus name. On failure answers false and gives the text to
// log: the bus's error, or, for a name that another connection owns (which the bus
// refuses without an error), "The name ... is already owned by <owner>".
bool register_bus_name(QDBusConnection& bus, const QString& name, QString* error);

} // namespace corvid
