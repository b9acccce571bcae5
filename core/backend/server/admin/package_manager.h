#pragma once

// Package settings (auto-update and USB-update switches with their marker files)
// and the list of installed packages.

#include "http/request.h"
#include "util/error.h"

#include <mutex>
#include <string>
#include <vector>

namespace vx {

struct PackagesConfig {
    bool auto_update = false;
    bool usb_update = false;
};

template <class V>
void fields(V &v, PackagesConfig &c) {
    v("auto_update", c.auto_update);
    v("usb_update", c.usb_update);
}

class PackageManager {
public:
    // dataDir: the data directory (cfg/packages.json and the markers lie there).
    explicit PackageManager(std::string dataDir);

    Error Load();

    void ListInstalled(http::ResponseWriter &w, http::Request &r);
    void GetConfig(http::ResponseWriter &w, http::Request &r);
    void SetAutoUpdate(http::ResponseWriter &w, http::Request &r);
    void SetUsbUpdate(http::ResponseWriter &w, http::Request &r);

    PackagesConfig config() const;

    // "opkg-cl -f /tmp/opkg.conf list-installed".
    static Error installed_packages(std::string &out);
    // The lines before the first empty line.
    static std::vector<std::string> installed_packages_split(const std::string &out);

private:
    Error updateConfig();
    Error setAutoUpdateInternal();
    Error setUsbUpdateInternal();

    std::string dataDir_;
    mutable std::mutex m_;
    PackagesConfig cfg_;
};

} // namespace vx
