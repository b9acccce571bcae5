/*
 * Passes playback, zone and setting calls over the bus to the player behind desc_.Service, and
 * listens for its signals. The public methods build the arguments and go through call or callBool;
 * under mutex_, call has setUp pick the destination and, when zones_ is set, prepare a new player
 * first. setUpOwner_ remembers which player that was, so a replaced one is noticed.
 * SubscribePlaylistStopped starts a thread running listen, which reports a lost owner to onLost_
 * and turns a stop signal into an HTTP request to this same server.
 */
#include "playback/render.h"

#include "bus/dbus_client.h"
#include "bus/service_keeper.h"
#include "util/format.h"
#include "util/syslog.h"

#include "http/loopback.h"

namespace vx {

namespace {
constexpr const char *kRecorderService = "com.vomiraserver.Streamtap";
} // namespace

Render::Render(std::string key, RenderDesc desc, bus::Connection *bus)
    : key_(std::move(key)), desc_(std::move(desc)), bus_(bus) {}

// Closing the queue ends the pop loop in listen, so that join can return. The join has to come
// before the members go, since the thread uses queue_, owner_ and onLost_, and destroying a
// std::thread that is still joinable ends the process. Without a subscription both steps are
// skipped.
Render::~Render() {
    if (queue_) {
        if (bus_) bus_->unsubscribe(queue_);
        queue_->close();
    }
    if (listener_.joinable()) listener_.join();
}

// Gives the D-Bus structure (iiai): zone 2 with priority 5 and channels 1 and 3 becomes (2, 5, [1,
// 3]). Order and types must match the signature named for init_zones in setUp and InitializeZones.
// The array names its element type, so a zone without channels still has a full signature.
bus::Value Render::zoneValue(const Zone &zone) {
    std::vector<bus::Value> channels;
    channels.reserve(zone.channels.size());
    for (int32_t c : zone.channels) channels.push_back(bus::Value::int32(c));
    return bus::Value::structure({bus::Value::int32(zone.id), bus::Value::int32(zone.priority),
                                  bus::Value::array("i", std::move(channels))});
}

namespace {
// The calls that setUp's init_zones can stand in for. This relies on zones_ already returning the
// list with the caller's change in it, as the call's own arguments are not sent to a new player.
bool zoneMember(const char *member) {
    const std::string m = member;
    return m == "init_zones" || m == "add_zone" || m == "update_zone" || m == "remove_zone" || m == "remove_all_zones";
}
} // namespace

// Asks the bus itself, since the tracked owner may lag. GetNameOwner fails when nobody owns the
// name, so an error counts as no longer owning it.
bool Render::setUpStillOwns() {
    std::vector<bus::Value> reply;
    Error e = bus_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "GetNameOwner",
                         {bus::Value::string(desc_.Service)}, &reply, "org.freedesktop.DBus");
    return !e && !reply.empty() && reply[0].toString() == setUpOwner_;
}

Error Render::setUp(std::string &dest, bool &fresh, bool &zonesTaken) {
    fresh = false;
    dest = desc_.Service;
    if (!zones_) return {};
    // The name's owner as last heard; a lag shows as no owner, and a call to a
    // player that is gone fails and is looked at again (call).
    const std::string owner = owner_ ? owner_->owner() : std::string();
    // The known player is kept also while no owner is seen: with :1.7 set up, an empty owner or
    // :1.7 goes to :1.7, while :1.9 means that another player took the name and needs its own
    // set-up.
    if (!setUpOwner_.empty() && (owner.empty() || owner == setUpOwner_)) {
        dest = setUpOwner_;
        return {};
    }
    // A player this server has not set up: the bus starts one if none runs;
    // whichever answers gets the zones, then the unicast setting, before any
    // other call reaches it.
    const std::vector<Zone> zones = zones_();
    log::printf("[Render::setUp] Setting up player (name:%s, zones:%d)", desc_.Name, zones.size());
    std::vector<bus::Value> list;
    list.reserve(zones.size());
    for (const auto &z : zones) list.push_back(zoneValue(z));
    std::vector<bus::Value> reply;
    std::string player;
    // Sent to the service name, which lets the bus start a player; player receives the name of the
    // one that answered, and the unicast setting goes to that one even if the service name changes
    // hands in between.
    if (Error e = bus_->call(desc_.Service, "/", "init_zones", {bus::Value::array("(iiai)", std::move(list))}, &reply,
                             {}, bus::kCallTimeout, &player))
        return e;
    zonesTaken = !reply.empty() && reply[0].type() == bus::Value::Type::Bool && reply[0].toBool();
    if (const std::optional<bool> unicast = unicast_ ? unicast_() : std::nullopt) {
        if (Error e = bus_->call(player, "/", "set_unicast_enabled", {bus::Value::boolean(*unicast)}, nullptr))
            return e;
    }
    log::printf("[Render::setUp] Player set up (name:%s, owner:%s, zones taken:%t)", desc_.Name, player, zonesTaken);
    // Set only once the calls above went through, so a player that failed half-way is not taken
    // for a ready one.
    setUpOwner_ = player;
    dest = player;
    fresh = true;
    return {};
}

