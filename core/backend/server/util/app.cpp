#include "util/app.h"

#include <atomic>

namespace vx::app {
namespace {
std::string g_data, g_storage = "/tmp", g_converter = "/tmp";
std::atomic<bus::Connection *> g_bus{nullptr};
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

bus::Connection *bus() { return g_bus.load(); }
void setBus(bus::Connection *c) { g_bus.store(c); }

} // namespace vx::app
