#pragma once

// Log API: the end of the system log for the web front end, and the log level
// of the active renderer's logger object.

#include "http/request.h"
#include "util/error.h"

#include <map>
#include <mutex>
#include <string>

namespace vx {

// What the log API needs to know of a renderer.
struct RendererLogInfo {
    std::string Name;
    std::string Service;    // bus name of the renderer's service
    std::string LogObjPath; // object path of its logger object
};

// The renderer registry as the log API sees it.
class ActiveRendererSource {
public:
    virtual ~ActiveRendererSource() = default;
    virtual Error ActiveRendererLog(RendererLogInfo &out) = 0;
};

// Standard base64 with "=" fill.
std::string base64Encode(const std::string &data);

class Logger {
public:
    // Set by the module container when the recorder module loads.
    void SetRenders(ActiveRendererSource *renders);

    // Binds the active renderer's logger object.
    Error Init();

    void GetFullLog(http::ResponseWriter &w, http::Request &r);
    void GetLogTail(http::ResponseWriter &w, http::Request &r);
    void GetLevel(http::ResponseWriter &w, http::Request &r);
    void SetLevel(http::ResponseWriter &w, http::Request &r);

    static constexpr const char *kLogFile = "/var/log/messages";

private:
    struct LogObject {
        std::string destination;
        std::string path;
    };
    // Binds the logger object of one renderer; m_ held.
    Error bindLocked(const RendererLogInfo &info);
    Error initLocked();

    // Guards the binding: GetLevel may bind while SetLevel waits for the API lock.
    std::mutex m_;
    ActiveRendererSource *renders_ = nullptr;
    bool is_init_ = false;
    std::map<std::string, LogObject> bound_; // by renderer name
};

} // namespace vx
