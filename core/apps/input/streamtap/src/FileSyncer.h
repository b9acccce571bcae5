#pragma once

#include <corvid/cue_takes.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Makes the recorder's files durable on a thread of its own, so that neither the
// listener, nor the cue writer, nor a bus method that does not report an end waits for
// the card:
//  - the take being recorded: at its start, one sync at a time, the marker that names
//    it, its first bytes right after, then its directory entry; while it records, every
//    period in which it grew, what has been written into it (the cue writer goes on
//    writing meanwhile), with a note in the take of what is on the card; at its end the
//    whole file, which is then closed and its end reported. An end waits for the one
//    sync in flight and then the final one: what the start still owed is dropped;
//  - finished copies: each synced and closed, then the directory that holds it.
class FileSyncer
{
public:
    // A sync call, answering 0 on success like ::fsync.
    using SyncCall = corvid::takes::SyncCall;

    struct Options
    {
        // Every sync of a file or directory: ::fsync unless given.
        SyncCall sync;
        // How often a take's new bytes are synced while it records: with the time a
        // sync takes, what it holds reaches the card within a second.
        std::chrono::milliseconds period{500};
        // The marker file that names the take being recorded (corvid::takes); none
        // when empty.
        std::string marker;
    };

    explicit FileSyncer(Options options);
    // Syncs everything handed over (a take still open too), then ends the thread.
    ~FileSyncer();
    FileSyncer(const FileSyncer&) = delete;
    FileSyncer& operator=(const FileSyncer&) = delete;

    // Takes over fd (an open descriptor of a finished file, closed after its sync);
    // directory is synced afterwards when not empty.
    void add(int fd, std::string directory);

    // The take `name` begins on fd, which the cue writer writes into; the syncer closes
    // it at the take's end. One take at a time: the previous one has ended before.
    void begin_take(int fd, const std::string& name);
    // The take ends: `done` runs on the syncer's thread once the take is synced whole
    // and closed.
    void end_take(std::function<void()> done);

    // Cuts the take that the marker names back to its last whole record (a power cut
    // left it unfinished); called at the start, before any take begins.
    std::vector<corvid::takes::Outcome> repair_marked_take();

private:
    struct Item
    {
        enum Kind { Copy, Begin, End };
        Kind kind = Copy;
        int fd = -1;
        std::string path; // the copy's directory, or the take's name
        std::function<void()> done;
    };
    struct Take
    {
        int fd = -1;
        std::string name;
        std::string token; // the recording's in the marker and the note
        // What the start still owes, in this order: the marker written and flushed,
        // then placed; the first bytes; the directory entry.
        bool stage = false;
        bool place = false;
        bool first = false;
        bool directory = false;
        bool placed = false;    // the marker names this take
        long long synced = 0;   // the size the last sync put on the card
        long long noted = 0;    // the note in the take
        bool notes = true;      // the file system keeps the note
        bool journaled = false; // on ext4: see FileSyncer.cpp
        std::chrono::steady_clock::time_point last_sync;
        bool failure_logged = false;
    };

    void push(Item item);
    void run();
    void handle(Item& item);
    void sync_copy(int fd, const std::string& directory);
    void begin(int fd, const std::string& name);
    bool starting() const;
    void start_step();
    void sync_written();
    void finish_take(const std::function<void()>& done);

    Options options_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Item> queue_;
    bool ending_ = false;
    // Syncer thread only.
    Take take_;
    std::thread thread_;
};
