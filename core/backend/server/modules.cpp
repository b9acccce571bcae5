/*
 * Builds the playback, trigger and converter components that the brand file asks for, wires them
 * to one another and puts their HTTP routes on the API router. Load runs the sequence: it makes
 * sure the brand file exists, decodes it, then for each chosen module first creates the components
 * and afterwards registers routes, because registration skips a component that is still null.
 * Components hold plain pointers to each other while Modules owns them, so creation order matters
 * here and member order matters in the class. Most component failures are logged and loading goes
 * on. A process-wide pointer, set by setModule before Load, gives other code access through
 * getModule.
 */
#include "modules.h"

#include "capture/dmx_triggering.h"
#include "capture/event_trigger.h"
#include "capture/grabber.h"
#include "capture/player_playback.h"
#include "capture/playlist_cues.h"
#include "capture/trigger_tasks.h"
#include "capture/triggering_map.h"
#include "converter/converter.h"
#include "http/middleware.h"
#include "admin/logger.h"
#include "playback/links.h"
#include "playback/player.h"
#include "playback/playlists.h"
#include "playback/range_replay.h"
#include "playback/renders.h"
#include "playback/scheduler.h"
#include "playback/zones.h"
#include "admin/stor.h"
#include "util/app.h"
#include "util/files.h"
#include "util/json.h"
#include "util/syslog.h"

#include <atomic>
#include <cerrno>
#include <sstream>
#include <sys/stat.h>

