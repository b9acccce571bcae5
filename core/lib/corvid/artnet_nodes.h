#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvid {

// One Art-Net node of the node map.
struct ArtnetNode
{
    std::string ip;          // dotted IPv4 text as it stood in the message
    std::int32_t port = 0;

    bool operator==(const ArtnetNode& o) const { return ip == o.ip && port == o.port; }
    bool operator!=(const ArtnetNode& o) const { return !(*this == o); }
    // By ip text (byte-wise), then by port.
    bool operator<(const ArtnetNode& o) const
    {
        return ip != o.ip ? ip < o.ip : port < o.port;
    }
};

// Universe (port-address counted from 0) to its nodes, each list kept sorted.
using ArtnetNodeMap = std::unordered_map<std::int32_t, std::vector<ArtnetNode>>;

// Applies a node-list change message ("1:<universe>:<ip>:<port>" adds,
// "0:..." removes, items separated by ';') to the map.
void update_artnet_node_map(const QString& message, ArtnetNodeMap& map);

// The message that gives a new, empty map every node of `map`: one item
// "1:<universe>:<ip>:<port>;" per entry, universes in ascending order.
QString artnet_node_map_message(const ArtnetNodeMap& map);

} // namespace corvid
