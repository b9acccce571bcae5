/*
 * Plays timed Art-Net packets of several cuelists at once, merging them slot by slot by zone
 * priority before they go out. The render loop takes the cuelist whose next packet is due first,
 * waits for that moment, sends one frame and moves the due time on. It holds the reader side of
 * the lock and lets control calls in at the start of a turn and during idle sleeps. Control calls
 * change the shared lists under the writer side, but parse files, wait for loaders and destroy
 * cuelists outside it. A cuelist is loaded, claims its slots in the merge packets and is then
 * started; stopping it undoes this in reverse.
 */
#include "Repeater.h"

#include "CueMemory.h"

#include <corvid/delay.h>
#include <corvid/device_info.h>
#include <corvid/logger.h>
#include <corvid/udpsocket.h>

#include <QDBusMetaType>

#include <arpa/inet.h>
#include <endian.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>

namespace {

constexpr std::int64_t idle_sleep_ns = 10000000;      // nothing due
constexpr std::int64_t missing_packet_ns = 10000000;  // packet not loaded yet
constexpr int max_run = 1024;                         // packets copied out at once

// The sink used when the options bring no factory. It hands back the socket's result, and
// send_to_address counts a negative one as a failure.
class UdpSink : public FrameSink
{
public:
    int send(const char* data, unsigned size, const std::string& host, int port) override
    {
        return socket_.writeDatagram(data, size, corvid::net::HostAddress(host), port);
    }

private:
    corvid::net::UdpSocket socket_;
};

// Raises the packet's slot priorities to the zone's on every slot it claims.
void claim_slots(MergePacket& merge, const Zone& zone)
{
    // Keeps the highest priority per slot, so the order in which zones claim does not matter: 5
    // then 3 leaves 5, and so does 3 then 5. Unclaimed slots stand at -1, so a zone of priority 0
    // already claims them. Channels outside 0 to 511 are passed over.
    for (int c : zone.channels)
        if (c >= 0 && c <= 511 && merge.priorities[static_cast<std::size_t>(c)] < zone.priority)
            merge.priorities[static_cast<std::size_t>(c)] = zone.priority;
}

// Asks a cuelist's loader to end and waits until its thread has left the playlist.
void finish_loading(PlaylistDesc& desc)
{
    // Callers come here without the writer lock, so the render loop goes on serving the other
    // cuelists during the wait.
    desc.loader.stop();
    corvid::wait_while([&desc] { return !desc.loader.done(); });
}

} // namespace

QDBusArgument& operator<<(QDBusArgument& arg, const Zone& zone)
{
    // The field order is the wire format: the reading operator below takes id, priority and
    // channels in the same order, so a change here must be made there too.
    arg.beginStructure();
    arg << zone.id << zone.priority << zone.channels;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, Zone& zone)
{
    arg.beginStructure();
    zone.channels.clear();
    arg >> zone.id >> zone.priority >> zone.channels;
    arg.endStructure();
    return arg;
}

RenderClock::~RenderClock() = default;
FrameSink::~FrameSink() = default;

// Due times are made from this count and compared with it again in wait_until, so packet delays
// added to them must be in the same unit.
std::int64_t SteadyRenderClock::now()
{
    return corvid::Clock::now().time_since_epoch().count();
}

bool SteadyRenderClock::wait_until(std::int64_t t, const std::function<bool()>& abort)
{
    // The predicate captures one pointer, so std::function keeps it in place: the
    // wait allocates nothing, once per render turn.
    struct Wait
    {
        const std::function<bool()>* abort;
        std::int64_t due;
        bool aborted;
    } w{&abort, t, false};
    // The wait goes on while this returns true. The abort test comes before the clock, so a
    // waiting control call wins even over a packet that is already due.
    corvid::wait_while([&w] {
        if ((*w.abort)()) {
            w.aborted = true;
            return false;
        }
        return corvid::Clock::now().time_since_epoch().count() < w.due;
    });
    return !w.aborted;
}

void SteadyRenderClock::sleep_for(std::int64_t ns)
{
    // A start request ends the idle sleep: the new cuelist's first packet need not
    // wait out the rest of the 10 ms.
    std::unique_lock<std::mutex> guard(mutex_);
    // The flag outlives the notification: a wake that comes before the sleep begins still ends it
    // at once. Several wakes before one sleep count as one, as the flag is cleared below.
    woken_.wait_for(guard, std::chrono::nanoseconds(ns), [this] { return wake_; });
    wake_ = false;
}

