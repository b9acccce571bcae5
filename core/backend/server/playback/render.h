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
    // took the play.
    Error PlayPlaylist(int32_t id, std::string *playedBy = nullptr);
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
    // True for the bus daemon's NameOwnerChanged that tells the renderer's
    // bus name lost its owner.
    bool lostOwner(const bus::Signal &s) const;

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
};

} // namespace vx
