/*
 * Runs the button reader on a thread of its own and sorts what it reports. The reader's signal
 * crosses to this object's thread as a queued call, where ProcessTrigger passes ordinary buttons
 * on and acts on the reset button itself. The pins are set up before the thread starts, and the
 * destructor ends the thread before the reader is destroyed.
 */
#include "GpioTrigger.h"

#include "system.h"

#include <corvid/logger.h>

#include <QThread>

const QList<QPair<int, int>>& GpioTrigger::buttons()
{
    static const QList<QPair<int, int>> table = {
        {8, 0}, {9, 0}, {7, 0}, {30, 0}, {21, 0}, {22, 0},
        {10, 0}, {11, 0}, {31, 0}, {16, 0}, {0, 1},
    };
    return table;
}

GpioTrigger::GpioTrigger(QObject* parent) : ::Trigger(parent)
{
    use_press_release_trigger_policy();
}

GpioTrigger::~GpioTrigger()
{
    if (thread_) {
        // proceed keeps the thread from its event loop, so quit takes effect only after stop has
        // let it return; the wait keeps reader_ alive until then.
        reader_.stop();
        thread_->quit();
        thread_->wait();
    }
}

bool GpioTrigger::configure()
{
    if (configured_)
        return true;
    CORVID_LOG(1, "GpioTrigger configure");
    if (!reader_.configure(buttons()))
        return false;

    thread_ = new QThread(this);
    // QObject allows this move only because reader_ has no parent.
    reader_.moveToThread(thread_);
    connect(thread_, &QThread::started, &reader_, &GpioReader::proceed);
    connect(&reader_, &GpioReader::Trigger, this, &GpioTrigger::ProcessTrigger);
    thread_->start(QThread::InheritPriority);
    configured_ = true;
    return true;
}

void GpioTrigger::use_press_release_trigger_policy()
{
    CORVID_LOG(4, "use_press_release_trigger_policy");
    reader_.trigger_on_press(false);
}

void GpioTrigger::use_press_trigger_release_trigger_policy()
{
    CORVID_LOG(4, "use_press_trigger_release_trigger_policy");
    reader_.trigger_on_press(true);
}

void GpioTrigger::ProcessTrigger(int key, int subkey)
{
    if (subkey != GpioReader::kResetPin) {
        emit Trigger(key, subkey);
        return;
    }
    // The reader hands the reset button's hold time (ms) over as the key.
    CORVID_LOG(1, "[GpioTrigger::ProcessTrigger] expired time %d ", key);
    // A hold of 4500 ms still reboots; 4501 ms restores the factory settings.
    if (key <= kRestoreHoldMs) {
        CORVID_LOG(1, "[GpioTrigger::ProcessTrigger] reboot");
        if (!corvid::reboot())
            CORVID_LOG(-2, "Can't reboot");
        return;
    }
    CORVID_LOG(1, "[GpioTrigger::ProcessTrigger] restore_to_factory");
    if (!corvid::restore_to_factory())
        CORVID_LOG(-2, "Can't restore_to_factory");
}
