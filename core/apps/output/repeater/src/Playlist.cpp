/*
 * Hands appended packets to readers that ask by index, copying them out under the reader lock so
 * that no reference into the queue outlives it. A player can take a frame's packets first and then
 * look up each one's destinations by index and universe. That lookup reads effects_ without the
 * lock, so the effects must not change while packets are loaded or played.
 */
#include "Playlist.h"

#include <mutex>
#include <utility>

Playlist::Playlist() = default;

bool Playlist::packet(int index, Packet& out)
{
    std::lock_guard<corvid::ReaderLock> guard(lock.reader());
    if (index < 0 || static_cast<std::size_t>(index) >= packets.size())
        return false;
    const Packet& p = packets[static_cast<std::size_t>(index)];
    out.universe = p.universe;
    out.data.assign(p.data.begin(), p.data.end());
    out.delay = p.delay;
    return true;
}

int Playlist::packets_to_frame_end(int index, int max, std::vector<Packet>& out)
{
    std::lock_guard<corvid::ReaderLock> guard(lock.reader());
    if (index < 0)
        return 0;
    int n = 0;
    // With delays 0, 0 and 25000000 from index on, a max of 8 copies three packets and a max of 2
    // copies two, the last still with delay 0.
    for (std::size_t i = static_cast<std::size_t>(index); n < max && i < packets.size(); ++i) {
        const Packet& p = packets[i];
        if (out.size() <= static_cast<std::size_t>(n))
            out.emplace_back();
        Packet& o = out[static_cast<std::size_t>(n++)];
        o.universe = p.universe;
        o.data.assign(p.data.begin(), p.data.end());
        o.delay = p.delay;
        if (p.delay >= 1)
            break;
    }
    return n;
}

bool Playlist::packet_info(int index, const Address** addresses, int* count, int* zone)
{
    int universe = 0;
    {
        std::lock_guard<corvid::ReaderLock> guard(lock.reader());
        if (index < 0 || static_cast<std::size_t>(index) >= packets.size())
            return false;
        universe = packets[static_cast<std::size_t>(index)].universe;
    }
    return packet_info(index, universe, addresses, count, zone);
}

// Finds the effect by its last packet: with 9, -1 and 24, index 12 passes effect 0, skips effect
// 1, which gave no packets, and stops at effect 2. When no finished effect reaches index, k ends
// at n, the effect still loading.
bool Playlist::packet_info(int index, int universe, const Address** addresses, int* count, int* zone)
{
    const int n = effects_loaded.load();
    int k = 0;
    for (; k < n; ++k) {
        const int last = effect_last_packet[static_cast<std::size_t>(k)];
        if (last != -1 && last >= index)
            break;
    }
    if (k >= static_cast<int>(effects_.size()))
        return false;

    *addresses = nullptr;
    *count = 0;
    *zone = -1;

    const Effect& effect = effects_[static_cast<std::size_t>(k)];
    auto z = effect.universes.find(universe);
    if (z != effect.universes.end())
        *zone = z->second;

    if (const std::vector<Address>* out = effect.outputs_for(universe)) {
        *addresses = out->data();
        *count = static_cast<int>(out->size());
    }
    return true;
}

void Playlist::add_packet(Packet p)
{
    std::lock_guard<corvid::WriterLock> guard(lock.writer());
    packets.push_back(std::move(p));
    // Counted after the push, so a reader that sees a count of n finds index n - 1 in the queue.
    packets_loaded_.fetch_add(1);
}