namespace vx {
namespace {
// Does not own the object. It is atomic because getModule reads it without a lock on its fast
// path.
std::atomic<Modules *> g_modules{nullptr};
} // namespace

// Only stores what it is given and owns none of it, so the router, grabber and logger must outlive
// this object. Grabber and logger may be null: the code below tests them and leaves out the wiring
// and routes that need them.
Modules::Modules(http::Router &api, Grabber *grabber, Logger *logger)
    : api_(api), grabber_(grabber), logger_(logger) {}

// Defaulted here and not in the header, because the unique_ptr members point to types that the
// header only forward-declares; deleting them needs the full definitions included above.
Modules::~Modules() = default;

std::string Modules::brandPath() { return app::dataDir() + "/cfg/brand.json"; }

std::string Modules::defaultBrandText() {
    // Lists "recorder" as the sole module and has no "options" key, so a fresh data directory
    // starts as a recorder with no trigger options. The two ids are written as bare JSON numbers,
    // without quotes.
    return "\n\t{\n"
           "\t\t\"short_name\": \"Recorder\",\n"
           "\t\t\"long_name\": \"Vomira Show Recorder\",\n"
           "\t\t\"manufacturer\": \"Vomira\",\n"
           "\t\t\"model\": \"Q-500\",\n"
           "\t\t\"oem_id\": " + std::to_string(VOMIRA_OEM_ID) + ",\n"
           "\t\t\"manufacturer_id\": " + std::to_string(VOMIRA_MANUFACTURER_ID) + ",\n"
           "\t\t\"modules\": [\n"
           "\t\t\t\"recorder\"\n"
           "\t\t]\n"
           "\t}";
}

// Writes the default text only when nothing exists at the path. An existing file is kept whatever
// it contains, even when it is empty.
Error Modules::CreateConfigFileIfEmpty() {
    struct stat st {};
    // lstat does not follow links, so a symbolic link counts as present even if its target is gone
    // and is not replaced. Errors other than ENOENT also count as present; the read in Load then
    // reports the trouble.
    if (::lstat(brandPath().c_str(), &st) == 0 || errno != ENOENT) return {};
    log::line("[Modules::CreateConfigFileIfEmpty] Modules configuration not found, creating");
    // On a fresh data directory cfg/ is not there yet.
    if (Error e = files::mkdirAll(app::dataDir() + "/cfg", 0755)) return e;
    return files::writeAtomic(brandPath(), defaultBrandText(), 0666);
}

// An error return means that the brand file could not be created or decoded, and then no component
// is loaded. Failures inside the components are logged where they happen and do not reach the
// caller.
Error Modules::Load() {
    log::line("[Modules::Load] Loading");
    files::removeTempsOf(brandPath());
    if (Error e = CreateConfigFileIfEmpty()) {
        log::printf("[Modules::Load] Failed to create default brand configuration file: %v", e);
        return e;
    }
    std::string text;
    if (Error e = files::read(brandPath(), text)) {
        log::line("[Modules::Load] Failed to load brand info data");
        // Ends without an error, with brand_ still empty and no module loaded. This differs from a
        // readable file with an empty module list, which selects the recorder.
        return {};
    }
    // Decoded into a local first, so a file that fails half-way leaves brand_ as it was.
    BrandInfo brand;
    if (Error e = json::decode(text, brand)) {
        log::line("[Modules::Load] Failed to unmarshal brand info data");
        return e;
    }
    brand_ = brand;

    // An empty list means recorder. So [] gives the recorder only, ["converter"] the converter
    // only, both names give both, and a list holding just unknown names gives neither. A name
    // listed twice sets the same flag again, so its module is still loaded once.
    bool recorder = brand_.modules.empty();
    bool converter = false;
    for (const auto &m : brand_.modules) {
        if (m == "recorder") recorder = true;
        if (m == "converter") converter = true;
    }
    if (recorder) {
        LoadRecorderComponents();
        RegisterRecorderApi();
        // Set last, so SetUnicastEnabled passes over the renderers until the components and routes
        // are in place.
        isRecorder_ = true;
    }
    if (converter) {
        LoadConverterComponents();
        RegisterConverterApi();
        isConverter_ = true;
    }
    return {};
}

// The steps depend on each other: later components receive pointers to earlier ones. A failed Load
// is logged but the object stays, so its routes are registered all the same.
void Modules::LoadRecorderComponents() {
    log::line("[Modules::LoadRecorderComponents] Load recorder components");

    log::line("[Modules::LoadRecorderComponents] Load status");
    status_ = std::make_unique<Status>(app::dataDir() + "/cfg/status.json");
    if (Error e = status_->Load()) log::printf("[Modules::LoadRecorderComponents] Failed to load status (err:%v)", e);

    log::line("[Modules::LoadRecorderComponents] Load playlists");
    playlists_ = std::make_unique<Playlists>();
    // Schedules start ticking with the store; their jobs wait for the player.
    const JobRunner runner = serverJobRunner();
    // The factory is set before Load, since the store sets up its schedules while loading. The
    // runner is captured by value because the factory outlives this function.
    playlists_->SetSchedulerFactory([runner](Playlist &) { return std::make_unique<Scheduler>(runner); });
    playlists_->RemoveLeftovers();
    if (Error e = playlists_->Load())
        log::printf("[Modules::LoadRecorderComponents] Failed to load playlists (err:%v)", e);
    // The grabber was created before the cuelist store existed, so it gets its access to the store
    // here. Modules keeps ownership of the adapter.
    if (grabber_) {
        playlistCues_ = std::make_unique<PlaylistCues>(playlists_.get());
        grabber_->SetPlaylists(playlistCues_.get());
    }

    log::line("[Modules::LoadRecorderComponents] Load renderers");
    renders_ = std::make_unique<Renders>(status_.get());
    // Captures the store's raw pointer. The store is declared before the renderers in the class,
    // so it is destroyed after them and the callback does not outlive it.
    renders_->SetStopAllPlaylists([pl = playlists_.get()] { return pl->StopAllPlaylists(); });
    // Of what a lost player's loss makes idle, what its schedule range played
    // plays again (on the player component, once it is loaded).
    rangeReplay_ = std::make_unique<RangeReplay>(playlists_.get(), [this] { return GetPlayer(); },
                                                 "com.vomiraserver.Framecast");
    if (Error e = rangeReplay_->Start())
        log::printf("[Modules::LoadRecorderComponents] Failed to start the range replay (err:%v)", e);
    // The order inside matters: IdleLostCuelists fills `idled`, and only then can the replay be
    // told which cuelists went idle. The replay is told even when the first call fails, and that
    // error is still returned.
    renders_->SetIdleLostCuelists([pl = playlists_.get(), replay = rangeReplay_.get()](const std::string &owner,
                                                                                     std::vector<int32_t> &idled) {
        Error e = pl->IdleLostCuelists(owner, idled);
        replay->Idled(owner, idled);
        return e;
    });
    // Loaded after both callbacks are set, so they are in place for whatever loading sets off.
    if (Error e = renders_->Load(app::storageDir()))
        log::printf("[Modules::LoadRecorderComponents] Failed to load renderers (err:%v)", e);

    if (logger_) logger_->SetRenders(renders_.get());
    // The store, renderers, zones and player need one another, so no creation order could satisfy
    // all of them by constructor alone. This object stands between them: it starts with the store
    // and renderers, and the setters below add zones, player and grabber as they come up.
    links_ = std::make_unique<PlaybackLinks>(playlists_.get(), renders_.get());
    playlists_->SetPeers(links_.get());

    log::line("[Modules::LoadRecorderComponents] Load zones");
    zones_ = std::make_unique<Zones>(app::dataDir() + "/zones/zones.json", links_.get(), renders_.get());
    renders_->SetZoneSource([z = zones_.get()] { return z->List(); });
    if (Error e = zones_->Load()) log::printf("[Modules::LoadRecorderComponents] Failed to load zones (err:%v)", e);
    links_->SetZones(zones_.get());

    log::line("[Modules::LoadRecorderComponents] Load player");
    // Held in a local while loading, so GetPlayer keeps returning null and no job can reach a
    // half-loaded player. A failed Load is logged and the player is published anyway.
    auto player = std::make_unique<Player>(grabber_, playlists_.get(), renders_.get(), status_.get());
    if (Error e = player->Load()) log::printf("[Modules::LoadRecorderComponents] Failed to load player (err:%v)", e);
    // Published once loaded: scheduled jobs act from here on.
    playerOwner_ = std::move(player);
    // This atomic store is the moment of publication: a thread that reads the pointer also sees
    // all that loading wrote before it.
    player_ = playerOwner_.get();
    links_->SetPlayer(player_);
    links_->SetGrabber(grabber_);
    // Handed over after the links know zones, player and grabber, so the store does not get a
    // partly filled object here.
    playlists_->SetUsers(links_.get());
    playback_ = std::make_unique<PlayerPlayback>(playerOwner_.get());

    log::line("[Modules::LoadRecorderComponents] Load dmx trigger");
    dmxTrigger_ = std::make_unique<DmxTriggering>();
    if (Error e = dmxTrigger_->Load())
        log::printf("[Modules::LoadRecorderComponents] Failed to load dmx trigger (err:%v)", e);

    log::line("[Modules::LoadRecorderComponents] Load trigger map");
    triggerMap_ = std::make_unique<TriggeringMap>();
    if (Error e = triggerMap_->CreateConfigFileIfEmpty())
        log::printf("[Modules::LoadRecorderComponents] Trigger mapping can't create file: %v", e);
    {
        std::string text;
        // `loaded` carries the error of either the read or the parse to the check after the block.
        // A failed read therefore logs two lines, a failed parse one.
        Error loaded = files::read(TriggeringMap::path(), text);
        if (loaded) {
            log::printf("[Modules::LoadRecorderComponents] Trigger mapping file not found: %v", loaded);
        } else {
            std::istringstream in(text);
            loaded = triggerMap_->Load(in);
        }
        if (loaded) log::printf("[Modules::LoadRecorderComponents] Failed to load trigger map (err:%v)", loaded);
    }

    eventTrigger_ = std::make_unique<EventTrigger>();
    // The tasks get functions that look up the playback and the map when called, not fixed
    // pointers. They are registered before Run so that they exist when triggering starts.
    registerTriggerTasks(
        *eventTrigger_, [this] { return Playback(); }, [this] { return triggerMap(); });
    if (Error e = eventTrigger_->Run())
        log::printf("[Modules::LoadRecorderComponents] Event trigger can't start, finished with error %v", e);
    else
        log::line("[Modules::LoadRecorderComponents] Event triggering running");

    if (brand_.options.empty()) {
        log::line("[Modules::LoadRecorderComponents] Triggering options not found");
    }
    // Runs after the attempt to start the event trigger, even if that failed; with no options it
    // does nothing.
    SetTriggerOptions("Modules::LoadRecorderComponents");
}

void Modules::SetTriggerOptions(const char *caller) {
    // Only the recorder's loading creates the event trigger, so without that module there is
    // nothing to set up.
    if (!eventTrigger_) return;
    for (const auto &option : brand_.options) {
        if (Error e = eventTrigger_->SetOption(option))
            log::printf("[%s] Can't setup option for Event triggering due to error %v", caller, e);
    }
}

// The session bus must already be stored with app::setBus, because the converter is given
// app::bus() on construction.
void Modules::LoadConverterComponents() {
    log::line("[Modules::LoadConverterComponents] Register converter components");
    log::line("[Modules::LoadConverterComponents] Load converter");
    converter_ = std::make_unique<Converter>(app::converterDir(), app::bus());
    if (Error e = converter_->Load())
        log::printf("[Modules::LoadConverterComponents] Failed to load converter (err:%v)", e);
}

// Call after LoadRecorderComponents. Handlers capture raw component pointers, so the components
// must live as long as the router serves requests. Among the routes added directly here, PUT, POST
// and DELETE go through http::api_sync and GET does not.
void Modules::RegisterRecorderApi() {
    // In this order: grabber start, grabber latest, GET/POST/DELETE
    // /pl/{key:[0-9]+}, cue duplicate; then the group icon upload:
    Grabber *g = grabber_;
    if (g) {
        api_.handle("PUT", "/grabber/pl/{pl:[0-9]+}/start/{name:[a-zA-Z0-9_-]+}",
                    http::api_sync([g](http::ResponseWriter &w, http::Request &r) { g->Start(w, r); }));
        api_.handle("GET", "/grabber/latest", [g](http::ResponseWriter &w, http::Request &r) { g->Latest(w, r); });
    }
    if (playlists_) playlists_->RegisterKeyRoutes(api_);
    if (g)
        api_.handle("PUT", "/cue/duplicate/{pl_id:[0-9]+}/{cue_id:[0-9]+}",
                    http::api_sync([g](http::ResponseWriter &w, http::Request &r) { g->DuplicatePlaylist(w, r); }));
    // [admin] group icon upload
    api_.handle("POST", "/group/icon", http::api_sync(UploadGroupIcon));
    // then the cuelist item delete, zones assignment, /playlists, import (with
    // maxBytes and streamBody), export, USB import:
    if (playlists_) playlists_->RegisterRoutes(api_);
    // then player, schedule, renderers and zones:
    if (Player *p = playerOwner_.get()) {
        // Turns a Player method into a wrapped handler. The pointer and the method are captured by
        // value because the handler is used long after this function returns.
        auto locked = [p](void (Player::*h)(http::ResponseWriter &, http::Request &)) {
            return http::api_sync([p, h](http::ResponseWriter &w, http::Request &r) { (p->*h)(w, r); });
        };
        api_.handle("PUT", "/player/pl/{pl:[0-9]+}/play", locked(&Player::PlayPlaylist));
        api_.handle("PUT", "/player/pl/{pl:[0-9]+}/pause", locked(&Player::PausePlaylist));
        api_.handle("PUT", "/player/pl/{pl:[0-9]+}/stop", locked(&Player::StopPlaylist));
        api_.handle("PUT", "/player/pl/{pl:[0-9]+}/brightness/{brightness:[0-9]+}", locked(&Player::SetPlaylistBrightness));
        api_.handle("PUT", "/player/pl/{pl:[0-9]+}/speed-boost/{speed_boost:[0-9]+}",
                    locked(&Player::SetPlaylistSpeedBoost));
        api_.handle("GET", "/player/status", [p](http::ResponseWriter &w, http::Request &r) { p->Status(w, r); });
        api_.handle("PUT", "/player/stop", locked(&Player::Stop));
        // The time patterns take digits, colons and the letters of am and pm, so 08:30pm fits. A
        // slash does not fit, which keeps the start and stop times in separate path parts.
        api_.handle("PUT", "/player/schedule/{pl:[0-9]+}/{start_time:[0-9-:apm=]+}/{stop_time:[0-9-:apm=]+}/{repeat:[0-9]+}",
                    locked(&Player::Schedule));
        api_.handle("PUT", "/player/schedule/reload", locked(&Player::ScheduleReload));
    }
    if (Renders *rs = renders_.get()) {
        api_.handle("GET", "/renderers/get-list", [rs](http::ResponseWriter &w, http::Request &r) { rs->GetList(w, r); });
        api_.handle("PUT", "/renderers/activate/{name:[a-zA-Z0-9_-]+}",
                    http::api_sync([rs](http::ResponseWriter &w, http::Request &r) { rs->ActivateRenderer(w, r); }));
    }
    if (Zones *z = zones_.get()) {
        auto locked = [z](void (Zones::*h)(http::ResponseWriter &, http::Request &)) {
            return http::api_sync([z, h](http::ResponseWriter &w, http::Request &r) { (z->*h)(w, r); });
        };
        api_.handle("GET", "/zones/list", [z](http::ResponseWriter &w, http::Request &r) { z->GetZones(w, r); });
        api_.handle("POST", "/zones/add", locked(&Zones::AddZone));
        api_.handle("POST", "/zones/update", locked(&Zones::UpdateZone));
        api_.handle("DELETE", "/zones/remove/{id:[0-9]+}", locked(&Zones::RemoveZone));
        api_.handle("DELETE", "/zones/remove-all", locked(&Zones::RemoveAllZones));
    }
    // then the trigger map and DMX control routes:
    if (TriggeringMap *t = triggerMap_.get()) {
        api_.handle("GET", "/triggering/{type}", [t](http::ResponseWriter &w, http::Request &r) { t->List(w, r); });
        api_.handle("POST", "/triggering/{type}",
                    http::api_sync([t](http::ResponseWriter &w, http::Request &r) { t->Update(w, r); }));
    }
    if (DmxTriggering *d = dmxTrigger_.get()) {
        api_.handle("GET", "/triggering/dmx/status",
                    [d](http::ResponseWriter &w, http::Request &r) { d->GetControlStatus(w, r); });
        api_.handle("PUT", "/triggering/dmx/universe/{universe:-?[0-9]+}",
                    http::api_sync([d](http::ResponseWriter &w, http::Request &r) { d->SetControlUniverse(w, r); }));
        // Three numbers share one path part, split by commas: /triggering/dmx/action/5,6,-1 gives
        // key_channel 5, value_channel 6 and step -1. The optional minus lets negative values
        // reach the handler, unlike the digit-only ids of other routes.
        api_.handle("PUT", "/triggering/dmx/action/{key_channel:-?[0-9]+},{value_channel:-?[0-9]+},{step:-?[0-9]+}",
                    http::api_sync([d](http::ResponseWriter &w, http::Request &r) { d->SetControlAction(w, r); }));
        api_.handle("PUT", "/triggering/dmx/record/{channel:-?[0-9]+},{threshold:-?[0-9]+}",
                    http::api_sync([d](http::ResponseWriter &w, http::Request &r) { d->SetControlRecord(w, r); }));
    }
}

// The pixel-map route belongs to the grabber, so it depends on that pointer and not on the
// converter.
void Modules::RegisterConverterApi() {
    if (Grabber *g = grabber_)
        api_.handle("PUT", "/grabber/start/pixel-map",
                    http::api_sync([g](http::ResponseWriter &w, http::Request &r) { g->StartPixelMapGrab(w, r); }));
    // Then the converter's own 22 routes.
    if (converter_) converter_->registerRoutes(api_);
}

// Null until loading has published the player, so callers on other threads must test the result.
Player *Modules::GetPlayer() const { return player_; }

PlaybackControl *Modules::Playback() const { return playback_.get(); }

// Applies the setting to the renderers, then to the converter, and stops at the first failure: if
// the renderers fail, the converter is not touched. The cause goes to the log while the caller
// gets a fixed text. With neither module loaded it succeeds without doing anything.
Error Modules::SetUnicastEnabled(bool enabled) {
    log::printf("[Modules::SetUnicastEnabled] Set unicast enabled (%t)", enabled);
    if (isRecorder_ && renders_) {
        if (Error e = renders_->SetUnicastEnabled(enabled)) {
            log::printf("[Modules::SetUnicastEnabled] Failed to set unicast enabled in renderers (err:%v)", e);
            return Error("Failed to set unicast enabled in renderers");
        }
    }
    if (isConverter_ && converter_) {
        if (Error e = converter_->SetUnicastEnabled(enabled)) {
            log::printf("[Modules::SetUnicastEnabled] Failed to set unicast enabled in converter (err:%v)", e);
            return Error("Failed to set unicast enabled in converter");
        }
    }
    return {};
}

Modules &getModule() {
    Modules *m = g_modules.load();
    // Slow path for a caller that comes before setModule: it takes the API lock and looks once
    // more before giving up. The lock is a plain std::mutex, so a thread that already holds it
    // must not get here.
    if (!m) {
        std::lock_guard<std::mutex> lock(app::apiLock());
        m = g_modules.load();
        if (!m) log::fatalLine("[getModule] Module should be initialized");
    }
    return *m;
}

// Takes no ownership. The server calls it before Modules::Load, so code that runs during loading
// can already use getModule; storing null makes getModule fatal again.
void setModule(Modules *m) { g_modules.store(m); }

} // namespace vx
