#pragma once
// IPv4 addresses as dotted text: the one reader of the programs and the one writer.

#include <cstdint>
#include <string>

namespace corvid {
namespace net {

// How the octets of a dotted address may be written.
enum class Octets {
    plain,   // without leading zeros, as every program of the device writes them
    padded,  // leading zeros allowed and read as decimal: "010.066.000.002" is 10.66.0.2
};

// Reads text that is four decimal octets (0 to 255, one to three digits each) joined
// by single dots and nothing else: no sign, blank, NUL, other base or short form, so
// "0x0a.0.0.1", "10.1" and "167772161" are refused. Its value in host byte order goes
// to *host_order when given.
bool read_dotted_ipv4(const std::string& text, Octets octets, std::uint32_t* host_order = nullptr);

// Whether text is a dotted IPv4 address in the plain form.
inline bool is_dotted_ipv4(const std::string& text, std::uint32_t* host_order = nullptr)
{
    return read_dotted_ipv4(text, Octets::plain, host_order);
}

// The plain dotted text of an address given in host byte order.
std::string dotted_ipv4(std::uint32_t host_order);

} // namespace net
} // namespace corvid
