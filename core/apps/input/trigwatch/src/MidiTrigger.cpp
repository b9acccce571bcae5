#include "MidiTrigger.h"

#include <corvid/logger.h>

#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

MidiTrigger::MidiTrigger(QObject* parent) : ::Trigger(parent) {}

MidiTrigger::~MidiTrigger()
{
    delete notifier_;
    if (fd_ >= 0)
        ::close(fd_);
}

bool MidiTrigger::configure()
{
    if (configured_)
        return true;
    CORVID_LOG(1, "MidiTrigger configure");
    if (!open_device()) {
        CORVID_LOG(-1, "Can't open /dev/midi");
        return false;
    }
    configured_ = true;
    return true;
}

bool MidiTrigger::open_device()
{
    fd_ = ::open("/dev/midi", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        return false;
    got_data_ = false;
    auto* notifier = new QSocketNotifier(fd_, QSocketNotifier::Read);
    delete notifier_;
    notifier_ = notifier;
    notifier_->setEnabled(true);
    connect(notifier_, &QSocketNotifier::activated, this, &MidiTrigger::readPendingData);
    return true;
}

void MidiTrigger::close_device()
{
    // The notifier goes first: it must not watch a closed descriptor.
    if (notifier_) {
        notifier_->setEnabled(false);
        notifier_->deleteLater();
        notifier_ = nullptr;
    }
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void MidiTrigger::reopen()
{
    if (fd_ >= 0)
        return;
    if (open_device()) {
        if (reopen_failed_)
            CORVID_LOG(1, "MIDI input: /dev/midi opened again");
        reopen_failed_ = false;
        return;
    }
    if (!reopen_failed_)
        CORVID_LOG(-1, "Can't open /dev/midi: %s, trying again every %d ms", std::strerror(errno), kReopenPauseMs);
    reopen_failed_ = true;
    QTimer::singleShot(kReopenPauseMs, this, &MidiTrigger::reopen);
}

void MidiTrigger::readPendingData()
{
    if (fd_ < 0)
        return;
    unsigned char buf[kReadSize];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
        got_data_ = true;
        handle(buf, int(n));
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    // End of file (the writer went away) or a read error (device unplugged):
    // the notifier would fire again at once for ever. Closed, and opened again
    // after a pause. A device that gave nothing since it was opened (a FIFO
    // with no writer yet) is not logged each time.
    const int level = got_data_ ? 1 : 6;
    if (n == 0)
        CORVID_LOG(level, "End of /dev/midi, opening it again in %d ms", kReopenPauseMs);
    else
        CORVID_LOG(-1, "Can't read /dev/midi: %s, opening it again in %d ms", std::strerror(errno), kReopenPauseMs);
    close_device();
    QTimer::singleShot(kReopenPauseMs, this, &MidiTrigger::reopen);
}

void MidiTrigger::handle(const unsigned char* buf, int n)
{
    int i = 0;
    while (i < n && !(buf[i] & 0x80))
        ++i;
    if (i == n) {
        CORVID_LOG(1, "status index %d out of border", n);
        return;
    }

    const int type = buf[i] >> 4;
    const int channel = buf[i] & 0x0F;
    // Complete only with both data bytes read, and neither a status byte.
    const bool complete = i + 2 < n && buf[i + 1] < 0x80 && buf[i + 2] < 0x80;
    if (type == 0x9 && complete) {
        CORVID_LOG(3, "on note: pitch %x, velocity %x", buf[i + 1], buf[i + 2]);
        emit Trigger(3, buf[i + 1]);
    } else if (type == 0xB && complete) {
        const int controller = buf[i + 1];
        const int value = buf[i + 2];
        CORVID_LOG(3, "on control change: %d, value %d", controller, value);
        const int key = controller == 0 ? 4 : controller == 1 ? 40 : controller;
        emit Trigger(key, value);
    } else {
        CORVID_LOG(3, "on unknow: cid %x, cn %x, status index %d, buffer len %d", type, channel,
                   i, n);
    }

    CORVID_LOG(6, "MIDI Dump: ");
    for (int k = 0; k < n; ++k)
        CORVID_LOG(6, "%x", buf[k]);
}
