#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

// Makes finished files durable on a thread of its own, so that neither the listener
// nor a bus method waits for the disk: each handed-over descriptor is synced and
// closed, then the directory that holds the file.
class FileSyncer
{
public:
    // The sync call, ::fsync unless given; answers 0 on success like it.
    using SyncCall = std::function<int(int fd)>;

    explicit FileSyncer(SyncCall sync = SyncCall());
    // Syncs everything handed over, then ends the thread.
    ~FileSyncer();
    FileSyncer(const FileSyncer&) = delete;
    FileSyncer& operator=(const FileSyncer&) = delete;

    // Takes over fd (an open descriptor of the file, closed after its sync); directory
    // is synced afterwards when not empty.
    void add(int fd, std::string directory);

private:
    void run();
    void sync_one(int fd, const std::string& directory);

    SyncCall sync_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<int, std::string>> queue_;
    bool ending_ = false;
    std::thread thread_;
};

// The directory part of a path ("" when it has none, "/" for a file at the root).
std::string directory_of(const std::string& path);
