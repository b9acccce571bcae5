#pragma once

#include "Playlist.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

// Reads the cue files of one cuelist, effect by effect, on a thread of its own into
// the playlist's packet queue, giving each packet the delay before the next one.
class PlaylistLoader
{
public:
    static constexpr std::int64_t ready_threshold_ = 50000000;   // 50 ms of playing time

    PlaylistLoader();
    virtual ~PlaylistLoader();
    PlaylistLoader(const PlaylistLoader&) = delete;
    PlaylistLoader& operator=(const PlaylistLoader&) = delete;

    // (Re)starts loading into the playlist and returns at once.
    void start(Playlist& playlist);
    // Asks the loader to end; does not join.
    void stop();
    // Returns once enough is buffered to start playing, or loading has ended.
    void wait_ready() const;
    bool done() const { return done_.load(); }
    // Bytes the packets loaded since start() hold (cue_memory::packet_bytes each).
    std::int64_t held_bytes() const { return held.load(); }

    // Opens a cue file for reading when its path is relative, has no "." or ".."
    // element and names a regular file inside root_dir (links may not lead out of
    // it). Non-blocking, so a FIFO or device cannot hang the loader. -1 otherwise.
    static int open_cue(const QString& root_dir, const QString& path);

protected:
    // Called on the loader thread before each cue is read; does nothing here. A
    // subclass that overrides it calls join() in its destructor.
    virtual void before_effect(int effect_index);
    // Asks the loader to end and joins its thread.
    void join();

private:
    void load_playlist(Playlist& playlist);
    bool load_effect(Playlist& playlist, int index);
    bool flush_pending_packet(Playlist& playlist, int index, bool frame_end);

    std::atomic<bool> running;
    std::atomic<bool> done_;
    std::thread thread;
    std::atomic<bool> ready;
    bool has_pending;
    Playlist::Packet pending;
    std::int64_t buffered;
    std::atomic<std::int64_t> held{0};
};
