#pragma once

#include "util/error.h"

#include <mutex>
#include <string>

namespace vx {

// cfg/frontend.json: front-end folder and time zone. Changed only under the API
// lock, read by routes without it: every access goes through the guard.
class Config {
public:
    explicit Config(std::string path); // full path of frontend.json

    // Reads the file over the current values and exports TimeZone as TZ.
    Error Load();
    // Writes the record (compact JSON, mode 0644, whole file replaced).
    Error Save();

    std::string FrontendModuleName() const;
    std::string TimeZone() const;
    void SetFrontendModuleName(const std::string &v);
    void SetTimeZone(const std::string &v);

    struct Data {
        std::string FrontendModuleName = "zavereve";
        std::string TimeZone = "Europe/Riga";
    };
    Data data() const;

private:
    std::string path_;
    mutable std::mutex m_;
    Data d_;
};

template <class V>
void fields(V &v, Config::Data &d) {
    v("FrontendModuleName", d.FrontendModuleName);
    v("TimeZone", d.TimeZone);
}

} // namespace vx
