#pragma once

#include "FileSyncer.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <sys/types.h>

// Writes cue files on a thread of its own, so that the listener hands each recorded
// datagram over and goes on at once: forwarding, poll answers and triggers never wait
// for the card. The syncer makes each file durable beside it while it records, and
// whole at its end. A recording's bytes go to the file in the order handed over; at its
// first failed write, or where the next bytes would eat into the free space kept for
// the settings files, the file is cut back to its last whole record and nothing more
// is written into it.
class CueWriter
{
public:
    // The write call, ::write unless given; answers like it.
    using WriteCall = std::function<ssize_t(int fd, const void* data, std::size_t size)>;

    struct Options
    {
        // Bytes handed over and not yet written at the most: beyond it the card is
        // taken to be slower than the stream and the recording ends.
        std::size_t queue_bytes = 8u * 1024 * 1024;
        // Free space left to the settings files of the data partition.
        std::uint64_t reserve_bytes = 16u * 1024 * 1024;
        WriteCall write;
    };

    // What a finished recording holds: the records that reached the file.
    struct Outcome
    {
        std::string name;
        bool empty = true;
        int uniceil = -1;
        std::unordered_set<int> universes;
    };
    // Called without the writer's lock held: on the writer's thread, a recording whose
    // file takes no more bytes (failed, if its end was not asked already); on the
    // syncer's thread, once its file is synced, the outcome of one whose end was handed
    // over with publish set.
    using FailedCall = std::function<void(std::uint64_t id)>;
    using FinishedCall = std::function<void(const Outcome& outcome)>;

    CueWriter(Options options, FileSyncer& syncer, FailedCall failed, FinishedCall finished);
    // Writes what was handed over, closes and syncs every file, then ends the thread.
    ~CueWriter();
    CueWriter(const CueWriter&) = delete;
    CueWriter& operator=(const CueWriter&) = delete;

    // Takes over fd (open for writing, empty) for the recording `id` into the file name.
    void begin(std::uint64_t id, int fd, const std::string& name);
    // Hands one record over: the timing record (null for the first datagram) and the
    // datagram of the universe. False, keeping nothing, when the queue is full.
    bool add(std::uint64_t id, const std::uint8_t* timing, const char* data, std::size_t size,
             int universe);
    // Lets the thread write what was handed over since the last wake.
    void wake();
    // The recording's end: its file is closed after everything handed over before and
    // synced whole; publish hands its outcome to the finished call then.
    void end(std::uint64_t id, bool publish);
    // Waits until every end handed over before the call is done: the file is on the
    // card and its outcome published.
    void settle();
    // True when no end waits to be done.
    bool settled();

    std::size_t queue_bound() const { return options_.queue_bytes; }

private:
    struct Item
    {
        enum Kind { Begin, Data, End };
        explicit Item(Kind k) : kind(k) {}
        Kind kind;
        std::uint64_t id = 0;
        int fd = -1;
        std::string name;
        bool publish = false;
        std::vector<char> bytes;
        // The end offset in bytes of each record, and the universe of its datagram.
        std::vector<std::pair<std::size_t, int>> records;
    };
    struct Current
    {
        std::uint64_t id = 0;
        int fd = -1;
        Outcome outcome;
        off_t size = 0;          // bytes on the file, all of them whole records
        bool stopped = false;    // the file takes no more bytes
    };

    void run();
    void handle(Item& item);
    void write_records(const Item& item);
    // Writes the first `size` bytes of data whole; false with errno set on failure,
    // *written the bytes that went in.
    bool write_all(const char* data, std::size_t size, std::size_t* written);
    void stop_file(const char* why, int err);
    // Hands the file to the syncer; `asked` when an end handed over asked for it.
    void finish(bool publish, bool asked);

    Options options_;
    FileSyncer& syncer_;
    FailedCall failed_;
    FinishedCall finished_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Item> queue_;
    std::size_t queued_bytes_ = 0;
    std::uint64_t ends_asked_ = 0;
    std::uint64_t ends_done_ = 0;
    int at_syncer_ = 0; // files handed to the syncer whose end has not been reported
    bool ending_ = false;

    // Writer thread only.
    Current current_;

    std::thread thread_;
};
