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

// The one API lock (api_sync, getModule).
std::mutex &apiLock();

// The one session-bus connection; nullptr before start-up has opened it.
bus::Connection *bus();
void setBus(bus::Connection *c);

} // namespace vx::app
