/*
 * Keeps two update switches in memory, in cfg/packages.json and as marker files in the data
 * directory, and lists the installed packages by running opkg-cl. Load brings the stored switches
 * into cfg_ and then sets the markers from them. The two Set handlers go the same way for a posted
 * value: memory first, then the JSON file, then the marker, answering 500 at the first step that
 * fails. cfg_ is shared between requests and guarded by m_, which is held just for the copy or
 * assignment and not during file work.
 */
#include "admin/package_manager.h"

#include "response.h"
#include "admin/system.h"
#include "util/files.h"
#include "util/json.h"
#include "util/process.h"
#include "util/syslog.h"

namespace vx {

PackageManager::PackageManager(std::string dataDir) : dataDir_(std::move(dataDir)) {}

// Returns a copy, so callers can encode or write it without the lock. m_ is not recursive: calling
// this with m_ already held would deadlock.
PackagesConfig PackageManager::config() const
{
    std::lock_guard<std::mutex> g(m_);
    return cfg_;
}

Error PackageManager::Load()
{
    log::line("[PackageManager::Load] Loading");
    files::removeTempsOf(dataDir_ + "/cfg/packages.json");
    std::string text;
    // An unreadable or missing file is not an error: the switches keep their present values and
    // the markers are not touched.
    if (files::read(dataDir_ + "/cfg/packages.json", text)) {
        log::line("[PackageManager::Load] Failed to read config file");
        return {};
    }
    // Decoding goes into a copy, so a file that fails to decode leaves cfg_ unchanged.
    PackagesConfig c = config();
    if (Error e = json::decode(text, c)) {
        log::line("[PackageManager::Load] Failed to unmarshal config data");
        return e;
    }
    {
        std::lock_guard<std::mutex> g(m_);
        cfg_ = c;
    }
    if (Error e = setAutoUpdateInternal()) {
        log::printf("[PackageManager::Load] Failed to update auto update internal state (err:%v)", e);
        return e;
    }
    if (Error e = setUsbUpdateInternal()) {
        log::printf("[PackageManager::Load] Failed to update USB update internal state (err:%v)", e);
        return e;
    }
    return {};
}

Error PackageManager::installed_packages(std::string &out)
{
    return proc::output({"opkg-cl", "-f", "/tmp/opkg.conf", "list-installed"}, out);
}

// Stops at the first empty line: "a\nb\n" gives a and b, "a\n\nb" gives just a, and empty output
// gives an empty list.
std::vector<std::string> PackageManager::installed_packages_split(const std::string &out)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // After a final newline start equals out.size(), where substr is still valid and returns the
    // empty line that ends the loop.
    while (start <= out.size()) {
        size_t end = out.find('\n', start);
        std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.empty())
            break;
        lines.push_back(line);
        // A last line without a newline has been added by now, and there is nothing after it.
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return lines;
}

void PackageManager::ListInstalled(http::ResponseWriter &w, http::Request &)
{
    Response res(w);
    log::line("Reading installed package list");
    std::string out;
    if (Error e = installed_packages(out)) {
        log::printf("[PackageManager::ListInstalled], Error: %v", e);
        res.Send(500, "Can't retrieve installed packages");
        return;
    }
    // Made an array up front, so that a list without packages is sent as [] and not as null.
    json::Json list = json::Json::array();
    for (const auto &l : installed_packages_split(out))
        list.push_back(l);
    w.writeHeader(200);
    w.write(json::dump(list));
}

void PackageManager::GetConfig(http::ResponseWriter &w, http::Request &)
{
    Response res(w);
    log::line("[PackageManager::GetConfig] Getting config");
    res.SendJSON(json::encode(config()));
}

Error PackageManager::updateConfig()
{
    (void)files::mkdirAll(dataDir_ + "/cfg", 0755);
    // The result of creating the directory is dropped because this write reports the failure that
    // matters to the caller.
    Error e = files::writeAtomic(dataDir_ + "/cfg/packages.json", json::encode(config()), 0644);
    if (e)
        log::printf("[PackageManager::updateConfig] Failed to write config file (err:%v)", e);
    return e;
}

Error PackageManager::setAutoUpdateInternal()
{
    return TriggerFile(dataDir_ + "/auto-update", config().auto_update);
}

Error PackageManager::setUsbUpdateInternal()
{
    return TriggerFile(dataDir_ + "/usb-update", config().usb_update);
}

void PackageManager::SetAutoUpdate(http::ResponseWriter &w, http::Request &r)
{
    Response res(w);
    const std::string &state = r.var("auto_update");
    log::printf("[PackageManager::SetAutoUpdate] Setting auto update state (state:%s)", state);
    {
        std::lock_guard<std::mutex> g(m_);
        // Just the exact text "true" switches it on; "True", "1" or an empty value switches it
        // off. The lock must end with this block, since updateConfig takes it again through
        // config().
        cfg_.auto_update = state == "true";
    }
    if (Error e = updateConfig()) {
        log::printf("[PackageManager::SetAutoUpdate] Failed to update auto update state (err:%v)", e);
        res.Send(500, "SetAutoUpdate: Cannot set auto update state");
        return;
    }
    // The marker follows the JSON file, so it is not changed when the setting could not be stored.
    if (Error e = setAutoUpdateInternal()) {
        log::printf("[PackageManager::SetAutoUpdate] Failed to update auto update internal state (err:%v)", e);
        res.Send(500, "SetAutoUpdate: Cannot set auto update state");
        return;
    }
    res.Finish();
}

void PackageManager::SetUsbUpdate(http::ResponseWriter &w, http::Request &r)
{
    Response res(w);
    const std::string &state = r.var("usb_update");
    log::printf("[PackageManager::SetUsbUpdate] Setting USB update state (state:%s)", state);
    {
        std::lock_guard<std::mutex> g(m_);
        // Compared and locked as in SetAutoUpdate: other texts than "true" mean off, and the lock
        // is released before updateConfig.
        cfg_.usb_update = state == "true";
    }
    if (Error e = updateConfig()) {
        log::printf("[PackageManager::SetUsbUpdate] Failed to update USB update state (err:%v)", e);
        res.Send(500, "SetUsbUpdate: Cannot set USB update state");
        return;
    }
    if (Error e = setUsbUpdateInternal()) {
        log::printf("[PackageManager::SetUsbUpdate] Failed to update USB update internal state (err:%v)", e);
        res.Send(500, "SetUsbUpdate: Cannot set USB update state");
        return;
    }
    res.Finish();
}

} // namespace vx
