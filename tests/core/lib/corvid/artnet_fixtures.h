#pragma once

// Builders of Art-Net packets in wire form, written from the Art-Net standard's
// layout (not from the library's records), for the parser tests.

#include <cstdint>
#include <string>
#include <vector>

namespace fixtures {

std::string header(std::uint16_t opcode);
// ArtDmx for a 15-bit port-address with `length` slots; slot i holds (seed + i) & 0xFF.
std::string dmx(std::uint16_t port_address, std::uint8_t sequence, std::uint16_t length,
                std::uint8_t seed = 0, std::uint8_t physical = 0);
std::string poll(std::uint8_t flags = 0x02, std::uint8_t priority = 0x10);
struct PollReplyFields
{
    std::uint8_t ip[4] = {10, 66, 0, 2};
    std::uint16_t port = 6454;
    std::uint16_t vers_info = 0x0102;
    std::uint8_t net_switch = 0x01;
    std::uint8_t sub_switch = 0x02;
    std::uint16_t oem = 0x1234;
    std::uint16_t esta_man = 0x7FF0;
    std::string short_name = "Peer node";
    std::string long_name = "Peer node for tests";
    std::string node_report = "#0001 [0000] ok";
    std::uint16_t num_ports = 1;
    std::uint8_t mac[6] = {0x02, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5};
    std::uint8_t style = 0;
    std::uint8_t bind_index = 1;
};
std::string poll_reply(const PollReplyFields& f);
std::string trigger(std::uint16_t oem, std::uint8_t key, std::uint8_t subkey);
std::string vfps(std::uint32_t ms);
std::string vfpsns(std::uint64_t ns);

// A cue file: `count` ArtDmx packets of `slots` slots, each after the first preceded
// by an ArtOemVfpsNs record of 40 ms.
std::string cue_file(int count, std::uint16_t slots);

} // namespace fixtures
