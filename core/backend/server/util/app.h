#pragma once

// Process-wide values of the server, set once at start-up and kept for the
// life of the process.

#include <mutex>
#include <string>

namespace vx::bus { class Connection; }

namespace vx::app {

constexpr const char *kVersion = "2.0.49";

// Directories from the command line, cleaned lexically.
const std::string &dataDir();
const std::string &storageDir();
const std::string &converterDir();
void setDirs(const std::string &data, const std::string &storage, const std::string &converter);

// The one API lock.
//
// Lock model: everything that changes the device's state runs one at a time
// under this lock.
//  - HTTP: api_sync takes it around a locked handler (every POST, PUT and
//    DELETE route and the two cuelist reads); other GET handlers run without it.
//  - Other work (schedule jobs, trigger tasks, renderer listeners) never takes
//    the lock itself: it hands its work to apiTasks() (api_tasks.h), whose one
//    worker runs each task under the lock.
//  - Whoever holds the lock (a locked handler or a task) and waits for the
//    server's own reply goes through http::loopback (http/loopback.h), which
//    lets the lock go while it waits and takes it again afterwards, so the
//    request it makes can take the lock in turn.
//  - Never lock the mutex directly while holding it: take it with ApiLockGuard,
//    which records the holder for the two rules above.
std::mutex &apiLock();

// Takes the API lock for a scope and marks this thread as its holder.
class ApiLockGuard {
public:
    ApiLockGuard();
    ~ApiLockGuard();
    ApiLockGuard(const ApiLockGuard &) = delete;
    ApiLockGuard &operator=(const ApiLockGuard &) = delete;
};

// True on the thread that holds the API lock through an ApiLockGuard.
bool holdsApiLock();

// Lets the API lock go for a scope when this thread holds it, and takes it
// again at the end; does nothing otherwise.
class ApiLockReleased {
public:
    ApiLockReleased();
    ~ApiLockReleased();
    ApiLockReleased(const ApiLockReleased &) = delete;
    ApiLockReleased &operator=(const ApiLockReleased &) = delete;

private:
    bool released_ = false;
};

// The one session-bus connection; nullptr before start-up has opened it.
bus::Connection *bus();
void setBus(bus::Connection *c);

// The server's own listening address, for requests it sends to itself; set
// once the listening socket is bound (host "127.0.0.1" for every address).
void setSelfAddress(const std::string &host, int port);
std::string selfHost();
int selfPort();

} // namespace vx::app