void SteadyRenderClock::wake()
{
    {
        // Set under the mutex, so the sleeper cannot test the flag, find it clear and then miss
        // the notification. Notifying after the unlock spares the woken thread a second wait on
        // the mutex.
        std::lock_guard<std::mutex> guard(mutex_);
        wake_ = true;
    }
    woken_.notify_one();
}

MergePacket::MergePacket()
{
    // A priority of -1 marks a slot that no zone has claimed; packets without a zone may write
    // only those.
    data.fill(0);
    priorities.fill(-1);
}

Repeater::Repeater(QObject* parent) : Repeater(Options{}, parent) {}

Repeater::Repeater(Options opts, QObject* parent) : QObject(parent), options(std::move(opts))
{
    // Empty options get their defaults here, before the render thread exists. A negative memory
    // limit means that the environment decides.
    if (!options.clock)
        options.clock = std::make_shared<SteadyRenderClock>();
    if (!options.sink_factory)
        options.sink_factory = [] { return std::unique_ptr<FrameSink>(new UdpSink); };
    if (options.memory_limit < 0)
        options.memory_limit = cue_memory::limit_from_environment();
    register_types();
    corvid::device::initialize();
    // Set without the lock, as the render thread, which reads it, starts further down.
    broadcast_ip = corvid::device::broadcast_ip();
    if (options.start_thread) {
        // Every few seconds: a change is taken up well within 10 s.
        connect(&network_timer, &QTimer::timeout, this, &Repeater::follow_network);
        network_timer.start(2000);
        // Comes last because the thread uses the clock, sink factory and broadcast address at
        // once. Without it, render_once drives the turns on the caller's thread.
        render_thread = std::thread(&Repeater::do_render_work, this);
    }
}

void Repeater::follow_network()
{
    if (!corvid::device::refresh_network())
        return;
    const std::string broadcast = corvid::device::broadcast_ip();
    // The render thread reads the address for each broadcast packet, so it is compared and
    // replaced under the writer lock.
    std::lock_guard<corvid::WriterLock> guard(lock.writer());
    if (broadcast == broadcast_ip)
        return;
    broadcast_ip = broadcast;
    CORVID_LOG(3, "[Repeater::follow_network] Broadcast address is now %s", broadcast_ip.c_str());
}

Repeater::~Repeater()
{
    // Cleared before the wake: the flag ends a wait for a due packet through its abort test, the
    // wake ends an idle sleep. The thread must be joined before the cuelists are cleared, since it
    // walks that list.
    running = false;
    options.clock->wake();
    if (render_thread.joinable())
        render_thread.join();
    else
        end_render_context();
    // Every loader is stopped and joined with its slot.
    playlists.clear();
}

void Repeater::register_types()
{
    // The registration belongs to the process, not to one Repeater, so further instances skip it.
    static std::once_flag once;
    std::call_once(once, [] {
        qDBusRegisterMetaType<Zone>();
        qDBusRegisterMetaType<QList<Zone>>();
    });
}

void Repeater::set_root_dir(const QString& path)
{
    CORVID_LOG(3, "[Repeater::set_root_dir] Set root directory (path:%s)", path.toUtf8().constData());
    // Taken up by the next load_playlist. The render loop does not read it, so no writer lock is
    // needed.
    root_dir = path;
}

void Repeater::set_playlist_desc_path(const QString& path)
{
    CORVID_LOG(3, "[Repeater::set_playlist_desc_path] Set playlist desc path (path:%s)", path.toUtf8().constData());
    playlist_desc_path = path;
}

void Repeater::update_artnet_node_map(const QString& message)
{
    apply_node_message(message);
}

void Repeater::apply_node_message(const QString& message)
{
    // Messages go into a pending table with its own mutex, so they do not break off the render
    // loop's wait as a writer would. The loop takes the table over at the next packet that falls
    // due.
    std::lock_guard<std::mutex> guard(nodes_mutex);
    corvid::update_artnet_node_map(message, pending_nodes);
    nodes_dirty = true;
}

void Repeater::forget_nodes()
{
    std::lock_guard<std::mutex> guard(nodes_mutex);
    // The render loop's own table empties at its next due packet. From then on a unicast packet
    // without cuelist outputs finds no node and counts as failed until new messages come in.
    pending_nodes.clear();
    nodes_dirty = true;
}

PlaylistDesc* Repeater::find_playlist(int playlist_id) const
{
    // Takes no lock: the render loop never adds or removes entries, so control calls that come one
    // at a time may search freely. The pointer survives growth of the list, as each entry is held
    // by its own unique_ptr, but not the removal of that entry.
    for (const auto& d : playlists)
        if (d->playlist.id() == playlist_id)
            return d.get();
    return nullptr;
}

