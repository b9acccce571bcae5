#pragma once

// The renderer registry: renderer descriptions from the files of the storage
// directory, the one active renderer, the fan-outs to every renderer and the
// two renderer routes.

#include "http/request.h"
#include "admin/logger.h"
#include "playback/render.h"
#include "playback/zone.h"
#include "util/error.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vx {

class Status;

// One entry of GET /renderers/get-list.
struct RenderListEntry {
    std::string Name;
    std::string Caption;
    std::string Descr;
    std::string Icon;
    bool Active = false;
};

template <class V>
void fields(V &v, RenderListEntry &e) {
    v("Name", e.Name);
    v("Caption", e.Caption);
    v("Descr", e.Descr);
    v("Icon", e.Icon);
    v("Active", e.Active);
}

class Renders : public ActiveRendererSource {
public:
    explicit Renders(Status *status);
    ~Renders() override;

    // How the registry has the cuelist store mark every cuelist idle (wired
    // after both are made).
    void SetStopAllPlaylists(std::function<Error()> stopAll) { stopAll_ = std::move(stopAll); }
    // How the registry has the store mark idle what the active renderer's
    // player `owner` (a unique bus name) played before it left the bus; their
    // ids go to `idled`.
    void SetIdleLostCuelists(std::function<Error(const std::string &owner, std::vector<int32_t> &idled)> idle) {
        idleLost_ = std::move(idle);
    }

    // The zone list every new player gets before any other call (wired once
    // the zones are made; see Render::SetSetUp).
    void SetZoneSource(Render::ZoneSource zones) {
        std::lock_guard<std::mutex> g(setUpM_);
        zones_ = std::move(zones);
    }

    // Reads the renderer files of `dir` and subscribes every renderer's stop
    // signal, then activates the renderer named in the status record.
    Error Load(const std::string &dir);
    void Unload();

    Error GetActiveRenderer(Render *&out) const;
    Error GetRender(const std::string &name, Render *&out) const;
    Error SetActiveRenderer(const std::string &name);

    Error InitializeZones(const std::vector<Zone> &zones);
    Error AddZone(const Zone &zone);
    Error UpdateZone(const Zone &zone);
    Error RemoveZone(int32_t id);
    Error RemoveAllZones();
    Error SetUnicastEnabled(bool enabled);
    Error SetPlaylistBrightness(int32_t id, int32_t brightness);
    Error SetPlaylistSpeedBoost(int32_t id, int32_t speedBoost);

    // GET /renderers/get-list and PUT /renderers/activate/{name}.
    void GetList(http::ResponseWriter &w, http::Request &r);
    void ActivateRenderer(http::ResponseWriter &w, http::Request &r);

    Error ActiveRendererLog(RendererLogInfo &out) override;

    std::size_t size() const { return renders_.size(); }

private:
    // Runs op on every renderer in registry order; stops at the first failure.
    Error fanOut(const std::function<Error(Render &)> &op);
    // The renderer's bus name lost its owner (on its listener task).
    void rendererLost(Render &r, const std::string &owner);

    Status *status_;
    std::function<Error()> stopAll_;
    std::function<Error(const std::string &, std::vector<int32_t> &)> idleLost_;
    std::map<std::string, std::unique_ptr<Render>> renders_; // written only by Load
    std::atomic<Render *> active_{nullptr};
    std::mutex setUpM_; // zones_ and unicast_
    Render::ZoneSource zones_;
    std::optional<bool> unicast_; // the last unicast setting given to the renderers
};

} // namespace vx
