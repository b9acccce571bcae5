/*
 * Serves the end of the system log over HTTP and passes a new log level on to the active renderer
 * over the message bus. The log readers run external commands and touch no shared state. Setting a
 * level resolves the renderer's bus address through the registry and caches it by renderer name
 * under m_, then releases the mutex, parses the number and makes the bus call. Init can bind ahead
 * of time; a binding that is still absent is made on demand.
 */
#include "admin/logger.h"

#include "bus/dbus_client.h"
#include "response.h"
#include "util/app.h"
#include "util/process.h"
#include "util/syslog.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace vx {

// Packs three bytes into 24 bits and emits them as four 6-bit table indexes. A rest of one or two
// bytes is filled up with zero bits and '=': "M" gives "TQ==", "Ma" gives "TWE=".
std::string base64Encode(const std::string &data)
{
    static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                     static_cast<unsigned char>(data[i + 2]);
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += tbl[v & 63];
    }
    if (i < data.size()) {
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        if (i + 1 < data.size())
            v |= static_cast<unsigned char>(data[i + 1]) << 8;
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += i + 1 < data.size() ? tbl[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

void Logger::SetRenders(ActiveRendererSource *renders)
{
    std::lock_guard<std::mutex> g(m_);
    renders_ = renders;
}

// Checks and stores only the address; nothing is sent to the renderer here. A refused path leaves
// bound_ unchanged.
Error Logger::bindLocked(const RendererLogInfo &info)
{
    log::printf("Connecting to service %s, path %s", info.Service, info.LogObjPath);
    if (!bus::Connection::validObjectPath(info.LogObjPath)) {
        log::printf("Service path invalid %s", info.LogObjPath);
        return Error("render: Initializing failed");
    }
    bound_[info.Name] = LogObject{info.Service, info.LogObjPath};
    return {};
}

Error Logger::initLocked()
{
    // Without a registry there is nothing to bind, and that counts as initialised. On the error
    // returns below is_init_ stays false, so the next request tries again.
    if (!renders_) {
        is_init_ = true;
        return {};
    }
    RendererLogInfo info;
    if (Error e = renders_->ActiveRendererLog(info)) {
        log::line("Can't find active render");
        return e;
    }
    if (Error e = bindLocked(info))
        return e;
    is_init_ = true;
    return {};
}

Error Logger::Init()
{
    std::lock_guard<std::mutex> g(m_);
    return initLocked();
}

void Logger::GetFullLog(http::ResponseWriter &w, http::Request &)
{
    std::string gz;
    // Failures are not reported: the body is whatever gzip produced.
    (void)proc::pipeline({"tail", "-c", "5000", kLogFile}, {"gzip"}, gz);
    w.writeHeader(200);
    w.write(base64Encode(gz));
}

void Logger::GetLogTail(http::ResponseWriter &w, http::Request &)
{
    Response res(w);
    std::string out;
    if (Error e = proc::output({"tail", kLogFile}, out)) {
        log::printf("[Logger::GetLogTail] error: %v", e);
        res.Send(500, "Error getting log file last modification");
        return;
    }
    w.writeHeader(200);
    if (!out.empty())
        w.write(out);
}

void Logger::GetLevel(http::ResponseWriter &w, http::Request &)
{
    w.writeHeader(501);
    std::lock_guard<std::mutex> g(m_);
    if (!is_init_)
        (void)initLocked();
}

void Logger::SetLevel(http::ResponseWriter &w, http::Request &r)
{
    Response res(w);
    // A copy, so that the bus call below runs without m_ held.
    LogObject target;
    {
        std::lock_guard<std::mutex> g(m_);
        if (!is_init_ && initLocked()) {
            res.Send(500, "Can't set level, communication till render broken");
            return;
        }
        if (!renders_) {
            res.Finish();
            return;
        }
        // The active renderer is asked for on each request, since it may differ from the one bound
        // at initialisation; a new name is bound below on first use.
        RendererLogInfo info;
        if (Error e = renders_->ActiveRendererLog(info)) {
            log::printf("render:setLevel, error: %v", e);
            res.Send(500, "Can't find active render");
            return;
        }
        auto it = bound_.find(info.Name);
        if (it == bound_.end()) {
            if (bindLocked(info)) {
                res.Send(500, "Can't set level, communication till render broken");
                return;
            }
            it = bound_.find(info.Name);
        }
        target = it->second;
    }

    const std::string &text = r.var("level");
    // strtoll sets errno on overflow but does not clear it, so a stale ERANGE would reject a good
    // number.
    errno = 0;
    char *end = nullptr;
    long long level = std::strtoll(text.c_str(), &end, 10);
    // An empty text needs its own test because it also leaves end on the terminator. "12x" stops
    // at 'x', and 3000000000 fits long long but not the int32 argument.
    if (text.empty() || *end != '\0' || errno == ERANGE || level > INT32_MAX || level < INT32_MIN) {
        Error e("strconv.ParseInt: parsing \"" + text + "\": value out of range");
        log::printf("render:setLevel, error: %v", e);
        res.Send(400, "Log level is not a valid 32-bit number");
        return;
    }

    bus::Connection *conn = app::bus();
    Error e = conn ? conn->call(target.destination, target.path, "setLevel",
                                {bus::Value::int32(static_cast<int32_t>(level))})
                   : Error("no session bus connection");
    if (e) {
        log::printf("render:setLevel, can't call, err: %s dest: %s", e, target.destination);
        res.Send(500, "Internal error, communication with render failed");
        return;
    }
    res.Finish();
}

} // namespace vx
