#pragma once
// Art-Net records as the device sends them, byte for byte.

#include <cstdint>
#include <string>
#include <vector>

namespace corvid {
namespace wire {

// The four address bytes of 8 hex digits (most significant first); false when
// unreadable (the bytes are then 0).
bool address_bytes(const std::string& hex_ip, std::uint8_t out[4]);
// 8 hex digits as dotted text; "0.0.0.0" when unreadable.
std::string address_text(const std::string& hex_ip);
// The six bytes of 12 hex digits; zeros when unreadable.
void mac_bytes(const std::string& hex_mac, std::uint8_t out[6]);

// The 14-byte ArtPoll (protocol 14, reply on change, diagnostics priority 0x10).
std::vector<std::uint8_t> art_poll();
// The device's 239-byte ArtPollReply with one port that outputs from and inputs to the
// network; the index fields are those of universe index 0.
std::vector<std::uint8_t> art_poll_reply(const std::string& hex_ip, const std::string& hex_mac,
                                         std::uint16_t oem, std::uint16_t esta,
                                         const std::string& short_name,
                                         const std::string& long_name);
// Fills the index fields of a reply (NetSwitch, SubSwitch, SwIn, SwOut, BindIndex) for
// universe index i.
void set_reply_index(std::vector<std::uint8_t>& reply, int i);
// The 18-byte ArtOemVfpsNs timing record of a cue file.
void timing_record(std::uint64_t nanoseconds, std::uint8_t out[18]);

} // namespace wire
} // namespace corvid
