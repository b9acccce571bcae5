/*
 * Turns cue files into a queue of timed packets on a background thread. start() resets the
 * playlist's counters and launches load_playlist, which runs load_effect for each cue in order;
 * the parser's callbacks there keep one packet pending, because its delay is known only from what
 * follows it, and flush_pending_packet then queues it. The flag running asks the thread to end,
 * ready releases wait_ready, and done_ marks the end. The playlist must outlive the thread, which
 * holds a reference to it.
 */
#include "PlaylistLoader.h"

#include "CueMemory.h"

#include <corvid/ArtNetParser.h>
#include <corvid/delay.h>
#include <corvid/logger.h>
#include <corvid/paths.h>
#include <corvid/regular_file.h>

#include <endian.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <istream>
#include <mutex>
#include <string>

namespace {

// realpath allocates the result itself when given a null buffer, hence the free; it fails for a
// path that does not exist.
bool canonical(const std::string& path, std::string& out)
{
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r)
        return false;
    out = r;
    std::free(r);
    return true;
}

bool inside(const std::string& root, const std::string& path)
{
    // The root directory already ends in its slash, so the general test below would look for a
    // second one.
    if (root == "/")
        return path.size() > 1 && path[0] == '/';
    // The slash after the root is checked so that /cues does not count /cues2/a as inside it.
    return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
           path[root.size()] == '/';
}

} // namespace

PlaylistLoader::PlaylistLoader()
    : running(false), done_(false), ready(false), has_pending(false), buffered(0)
{
}

PlaylistLoader::~PlaylistLoader()
{
    join();
}

void PlaylistLoader::join()
{
    running = false;
    if (thread.joinable())
        thread.join();
}

