#pragma once

// The network settings under mutated bodies: each input is posted to both
// update routes' record binding, checks and template filling (the device's own
// templates), from the body to the text of the system file, nothing written.
// A record a route accepts gives a file that holds the posted values where the
// templates put them, no placeholder, no control character but the template's
// tabs and line ends, and no quote or backslash inside a quoted value; a
// refused record gives no text.

#include "fuzz/fuzz_driver.h"

#include "admin/network.h"

#include <string>
#include <vector>

namespace vx::fuzz {

// What one route makes of a posted body.
struct NetworkFill {
    bool accepted = false;
    std::string error; // why not, when not accepted
    std::string text;  // the system file's text, when accepted
    IfaceInfo rec;     // the bound record
    std::string gateway; // the Ethernet gateway posted (any letter case), or empty
};

// The two routes.
inline const char *const kNetworkRoutes[] = {"wireless", "ethernet"};

NetworkFill fillNetworkRecord(const std::string &body, const std::string &route);

// The device's template of that name.
std::string deviceTemplate(const std::string &name);

std::vector<std::string> networkSeeds();
std::vector<std::string> networkTokens();
std::string checkNetworkRecord(const std::string &body);

} // namespace vx::fuzz
