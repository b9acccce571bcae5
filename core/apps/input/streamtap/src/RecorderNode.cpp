/*
 * Gives recorder nodes their equality, order, hash and D-Bus form. The first three use the same
 * five fields and leave the id out, so that equal nodes meet as one key in a QHash or QSet; only
 * the D-Bus form carries the id.
 */
#include "RecorderNode.h"

#include <QHash>

bool RecorderNode::operator==(const RecorderNode& o) const
{
    return short_name == o.short_name && long_name == o.long_name && universe == o.universe &&
           ip == o.ip && port == o.port;
}

bool RecorderNode::operator<(const RecorderNode& o) const
{
    if (universe != o.universe)
        return universe < o.universe;
    // Compared as text: an ip ending in .10 sorts before the same one ending in .9.
    if (ip != o.ip)
        return ip < o.ip;
    if (port != o.port)
        return port < o.port;
    if (short_name != o.short_name)
        return short_name < o.short_name;
    return long_name < o.long_name;
}

QDBusArgument& operator<<(QDBusArgument& argument, const RecorderNode& node)
{
    argument.beginStructure();
    argument << node.id << node.short_name << node.long_name << node.universe << node.ip
             << node.port;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, RecorderNode& node)
{
    argument.beginStructure();
    // The order must stay that of operator<<, field by field.
    argument >> node.id >> node.short_name >> node.long_name >> node.universe >> node.ip >>
        node.port;
    argument.endStructure();
    return argument;
}

uint qHash(const RecorderNode& node, uint seed)
{
    // The fields the equality compares; the id is not one of them.
    uint h = qHash(node.short_name, seed);
    // The factor makes a field's place count, so swapped names usually hash apart; overflow just
    // wraps.
    h = h * 31 + qHash(node.long_name, seed);
    h = h * 31 + qHash(node.universe, seed);
    h = h * 31 + qHash(node.ip, seed);
    h = h * 31 + qHash(node.port, seed);
    return h;
}

