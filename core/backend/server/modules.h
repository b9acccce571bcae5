#pragma once

// The server's component container: makes sure the brand file exists, reads
// the short name, module list and trigger options, loads the components of the
// recorder and converter modules and registers their routes.

#include "http/router.h"
#include "status.h"
#include "util/error.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vx {

class Logger;  // log component (logger.h)
class Grabber; // recording component (comes with the recording issue)
class Player;  // player control (comes with the playback issue)
class Converter; // converter component (converter/converter.h)

// The brand file's keys that the server reads.
struct BrandInfo {
    std::string short_name;
    std::vector<std::string> modules;
    std::vector<std::string> options;
};

template <class V>
void fields(V &v, BrandInfo &b) {
    v("short_name", b.short_name);
    v("modules", b.modules);
    v("options", b.options);
}

class Modules {
public:
    Modules(http::Router &api, Grabber *grabber, Logger *logger);

    Error Load();
    Error CreateConfigFileIfEmpty();
    void LoadRecorderComponents();
    void LoadConverterComponents();
    void RegisterRecorderApi();
    void RegisterConverterApi();

    // The player control, or nullptr when the recorder module is not loaded.
    Player *GetPlayer() const;
    Error SetUnicastEnabled(bool enabled);

    std::string ShortName() const { return brand_.short_name; }
    const std::vector<std::string> &ModuleNames() const { return brand_.modules; }
    const std::vector<std::string> &Options() const { return brand_.options; }
    bool isRecorder() const { return isRecorder_; }
    bool isConverter() const { return isConverter_; }
    Status *status() const { return status_.get(); }
    Logger *logger() const { return logger_; }
    Grabber *grabber() const { return grabber_; }
    // The converter component, or nullptr when the converter module is not loaded.
    Converter *converter() const { return converter_; }

    // Path of the brand file: data directory + "/cfg/brand.json".
    static std::string brandPath();
    // The default brand file text, byte for byte.
    static std::string defaultBrandText();

private:
    http::Router &api_;
    Grabber *grabber_;
    Logger *logger_;
    BrandInfo brand_;
    bool isRecorder_ = false;
    bool isConverter_ = false;
    std::unique_ptr<Status> status_;
    Player *player_ = nullptr;
    Converter *converter_ = nullptr;
};

// The process-wide Modules. Ends the process ("[getModule] Module should be
// initialized") when it is not set, also after waiting for the API lock.
Modules &getModule();
void setModule(Modules *m);

} // namespace vx