// ---------------------------------------------------------------- render loop

void Repeater::start_render_context()
{
    CORVID_LOG(3, "[Repeater::do_render_work] Start render worker");
    socket = options.sink_factory();
    relay.reset(new PlaylistStoppedObject);
    // With AutoConnection the thread that emits decides: from the render thread the signal is
    // queued to the Repeater's own thread, from render_once on that thread it is delivered
    // directly.
    connect(relay.get(), &PlaylistStoppedObject::OnPlaylistStopped, this, &Repeater::OnPlaylistStopped,
            Qt::AutoConnection);
}

void Repeater::end_render_context()
{
    socket.reset();
    relay.reset();
}

void Repeater::do_render_work()
{
    start_render_context();
    // Held across turns, so a writer gets in only where a turn gives way: at its start or in
    // idle_sleep.
    lock.lock_as_reader();
    while (running)
        render_turn();
    lock.unlock_as_reader();
    end_render_context();
}

void Repeater::render_once()
{
    // Meant for use without the render thread. The relay doubles as the mark that the context
    // exists, so the first call builds it and later ones reuse it.
    if (!relay)
        start_render_context();
    lock.lock_as_reader();
    render_turn();
    lock.unlock_as_reader();
}

void Repeater::idle_sleep()
{
    // Given up for the sleep so that control calls need not wait it out, then taken again because
    // render_turn's callers release it themselves.
    lock.unlock_as_reader();
    options.clock->sleep_for(idle_sleep_ns);
    lock.lock_as_reader();
}

void Repeater::render_turn()
{
    // Must come before any pointer into the list is taken, since the writer let in here may add or
    // remove cuelists. Nothing picked in one turn is carried over to the next.
    lock.resolve_pending_write();
    if (playlists.empty()) {
        idle_sleep();
        return;
    }

    for (auto& d : playlists) {
        if (d->start_requested) {
            d->playing = 1;
            d->start_requested = 0;
            // Due from now, not from an earlier due time: a cuelist resumed after a minute's pause
            // goes on at its old index without rushing through that minute.
            d->next_due = options.clock->now();
        }
    }

    // The earliest due time wins; on a tie the cuelist loaded first goes first, as the comparison
    // is strict.
    PlaylistDesc* chosen = nullptr;
    for (auto& d : playlists) {
        if (!d->playing || d->stopped)
            continue;
        if (!chosen || d->next_due < chosen->next_due)
            chosen = d.get();
    }
    if (!chosen) {
        idle_sleep();
        return;
    }

    // A control call ends the wait; the turn starts again once it is through, with
    // next_due untouched.
    if (!options.clock->wait_until(chosen->next_due,
                                   [this] { return lock.writer_pending() || !running.load(); }))
        return;

    // Rebuilt from scratch, so nodes that have left the pending table vanish here too. A universe
    // whose nodes are all filtered out keeps an empty list, which send_packet treats like a
    // missing one.
    if (nodes_dirty) {
        std::lock_guard<std::mutex> guard(nodes_mutex);
        nodes_dirty = false;
        nodes.clear();
        // Only dotted IPv4 nodes on a non-privileged port are kept.
        for (const auto& entry : pending_nodes) {
            auto& list = nodes[entry.first];
            for (const auto& node : entry.second)
                if (node.port >= 1024 && node.port <= 65535 && corvid::net::is_dotted_ipv4(node.ip))
                    list.push_back(node);
        }
    }

    Playlist& pl = chosen->playlist;
    int count;
    // The packet count is final only once the loader is done, so only then can the end be known
    // and a loop wrap round: with 300 packets, index 300 becomes 0. next_due is left alone, so the
    // loop keeps time across the seam.
    if (chosen->loader.done()) {
        count = pl.packets_loaded();
        if (pl.loop_mode() && chosen->index >= count)
            chosen->index -= count;
    } else {
        // While loading, no index counts as the end; a packet that is not there yet shows up below
        // as an empty run.
        count = INT_MAX;
    }

    // A frame's packets are copied out in runs (one hold of the cuelist's lock each)
    // and sent one after the other.
    bool frame_end = false;
    while (!frame_end && chosen->index < count) {
        // A frame of 1500 packets takes two passes, 1024 and then 476. The first bound keeps the
        // run within the cuelist.
        const int got = pl.packets_to_frame_end(chosen->index, std::min(count - chosen->index, max_run), run);
        // The index stays and only the due time moves by 10 ms, so a later turn goes on at the
        // same packet, even in the middle of a frame. The rest of the cue shifts by as much.
        if (got == 0) {
            chosen->next_due = corvid::add_saturating(chosen->next_due, missing_packet_ns);
            break;
        }
        for (int i = 0; i < got; ++i) {
            const Playlist::Packet& current = run[static_cast<std::size_t>(i)];
            if (!send_packet(*chosen, chosen->index, current)) {
                // Saved first, as the calls that build the log line may change errno. The failed
                // packet is not retried: index and timing move on as if it had gone out.
                const int err = errno;
                CORVID_LOG(6, "[Repeater::do_render_work] Can't send packet (playlist_id:%d, packet:%d, universe:%d) due to '%s', errno %d",
                           pl.id(), chosen->index, current.universe, std::strerror(err), err);
            }
            ++chosen->index;
            // A delay of 0 ties a packet to the one after it; the first delay of 1 or more closes
            // the frame. It is added to the old due time rather than to the present, so time spent
            // sending does not add up to drift.
            if (current.delay >= 1) {
                // A due time at the end of the range waits there; it never wraps round
                // to the past (which would send the rest of the cue at once).
                chosen->next_due = corvid::add_saturating(
                    chosen->next_due,
                    corvid::calculate_delay(corvid::Clock::duration(current.delay), pl.get_speed_boost()).count());
                frame_end = true;
                break;
            }
        }
    }

    if (pl.loop_mode())
        return;
    // Also holds while the loader still runs, as count is then INT_MAX: a slow load is not taken
    // for the end of the cue.
    if (chosen->index < count)
        return;
    // The turn skips the cuelist from now on, but it keeps its place and its claimed slots until
    // stop_playlist or stop takes it out.
    chosen->stopped = 1;
    emit relay->OnPlaylistStopped(pl.id());
}

