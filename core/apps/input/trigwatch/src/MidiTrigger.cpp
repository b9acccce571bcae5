#include "MidiTrigger.h"

#include <corvid/logger.h>

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

MidiTrigger::MidiTrigger(QObject* parent) : ::Trigger(parent) {}

MidiTrigger::~MidiTrigger()
{
    delete notifier_;
}

bool MidiTrigger::configure()
{
    if (configured_)
        return true;
    CORVID_LOG(1, "MidiTrigger configure");
    // Opened once for the life of the process.
    if (fd_ < 0)
        fd_ = ::open("/dev/midi", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        CORVID_LOG(-1, "Can't open /dev/midi");
        return false;
    }
    auto* notifier = new QSocketNotifier(fd_, QSocketNotifier::Read);
    delete notifier_;
    notifier_ = notifier;
    notifier_->setEnabled(true);
    connect(notifier_, &QSocketNotifier::activated, this, &MidiTrigger::readPendingData);
    configured_ = true;
    return true;
}

void MidiTrigger::readPendingData()
{
    unsigned char buf[kReadSize];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
        handle(buf, int(n));
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    // End of file or a read error (device unplugged): stop watching, or the
    // notifier would fire again at once for ever.
    if (n == 0)
        CORVID_LOG(-1, "End of /dev/midi, MIDI input stopped");
    else
        CORVID_LOG(-1, "Can't read /dev/midi: %s, MIDI input stopped", std::strerror(errno));
    if (notifier_)
        notifier_->setEnabled(false);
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
