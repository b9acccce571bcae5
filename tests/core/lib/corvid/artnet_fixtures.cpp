/*
 * Assembles Art-Net packets byte by byte in std::string values. Each packet builder starts from
 * header() and appends its fields in wire order, so the order of the statements is the layout.
 * Multi-byte values are split by shifts, which gives the same bytes on hosts of either endianness.
 * cue_file() joins finished packets end to end with nothing between them.
 */
#include "artnet_fixtures.h"

namespace fixtures {

namespace {

void put16le(std::string& s, std::uint16_t v)
{
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}

void put16be(std::string& s, std::uint16_t v)
{
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v & 0xFF);
}

// Appends exactly `size` bytes, so the fields after it keep their offsets. "Peer node" in 18 bytes
// gets nine zeros; a text of 18 bytes or more is cut and has no terminating zero.
void put_text(std::string& s, const std::string& text, size_t size)
{
    std::string field = text.substr(0, size);
    field.resize(size, '\0');
    s += field;
}

} // namespace

std::string header(std::uint16_t opcode)
{
    std::string s("Art-Net", 7);
    // The zero is part of the eight-byte ID; the length 7 above leaves it out.
    s += '\0';
    put16le(s, opcode);
    return s;
}

std::string dmx(std::uint16_t port_address, std::uint8_t sequence, std::uint16_t length,
                std::uint8_t seed, std::uint8_t physical)
{
    std::string s = header(0x5000);
    s += '\0';
    s += static_cast<char>(14);
    s += static_cast<char>(sequence);
    s += static_cast<char>(physical);
    s += static_cast<char>(port_address & 0xFF);
    // The mask drops bit 15: port address 0x8123 goes out as 23 01.
    s += static_cast<char>((port_address >> 8) & 0x7F);
    put16be(s, length);
    for (std::uint16_t i = 0; i < length; ++i)
        s += static_cast<char>((seed + i) & 0xFF);
    return s;
}

std::string poll(std::uint8_t flags, std::uint8_t priority)
{
    std::string s = header(0x2000);
    s += '\0';
    s += static_cast<char>(14);
    s += static_cast<char>(flags);
    s += static_cast<char>(priority);
    return s;
}

std::string poll_reply(const PollReplyFields& f)
{
    std::string s = header(0x2100);
    for (auto b : f.ip)
        s += static_cast<char>(b);
    put16le(s, f.port);
    put16be(s, f.vers_info);
    s += static_cast<char>(f.net_switch);
    s += static_cast<char>(f.sub_switch);
    put16be(s, f.oem);
    s += '\0';                                  // UbeaVersion
    s += static_cast<char>(0xD0);               // Status1
    put16le(s, f.esta_man);
    put_text(s, f.short_name, 18);
    put_text(s, f.long_name, 64);
    put_text(s, f.node_report, 64);
    put16be(s, f.num_ports);
    // The explicit lengths matter here: without them the constructor would stop at the first zero
    // byte.
    s += std::string("\x80\0\0\0", 4);          // PortTypes
    s += std::string("\0\0\0\0", 4);            // GoodInput
    s += std::string("\x80\0\0\0", 4);          // GoodOutput
    s += std::string("\0\0\0\0", 4);            // SwIn
    s += std::string("\x03\0\0\0", 4);          // SwOut
    s += std::string(3, '\0');                  // SwVideo, SwMacro, SwRemote
    s += std::string(3, '\0');                  // Spare
    s += static_cast<char>(f.style);
    for (auto b : f.mac)
        s += static_cast<char>(b);
    for (auto b : f.ip)                         // BindIp
        s += static_cast<char>(b);
    s += static_cast<char>(f.bind_index);
    s += static_cast<char>(0x08);               // Status2
    // Zero fill that brings the reply to 239 bytes.
    s += std::string(26, '\0');
    return s;
}

std::string trigger(std::uint16_t oem, std::uint8_t key, std::uint8_t subkey)
{
    std::string s = header(0x9900);
    put16be(s, 14);
    s += '\0';
    s += '\0';
    put16be(s, oem);
    s += static_cast<char>(key);
    s += static_cast<char>(subkey);
    s += std::string(512, '\x5a');
    return s;
}

std::string vfps(std::uint32_t ms)
{
    std::string s = header(0x00FF);
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>((ms >> (8 * i)) & 0xFF);
    return s;
}

std::string vfpsns(std::uint64_t ns)
{
    std::string s = header(0x00FE);
    for (int i = 0; i < 8; ++i)
        s += static_cast<char>((ns >> (8 * i)) & 0xFF);
    return s;
}

// Sequence and seed are the low byte of i, so packet 256 repeats those of packet 0, while the port
// address cycles through 0 to 3. A count of 0 gives an empty string.
std::string cue_file(int count, std::uint16_t slots)
{
    std::string s;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            s += vfpsns(40000000u);
        s += dmx(static_cast<std::uint16_t>(i % 4), static_cast<std::uint8_t>(i), slots,
                 static_cast<std::uint8_t>(i));
    }
    return s;
}

} // namespace fixtures