// ---------------------------------------------------------------- merging and sending

std::uint64_t Repeater::merge_key(int universe, const Playlist::Address* address)
{
    // Universe in bits 0 to 15, port in 16 to 31, IPv4 address in 32 to 63. Universe 3 on port
    // 6454 (0x1936) gives 0x19360003 in the low half. The casts to 16 bits keep a negative number
    // from spilling into the neighbouring fields. Without an address the upper 48 bits stay 0, the
    // key shared by broadcast and node sending.
    std::uint64_t key = static_cast<std::uint16_t>(universe);
    if (address) {
        std::uint32_t ip = 0;
        corvid::net::is_dotted_ipv4(address->ip, &ip);
        key |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(address->port)) << 16;
        key |= static_cast<std::uint64_t>(ip) << 32;
    }
    return key;
}

MergePacket& Repeater::get_merge_packet(int universe, const Playlist::Address* address)
{
    auto it = merge_packets.find(merge_key(universe, address));
    if (it != merge_packets.end())
        return it->second;
    // Targets that no zone owns share this one packet, so it is cleared to keep slots of the
    // previous target out of the next. Its priorities stay at -1 and its owner list empty. Use the
    // reference before the next lookup, which may clear it again.
    fallback_packet.data.fill(0);
    return fallback_packet;
}

MergePacket& Repeater::init_merge_packet(int universe, const Playlist::Address* address)
{
    // Creates the entry if it is missing, with all slots unclaimed.
    return merge_packets[merge_key(universe, address)];
}

const MergePacket* Repeater::find_merge_packet(int universe, const Playlist::Address* address) const
{
    auto it = merge_packets.find(merge_key(universe, address));
    // Gives null for a target without owners, where get_merge_packet would hand out the fallback.
    return it == merge_packets.end() ? nullptr : &it->second;
}

void Repeater::delete_merge_packet(int universe, const Playlist::Address* address)
{
    merge_packets.erase(merge_key(universe, address));
}

void Repeater::modify_merge_packet_owner(const Playlist& playlist, const MergeAction& action)
{
    // Calls the action once for each pairing of universe, zone and output address. Adding and
    // removing owners share this walk, so every added owner is found again on removal, provided
    // that zones and effects have not changed in between; the zone calls refuse changes while a
    // cuelist is loaded.
    for (const Playlist::Effect& effect : playlist.effects()) {
        for (const auto& uz : effect.universes) {
            auto z = zones.find(uz.second);
            // Effects without a known zone own nothing.
            if (uz.second < 0 || z == zones.end())
                continue;
            const int universe = uz.first;
            const std::vector<Playlist::Address>* out = effect.outputs_for(universe);
            if (!out) {
                action(universe, nullptr, z->second);
                continue;
            }
            for (const Playlist::Address& a : *out)
                action(universe, &a, z->second);
        }
    }
}

