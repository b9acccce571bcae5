#include "CueMemory.h"

#include "PlaylistLoader.h"
#include "Repeater.h"

#include <corvid/ArtNetParser.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace cue_memory {
namespace {

// Bytes read from the head of a cue to learn its packets' sizes: a few dozen
// packets of full universes, one read that the loader's own first read finds in
// the page cache.
constexpr std::size_t sample_bytes = 8192;

std::int64_t cue_needed(const QString& root_dir, const QString& path)
{
    const int fd = PlaylistLoader::open_cue(root_dir, path);
    if (fd < 0)
        return 0;
    struct stat st {};
    std::string head(sample_bytes, '\0');
    ssize_t got = -1;
    if (::fstat(fd, &st) == 0) {
        do {
            got = ::pread(fd, &head[0], head.size(), 0);
        } while (got < 0 && errno == EINTR);
    }
    ::close(fd);
    if (got <= 0)
        return 0;
    head.resize(static_cast<std::size_t>(got));

    // What the whole packets of the head hold in memory, and the bytes of the
    // head up to the end of the last record read whole.
    std::istringstream in(head);
    std::int64_t memory = 0;
    std::int64_t bytes = 0;
    ArtNetParser parser;
    auto record_end = [&in, &bytes] {
        const auto at = in.tellg();
        if (at >= 0)
            bytes = static_cast<std::int64_t>(at);
    };
    parser.on_artdmx = [&](ArtDmx& dmx) {
        memory += packet_bytes(18u + dmx.Length);
        record_end();
    };
    parser.on_artoemvfps = [&](ArtOemVfps&) { record_end(); };
    parser.on_artoemvfpsns = [&](ArtOemVfpsNs&) { record_end(); };
    std::error_code ec;
    parser.parse(in, ec);

    const std::int64_t size = static_cast<std::int64_t>(st.st_size);
    if (size <= static_cast<std::int64_t>(head.size()))
        return memory;
    // A head without one packet says nothing of the rest: count the file's bytes.
    if (memory == 0 || bytes == 0)
        return size;
    const long double scale = static_cast<long double>(memory) / static_cast<long double>(bytes);
    return static_cast<std::int64_t>(static_cast<long double>(size) * scale) + packet_bytes(18 + 512);
}

} // namespace

std::int64_t packet_bytes(std::size_t size)
{
    // A heap block: the size and a header word, in units of two words, at least
    // four words.
    const std::size_t word = sizeof(void*);
    const std::size_t block = std::max((size + word + 2 * word - 1) / (2 * word) * (2 * word), 4 * word);
    return static_cast<std::int64_t>(sizeof(Playlist::Packet) + block);
}

std::int64_t needed(const Playlist& playlist)
{
    std::int64_t total = 0;
    for (const Playlist::Effect& effect : playlist.effects())
        total += cue_needed(playlist.get_root_dir(), effect.path);
    return total;
}

std::int64_t mem_available()
{
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    long long kib = 0;
    std::string unit;
    while (meminfo >> key >> kib) {
        std::getline(meminfo, unit);
        if (key == "MemAvailable:")
            return static_cast<std::int64_t>(kib) * 1024;
    }
    return -1;
}

std::int64_t limit_from_environment()
{
    const char* text = std::getenv(limit_variable);
    if (!text || !*text)
        return -1;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 0)
        return -1;
    return static_cast<std::int64_t>(value);
}

std::int64_t available(std::int64_t limit, const std::vector<std::unique_ptr<PlaylistDesc>>& loaded)
{
    if (limit >= 0) {
        std::int64_t need = 0;
        for (const auto& desc : loaded)
            need += desc->memory_need;
        return limit - need;
    }
    const std::int64_t free = mem_available();
    if (free < 0)
        return std::numeric_limits<std::int64_t>::max();
    std::int64_t coming = 0;
    for (const auto& desc : loaded)
        if (!desc->loader.done())
            coming += std::max<std::int64_t>(0, desc->memory_need - desc->loader.held_bytes());
    return free - reserve_bytes - coming;
}

} // namespace cue_memory
