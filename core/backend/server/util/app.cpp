/*
 * Holds process-wide values and the API lock. A thread-local flag beside the mutex tells whether
 * the current thread owns it: ApiLockGuard sets the flag, and ApiLockReleased reads it to give the
 * lock up for a scope. The directory strings have no lock, so setDirs must run before other
 * threads read them.
 */
#include "util/app.h"

#include <atomic>

namespace vx::app {
namespace {
std::string g_data, g_storage = "/tmp", g_converter = "/tmp";
std::atomic<bus::Connection *> g_bus{nullptr};
thread_local bool t_holdsApiLock = false;
std::mutex g_selfMutex;
std::string g_selfHost = "127.0.0.1";
int g_selfPort = 0;
} // namespace

const std::string &dataDir() { return g_data; }
const std::string &storageDir() { return g_storage; }
const std::string &converterDir() { return g_converter; }

void setDirs(const std::string &data, const std::string &storage, const std::string &converter) {
    g_data = data;
    g_storage = storage;
    g_converter = converter;
}

std::mutex &apiLock() {
    static std::mutex m;
    return m;
}

ApiLockGuard::ApiLockGuard() {
    apiLock().lock();
    // Set after locking and cleared before unlocking, so the flag is true only while this thread
    // owns the mutex.
    t_holdsApiLock = true;
}

ApiLockGuard::~ApiLockGuard() {
    t_holdsApiLock = false;
    apiLock().unlock();
}

bool holdsApiLock() { return t_holdsApiLock; }

// Remembers the state at entry, so the destructor locks again exactly when this constructor
// unlocked.
ApiLockReleased::ApiLockReleased() : released_(t_holdsApiLock) {
    if (released_) {
        t_holdsApiLock = false;
        apiLock().unlock();
    }
}

ApiLockReleased::~ApiLockReleased() {
    if (released_) {
        apiLock().lock();
        t_holdsApiLock = true;
    }
}

bus::Connection *bus() { return g_bus.load(); }
void setBus(bus::Connection *c) { g_bus.store(c); }

void setSelfAddress(const std::string &host, int port) {
    std::lock_guard<std::mutex> g(g_selfMutex);
    g_selfHost = host;
    g_selfPort = port;
}

std::string selfHost() {
    std::lock_guard<std::mutex> g(g_selfMutex);
    return g_selfHost;
}

int selfPort() {
    std::lock_guard<std::mutex> g(g_selfMutex);
    return g_selfPort;
}

} // namespace vx::app