void Repeater::add_merge_packet_owner(const Playlist& playlist)
{
    modify_merge_packet_owner(playlist, [this](int universe, const Playlist::Address* target, const Zone& zone) {
        MergePacket& merge = init_merge_packet(universe, target);
        // The same id may stand here several times, once per claim. Two cuelists using one zone
        // leave two entries, so stopping one keeps the other's claim.
        merge.owners.push_back(zone.id);
        claim_slots(merge, zone);
    });
}

void Repeater::remove_merge_packet_owner(const Playlist& playlist)
{
    modify_merge_packet_owner(playlist, [this](int universe, const Playlist::Address* target, const Zone& zone) {
        // A missing entry yields the fallback, whose owner list is empty, so it ends in the log
        // branch and nothing is changed.
        MergePacket& merge = get_merge_packet(universe, target);
        auto owner = std::find(merge.owners.begin(), merge.owners.end(), zone.id);
        if (owner == merge.owners.end()) {
            std::uint32_t ip = 0;
            int port = -1;
            int ip_number = -1;
            if (target) {
                corvid::net::is_dotted_ipv4(target->ip, &ip);
                ip_number = static_cast<int>(ip);
                port = target->port;
            }
            CORVID_LOG(3, "[Repeater::remove_merge_packet_owner] Invalid merge packet ownership (id:%d, uni:%d, ip:%d, port:%d)",
                       zone.id, universe, ip_number, port);
            return;
        }
        merge.owners.erase(owner);
        // A maximum cannot be taken back, so the claims are rebuilt from the owners that remain.
        // If zones of priority 5 and 2 share a slot and the first leaves, the slot falls from 5 to
        // -1 and rises to 2.
        merge.priorities.fill(-1);
        if (merge.owners.empty()) {
            // This destroys the packet that merge refers to, hence the return.
            delete_merge_packet(universe, target);
            return;
        }
        for (int id : merge.owners) {
            auto z = zones.find(id);
            if (z != zones.end())
                claim_slots(merge, z->second);
        }
    });
}

void Repeater::modify_packet(MergePacket& merge, const Playlist::Packet& packet, int brightness, int zone)
{
    // The 18 header bytes are taken over unscaled; slot values follow them. The packet must be
    // longer than that, which send_packet checks first.
    std::memcpy(merge.data.data(), packet.data.data(), 18);
    // Number of slots the packet carries: 530 bytes give 512, 146 bytes give 128. Slots beyond it
    // keep what earlier packets left there.
    const int n = std::min(static_cast<int>(packet.data.size()) - 18, 512);
    // Scaled in 64 bits and clamped, so a brightness above 100 read from a file (of
    // any size) cannot wrap a bright slot round to a dark one (or the other way).
    auto scaled = [brightness](std::uint8_t v) {
        // Rounds down: 50 percent of 201 is 100. A brightness of 300 turns 200 into 600, which is
        // clamped to 255.
        const std::int64_t s = static_cast<std::int64_t>(brightness) * v / 100;
        return static_cast<std::uint8_t>(s < 0 ? 0 : (s > 255 ? 255 : s));
    };
    if (zone == -1) {
        for (int i = 0; i < n; ++i)
            if (merge.priorities[static_cast<std::size_t>(i)] == -1)
                merge.data[static_cast<std::size_t>(18 + i)] = scaled(packet.data[static_cast<std::size_t>(18 + i)]);
        return;
    }
    auto z = zones.find(zone);
    if (z == zones.end())
        return;
    for (int c : z->second.channels) {
        if (c < 0 || c >= n)
            continue;
        // A zone writes just the slots where its priority is the highest claimed. Zones of equal
        // priority both write, so the one sent last shows.
        if (merge.priorities[static_cast<std::size_t>(c)] == z->second.priority)
            merge.data[static_cast<std::size_t>(18 + c)] = scaled(packet.data[static_cast<std::size_t>(18 + c)]);
    }
}

