#pragma once

#include "GpioReader.h"
#include "Trigger.h"

class QThread;

// The push buttons. Events of the reset button (pin 7) reboot the device or restore
// the factory settings and never leave the service; the others are passed on.
class GpioTrigger : public ::Trigger
{
    Q_OBJECT
public:
    // A release of the reset button held longer than this restores the factory settings.
    static constexpr int kRestoreHoldMs = 4500;

    // The buttons: wiringPi pin and the level that means "pressed".
    static const QList<QPair<int, int>>& buttons();

    explicit GpioTrigger(QObject* parent = nullptr);
    ~GpioTrigger() override;

    bool configure() override;
    void use_press_release_trigger_policy();
    void use_press_trigger_release_trigger_policy();

    const GpioReader& reader() const { return reader_; }

signals:
    void Trigger(int key, int subkey);

public slots:
    void ProcessTrigger(int key, int subkey);

private:
    bool configured_ = false;
    GpioReader reader_;
    QThread* thread_ = nullptr;
};
