/*
 * Decides whether IPv4 settings would leave the device reachable, working on addresses as 32-bit
 * numbers with the first octet on top. The checks answer a reason as text, empty for success, and
 * stop at the first one found. The netmask has to pass before the network and broadcast addresses
 * are derived from it, because the later tests compare against those two.
 */
#include "admin/net_address.h"

#include <corvid/ipv4.h>

namespace vx::netconf {

int prefixLength(uint32_t mask)
{
    // Counts the ones from the top bit, then rebuilds the mask from that count: 0xffffff00 gives
    // 24, while 0xffff00ff stops at 16, does not match 0xffff0000 and gives -1.
    int ones = 0;
    while (ones < 32 && (mask & (0x80000000u >> ones)))
        ++ones;
    // Zero is handled apart because shifting a 32-bit value by 32 is undefined.
    uint32_t contiguous = ones == 0 ? 0 : ~uint32_t(0) << (32 - ones);
    return mask == contiguous ? ones : -1;
}

std::string checkAddressOrEmpty(const std::string &name, const std::string &value)
{
    if (value.empty() || corvid::net::is_dotted_ipv4(value))
        return "";
    return "'" + name + "' is not a dotted IPv4 address";
}

namespace {

// Why `a` cannot be a host's own address whatever its subnet; empty when it can.
std::string notUnicastHost(uint32_t a)
{
    switch (a >> 24) {
    case 0:
        return "names no host (0.0.0.0/8)";
    case 127:
        return "is a loopback address";
    default:
        break;
    }
    // The top four bits 0xe cover first octets 224 to 239, and 0xf covers 240 to 255.
    if ((a >> 28) == 0xe)
        return "is a multicast address";
    if ((a >> 28) == 0xf)
        return "is a reserved or broadcast-only address (240.0.0.0/4)";
    return "";
}

// Reads a dotted member; the reason when it is missing or not dotted.
std::string readAddress(const char *name, const std::string &text, uint32_t &out)
{
    if (text.empty())
        return std::string("'") + name + "' is missing";
    if (!corvid::net::is_dotted_ipv4(text, &out))
        return std::string("'") + name + "' is not a dotted IPv4 address";
    return "";
}

} // namespace

std::string checkEthernetAddresses(const std::string &ipText, const std::string &maskText,
                                   const std::string &bcastText, const std::string &gatewayText)
{
    uint32_t ip = 0, mask = 0;
    if (std::string why = readAddress("ip", ipText, ip); !why.empty())
        return why;
    if (std::string why = readAddress("mask", maskText, mask); !why.empty())
        return why;
    const int prefix = prefixLength(mask);
    // Also catches the -1 of a mask with gaps. At /31 or /32 each address would equal the network
    // or broadcast address, leaving no host to accept below.
    if (prefix < 8 || prefix > 30)
        return "'mask' is not a contiguous netmask from /8 to /30";
    if (std::string why = notUnicastHost(ip); !why.empty())
        return "'ip' " + why;
    const uint32_t network = ip & mask;
    // ~mask has just the host bits set: under a /24 the network ends in 0 and the broadcast in
    // 255.
    const uint32_t broadcast = network | ~mask;
    if (ip == network)
        return "'ip' is the network address of its subnet";
    if (ip == broadcast)
        return "'ip' is the broadcast address of its subnet";
    if (!bcastText.empty()) {
        uint32_t bcast = 0;
        if (!corvid::net::is_dotted_ipv4(bcastText, &bcast))
            return "'bcast' is not a dotted IPv4 address";
        if (bcast != broadcast)
            return "'bcast' is not the broadcast address of the subnet of 'ip' and 'mask'";
    }
    if (!gatewayText.empty()) {
        uint32_t gateway = 0;
        if (!corvid::net::is_dotted_ipv4(gatewayText, &gateway))
            return "'gateway' is not a dotted IPv4 address";
        if ((gateway & mask) != network)
            return "'gateway' is outside the subnet of 'ip' and 'mask'";
        if (gateway == network || gateway == broadcast)
            return "'gateway' is the network or broadcast address of the subnet";
        if (gateway == ip)
            return "'gateway' is the device's own address";
    }
    return "";
}

} // namespace vx::netconf
