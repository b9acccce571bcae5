#pragma once

#include <QObject>

// An input source of the service. Each source declares its own signal
// Trigger(int key, int subkey).
class Trigger : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    // True when the source is ready to deliver events.
    virtual bool configure() = 0;
};
