#pragma once

// The server's component container: makes sure the brand file exists, reads
// the short name, module list and trigger options, loads the components of the
// recorder and converter modules and registers their routes.

#include "http/router.h"
#include "status.h"
#include "util/error.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vx {

class Logger;  // log component (logger.h)
class Grabber; // recording component (capture/grabber.h)
class Player;  // player control (comes with the playback issue)
class DmxTriggering;
class TriggeringMap;
class EventTrigger;
class PlaybackControl;
class PlaylistCues;
class Playlists; // cuelist store (playback/playlists.h)
class Renders;   // renderer registry (playback/renders.h)
class Zones;     // zones (playback/zones.h)
class PlaybackLinks;
class RangeReplay;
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
    ~Modules();

    Error Load();
    Error CreateConfigFileIfEmpty();
    void LoadRecorderComponents();
    void LoadConverterComponents();
    // Passes every trigger option of the brand file, in list order, to the
    // input service; each failure is logged under `caller` and the next option
    // follows. Start-up and the input service's restart both set it up so.
    void SetTriggerOptions(const char *caller);
    void RegisterRecorderApi();
    void RegisterConverterApi();

    // The player control, or nullptr when the recorder module is not loaded.
    Player *GetPlayer() const;
    // The playback actions the trigger tasks use, or nullptr.
    PlaybackControl *Playback() const;
    Error SetUnicastEnabled(bool enabled);

    std::string ShortName() const { return brand_.short_name; }
    const std::vector<std::string> &ModuleNames() const { return brand_.modules; }
    const std::vector<std::string> &Options() const { return brand_.options; }
    bool isRecorder() const { return isRecorder_; }
    bool isConverter() const { return isConverter_; }
    Status *status() const { return status_.get(); }
    Logger *logger() const { return logger_; }
    Grabber *grabber() const { return grabber_; }
    DmxTriggering *dmxTrigger() const { return dmxTrigger_.get(); }
    TriggeringMap *triggerMap() const { return triggerMap_.get(); }
    EventTrigger *eventTrigger() const { return eventTrigger_.get(); }
    // The cuelist store, or nullptr when the recorder module is not loaded.
    Playlists *playlists() const { return playlists_.get(); }
    // The renderer registry and the zones, or nullptr likewise.
    Renders *renders() const { return renders_.get(); }
    Zones *zones() const { return zones_.get(); }
    // The converter component, or nullptr when the converter module is not loaded.
    Converter *converter() const { return converter_.get(); }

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
    std::unique_ptr<Playlists> playlists_;
    // Before the renderers: their listeners hand it what a loss made idle.
    std::unique_ptr<RangeReplay> rangeReplay_;
    std::unique_ptr<Renders> renders_;
    std::unique_ptr<PlaybackLinks> links_;
    std::unique_ptr<Zones> zones_;
    std::unique_ptr<Player> playerOwner_;
    // Read by scheduled jobs on other threads; set once the player is loaded.
    std::atomic<Player *> player_{nullptr};
    std::unique_ptr<PlaybackControl> playback_;
    std::unique_ptr<PlaylistCues> playlistCues_;
    std::unique_ptr<DmxTriggering> dmxTrigger_;
    std::unique_ptr<TriggeringMap> triggerMap_;
    std::unique_ptr<EventTrigger> eventTrigger_;
    std::unique_ptr<Converter> converter_;
};

// The process-wide Modules. Ends the process ("[getModule] Module should be
// initialized") when it is not set, also after waiting for the API lock.
Modules &getModule();
void setModule(Modules *m);

} // namespace vx
