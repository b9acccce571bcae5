#pragma once

// Requests the server sends to itself (for example a renderer listener that
// stops a cuelist through its HTTP route). The request goes through the
// transport like any client's; when the calling thread holds the API lock (a
// task of app::apiTasks() or a locked handler) the lock is let go while the
// reply is awaited and taken again afterwards, so a locked route can answer.

#include "util/error.h"

#include <string>

namespace vx::http {

struct LoopbackReply {
    int status = 0;   // 0 when no reply came
    std::string body;
    Error error;      // set when no reply came
};

// Sends the request to host:port and waits for the reply (at most 30 s
// without progress).
LoopbackReply loopback(const std::string &host, int port, const std::string &method, const std::string &target,
                       const std::string &body = std::string(),
                       const std::string &contentType = "application/json");

// The same to the server's own address (app::selfHost / app::selfPort).
LoopbackReply loopback(const std::string &method, const std::string &target,
                       const std::string &body = std::string(),
                       const std::string &contentType = "application/json");

} // namespace vx::http
