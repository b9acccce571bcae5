/*
 * Converts between dotted IPv4 text and a 32-bit host-order value whose top byte is the first
 * octet, the reader storing a result only once the whole text has matched.
 */
#include <corvid/ipv4.h>

namespace corvid {
namespace net {

bool read_dotted_ipv4(const std::string& text, Octets octets, std::uint32_t* host_order)
{
    std::uint32_t value = 0;
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.')
                return false;
            ++i;
        }
        const std::size_t start = i;
        unsigned octet = 0;
        while (i < text.size() && i - start < 3 && text[i] >= '0' && text[i] <= '9')
            octet = octet * 10 + static_cast<unsigned>(text[i++] - '0');
        const std::size_t digits = i - start;
        // At most three digits were taken, so octet cannot pass 999 or overflow; a fourth digit,
        // as in "1234", is caught by the last test.
        if (digits == 0 || octet > 255 || (i < text.size() && text[i] >= '0' && text[i] <= '9'))
            return false;
        if (octets == Octets::plain && digits > 1 && text[start] == '0')
            return false;
        value = value << 8 | octet;
    }
    if (i != text.size())
        return false;
    if (host_order)
        *host_order = value;
    return true;
}

std::string dotted_ipv4(std::uint32_t host_order)
{
    return std::to_string(host_order >> 24) + "." + std::to_string(host_order >> 16 & 0xFF) + "." +
           std::to_string(host_order >> 8 & 0xFF) + "." + std::to_string(host_order & 0xFF);
}

} // namespace net
} // namespace corvid
