/*
 * Builds outgoing packets and timing records as raw bytes, with each multi-byte number stored in
 * an explicit byte order so that the host's own order does not matter. Addresses come in as hex
 * text, and text that cannot be read turns into zero bytes instead of stopping the build. A
 * finished reply can be re-aimed at another universe with set_reply_index, without building it
 * again.
 */
#include <corvid/ArtNetWire.h>

#include <corvid/ArtNet.h>
#include <corvid/byte_order.h>
#include <corvid/ipv4.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace corvid {
namespace wire {

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// All or nothing: a wrong length or a bad digit anywhere zeroes all n bytes, including those
// already decoded. "C0A80001" gives 192, 168, 0, 1.
bool hex_bytes(const std::string& hex, std::uint8_t* out, std::size_t n)
{
    if (hex.size() != 2 * n) {
        std::memset(out, 0, n);
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const int hi = hex_digit(hex[2 * i]);
        const int lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            std::memset(out, 0, n);
            return false;
        }
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

void copy_name(char* dest, std::size_t field, const std::string& name)
{
    // NUL-padded, the last byte always NUL.
    std::memset(dest, 0, field);
    // Longer names are cut: an 18-byte field takes at most 17 bytes of the name.
    std::memcpy(dest, name.data(), std::min(name.size(), field - 1));
}

} // namespace

bool address_bytes(const std::string& hex_ip, std::uint8_t out[4])
{
    return hex_bytes(hex_ip, out, 4);
}

void mac_bytes(const std::string& hex_mac, std::uint8_t out[6])
{
    hex_bytes(hex_mac, out, 6);
}

std::string address_text(const std::string& hex_ip)
{
    std::uint8_t b[4];
    if (!address_bytes(hex_ip, b))
        return "0.0.0.0";
    return net::dotted_ipv4(load_be32(b));
}

std::vector<std::uint8_t> art_poll_reply(const std::string& hex_ip, const std::string& hex_mac,
                                         std::uint16_t oem, std::uint16_t esta,
                                         const std::string& short_name,
                                         const std::string& long_name)
{
    ArtPollReply r;
    std::memset(&r, 0, sizeof r);
    // The 8 bytes include the literal's terminating NUL, which is part of the ID.
    std::memcpy(r.header.ID, "Art-Net", 8);
    auto* bytes = reinterpret_cast<std::uint8_t*>(&r);
    // The numeric offsets below are those of the packed ArtPollReply, so a change to its layout
    // must be carried over here.
    store_le16(bytes + 8, 0x2100); // OpCode
    address_bytes(hex_ip, r.IPAddress);
    store_le16(bytes + 14, 6454);   // Port
    store_be16(bytes + 16, 0x0100); // VersInfo
    store_be16(bytes + 20, oem);
    store_le16(bytes + 24, esta); // EstaMan
    copy_name(r.ShortName, sizeof r.ShortName, short_name);
    copy_name(r.LongName, sizeof r.LongName, long_name);
    store_be16(bytes + 172, 1); // NumPorts
    r.PortTypes[0] = 0xC5;
    r.Style = 0;
    mac_bytes(hex_mac, r.MAC);
    std::memcpy(r.BindIp, r.IPAddress, 4);
    std::vector<std::uint8_t> out(bytes, bytes + sizeof r);
    set_reply_index(out, 0);
    return out;
}

// The reply must hold a full ArtPollReply, as the writes are not bounds-checked. Index 300 = 0x12C
// gives NetSwitch 1, SubSwitch 2, SwIn and SwOut 12, and BindIndex 0x2C + 1 = 45.
void set_reply_index(std::vector<std::uint8_t>& reply, int i)
{
    reply[offsetof(ArtPollReply, NetSwitch)] = static_cast<std::uint8_t>((i >> 8) & 0x7F);
    reply[offsetof(ArtPollReply, SubSwitch)] = static_cast<std::uint8_t>((i >> 4) & 0x0F);
    reply[offsetof(ArtPollReply, SwIn)] = static_cast<std::uint8_t>(i & 0x0F);
    reply[offsetof(ArtPollReply, SwOut)] = static_cast<std::uint8_t>(i & 0x0F);
    reply[offsetof(ArtPollReply, BindIndex)] = static_cast<std::uint8_t>((i & 0xFF) + 1);
}

std::vector<std::uint8_t> art_poll()
{
    std::vector<std::uint8_t> p(14, 0);
    std::memcpy(p.data(), "Art-Net", 8);
    store_le16(p.data() + 8, 0x2000); // OpCode
    p[10] = 0;    // ProtVerHi
    p[11] = 14;   // ProtVerLo
    p[12] = 0x02; // Flags: reply on change
    p[13] = 0x10; // DiagPriority
    return p;
}

// Fills all 18 bytes: ID 8, opcode 2, delay 8. ArtNetParser reads the same layout back as
// ArtOemVfpsNs.
void timing_record(std::uint64_t ns, std::uint8_t out[18])
{
    std::memcpy(out, "Art-Net", 8);
    store_le16(out + 8, 0x00FE); // OpCode ArtOemVfpsNs
    store_le64(out + 10, ns);
}

} // namespace wire
} // namespace corvid
