#include "modules.h"

#include "converter/converter.h"
#include "http/middleware.h"
#include "stor.h"
#include "util/app.h"
#include "util/files.h"
#include "util/json.h"
#include "util/syslog.h"

#include <atomic>
#include <cerrno>
#include <sys/stat.h>

namespace vx {
namespace {
std::atomic<Modules *> g_modules{nullptr};
} // namespace

Modules::Modules(http::Router &api, Grabber *grabber, Logger *logger)
    : api_(api), grabber_(grabber), logger_(logger) {}

std::string Modules::brandPath() { return app::dataDir() + "/cfg/brand.json"; }

std::string Modules::defaultBrandText() {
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

Error Modules::CreateConfigFileIfEmpty() {
    struct stat st {};
    if (::lstat(brandPath().c_str(), &st) == 0 || errno != ENOENT) return {};
    log::line("[Modules::CreateConfigFileIfEmpty] Modules configuration not found, creating");
    // On a fresh data directory cfg/ is not there yet.
    if (Error e = files::mkdirAll(app::dataDir() + "/cfg", 0755)) return e;
    return files::writeAtomic(brandPath(), defaultBrandText(), 0666);
}

Error Modules::Load() {
    log::line("[Modules::Load] Loading");
    if (Error e = CreateConfigFileIfEmpty()) {
        log::printf("[Modules::Load] Failed to create default brand configuration file: %v", e);
        return e;
    }
    std::string text;
    if (Error e = files::read(brandPath(), text)) {
        log::line("[Modules::Load] Failed to load brand info data");
        return {};
    }
    BrandInfo brand;
    if (Error e = json::decode(text, brand)) {
        log::line("[Modules::Load] Failed to unmarshal brand info data");
        return e;
    }
    brand_ = brand;

    bool recorder = brand_.modules.empty();
    bool converter = false;
    for (const auto &m : brand_.modules) {
        if (m == "recorder") recorder = true;
        if (m == "converter") converter = true;
    }
    if (recorder) {
        LoadRecorderComponents();
        RegisterRecorderApi();
        isRecorder_ = true;
    }
    if (converter) {
        LoadConverterComponents();
        RegisterConverterApi();
        isConverter_ = true;
    }
    return {};
}

void Modules::LoadRecorderComponents() {
    log::line("[Modules::LoadRecorderComponents] Load recorder components");

    log::line("[Modules::LoadRecorderComponents] Load status");
    status_ = std::make_unique<Status>(app::dataDir() + "/cfg/status.json");
    if (Error e = status_->Load()) log::printf("[Modules::LoadRecorderComponents] Failed to load status (err:%v)", e);

    // The playback issue adds here: "Load playlists" (Playlists, which start the
    // schedules), "Load renderers" (Renders with the Status, from the storage
    // directory), the wiring of Grabber, Logger, Playlists and Renders, "Load
    // zones" and "Load player".
    // The capture and triggering issue adds: "Load dmx trigger", "Load trigger
    // map" (cfg/triggering.json), the EventTrigger with its three trigger tasks
    // and running it.

    if (brand_.options.empty()) {
        log::line("[Modules::LoadRecorderComponents] Triggering options not found");
    }
    // Otherwise every option goes, in list order, to SetOption of the
    // EventTrigger (capture and triggering issue).
}

void Modules::LoadConverterComponents() {
    log::line("[Modules::LoadConverterComponents] Register converter components");
    log::line("[Modules::LoadConverterComponents] Load converter");
    // Created once for the life of the process.
    converter_ = new Converter(app::converterDir(), app::bus());
    if (Error e = converter_->Load())
        log::printf("[Modules::LoadConverterComponents] Failed to load converter (err:%v)", e);
}

void Modules::RegisterRecorderApi() {
    // In this order: grabber start, grabber latest, GET/POST/DELETE /pl/{key:[0-9]+},
    // cue duplicate (later issues); then the group icon upload:
    // [admin] group icon upload
    api_.handle("POST", "/group/icon", http::api_sync(UploadGroupIcon));
    // then the cuelist item delete, zones assignment, /playlists, import (with
    // maxBytes and streamBody), export, USB import, player, schedule, renderers,
    // zones, trigger map and DMX control routes (later issues).
}

void Modules::RegisterConverterApi() {
    // The pixel-map grab of the recording component comes first (PUT
    // /grabber/start/pixel-map, Grabber::StartPixelMapGrab): it is passed here
    // once that component exists; then the converter's own 22 routes.
    if (converter_) converter_->registerRoutes(api_);
}

Player *Modules::GetPlayer() const { return player_; }

Error Modules::SetUnicastEnabled(bool enabled) {
    log::printf("[Modules::SetUnicastEnabled] Set unicast enabled (%t)", enabled);
    // Renderers (recorder module) get the setting first once that component
    // exists (later issue); then the converter.
    if (converter_) {
        if (Error e = converter_->SetUnicastEnabled(enabled)) {
            log::printf("[Modules::SetUnicastEnabled] Failed to set unicast enabled in converter (err:%v)", e);
            return Error("Failed to set unicast enabled in converter");
        }
    }
    return {};
}

Modules &getModule() {
    Modules *m = g_modules.load();
    if (!m) {
        std::lock_guard<std::mutex> lock(app::apiLock());
        m = g_modules.load();
        if (!m) log::fatalLine("[getModule] Module should be initialized");
    }
    return *m;
}

void setModule(Modules *m) { g_modules.store(m); }

} // namespace vx