bool Repeater::send_packet(PlaylistDesc& desc, int index, const Playlist::Packet& packet)
{
    CORVID_LOG(6, "[Repeater::send_packet] Send packet (index:%d, bytes:%u, universe:%d)", index,
               static_cast<unsigned>(packet.data.size()), packet.universe);
    // Nothing but a header, so there is no slot to send.
    if (packet.data.size() <= 18)
        return false;
    const Playlist::Address* addresses = nullptr;
    int count = 0;
    int zone = -1;
    if (!desc.playlist.packet_info(index, packet.universe, &addresses, &count, &zone))
        return false;
    // A packet marked -2 is not sent at all, yet counts as done, so the render loop logs no
    // failure.
    if (zone == -2)
        return true;
    const int brightness = desc.playlist.get_brightness();

    // Every destination is tried; one that fails does not silence the others.
    bool ok = true;
    // Outputs named by the cuelist come first, whatever the unicast setting. Without them the
    // packet goes to the broadcast address or, with unicast on, to the known nodes of its
    // universe.
    if (addresses) {
        if (count < 1)
            return false;
        for (int i = 0; i < count; ++i) {
            // Each address has its own merge packet, because the zones that own the universe may
            // differ between outputs.
            MergePacket& merge = get_merge_packet(packet.universe, &addresses[i]);
            modify_packet(merge, packet, brightness, zone);
            // The call stands before the && so that it is made even after an earlier address has
            // failed.
            ok = send_to_address(merge, addresses[i].ip, addresses[i].port) && ok;
        }
        return ok;
    }
    if (!unicast_enabled) {
        MergePacket& merge = get_merge_packet(packet.universe, nullptr);
        modify_packet(merge, packet, brightness, zone);
        return send_to_address(merge, broadcast_ip, art_net_port);
    }
    auto list = nodes.find(packet.universe);
    if (list == nodes.end() || list->second.empty())
        return false;
    // Every node of the universe gets the same merged frame.
    MergePacket& merge = get_merge_packet(packet.universe, nullptr);
    modify_packet(merge, packet, brightness, zone);
    const corvid::ArtnetNode* previous = nullptr;
    for (const corvid::ArtnetNode& node : list->second) {
        // Repeated entries that stand next to each other get the frame once.
        if (previous && previous->ip == node.ip && previous->port == node.port)
            continue;
        previous = &node;
        ok = send_to_address(merge, node.ip, node.port) && ok;
    }
    return ok;
}

bool Repeater::send_to_address(const MergePacket& merge, const std::string& ip, int port)
{
    CORVID_LOG(6, "[Repeater::send_to_address] Send packet (bytes:%u, address:(%s:%d)), proxy: %s", 530u, ip.c_str(),
               port, "127.0.0.1");
    // Fifteen characters are the longest dotted IPv4 text. The field has 16 bytes, from 4 to 19,
    // so at least one zero always ends it.
    if (ip.size() > 15) {
        errno = EINVAL;
        return false;
    }
    // Frames go to the recorder's Art-Net port only: a destination on another port
    // could not reach the network, and outside data must not pick a local port.
    if (port != art_net_port) {
        CORVID_LOG(6, "[Repeater::send_to_address] Skipped destination (address:(%s:%d))", ip.c_str(), port);
        return true;
    }
    // Layout: manufacturer id in bytes 0 to 3, destination address as text from 4, port from 20,
    // merged packet from 24. Clearing first leaves no rest of a longer address from the previous
    // frame. Both numbers are little-endian whatever the host's byte order.
    frame.fill(0);
    const std::uint32_t id = htole32(static_cast<std::uint32_t>(corvid::device::manufacturer_id()));
    std::memcpy(frame.data(), &id, 4);
    std::memcpy(frame.data() + 4, ip.data(), ip.size());
    const std::uint32_t port_le = htole32(static_cast<std::uint32_t>(port));
    std::memcpy(frame.data() + 20, &port_le, 4);
    std::memcpy(frame.data() + 24, merge.data.data(), merge.data.size());
    if (!socket)
        return false;
    // The datagram itself goes to the loopback address; the real destination travels in the bytes
    // written above.
    return socket->send(frame.data(), static_cast<unsigned>(frame.size()), "127.0.0.1", port) >= 0;
}

// ---------------------------------------------------------------- control