Error Render::call(const char *op, const char *member, const std::vector<bus::Value> &args,
                   std::vector<bus::Value> *reply, std::string *from) {
    // Held for the whole call with its set-up and second try, so no other call slips in between a
    // new player's zones and its unicast setting. A slow player therefore holds up the other
    // callers.
    std::lock_guard<std::mutex> g(mutex_);
    if (!is_init_) {
        log::printf("Connecting to service %s", desc_.Service);
        log::printf("Render %s initialized successfully", desc_.Service);
        is_init_ = true;
    }
    auto failed = [&](const Error &e) -> Error {
        if (std::string(member) == "set_unicast_enabled") {
            log::printf("[Render::%s] Can't call %s (err:%v, dest:%v)", op, member, e, desc_.Service);
            return e;
        }
        log::printf("[Render::%s] Failed to dbus call %s (err:%v, dest:%v)", op, member, e, desc_.Service);
        return errorf("Failed to dbus call %s", member);
    };
    if (!bus_) return failed(Error("dbus: no session bus connection"));
    // Sends the call to the player set up, or sets one up first; a zone call
    // that met a new player is answered by the zone list it was just given.
    auto send = [&]() -> Error {
        std::string dest;
        bool fresh = false;
        bool zonesTaken = false;
        if (Error e = setUp(dest, fresh, zonesTaken)) return e;
        if (fresh && zoneMember(member)) {
            // Made up to look like the player's own reply, so callBool reads the init_zones result
            // as the answer to, say, add_zone.
            if (reply) *reply = {bus::Value::boolean(zonesTaken)};
            if (from) *from = dest;
            return {};
        }
        return bus_->call(dest, "/", member, args, reply, {}, bus::kCallTimeout, from);
    };
    Error e = send();
    // The player set up has left the bus (killed, or its name not yet given
    // up when the call went out): the next one is set up and takes the call.
    if (e && !setUpOwner_.empty() && !setUpStillOwns()) {
        log::printf("[Render::%s] Player %s has left the bus, setting up the next one", op, setUpOwner_);
        // Must be emptied before the second try: while the owner shows as empty, setUp would
        // otherwise hand back the player that is gone. There is one more try only, and its error
        // goes to the caller through failed.
        setUpOwner_.clear();
        e = send();
    }
    if (e) return failed(e);
    return {};
}

// Separates two kinds of bad ending: a failed call or a reply that is no boolean returns an error
// and leaves ok untouched, while a player's refusal returns no error and sets ok to false.
Error Render::callBool(const char *op, const char *member, const std::vector<bus::Value> &args, bool &ok,
                       std::string *from) {
    std::vector<bus::Value> reply;
    if (Error e = call(op, member, args, &reply, from)) return e;
    if (reply.empty() || reply[0].type() != bus::Value::Type::Bool) {
        Error e(reply.empty() ? "dbus: reply carries no value" : "dbus: reply value is not a boolean");
        log::printf("[Render::%s] Failed to store result from dbus call %s (err:%v)", op, member, e);
        return errorf("Failed to store result from dbus call %s", member);
    }
    ok = reply[0].toBool();
    return {};
}

