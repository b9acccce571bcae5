#include "playback/links.h"

#include "playback/renders.h"

namespace vx {

Error PlaybackLinks::InitializeZones(const std::vector<Zone> &zones) {
    std::vector<int32_t> ids;
    ids.reserve(zones.size());
    for (const auto &z : zones) ids.push_back(z.id);
    return playlists_->InitializeZones(ids);
}

Error PlaybackLinks::StopActiveRenderer(bool &noActive) {
    Render *render = nullptr;
    noActive = static_cast<bool>(renders_->GetActiveRenderer(render));
    if (noActive) return {};
    return render->Stop();
}

Error PlaybackLinks::LoadZones() {
    if (!zones_) return Error("zones are not loaded");
    return zones_->Load();
}

} // namespace vx
