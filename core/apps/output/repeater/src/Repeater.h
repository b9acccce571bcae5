#pragma once

#include "Playlist.h"
#include "PlaylistLoader.h"
#include "PlaylistParser.h"

#include <corvid/ReadWriteLock.h>
#include <corvid/artnet_nodes.h>

#include <QDBusArgument>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QTimer>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// A zone: the slots of a universe that a cuelist may write, with the priority that
// wins them. On the bus it is the structure (iiai).
struct Zone
{
    std::int32_t id = 0;
    std::int32_t priority = 0;
    QList<std::int32_t> channels;
};
Q_DECLARE_METATYPE(Zone)

QDBusArgument& operator<<(QDBusArgument& arg, const Zone& zone);
const QDBusArgument& operator>>(const QDBusArgument& arg, Zone& zone);

// Carries the end of a cuelist from the render thread to the main thread.
class PlaylistStoppedObject : public QObject
{
    Q_OBJECT
signals:
    void OnPlaylistStopped(int playlist_id);
};

// Time base of the render thread. The real one spins on corvid::Clock; tests step
// the engine with a virtual one.
class RenderClock
{
public:
    virtual ~RenderClock();
    virtual std::int64_t now() = 0;
    // Waits until t (ns); returns false as soon as abort() is true, before t.
    virtual bool wait_until(std::int64_t t, const std::function<bool()>& abort) = 0;
    // Sleeps ns, or less when wake() is called meanwhile (or was since the last sleep).
    virtual void sleep_for(std::int64_t ns) = 0;
    virtual void wake() {}
};

class SteadyRenderClock : public RenderClock
{
public:
    std::int64_t now() override;
    bool wait_until(std::int64_t t, const std::function<bool()>& abort) override;
    void sleep_for(std::int64_t ns) override;
    void wake() override;

private:
    std::mutex mutex_;
    std::condition_variable woken_;
    bool wake_ = false;
};

// Where output frames leave the player: a UDP socket in the service, a recorder in
// tests and benchmarks. send() answers the bytes sent or -1.
class FrameSink
{
public:
    virtual ~FrameSink();
    virtual int send(const char* data, unsigned size, const std::string& host, int port) = 0;
};

using FrameSinkFactory = std::function<std::unique_ptr<FrameSink>()>;

// One output buffer for one destination.
struct MergePacket
{
    MergePacket();
    std::array<std::uint8_t, 530> data;
    std::array<int, 512> priorities;
    std::vector<int> owners;
};

// One loaded cuelist of the engine.
struct PlaylistDesc
{
    std::uint8_t playing = 0;
    std::uint8_t start_requested = 0;
    std::uint8_t stopped = 0;
    Playlist playlist;
    int index = 0;
    std::int64_t next_due = 0;
    std::int64_t memory_need = 0;   // bytes its cue files hold once loaded (cue_memory)
    PlaylistParser parser;
    PlaylistLoader loader;   // last: stopped and joined before the playlist goes
};

// The player engine: loads cuelists, plays them on one render thread and sends the
// merged output towards the recorder service as ProxyFrames.
class Repeater : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.vomiraserver.Framecast")

public:
    struct Options
    {
        std::shared_ptr<RenderClock> clock;   // null: the steady clock
        FrameSinkFactory sink_factory;        // null: a UDP socket
        bool start_thread = true;             // false: tests drive render_once()
        // Bytes all cuelists together may hold; -1: the environment's limit when it
        // sets one, else MemAvailable less a reserve (see cue_memory).
        std::int64_t memory_limit = -1;
    };

    static constexpr int art_net_port = 6454;
    static constexpr std::size_t proxy_frame_size = 554;

    explicit Repeater(QObject* parent = nullptr);
    explicit Repeater(Options options, QObject* parent = nullptr);
    ~Repeater() override;

    static void register_types();

    void set_root_dir(const QString& path);
    void set_playlist_desc_path(const QString& path);

    // Applies a node-list change message (what the recorder's signal delivers).
    void apply_node_message(const QString& message);
    // The recorder left the bus: every node it announced is forgotten; the
    // next recorder announces its own (main thread).
    void forget_nodes();

    // Without a render thread: one turn of the render loop on the calling thread.
    void render_once();
    // The loaded cuelist with that id, or null (main thread).
    PlaylistDesc* find_playlist(int playlist_id) const;
    std::size_t merge_packet_count() const { return merge_packets.size(); }
    const MergePacket* find_merge_packet(int universe, const Playlist::Address* address) const;

public slots:
    void stop();
    void set_unicast_enabled(bool enabled);
    void set_brightness(int playlist_id, int brightness);
    void set_speed_boost(int playlist_id, int speed_boost);
    bool play_playlist(int playlist_id);
    bool pause_playlist(int playlist_id);
    void stop_playlist(int playlist_id);
    bool init_zones(const QList<Zone>& zones);
    bool add_zone(const Zone& zone);
    bool update_zone(const Zone& zone);
    bool remove_zone(int id);
    bool remove_all_zones();

signals:
    void OnPlaylistStopped(int playlist_id);

private slots:
    void update_artnet_node_map(const QString& message);
    // Takes up a new broadcast address of eth0 (a new lease or netmask) for the
    // output without addresses.
    void follow_network();

private:
    using MergeAction = std::function<void(int universe, const Playlist::Address* target, const Zone& zone)>;

    bool load_playlist(int playlist_id);

    void do_render_work();
    void render_turn();
    void idle_sleep();
    void start_render_context();
    void end_render_context();

    static std::uint64_t merge_key(int universe, const Playlist::Address* address);
    MergePacket& get_merge_packet(int universe, const Playlist::Address* address);
    MergePacket& init_merge_packet(int universe, const Playlist::Address* address);
    void delete_merge_packet(int universe, const Playlist::Address* address);
    void modify_merge_packet_owner(const Playlist& playlist, const MergeAction& action);
    void add_merge_packet_owner(const Playlist& playlist);
    void remove_merge_packet_owner(const Playlist& playlist);
    void modify_packet(MergePacket& merge, const Playlist::Packet& packet, int brightness, int zone);
    bool send_packet(PlaylistDesc& desc, int index, const Playlist::Packet& packet);
    bool send_to_address(const MergePacket& merge, const std::string& ip, int port);

    std::unique_ptr<FrameSink> socket;
    std::string broadcast_ip;
    bool unicast_enabled = true;
    QString root_dir;
    QString playlist_desc_path;
    std::atomic<bool> running{true};
    std::thread render_thread;
    // The render thread ends its wait for a due packet as soon as a writer is
    // pending on it, so no control call waits behind a long recorded gap.
    corvid::ReadWriteLock lock;
    std::vector<std::unique_ptr<PlaylistDesc>> playlists;
    std::atomic<bool> nodes_dirty{false};
    std::mutex nodes_mutex;
    corvid::ArtnetNodeMap nodes;
    corvid::ArtnetNodeMap pending_nodes;
    std::map<int, Zone> zones;
    std::unordered_map<std::uint64_t, MergePacket> merge_packets;
    MergePacket fallback_packet;

    Options options;
    QTimer network_timer;                           // main thread: eth0 read again
    std::unique_ptr<PlaylistStoppedObject> relay;   // render thread's relay object
    std::vector<Playlist::Packet> run;              // render thread's copy of a frame's packets
    std::array<char, proxy_frame_size> frame{};     // render thread's frame buffer
};
