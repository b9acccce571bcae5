/*
 * Reduces an address text to dotted IPv4, trying the plain form first and the IPv4-mapped IPv6
 * form second.
 */
#include "util/ipv4.h"

#include <corvid/byte_order.h>
#include <corvid/ipv4.h>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace vx {

bool ipv4Text(const std::string &text, std::string &dotted) {
    std::uint32_t value = 0;
    if (!corvid::net::is_dotted_ipv4(text, &value)) {
        in6_addr a6{};
        // inet_pton stops at the first NUL, so text after one would otherwise go unnoticed.
        if (text.find('\0') != std::string::npos || ::inet_pton(AF_INET6, text.c_str(), &a6) != 1 ||
            !IN6_IS_ADDR_V4MAPPED(&a6))
            return false;
        // A mapped address carries its IPv4 part in the last four of 16 bytes.
        value = corvid::load_be32(a6.s6_addr + 12);
    }
    dotted = corvid::net::dotted_ipv4(value);
    return true;
}

} // namespace vx
