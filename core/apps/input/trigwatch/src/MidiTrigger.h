#pragma once

#include "Trigger.h"

class QSocketNotifier;

// Reads /dev/midi on the main thread's event loop and turns the first channel
// message of each read into an event: note-on -> (3, note); control change ->
// (4 for controller 0, 40 for controller 1, else the controller number; value).
class MidiTrigger : public ::Trigger
{
    Q_OBJECT
public:
    static constexpr int kReadSize = 4;
    // After an end of file or a read error the device is closed and opened
    // again this much later, as often as it takes (a re-plugged keyboard).
    static constexpr int kReopenPauseMs = 1000;

    explicit MidiTrigger(QObject* parent = nullptr);
    ~MidiTrigger() override;

    bool configure() override;

    // Handles the bytes of one read (n at most kReadSize).
    void handle(const unsigned char* buf, int n);

signals:
    void Trigger(int key, int subkey);

public slots:
    void readPendingData();

private:
    // Opens the device and watches it; false when it can't be opened.
    bool open_device();
    void close_device();
    void reopen();

    bool configured_ = false;
    bool got_data_ = false;    // the open descriptor has delivered bytes
    bool reopen_failed_ = false; // the last reopen failed (logged once)
    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};