bool Repeater::load_playlist(int playlist_id)
{
    CORVID_LOG(3, "[Repeater::load_playlist] Load playlist (playlist_id:%d)", playlist_id);
    try {
        auto desc = std::make_unique<PlaylistDesc>();
        // The order matters: parse_effects is given nothing but the playlist, so root directory
        // and record must already be in it.
        desc->playlist.set_root_dir(root_dir);
        desc->parser.parse_desc(playlist_id, playlist_desc_path, desc->playlist);
        desc->parser.parse_effects(desc->playlist);
        // The whole cuelist is held in memory: one that does not fit is refused
        // before any of it loads, rather than played in part.
        desc->memory_need = cue_memory::needed(desc->playlist);
        const std::int64_t available = cue_memory::available(options.memory_limit, playlists);
        if (desc->memory_need > available) {
            CORVID_LOG(3, "[Repeater::load_playlist] Cuelist does not fit in memory (playlist_id:%d, needed:%lld, available:%lld)",
                       playlist_id, static_cast<long long>(desc->memory_need), static_cast<long long>(available));
            return false;
        }
        // The loader works on the playlist while its owner is moved into the list below; the
        // object stays where it is, as only the unique_ptr moves.
        desc->loader.start(desc->playlist);
        std::lock_guard<corvid::WriterLock> guard(lock.writer());
        playlists.push_back(std::move(desc));
    } catch (const std::exception& e) {
        // Parser errors such as InvalidPath and InvalidFileFormat end here as a plain false, and
        // the half-built cuelist is freed on the way.
        CORVID_LOG(3, "[Repeater::load_playlist] Failed to load cuelist (err:%s)", e.what());
        return false;
    }
    CORVID_LOG(3, "[Repeater::load_playlist] Playlist loaded (playlist_id:%d)", playlist_id);
    return true;
}

bool Repeater::play_playlist(int playlist_id)
{
    CORVID_LOG(3, "[Repeater::play_playlist] Play playlist (playlist_id:%d)", playlist_id);
    PlaylistDesc* desc = find_playlist(playlist_id);
    if (!desc) {
        if (!load_playlist(playlist_id)) {
            CORVID_LOG(3, "[Repeater::play_playlist] Failed to load cuelist");
            return false;
        }
        // load_playlist appends, so the new cuelist is the last one. Waiting for its loader
        // happens without the lock, so other cuelists play on.
        desc = playlists.back().get();
        desc->loader.wait_ready();
        if (desc->playlist.packets_loaded() > 0) {
            {
                // Claim and start request are made under one lock, so the render loop cannot send
                // the first packet before its slots are claimed.
                std::lock_guard<corvid::WriterLock> guard(lock.writer());
                add_merge_packet_owner(desc->playlist);
                desc->start_requested = 1;
            }
            options.clock->wake();
            return true;
        }
        CORVID_LOG(3, "[Repeater::play_playlist] Cuelist data is absent");
        finish_loading(*desc);
        // Declared outside the locked block: the cuelist is taken out under the lock but destroyed
        // after it, so the render loop does not wait for that.
        std::unique_ptr<PlaylistDesc> gone;
        {
            std::lock_guard<corvid::WriterLock> guard(lock.writer());
            gone = std::move(playlists.back());
            playlists.pop_back();
        }
        return false;
    }
    bool resumed = false;
    {
        std::lock_guard<corvid::WriterLock> guard(lock.writer());
        // Only a paused cuelist is started again, and it goes on at its old index. Playing one
        // that already runs changes nothing and still returns true.
        if (!desc->playing && !desc->start_requested) {
            desc->start_requested = 1;
            resumed = true;
        }
    }
    if (resumed) {
        options.clock->wake();
        return true;
    }
    CORVID_LOG(3, "[Repeater::play_playlist] Cuelist already playing");
    return true;
}

bool Repeater::pause_playlist(int playlist_id)
{
    CORVID_LOG(3, "[Repeater::pause_playlist] Pause playlist (playlist_id:%d)", playlist_id);
    if (playlists.empty()) {
        CORVID_LOG(3, "[Repeater::pause_playlist] No active cuelists");
        return false;
    }
    PlaylistDesc* desc = find_playlist(playlist_id);
    if (!desc) {
        CORVID_LOG(3, "[Repeater::pause_playlist] Cuelist is not active");
        return false;
    }
    std::lock_guard<corvid::WriterLock> guard(lock.writer());
    // Clearing the request as well lets a pause win over a start the render loop has not yet taken
    // up. Slots stay claimed, so zones of lower priority do not show through during the pause.
    desc->playing = 0;
    desc->start_requested = 0;
    return true;
}

void Repeater::stop_playlist(int playlist_id)
{
    CORVID_LOG(3, "[Repeater::stop_playlist] Stop playlist (playlist_id:%d)", playlist_id);
    if (playlists.empty()) {
        CORVID_LOG(3, "[Repeater::stop_playlist] No active cuelists");
        return;
    }
    PlaylistDesc* desc = find_playlist(playlist_id);
    if (!desc) {
        CORVID_LOG(3, "[Repeater::stop_playlist] Cuelist is not active");
        return;
    }
    {
        std::lock_guard<corvid::WriterLock> guard(lock.writer());
        // Marked first, so the render loop leaves the cuelist alone while its loader winds down.
        desc->stopped = 1;
    }
    finish_loading(*desc);
    std::unique_ptr<PlaylistDesc> gone;
    {
        std::lock_guard<corvid::WriterLock> guard(lock.writer());
        // Done while the playlist still exists, since its effects tell which claims to give back.
        remove_merge_packet_owner(desc->playlist);
        for (auto it = playlists.begin(); it != playlists.end(); ++it) {
            if (it->get() == desc) {
                gone = std::move(*it);
                playlists.erase(it);
                break;
            }
        }
    }
}

