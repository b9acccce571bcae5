#pragma once

#include "Playlist.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct PlaylistDesc;

// How much memory a cuelist takes once loaded whole, and how much the player may
// still give to one: a cuelist that does not fit is refused before it loads,
// rather than played in part.
namespace cue_memory {

// Left to the device's other programs when the player goes by MemAvailable.
constexpr std::int64_t reserve_bytes = 64ll << 20;

// The environment setting that fixes the memory the player may use for all its
// cuelists together, in bytes, in place of MemAvailable less the reserve.
constexpr const char* limit_variable = "FRAMECAST_MEMORY_LIMIT";

// Bytes one loaded packet of `size` wire bytes holds: its element of the queue
// and its data block with the allocator's header.
std::int64_t packet_bytes(std::size_t size);

// Bytes the playlist's cue files will hold once loaded: each file's size scaled by
// what its first packets hold in memory against the bytes they take in the file
// (exact for a file that short). A cue that cannot be opened counts 0: the loader
// stops at it.
std::int64_t needed(const Playlist& playlist);

// MemAvailable of /proc/meminfo in bytes; -1 when it cannot be read.
std::int64_t mem_available();

// The limit the environment sets (limit_variable, a decimal number of bytes); -1
// when unset or not a number.
std::int64_t limit_from_environment();

// What a new cuelist may take now. With a limit (0 or more): the limit less what
// the loaded cuelists need. Otherwise MemAvailable less the reserve and less what
// the loaded cuelists still loading will take beyond what they hold already
// (MemAvailable counts what they hold); INT64_MAX when MemAvailable is unknown.
std::int64_t available(std::int64_t limit, const std::vector<std::unique_ptr<PlaylistDesc>>& loaded);

} // namespace cue_memory