Error Render::StopPlaylist(int32_t id) {
    log::printf("[Render::StopPlaylist] Stop playlist (playlistId:%d, renderer:%s)", id, desc_.Name);
    return call("StopPlaylist", "stop_playlist", {bus::Value::int32(id)}, nullptr);
}

Error Render::PausePlaylist(int32_t id) {
    log::printf("[Render::PausePlaylist] Pause playlist (playlistId:%d, renderer:%s)", id, desc_.Name);
    bool ok = false;
    if (Error e = callBool("PausePlaylist", "pause_playlist", {bus::Value::int32(id)}, ok)) return e;
    if (!ok) {
        log::printf("[Render::PausePlaylist] Failed to pause playlist (playlistId:%d)", id);
        return errorf("Failed to pause playlist (playlistId:%d)", id);
    }
    return {};
}

Error Render::Stop() {
    log::printf("[Render::Stop] Stop all playlists (renderer:%s)", desc_.Name);
    return call("Stop", "stop", {}, nullptr);
}

// refused tells a player that answered false from a call that failed: it is true in the first case
// only, though both return an error. playedBy takes the name of the player that answered.
Error Render::PlayPlaylist(int32_t id, std::string *playedBy, bool *refused) {
    log::printf("[Render::PlayPlaylist] Play playlist (playlistId:%d, renderer:%s)", id, desc_.Name);
    bool ok = false;
    if (refused) *refused = false;
    if (Error e = callBool("PlayPlaylist", "play_playlist", {bus::Value::int32(id)}, ok, playedBy)) return e;
    if (!ok) {
        if (refused) *refused = true;
        log::printf("[Render::PlayPlaylist] Failed to play playlist (playlistId:%d)", id);
        return errorf("Failed to play playlist (playlistId:%d)", id);
    }
    return {};
}

Error Render::SetPlaylistBrightness(int32_t id, int32_t brightness) {
    log::printf("[Render::SetPlaylistBrightness] Set brightness (playlistId:%d, brightness:%d)", id, brightness);
    return call("SetPlaylistBrightness", "set_brightness", {bus::Value::int32(id), bus::Value::int32(brightness)},
                nullptr);
}

Error Render::SetPlaylistSpeedBoost(int32_t id, int32_t speedBoost) {
    log::printf("[Render::SetPlaylistSpeedBoost] Set speed boost (playlistId:%d, speedBoost:%d)", id, speedBoost);
    return call("SetPlaylistSpeedBoost", "set_speed_boost", {bus::Value::int32(id), bus::Value::int32(speedBoost)},
                nullptr);
}

// Not a zone call, so a player set up on the way gets any value from unicast_ first and then this
// one as well.
Error Render::SetUnicastEnabled(bool enabled) {
    log::printf("[Render::SetUnicastEnabled] Set unicast enabled (%t)", enabled);
    return call("SetUnicastEnabled", "set_unicast_enabled", {bus::Value::boolean(enabled)}, nullptr);
}

// For the zone methods a refusal is no error: it comes back as ok false, unlike in PausePlaylist,
// which turns it into one.
Error Render::InitializeZones(const std::vector<Zone> &zones, bool &ok) {
    log::printf("[Render::InitializeZones] Initialize zones (name:%s, size:%d)", desc_.Name, zones.size());
    std::vector<bus::Value> list;
    list.reserve(zones.size());
    for (const auto &z : zones) list.push_back(zoneValue(z));
    return callBool("InitializeZones", "init_zones", {bus::Value::array("(iiai)", std::move(list))}, ok);
}

Error Render::AddZone(const Zone &zone, bool &ok) {
    log::printf("[Render::AddZone] Add zone (name:%s, id:%d, priority:%d, channels:%v)", desc_.Name, zone.id,
                zone.priority, zone.channels);
    return callBool("AddZone", "add_zone", {zoneValue(zone)}, ok);
}

Error Render::UpdateZone(const Zone &zone, bool &ok) {
    log::printf("[Render::UpdateZone] Update zone (name:%s, id:%d, priority:%d, channels:%v)", desc_.Name, zone.id,
                zone.priority, zone.channels);
    return callBool("UpdateZone", "update_zone", {zoneValue(zone)}, ok);
}