int PlaylistLoader::open_cue(const QString& root_dir, const QString& path)
{
    if (!corvid::is_clean_relative_path(path.toStdString()))
        return -1;

    std::string root;
    if (!canonical(root_dir.toStdString(), root))
        return -1;
    const std::string full = root + "/" + path.toStdString();
    const int fd = corvid::open_regular(full);
    if (fd < 0)
        return -1;
    // Where the descriptor really points, after every link was followed.
    std::string real;
    char link[PATH_MAX + 1];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // The check goes by the open descriptor rather than the name, so a link changed after the open
    // cannot alter the answer. readlink adds no terminating zero, so the length n sets the
    // string's end; without /proc the name is resolved instead.
    const ssize_t n = ::readlink(self.c_str(), link, PATH_MAX);
    if (n > 0) {
        real.assign(link, static_cast<std::size_t>(n));
    } else if (!canonical(full, real)) {
        ::close(fd);
        return -1;
    }
    if (!inside(root, real)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void PlaylistLoader::start(Playlist& playlist)
{
    // The old thread has to be gone before the state below is reset, since it writes the same
    // counters and the pending packet without a lock.
    join();
    done_ = false;
    has_pending = false;
    ready = false;
    {
        std::lock_guard<corvid::WriterLock> guard(playlist.lock.writer());
        playlist.packets.clear();
    }
    buffered = 0;
    held = 0;
    playlist.effects_loaded = 0;
    playlist.packets_loaded_ = 0;
    // Sized before the thread starts and not resized while it runs, because packet_info reads its
    // finished entries without the lock.
    playlist.effect_last_packet.assign(playlist.effects_.size(), -1);
    // Set before the thread exists: load_playlist tests it before the first effect and would
    // otherwise end at once.
    running = true;
    thread = std::thread([this, &playlist] { load_playlist(playlist); });
}

void PlaylistLoader::before_effect(int) {}

void PlaylistLoader::stop()
{
    running = false;
}

void PlaylistLoader::wait_ready() const
{
    // ready starts out false, so a call made before the first start() would not return.
    corvid::wait_while([this] { return !ready.load(); });
}

void PlaylistLoader::load_playlist(Playlist& playlist)
{
    try {
        for (int i = 0; i < static_cast<int>(playlist.effects_.size()); ++i) {
            if (!running)
                break;
            before_effect(i);
            if (!load_effect(playlist, i))
                break;
        }
    } catch (const std::exception& e) {
        // A cue too large for memory, or any other fault, ends this cuelist's loading
        // like a failed cue; what was loaded so far stays playable.
        CORVID_LOG(-2, "[PlaylistLoader::load_playlist] Loading aborted (err:%s)", e.what());
    } catch (...) {
        CORVID_LOG(-2, "[PlaylistLoader::load_playlist] Loading aborted (err:unknown)");
    }
    has_pending = false;
    // Set here too, for cuelists that end or fail before the threshold is passed; wait_ready would
    // hang on them otherwise.
    ready = true;
    running = false;
    done_ = true;
}

bool PlaylistLoader::load_effect(Playlist& playlist, int index)
{
    const Playlist::Effect& effect = playlist.effects_[static_cast<std::size_t>(index)];
    const QString path = playlist.get_root_dir() + "/" + effect.path;
    const QByteArray path8 = path.toUtf8();
    CORVID_LOG(3, "[PlaylistLoader::load_effect] Load effect (%s)", path8.constData());

    ArtNetParser parser;
    int ppf = effect.derive_ppf ? -1 : effect.ppf;
    int count = 0;
    std::set<int> seen;

    parser.on_artdmx = [&](ArtDmx& dmx) {
        const int u = dmx_universe(dmx);
        const int n = dmx.Length;
        bool frame_end = false;
        if (ppf == -1) {
            // Without a given ppf, the first universe to come round again ends the first frame.
            // For universes 0, 1, 2, 0 the fourth packet finds three seen, so ppf becomes 3; two
            // packets are queued and the third is pending, (2 + 1) % 3 is 0, and the pending
            // packet closes the frame.
            if (seen.count(u)) {
                ppf = static_cast<int>(seen.size());
                frame_end = ppf != 0 && (count + 1) % ppf == 0;
            } else {
                seen.insert(u);
            }
        } else {
            frame_end = ppf != 0 && (count + 1) % ppf == 0;
        }
        // This queues the previous packet, not the one just read; for the first packet of a cue
        // nothing is pending and count stays 0.
        if (flush_pending_packet(playlist, index, frame_end))
            ++count;
        // Universe and length are taken before this call, since the bytes copied below are the
        // packet's wire form.
        ArtNetParser::convert_to_raw(dmx);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&dmx);
        pending.universe = u;
        pending.data.assign(bytes, bytes + 18 + n);
        pending.delay = 0;
        has_pending = true;
        if (!running)
            parser.stop();
    };
    parser.on_artoemvfps = [&](ArtOemVfps& rec) {
        // A timing record sets the delay of the packet before it, so one ahead of the first packet
        // has nothing to act on. With a fixed frame rate the records are ignored.
        if (effect.fixed_fps || !has_pending)
            return;
        // Milliseconds to nanoseconds: 40 becomes 40000000. Widening first keeps the product from
        // overflowing 32 bits.
        pending.delay = static_cast<std::int64_t>(le32toh(rec.delay)) * 1000000;
    };
    parser.on_artoemvfpsns = [&](ArtOemVfpsNs& rec) {
        if (effect.fixed_fps || !has_pending)
            return;
        pending.delay = static_cast<std::int64_t>(le64toh(rec.delay));
    };
    parser.on_unknown = [&](ArtHeader& header) {
        CORVID_LOG(3, "[PlaylistLoader::load_effect] Skipped unknown ArtNet packet (%d) with OpCode (0x%x)",
                   parser.packet_count, static_cast<unsigned>(header.OpCode));
    };
    parser.on_error = [&](const std::error_code& ec) {
        CORVID_LOG(-1, "[PlaylistLoader::load_effect] Non-critical error (%s:%d) in packet (%d)",
                   ec.category().name(), ec.value(), parser.packet_count);
    };

    std::error_code ec;
    const int fd = open_cue(playlist.get_root_dir(), effect.path);
    if (fd < 0) {
        // Treated like a file that cannot be opened.
        CORVID_LOG(-2, "[PlaylistLoader::load_effect] Cue (%s) parse error (%d)", path8.constData(), 1);
        has_pending = false;
        return false;
    }
    {
        corvid::FdStreamBuf buf(fd);
        std::istream in(&buf);
        parser.parse(in, ec);
    }
    if (ec) {
        CORVID_LOG(-2, "[PlaylistLoader::load_effect] Cue (%s) parse error (%d)", path8.constData(), ec.value());
        has_pending = false;
        return false;
    }
    // The last packet of a cue paced by records waits 30 ms, whatever a record gave it.
    if (!effect.fixed_fps && has_pending)
        pending.delay = 30000000;
    // The end of the cue closes the frame even when it holds fewer than ppf packets.
    if (flush_pending_packet(playlist, index, true))
        ++count;
    // Raised once the effect's last packet index is final, as packet_info trusts the entries below
    // this count. A failed cue is not counted, but its queued packets still resolve to it as the
    // effect after the finished ones.
    playlist.effects_loaded.fetch_add(1);
    return true;
}

bool PlaylistLoader::flush_pending_packet(Playlist& playlist, int index, bool frame_end)
{
    if (!has_pending)
        return false;
    has_pending = false;
    const Playlist::Effect& effect = playlist.effects_[static_cast<std::size_t>(index)];
    if (frame_end && effect.fixed_fps)
        pending.delay = corvid::calculate_delay(effect.fps).count();
    // This thread alone adds packets, so the count before the add is the index the packet will
    // get.
    const int queue_index = static_cast<int>(playlist.packets_loaded());
    CORVID_LOG(5, "[PlaylistLoader::flush_pending_packet] Loaded packet (index:%d, size:%d, universe:%d)",
               queue_index, static_cast<int>(pending.data.size()), pending.universe);
    held.fetch_add(cue_memory::packet_bytes(pending.data.size()));
    // Passes a copy, so pending keeps its storage for the next packet.
    playlist.add_packet(pending);
    buffered = corvid::add_saturating(buffered, pending.delay);
    playlist.effect_last_packet[static_cast<std::size_t>(index)] = queue_index;
    // The comparison is strict: with frames of 25 ms, two make exactly 50 ms and the third sets
    // ready.
    if (!ready.load() && buffered > ready_threshold_)
        ready = true;
    return true;
}
