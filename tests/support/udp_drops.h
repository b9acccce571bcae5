#pragma once
// The kernel's count of UDP datagrams dropped at full receive buffers, in the network
// namespace of the calling process (inside the sandbox: the device's).

#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

// -1 when the count cannot be read.
inline long udpReceiveBufferDrops() {
    std::ifstream in("/proc/self/net/snmp");
    std::string header, values;
    while (std::getline(in, header) && std::getline(in, values)) {
        if (header.compare(0, 4, "Udp:") != 0) continue;
        std::istringstream h(header), v(values);
        for (std::string name, value; h >> name && v >> value;)
            if (name == "RcvbufErrors") return std::stol(value);
    }
    return -1;
}

}  // namespace testsupport
