#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QtDBus/QDBusArgument>

// The recorder's record of an Art-Net node, detected or manual; (issisi) on D-Bus.
struct RecorderNode
{
    int id = -1;
    QString short_name;
    QString long_name;
    int universe = 0;
    QString ip;
    int port = 0;

    // The id is not compared: a detected node and a manual one can be equal.
    bool operator==(const RecorderNode& other) const;
    bool operator!=(const RecorderNode& other) const { return !(*this == other); }
    // By universe, ip text, port, short name, long name.
    bool operator<(const RecorderNode& other) const;
};
typedef QList<RecorderNode> RecorderNodeList;

Q_DECLARE_METATYPE(RecorderNode)
Q_DECLARE_METATYPE(RecorderNodeList)

QDBusArgument& operator<<(QDBusArgument& argument, const RecorderNode& node);
const QDBusArgument& operator>>(const QDBusArgument& argument, RecorderNode& node);

// By the fields the equality compares.
uint qHash(const RecorderNode& node, uint seed = 0);
