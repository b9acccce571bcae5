#pragma once

#include <QList>
#include <QObject>
#include <QPair>

#include <atomic>

// Polls the buttons on a thread of its own and reports presses (key 0) and
// releases (key 1) with the pin as subkey. The reset pin is special: its press is
// never reported, and its release carries the hold time in ms as the key.
class GpioReader : public QObject
{
    Q_OBJECT
public:
    struct Data
    {
        unsigned int press_time = 0; // gpio::millis() at the registered press
        bool pressed = false;
        int active_level = 0; // level that means "pressed"
    };

    static constexpr int kResetPin = 7;

    explicit GpioReader(QObject* parent = nullptr);

    // Sets up the GPIO layer and the pins; false when the GPIO interface is absent.
    bool configure(const QList<QPair<int, int>>& pins);
    bool configure_all();
    void trigger_on_press(bool on);
    bool triggers_on_press() const { return trigger_on_press_.load(); }

    // One pass over the buttons (the body of proceed's loop).
    void poll_once();
    // Ends proceed's loop after the current pass; safe from any thread.
    void stop() { stop_.store(true); }

signals:
    void Trigger(int key, int subkey);

public slots:
    void proceed();

private:
    QList<QPair<int, Data>> buttons_;
    std::atomic<bool> trigger_on_press_{false};
    std::atomic<bool> stop_{false};
};
