/*
 * Reads renderer descriptions from a directory, keeps one client per accepted renderer, and passes
 * zone, unicast, brightness and speed changes to all of them while one is marked active. Load
 * builds the clients, ties their loss and set-up callbacks back to the registry, subscribes their
 * stop signals and then activates the one the status record names. Changes go through fanOut,
 * which stops at the first failure, so renderers earlier in key order may already hold a new value
 * when an error comes back. The callbacks can run on other threads, hence the atomic active
 * pointer and the mutex around the zone source and unicast value.
 */
#include "playback/renders.h"

#include "bus/dbus_client.h"
#include "response.h"
#include "status.h"
#include "util/api_tasks.h"
#include "util/app.h"
#include "util/files.h"
#include "util/json.h"
#include "util/syslog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vx {

namespace {

// Interface names are stricter than bus names (no "-", no element starting
// with a digit); Service is both.
bool validInterface(const std::string &s) {
    // A leading ':' marks a unique bus name, which cannot serve as an interface.
    if (s.empty() || s.size() > 255 || s[0] == ':') return false;
    std::size_t elements = 0;
    std::size_t start = 0;
    for (;;) {
        // Walks the text from dot to dot. A leading, trailing or doubled dot gives an empty
        // element, so "a..b" is refused.
        std::size_t dot = s.find('.', start);
        std::string el = s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (el.empty() || (el[0] >= '0' && el[0] <= '9')) return false;
        for (char c : el)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
        ++elements;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // A single element is not enough: "player" fails where "org.player" passes.
    return elements >= 2;
}

// Reads one renderer file without following a link, refusing what is not a
// regular file, is writable by group or others, or belongs to neither root
// nor this process's user. `skip` tells a refused file from a read failure.
Error readRendererFile(const std::string &path, std::string &text, bool &skip) {
    skip = false;
    // O_NOFOLLOW makes the open fail with ELOOP when the last path element is a link, and
    // O_NONBLOCK keeps a FIFO in the directory from blocking the load until somebody writes to it.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) {
            skip = true;
            return Error("a symbolic link");
        }
        return errorf("[Renders::Load] failed to read: %s", path);
    }
    struct stat st {};
    Error err;
    // The checks use the open descriptor, not the path, so the file examined is the file read even
    // if the name is replaced in between.
    if (::fstat(fd, &st) != 0) {
        err = errorf("[Renders::Load] failed to read: %s", path);
    } else if (!S_ISREG(st.st_mode)) {
        skip = true;
        err = Error("not a regular file");
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        skip = true;
        err = Error("writable by group or others");
    } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        skip = true;
        err = Error("owned by another user");
    }
    if (err) {
        ::close(fd);
        return err;
    }
    text.clear();
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal can interrupt a read before any data arrives; that is neither an error nor the
        // end of the file.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return errorf("[Renders::Load] failed to read: %s", path);
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return {};
}

} // namespace

Renders::Renders(Status *status) : status_(status) {}

// The listeners end first, while everything they use is still there.
Renders::~Renders() { renders_.clear(); }

// Reached on the renderer's listener task through the callback that Load sets with SetOnLost.
void Renders::rendererLost(Render &r, const std::string &owner) {
    // Like every change of the store, under the API lock. That may run after
    // a play that a new player already took: only the lost owner's cuelists end.
    app::apiTasks().run([&] {
        // Tested inside the task, because the active renderer can change while this waits for its
        // turn.
        if (active_.load() != &r) return; // only the active renderer plays cuelists
        std::vector<int32_t> idled;
        // With no handler wired, the loss is just logged with an empty list. An error is logged
        // too, as there is no caller here to hand it to.
        Error e = idleLost_ ? idleLost_(owner, idled) : Error();
        log::printf("[Renders::rendererLost] Renderer left the bus, its cuelists are idle (name:%s, service:%s, "
                    "cuelists:%v)",
                    r.Name(), r.Desc().Service, idled);
        if (e) log::printf("[Renders::rendererLost] Failed to update playlists (err:%v)", e);
    });
}

