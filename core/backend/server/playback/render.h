#pragma once

// The server's client of one renderer service on the session bus. Every call
// goes to the renderer's bus name, path "/", by member name alone (no interface
// field), synchronously and under the renderer's own lock.

#include "playback/zone.h"
#include "util/error.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vx {

namespace bus {
class Connection;
class NameOwner;
class SignalQueue;
struct Signal;
class Value;
} // namespace bus

// One description of a renderer file.
struct RenderDesc {
    std::string Name;
    std::string Caption;
    std::string Descr;
    std::string Extensions;
    std::string Icon;
    std::string Params;
    std::string Service;    // bus name, and the interface of its signals
    std::string LogObjPath; // object path of its logger object
};

template <class V>
void fields(V &v, RenderDesc &d) {
    v("Name", d.Name);
    v("Caption", d.Caption);
    v("Descr", d.Descr);
    v("Extensions", d.Extensions);
    v("Icon", d.Icon);
    v("Params", d.Params);
    v("Service", d.Service);
    v("LogObjPath", d.LogObjPath);
}

class Render {
public:
    Render(std::string key, RenderDesc desc, bus::Connection *bus);
    ~Render();
    Render(const Render &) = delete;
    Render &operator=(const Render &) = delete;

    const std::string &Key() const { return key_; }
    const RenderDesc &Desc() const { return desc_; }
    const std::string &Name() const { return desc_.Name; }

    Error StopPlaylist(int32_t id);
    Error PausePlaylist(int32_t id);
    Error Stop();
    // `playedBy`, when given, receives the unique bus name of the player that
    // took the play; `refused`, when given, tells a false answer of the player
    // from a call that failed.
    Error PlayPlaylist(int32_t id, std::string *playedBy = nullptr, bool *refused = nullptr);
    Error SetPlaylistBrightness(int32_t id, int32_t brightness);
    Error SetPlaylistSpeedBoost(int32_t id, int32_t speedBoost);
    Error SetUnicastEnabled(bool enabled);
    // The zone calls hand the player's answer back in `ok`; it means something
    // only when no error is returned.
    Error InitializeZones(const std::vector<Zone> &zones, bool &ok);
    Error AddZone(const Zone &zone, bool &ok);
    Error UpdateZone(const Zone &zone, bool &ok);
    Error RemoveZone(int32_t id, bool &ok);
    Error RemoveAllZones(bool &ok);

    // Starts the recorder service, the listener task on its own signal queue
    // and adds the match rule for the renderer's signals (sent by the owner of
    // its bus name, path "/"). Stop signals become a PUT .../pl/<id>/stop on
    // the server's own HTTP listener.
    Error SubscribePlaylistStopped();

    // Called on the listener task each time the renderer's bus name loses its
    // owner (the service ended or died), with that owner's unique name.
    // Set before SubscribePlaylistStopped.
    void SetOnLost(std::function<void(const std::string &owner)> fn) { onLost_ = std::move(fn); }
    // Number of times the bus name has lost its owner.
    uint64_t Losses() const { return losses_.load(); }

    // What a player must hold before anything else reaches it: the zone list
    // and, once it is known, the unicast setting. With a source set, every call
    // goes to the player that was given them (its unique name); a player this
    // server has not set up (a new one after a death, or the first) gets them
    // first. Set before any call.
    using ZoneSource = std::function<std::vector<Zone>()>;
    using UnicastSource = std::function<std::optional<bool>()>;
    void SetSetUp(ZoneSource zones, UnicastSource unicast) {
        zones_ = std::move(zones);
        unicast_ = std::move(unicast);
    }

    // The (iiai) structure of a zone.
    static bus::Value zoneValue(const Zone &zone);

private:
    // One call: entry already logged; takes the lock, binds, calls, logs a
    // failure as "[Render::<op>] Failed to dbus call <member> ...".
    Error call(const char *op, const char *member, const std::vector<bus::Value> &args,
               std::vector<bus::Value> *reply, std::string *from = nullptr);
    // A call whose reply is one boolean; `from` as for call.
    Error callBool(const char *op, const char *member, const std::vector<bus::Value> &args, bool &ok,
                   std::string *from = nullptr);

    void listen();
    Error processPlaylistStopped(const bus::Signal &s);
    // The destination of the next call (mutex_ held): the player set up, or a
    // new one that gets the zones and the unicast setting now. `fresh` tells
    // that it was set up just now, `zonesTaken` its answer to the zone list.
    Error setUp(std::string &dest, bool &fresh, bool &zonesTaken);
    // True when the player set up still owns the bus name.
    bool setUpStillOwns();

    const std::string key_;
    const RenderDesc desc_;
    bus::Connection *const bus_;
    std::mutex mutex_;
    bool is_init_ = false;

    std::atomic<bool> listening_{false};
    std::shared_ptr<bus::SignalQueue> queue_;
    std::shared_ptr<bus::NameOwner> owner_;
    std::thread listener_;
    std::atomic<uint64_t> losses_{0};
    std::function<void(const std::string &)> onLost_;
    ZoneSource zones_;
    UnicastSource unicast_;
    std::string setUpOwner_; // unique name of the player set up (mutex_)
};

} // namespace vx
