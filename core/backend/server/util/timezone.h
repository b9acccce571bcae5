#pragma once

// The one guarded service for the process time zone. TZ lives in the process
// environment (it is inherited by the commands the server runs) and the C
// library's local-time conversion depends on it, so every change of TZ, every
// local-time conversion and every copy of the environment goes through this
// one mutex.

#include <ctime>
#include <string>
#include <vector>

namespace vx::tz {

// Sets the environment variable TZ (also to an empty text) and re-reads it.
void set(const std::string &name);

// The current TZ text; empty when unset.
std::string get();

// Local time of `t` under the current TZ.
struct tm localTime(std::time_t t);

// A copy of the whole process environment ("NAME=value" entries), taken under
// the same lock, for starting child processes.
std::vector<std::string> environment();

// True when `name` is a zone the system's zone database can load: the empty
// name and "UTC" are UTC; otherwise the file /usr/share/zoneinfo/<name> must be
// a zone file (it starts with "TZif"). Names with a leading "/" or a ".."
// element are never loadable.
bool zoneLoadable(const std::string &name);

// True when `name` has the form of a zone name: [A-Za-z0-9/_+-]{1,64}, no
// leading "/", no "." or ".." element.
bool wellFormedZoneName(const std::string &name);

// Local time of `t` in the zone `name`: TZ is switched to `name` for the
// conversion and restored before the lock is released.
struct tm localTimeIn(const std::string &name, std::time_t t);

} // namespace vx::tz