Error Render::RemoveZone(int32_t id, bool &ok) {
    log::printf("[Render::RemoveZone] Remove zone (name:%s, id:%d)", desc_.Name, id);
    return callBool("RemoveZone", "remove_zone", {bus::Value::int32(id)}, ok);
}

Error Render::RemoveAllZones(bool &ok) {
    log::printf("[Render::RemoveAllZones] Remove all zones (name:%s)", desc_.Name);
    return callBool("RemoveAllZones", "remove_all_zones", {}, ok);
}

// ---- stop signal ----

Error Render::SubscribePlaylistStopped() {
    log::printf("[Render::setSubscriptionPlaylistStoppedEvents] Set playlist stopped events subscription (%t)", true);
    if (!bus_) return Error("dbus: no session bus connection");
    if (!listening_) {
        log::line("[Render::listenDbusEvents] Start listening dbus events");
        log::line("[Render::wakeUp] Wake up");
        // A failure here or in trackOwner returns with listening_ still false, so the next call
        // goes through the whole start again.
        Error err = bus_->startServiceByName(kRecorderService, 0);
        if (!err) owner_ = bus_->trackOwner(desc_.Service, err);
        if (err) {
            log::printf("[Render::setSubscriptionPlaylistStoppedEvents] Failed to start listening dbus events (err:%v)",
                        err);
            return err;
        }
        queue_ = bus_->subscribe(10, "render " + key_);
        // Started after owner_ and queue_ are set, as listen uses both without a null check.
        listener_ = std::thread([this] { listen(); });
        listening_ = true;
    }
    // Service is a checked bus name and interface name: it cannot end the quotes.
    return bus_->addMatch("type='signal',sender='" + desc_.Service + "',path='/',interface='" + desc_.Service + "'");
}

// Works through the queue one signal at a time on the listener thread, so a slow onLost_ or stop
// request delays the signals behind it. A stop event that fails is logged and the loop goes on.
void Render::listen() {
    const std::string wanted = desc_.Service + ".OnPlaylistStopped";
    bus::Signal s;
    while (queue_->pop(s)) {
        if (bus::lostOwnerSignal(s, desc_.Service)) {
            ++losses_;
            if (onLost_) onLost_(s.args[1].toString());
            continue;
        }
        if (s.fullName() != wanted) continue;
        // Only the service that owns the renderer's name speaks for it.
        if (s.path != "/" || !owner_->isOwner(s.sender)) {
            log::printf("[Render::listenDbusEvents] Ignored playlist stopped event from %q (path %q)", s.sender, s.path);
            continue;
        }
        if (Error e = processPlaylistStopped(s))
            log::line("[Render::listenDbusEvents] Failed to process playlist stopped event");
    }
    log::line("[Render::listenDbusEvents] Channel closed, event aborted");
}

Error Render::processPlaylistStopped(const bus::Signal &s) {
    if (s.args.size() != 1) {
        log::printf("[Render::processPlaylistStoppedEvent] Argument count does not match (expected:%d, received:%d)", 1,
                    s.args.size());
        return errorf("[Render::processPlaylistStoppedEvent] Argument count does not match (expected:%d, received:%d)",
                      1, s.args.size());
    }
    if (s.args[0].type() != bus::Value::Type::Int32) {
        log::printf("[Render::processPlaylistStoppedEvent] Argument is not an int32 (signature:%s)",
                    s.args[0].signature());
        return Error("[Render::processPlaylistStoppedEvent] Argument is not an int32");
    }
    // Through the server's whole request path, like a client's stop; the reply
    // is not examined.
    const std::string path = "/vx/v1/player/pl/" + std::to_string(s.args[0].toInt()) + "/stop";
    // Waits here for the reply; listen holds no mutex_, so the request may itself lead to a call
    // on this Render. A signal for playlist 7 sends PUT /vx/v1/player/pl/7/stop.
    http::LoopbackReply reply = http::loopback("PUT", path);
    if (reply.error) {
        log::printf("[Render::processPlaylistStoppedEvent] Can't send stop request (err:%v)", reply.error);
        return reply.error;
    }
    return {};
}

} // namespace vx