// Ends at the first unreadable file, bad JSON or failed subscription; the renderers added by then
// stay in the registry, with none active. Refused files and invalid descriptions are merely logged
// and passed over.
Error Renders::Load(const std::string &dir) {
    log::line("Enumerating renders from: " + dir);
    renders_.clear();
    active_ = nullptr;

    DIR *d = ::opendir((dir + "/").c_str());
    if (!d) return Error(std::string("open ") + dir + "/: " + std::strerror(errno));
    std::vector<std::string> names;
    while (dirent *e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    // readdir promises no order. Sorting makes the outcome repeatable when two files describe the
    // same key: with "a.json" and "b.json", the entry of "a.json" is kept.
    std::sort(names.begin(), names.end());

    for (const auto &name : names) {
        const std::string path = dir + "/" + name;
        std::string text;
        bool skip = false;
        if (Error e = readRendererFile(path, text, skip)) {
            // A subdirectory also ends up here as skipped, since it opens but is not a regular
            // file.
            if (!skip) return e;
            log::printf("[Renders::Load] Skipped renderer file %q (%s)", path, e);
            continue;
        }
        std::map<std::string, RenderDesc> descs;
        json::Json j;
        if (Error e = json::parse(text, j)) return e;
        if (!j.is_object()) return errorf("json: cannot unmarshal %s into renderer descriptions", path);
        if (Error e = json::decodeValue(j, descs)) return e;
        for (auto &kv : descs) {
            if (renders_.count(kv.first)) continue;
            const RenderDesc &desc = kv.second;
            // Service has to pass both name checks because it is used as bus name and as signal
            // interface; "org.my-player" fails the second one for its dash.
            if (!bus::Connection::validBusName(desc.Service) || !validInterface(desc.Service) ||
                !bus::Connection::validObjectPath(desc.LogObjPath)) {
                log::printf("[Renders::Load] Skipped renderer %q: Service %q or LogObjPath %q is not valid", kv.first,
                            desc.Service, desc.LogObjPath);
                continue;
            }
            auto render = std::make_unique<Render>(kv.first, desc, app::bus());
            // The plain pointer stays good after the unique_ptr moves into the map, as the move
            // does not relocate the Render itself.
            Render *r = render.get();
            // Both callbacks must be in place before SubscribePlaylistStopped starts the listener.
            // They hold `this`, so the registry has to outlive its clients, which is why the
            // destructor clears renders_ first.
            r->SetOnLost([this, r](const std::string &owner) { rendererLost(*r, owner); });
            r->SetSetUp(
                [this] {
                    // The source is copied under the lock and called after its release, so
                    // whatever locks it takes are never nested inside setUpM_. Reading it at call
                    // time gives a player that appears later the current zones.
                    Render::ZoneSource zones;
                    {
                        std::lock_guard<std::mutex> g(setUpM_);
                        zones = zones_;
                    }
                    return zones ? zones() : std::vector<Zone>();
                },
                [this] {
                    std::lock_guard<std::mutex> g(setUpM_);
                    // Has no value until SetUnicastEnabled is first called.
                    return unicast_;
                });
            renders_[kv.first] = std::move(render);
            log::line("Render " + kv.first + " added");
            if (Error e = r->SubscribePlaylistStopped()) {
                log::printf("[Renders:Load] Renderer failed to subscribe to playlist stopped events (name:%s, err:%v)",
                            kv.first, e);
                return errorf("Renderer failed to subscribe to playlist stopped events (name:%s, err:%v)", kv.first,
                              e);
            }
        }
    }

    // active_ is null at this point, so nothing gets stopped and the call goes straight to the
    // lookup. A name that no renderer bears fails the load.
    if (Error e = SetActiveRenderer(status_ ? status_->Renderer() : std::string())) {
        log::printf("[Renders:Load] Cannot activate renderer (err:%s)", e);
        return Error("Cannot activate renderer");
    }
    return {};
}

// Errors are dropped on purpose of completeness: one renderer that cannot be stopped must not keep
// the others from their stop or the cuelists from being marked idle. The clients stay registered.
void Renders::Unload() {
    log::line("un-Loading renders");
    for (auto &kv : renders_) (void)kv.second->Stop();
    if (stopAll_) (void)stopAll_();
}

Error Renders::GetActiveRenderer(Render *&out) const {
    out = active_.load();
    if (!out) return Error("Active renderer is not set");
    return {};
}

// Matches the Name of the description, not the registry key; if two share a name, the first in key
// order is found. The registry keeps ownership, so the pointer is good until the next Load or the
// registry's end.
Error Renders::GetRender(const std::string &name, Render *&out) const {
    for (const auto &kv : renders_) {
        if (kv.second->Name() == name) {
            out = kv.second.get();
            return {};
        }
    }
    out = nullptr;
    return errorf("Render with id \"%s\" not found", name);
}

// The old renderer is stopped and the cuelists are marked idle before the new name is looked up.
// If a stop fails or the name is unknown, the old renderer therefore remains the active one.
// Activating the renderer that is already active stops it as well.
Error Renders::SetActiveRenderer(const std::string &name) {
    if (Render *old = active_.load()) {
        if (Error e = old->Stop()) {
            log::printf("[Renders:SetActiveRenderer] Failed to stop renderer (name:%s, err:%s)", old->Name(), e);
            return errorf("Failed to stop renderer (name:%s)", old->Name());
        }
        if (stopAll_) {
            if (Error e = stopAll_()) {
                log::printf("[Renders:SetActiveRenderer] Failed to stop all playlists (err:%s)", e);
                return Error("Failed to stop all playlists");
            }
        }
    }
    Render *found = nullptr;
    if (Error e = GetRender(name, found)) {
        log::printf("[Renders:SetActiveRenderer] Failed to get renderer (name:%s, err:%s)", name, e);
        return errorf("Failed to get renderer (name:%s)", name);
    }
    active_ = found;
    // The switch has already taken effect here, so an error from the status record does not undo
    // it.
    if (status_) {
        if (Error e = status_->SetRenderer(found->Name())) {
            log::printf("[Renders::SetActiveRenderer] Failed to update status (err:%s)", e);
            return Error("Failed to update status");
        }
    }
    return {};
}

Error Renders::fanOut(const std::function<Error(Render &)> &op) {
    for (auto &kv : renders_)
        if (Error e = op(*kv.second)) return e;
    return {};
}

namespace {
// A zone call's failure: its error, or a false answer.
Error zoneFailure(const std::function<Error(bool &)> &call) {
    // The error is tested before the answer, since `ok` means nothing after a failed call.
    bool ok = false;
    if (Error e = call(ok)) return e;
    if (!ok) return Error("renderer refused");
    return {};
}
} // namespace

Error Renders::InitializeZones(const std::vector<Zone> &zones) {
    log::printf("[Renders::InitializeZones] Initialize zones (size:%d)", zones.size());
    return fanOut([&](Render &r) -> Error {
        // The detailed cause goes to the log, while the caller gets an error that names the
        // renderer. The other zone calls below work the same way.
        if (Error e = zoneFailure([&](bool &ok) { return r.InitializeZones(zones, ok); })) {
            log::printf("[Renders::InitializeZones] Failed to initialize zones (name:%s, err:%v)", r.Name(), e);
            return errorf("Failed to initialize zones (name:%s)", r.Name());
        }
        return {};
    });
}

Error Renders::AddZone(const Zone &zone) {
    log::printf("[Renders::AddZone] Add zone (id:%d, priority:%d, channels:%v)", zone.id, zone.priority, zone.channels);
    return fanOut([&](Render &r) -> Error {
        if (Error e = zoneFailure([&](bool &ok) { return r.AddZone(zone, ok); })) {
            log::printf("[Renders::AddZone] Failed to add zone (name:%s, err:%v)", r.Name(), e);
            return errorf("Failed to add zone (name:%s)", r.Name());
        }
        return {};
    });
}

Error Renders::UpdateZone(const Zone &zone) {
    log::printf("[Renders::UpdateZone] Update zone (id:%d, priority:%d, channels:%v)", zone.id, zone.priority,
                zone.channels);
    return fanOut([&](Render &r) -> Error {
        if (Error e = zoneFailure([&](bool &ok) { return r.UpdateZone(zone, ok); })) {
            log::printf("[Renders::UpdateZone] Failed to update zone (name:%s, err:%v)", r.Name(), e);
            return errorf("Failed to update zone (name:%s)", r.Name());
        }
        return {};
    });
}

Error Renders::RemoveZone(int32_t id) {
    log::printf("[Renders::RemoveZone] Remove zone (id:%d)", id);
    return fanOut([&](Render &r) -> Error {
        if (Error e = zoneFailure([&](bool &ok) { return r.RemoveZone(id, ok); })) {
            log::printf("[Renders::RemoveZone] Failed to remove zone (name:%s, err:%v)", r.Name(), e);
            return errorf("Failed to remove zone (name:%s)", r.Name());
        }
        return {};
    });
}

Error Renders::RemoveAllZones() {
    log::line("[Renders::RemoveAllZones] Remove all zones");
    return fanOut([&](Render &r) -> Error {
        if (Error e = zoneFailure([&](bool &ok) { return r.RemoveAllZones(ok); })) {
            log::printf("[Renders::RemoveAllZones] Failed to remove all zones (name:%s, err:%v)", r.Name(), e);
            return errorf("Failed to remove all zones (name:%s)", r.Name());
        }
        return {};
    });
}

Error Renders::SetUnicastEnabled(bool enabled) {
    log::printf("[Renders::SetUnicastEnabled] Set unicast enabled (%t)", enabled);
    {
        // Stored before the fan-out, so a player set up during it already receives the new value.
        // The block frees the mutex first: setting up a player calls back into the unicast source,
        // which locks setUpM_, and holding it here would deadlock.
        std::lock_guard<std::mutex> g(setUpM_);
        unicast_ = enabled;
    }
    return fanOut([&](Render &r) -> Error {
        if (Error e = r.SetUnicastEnabled(enabled)) {
            log::printf("[Renders::SetUnicastEnabled] Failed to set unicast enabled (err:%v)", e);
            // Unlike the zone calls, this passes the renderer's own error on unchanged.
            return e;
        }
        return {};
    });
}

Error Renders::SetPlaylistBrightness(int32_t id, int32_t brightness) {
    log::printf("[Renders::SetPlaylistBrightness] Set brightness (playlistId:%d, brightness:%d)", id, brightness);
    // Goes to every renderer, not just the active one.
    return fanOut([&](Render &r) -> Error {
        if (Error e = r.SetPlaylistBrightness(id, brightness)) {
            log::printf("[Renders::SetPlaylistBrightness] Failed to set brightness (err:%v)", e);
            return Error("Failed to set brightness");
        }
        return {};
    });
}

Error Renders::SetPlaylistSpeedBoost(int32_t id, int32_t speedBoost) {
    log::printf("[Renders::SetPlaylistSpeedBoost] Set speed boost (playlistId:%d, speedBoost:%d)", id, speedBoost);
    return fanOut([&](Render &r) -> Error {
        if (Error e = r.SetPlaylistSpeedBoost(id, speedBoost)) {
            log::printf("[Renders::SetPlaylistSpeedBoost] Failed to set speed boost (err:%v)", e);
            return Error("Failed to set speed boost");
        }
        return {};
    });
}

void Renders::GetList(http::ResponseWriter &w, http::Request &) {
    log::line("Getting renders list");
    std::vector<RenderListEntry> list;
    // Read once, so that an activation running alongside cannot mark two entries. Comparing
    // pointers also keeps renderers with equal names apart.
    Render *active = active_.load();
    for (const auto &kv : renders_) {
        const RenderDesc &d = kv.second->Desc();
        list.push_back({d.Name, d.Caption, d.Descr, d.Icon, kv.second.get() == active});
    }
    Response(w).SendJSON(json::encode(list));
}

void Renders::ActivateRenderer(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    // Whatever the cause, the client gets the same 400 answer; the log tells a failed stop from an
    // unknown name.
    if (Error e = SetActiveRenderer(r.var("name"))) {
        log::printf("[Renders:ActivateRenderer] Cannot activate renderer (err:%s)", e);
        res.Send(400, "Cannot activate renderer. Please stop all renderers.");
        return;
    }
    res.Finish();
}

Error Renders::ActiveRendererLog(RendererLogInfo &out) {
    Render *r = nullptr;
    // `out` is left untouched when no renderer is active.
    if (Error e = GetActiveRenderer(r)) return e;
    out = {r->Desc().Name, r->Desc().Service, r->Desc().LogObjPath};
    return {};
}

} // namespace vx
