// Shared by the administration and first-boot tests: starting the server as at
// boot, and the reply envelope's text.
#pragma once

#include "../../core/backend/server/server_fixture.h"

#include <string>

namespace adminuse {

// Starts the server as at boot and waits until it answers.
inline bool startDevice(vxtest::ServerProcess &server) { return server.start(); }

// What to show when the start failed: the server's error output and the end of the system log.
inline std::string startTrace()
{
    std::string log = vxtest::readFile("/var/log/messages");
    if (log.size() > 3000) log = log.substr(log.size() - 3000);
    return vxtest::readFile("/sandbox/server.stderr") + "\n--- system log ---\n" + log;
}

inline std::string envelope(int code, const std::string &msg)
{
    return "{\"Code\":" + std::to_string(code) + ",\"Message\":\"" + msg + "\"}";
}

} // namespace adminuse
