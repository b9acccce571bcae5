#pragma once

// IPv4 address checks of the network records: what the device may be given
// as its own Ethernet address without becoming unreachable.

#include <cstdint>
#include <string>

namespace vx::netconf {

// The prefix length of a netmask whose ones are contiguous from the top; -1
// for any other value.
int prefixLength(uint32_t mask);

// Why a record's address member `name` is neither empty nor a dotted IPv4
// address; empty when it is one of the two.
std::string checkAddressOrEmpty(const std::string &name, const std::string &value);

// Why a static Ethernet setting would leave the device unreachable; empty
// when it would not. ip and mask are needed; bcast and gateway may be empty
// (not given). The address must be a unicast host address inside its subnet
// (neither the subnet's network nor its broadcast address), the netmask
// contiguous from /8 to /30, a given broadcast the subnet's, and a given
// gateway a host of the subnet other than the device itself. The text names
// the member and why, never the value.
std::string checkEthernetAddresses(const std::string &ip, const std::string &mask, const std::string &bcast,
                                   const std::string &gateway);

} // namespace vx::netconf
