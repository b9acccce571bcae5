#pragma once

// A zone: a named set of output slots of a universe with a merge priority.
// Kept in zones/zones.json; travels to the player service as (iiai) without
// its name.

#include <cstdint>
#include <string>
#include <vector>

namespace vx {

struct Zone {
    int32_t id = 0;
    std::string name;
    int32_t priority = 0;
    std::vector<int32_t> channels;
};

template <class V>
void fields(V &v, Zone &z) {
    v("id", z.id);
    v("name", z.name);
    v("priority", z.priority);
    v("channels", z.channels);
}

} // namespace vx
