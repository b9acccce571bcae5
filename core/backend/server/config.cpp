/*
 * Holds the front-end folder and time zone and mirrors them to a JSON file. Load decodes into a
 * copy and puts it in place only when that succeeds; the setters change memory alone, so Save must
 * follow for a change to last.
 */
#include "config.h"

#include "util/files.h"
#include "util/json.h"
#include "util/syslog.h"
#include "util/timezone.h"

namespace vx {

Config::Config(std::string path) : path_(std::move(path)) {}

Error Config::Load() {
    files::removeTempsOf(path_);
    std::string text;
    if (Error e = files::read(path_, text)) {
        log::line("Config::Load config not found, used default module name");
        return e;
    }
    std::lock_guard<std::mutex> g(m_);
    Data next = d_;
    Error e = json::decode(text, next);
    if (e) return e;
    d_ = next;
    tz::set(d_.TimeZone);
    return {};
}

Error Config::Save() {
    std::string text;
    {
        // The guard covers the encoding but not the file write, so readers don't wait for the
        // disk.
        std::lock_guard<std::mutex> g(m_);
        text = json::encode(d_);
    }
    return files::writeAtomic(path_, text, 0644);
}

std::string Config::FrontendModuleName() const {
    std::lock_guard<std::mutex> g(m_);
    return d_.FrontendModuleName;
}

std::string Config::TimeZone() const {
    std::lock_guard<std::mutex> g(m_);
    return d_.TimeZone;
}

void Config::SetFrontendModuleName(const std::string &v) {
    std::lock_guard<std::mutex> g(m_);
    d_.FrontendModuleName = v;
}

// Changes the record only; unlike Load it doesn't call tz::set.
void Config::SetTimeZone(const std::string &v) {
    std::lock_guard<std::mutex> g(m_);
    d_.TimeZone = v;
}

Config::Data Config::data() const {
    std::lock_guard<std::mutex> g(m_);
    return d_;
}

} // namespace vx
