/*
 * Owns the MIDI and button sources and forwards their events as its own signals. A source that
 * fails to configure is logged and left unconnected, and the other is still tried.
 */
#include "Input.h"

#include <corvid/logger.h>

Input::Input(QObject* parent) : QObject(parent)
{
    CORVID_LOG(1, "Trigwatch Version: %s ", kVersion);
}

bool Input::configure()
{
    if (midi_.configure())
        connect(&midi_, &MidiTrigger::Trigger, this, &Input::OnMidiTrigger, Qt::UniqueConnection);
    else
        CORVID_LOG(-2, "MIDI configure error");

    if (gpio_.configure())
        connect(&gpio_, &GpioTrigger::Trigger, this, &Input::OnGpioTrigger, Qt::UniqueConnection);
    else
        CORVID_LOG(-2, "GPIO configure error");
    return true;
}

void Input::set_trigger_policy(const QString& policy)
{
    CORVID_LOG(3, "set_trigger_policy: %s ", policy.toLocal8Bit().constData());
    // The first name reports releases only, the second presses as well; any other text leaves the
    // policy as it was.
    if (policy == QLatin1String("GPIO_trigger_policy_on_press_release"))
        gpio_.use_press_release_trigger_policy();
    else if (policy == QLatin1String("GPIO_trigger_policy_on_press_and_release"))
        gpio_.use_press_trigger_release_trigger_policy();
}
