#pragma once

#include <corvid/ReadWriteLock.h>

#include <QString>

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

class PlaylistParser;
class PlaylistLoader;

// One loaded cuelist: its settings, its effects (one per cue file) and the queue of
// packets that the loader thread fills and the render thread plays by index.
class Playlist
{
public:
    // One output destination of an effect.
    struct Address
    {
        std::string ip;   // canonical dotted IPv4 text
        int port = 0;     // 1024..65535
    };

    // One loaded ArtDmx packet in wire form.
    struct Packet
    {
        int universe = 0;
        std::vector<std::uint8_t> data;   // 18 header bytes and Length slots
        std::int64_t delay = 0;           // ns to wait after it; 0 inside a frame
    };

    struct Effect
    {
        // Universe (-1: any universe without an entry of its own) to its addresses.
        using DestAddrMap = std::unordered_map<int, std::vector<Address>>;
        // Universe to zone id; -1 no zone, -2 not sent.
        using UniZoneMap = std::unordered_map<int, int>;

        QString path;
        int fps = -1;
        int ppf = -1;
        DestAddrMap outputs;
        UniZoneMap universes;
        bool derive_ppf = false;
        bool fixed_fps = false;

        // Destinations of that universe (or of the -1 entry); null when none.
        const std::vector<Address>* outputs_for(int universe) const
        {
            auto it = outputs.find(universe);
            if (it == outputs.end())
                it = outputs.find(-1);
            return it == outputs.end() ? nullptr : &it->second;
        }
    };

    Playlist();
    Playlist(const Playlist&) = delete;
    Playlist& operator=(const Playlist&) = delete;

    int id() const { return id_; }
    bool loop_mode() const { return loop_; }

    QString get_root_dir() const { return root_dir; }
    void set_root_dir(const QString& dir) { root_dir = dir; }

    int get_brightness() const { return brightness; }
    void set_brightness(int value) { brightness = value; }
    int get_speed_boost() const { return speed_boost; }
    void set_speed_boost(int value) { speed_boost = value; }

    const std::vector<Effect>& effects() const { return effects_; }

    int packets_loaded() const { return packets_loaded_.load(); }

    // Copies the packet at index into out; false when the queue does not hold it.
    bool packet(int index, Packet& out);

    // Copies the packets from index on into out[0], out[1], ..., at most max, up to and
    // including the first that ends a frame (delay >= 1); the number copied, 0 when the
    // queue does not hold index. One hold of the lock for the run, so that a loader
    // adding packets meanwhile is met once a frame rather than once a packet. out is
    // never shrunk: its packets keep their storage from call to call.
    int packets_to_frame_end(int index, int max, std::vector<Packet>& out);

    // Destinations and zone of the packet at index; false when no effect holds it.
    bool packet_info(int index, const Address** addresses, int* count, int* zone);
    // The same for a packet the caller has copied out (its universe given).
    bool packet_info(int index, int universe, const Address** addresses, int* count, int* zone);

    // Takes its copy before the lock: the render thread waits for no allocation.
    void add_packet(Packet p);

private:
    friend class PlaylistParser;
    friend class PlaylistLoader;

    std::vector<Effect> effects_;
    std::deque<Packet> packets;
    std::atomic<int> effects_loaded{0};
    std::vector<int> effect_last_packet;
    std::atomic<int> packets_loaded_{0};
    corvid::ReadWriteLock lock;
    QString root_dir;
    int id_ = -1;
    bool loop_ = true;
    int brightness = 100;
    int speed_boost = 0;
};
