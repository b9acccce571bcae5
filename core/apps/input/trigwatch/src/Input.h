#pragma once

#include "GpioTrigger.h"
#include "MidiTrigger.h"

#include <QObject>
#include <QString>

// The object the service exports at "/": relays the events of both sources as
// D-Bus signals and lets the server choose the button policy.
class Input : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.vomiraserver.Input.Trigger")
public:
    static constexpr const char* kVersion = "1.0.10";

    explicit Input(QObject* parent = nullptr);

    // Configures both sources and wires their signals; true in every case.
    bool configure();

    const GpioTrigger& gpio() const { return gpio_; }
    MidiTrigger& midi() { return midi_; }

signals:
    void OnMidiTrigger(int key, int subkey);
    void OnGpioTrigger(int key, int subkey);

public slots:
    void set_trigger_policy(const QString& policy);

private:
    MidiTrigger midi_;
    GpioTrigger gpio_;
};