void Repeater::stop()
{
    CORVID_LOG(3, "[Repeater::stop] Stop all playlists");
    {
        std::lock_guard<corvid::WriterLock> guard(lock.writer());
        for (auto& d : playlists)
            d->stopped = 1;
    }
    // All loaders are asked before any is waited for, so they wind down side by side.
    for (auto& d : playlists)
        d->loader.stop();
    for (auto& d : playlists) {
        PlaylistDesc* desc = d.get();
        corvid::wait_while([desc] { return !desc->loader.done(); });
    }
    std::vector<std::unique_ptr<PlaylistDesc>> gone;
    {
        std::lock_guard<corvid::WriterLock> guard(lock.writer());
        gone.swap(playlists);
        // With every cuelist gone no owner is left, so the claims need not be undone one by one.
        merge_packets.clear();
    }
}

void Repeater::set_brightness(int playlist_id, int brightness)
{
    CORVID_LOG(4, "[Repeater::set_brightness] Set brightness (playlist_id:%d, brightness:%d)", playlist_id, brightness);
    PlaylistDesc* desc = find_playlist(playlist_id);
    if (!desc) {
        CORVID_LOG(3, "[Repeater::set_brightness] Cuelist is not active (playlist_id:%d)", playlist_id);
        return;
    }
    std::lock_guard<corvid::WriterLock> guard(lock.writer());
    desc->playlist.set_brightness(std::max(0, std::min(100, brightness)));
}

void Repeater::set_speed_boost(int playlist_id, int speed_boost)
{
    CORVID_LOG(4, "[Repeater::set_speed_boost] Set speed boost (playlist_id:%d, speed_boost:%d)", playlist_id,
               speed_boost);
    PlaylistDesc* desc = find_playlist(playlist_id);
    if (!desc) {
        CORVID_LOG(3, "[Repeater::set_speed_boost] Cuelist is not active (playlist_id:%d)", playlist_id);
        return;
    }
    std::lock_guard<corvid::WriterLock> guard(lock.writer());
    // Counts from the next delay worked out; a due time already set stays as it is.
    desc->playlist.set_speed_boost(std::max(0, std::min(100, speed_boost)));
}

void Repeater::set_unicast_enabled(bool enabled)
{
    // send_packet reads the switch on the render thread, hence the writer lock.
    std::lock_guard<corvid::WriterLock> guard(lock.writer());
    unicast_enabled = enabled;
}

bool Repeater::init_zones(const QList<Zone>& list)
{
    std::lock_guard<corvid::WriterLock> guard(lock.writer());
    // Claims in the merge packets are built from the zones and undone by the same walk, so zones
    // stay fixed while any cuelist is loaded, even a paused one.
    if (!playlists.empty())
        return false;
    // The whole list is checked before the old zones are cleared, so a refused one changes
    // nothing. Negative ids are kept out because packets use -1 and -2 as marks.
    for (const Zone& z : list)
        if (z.id < 0)
            return false;
    zones.clear();
    // If an id comes twice, the later zone wins; add_zone refuses such a repeat instead.
    for (const Zone& z : list)
        zones[z.id] = z;
    return true;
}

bool Repeater::add_zone(const Zone& zone)
{
    std::lock_guard<corvid::WriterLock> guard(lock.writer());
    if (!playlists.empty() || zone.id < 0 || zones.count(zone.id))
        return false;
    zones[zone.id] = zone;
    return true;
}

bool Repeater::update_zone(const Zone& zone)
{
    std::lock_guard<corvid::WriterLock> guard(lock.writer());
    auto it = zones.find(zone.id);
    if (!playlists.empty() || it == zones.end())
        return false;
    it->second.priority = zone.priority;
    it->second.channels = zone.channels;
    return true;
}

bool Repeater::remove_zone(int id)
{
    std::lock_guard<corvid::WriterLock> guard(lock.writer());
    if (!playlists.empty() || !zones.count(id))
        return false;
    zones.erase(id);
    return true;
}

bool Repeater::remove_all_zones()
{
    std::lock_guard<corvid::WriterLock> guard(lock.writer());
    if (!playlists.empty())
        return false;
    zones.clear();
    return true;
}
