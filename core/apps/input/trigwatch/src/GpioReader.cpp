/*
 * Turns polled pin levels into Trigger signals. configure fills the button list, proceed then
 * repeats poll_once until stop is called, and each button's Data remembers whether it is down and
 * since when. The list has no lock, so configure has to be done before proceed runs on another
 * thread; the two flags are atomic and may change meanwhile.
 */
#include "GpioReader.h"

#include "gpio.h"

#include <corvid/logger.h>

#include <climits>

GpioReader::GpioReader(QObject* parent) : QObject(parent) {}

bool GpioReader::configure(const QList<QPair<int, int>>& pins)
{
    if (gpio::wiringPiSetup() < 0)
        return false;
    buttons_.clear();
    for (const auto& p : pins) {
        Data d;
        d.active_level = p.second;
        buttons_.append(qMakePair(p.first, d));
    }
    return configure_all();
}

bool GpioReader::configure_all()
{
    for (const auto& b : buttons_) {
        gpio::pinMode(b.first, gpio::INPUT);
        // The resting level is the opposite of the active one: a button active at 0 rests at HIGH.
        gpio::digitalWrite(b.first, b.second.active_level == 0 ? gpio::HIGH : gpio::LOW);
    }
    return true;
}

void GpioReader::trigger_on_press(bool on)
{
    trigger_on_press_.store(on);
}

void GpioReader::poll_once()
{
    if (buttons_.isEmpty()) {
        gpio::delay(10); // nothing to poll: sleep rather than spin
        return;
    }
    for (auto& b : buttons_) {
        const int pin = b.first;
        Data& d = b.second;
        const int level = gpio::digitalRead(pin);
        gpio::delay(1);
        if (level == d.active_level) {
            // Still held: press_time must stay that of the first pass, or the hold would come out
            // too short.
            if (d.pressed)
                continue;
            d.press_time = gpio::millis();
            d.pressed = true;
            if (pin != kResetPin && trigger_on_press_.load()) {
                CORVID_LOG(3, "GPIO Button %d pressed", pin);
                emit Trigger(0, pin);
            }
        } else if (d.pressed) {
            // Unsigned arithmetic stays right across the wrap of the clock.
            const unsigned int elapsed = gpio::millis() - d.press_time;
            // A hold of 9 ms or less sends no release, yet the state is cleared below.
            if (elapsed > 9) {
                // Clamped, as a larger value could turn into a negative key.
                const int held = elapsed > unsigned(INT_MAX) ? INT_MAX : int(elapsed);
                CORVID_LOG(3, "GPIO Button %d released, time between press/release %d", pin,
                           held);
                emit Trigger(pin == kResetPin ? held : 1, pin);
            }
            d.press_time = 0;
            d.pressed = false;
        }
    }
}

void GpioReader::proceed()
{
    CORVID_LOG(1, "GPIO reader thread started");
    while (!stop_.load())
        poll_once();
}
