#pragma once

#include <corvid/ArtNet.h>

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <system_error>

// Finds Art-Net packets in a byte stream (a cue file, or one datagram wrapped as a
// stream) and hands each to the callback of its type. Errors come back in the error
// code, of the category named "ArtNet Parser: ":
//   1 input file not found, 2 unexpected end of input, 3 no Art-Net header found,
//   4 ArtDmx Length above 512 (only through on_error; parsing goes on).
class ArtNetParser
{
public:
    std::function<void(ArtPoll&)> on_artpoll;
    std::function<void(ArtPollReply&)> on_artpollreply;
    std::function<void(ArtDmx&)> on_artdmx;
    std::function<void(ArtOemVfps&)> on_artoemvfps;
    std::function<void(ArtOemVfpsNs&)> on_artoemvfpsns;
    std::function<void(ArtTrigger&)> on_trigger;
    std::function<void(ArtHeader&)> on_unknown;
    std::function<void(const std::error_code&)> on_error;

    // Packets dispatched so far; inside a callback the 0-based index of the packet.
    std::int32_t packet_count;

    ArtNetParser();
    ArtNetParser(const ArtNetParser&) = delete;
    ArtNetParser& operator=(const ArtNetParser&) = delete;

    void parse(std::istream& in, std::error_code& ec);
    void parse(const char* path, std::error_code& ec);

    // Ends the parse in progress after the packet whose callback is running.
    void stop();

    // Turns a parsed ArtDmx (Length in host order) back into wire order.
    static void convert_to_raw(ArtDmx& dmx);

    // Called for every OpCode the parser does not know; the default hands the header
    // to on_unknown and reads nothing more.
    virtual void parse_unknown(ArtHeader& header, std::istream& in, std::error_code& ec);

private:
    static constexpr std::uint32_t buffer_size = 512;

    bool populate_buffer(std::istream& in, std::error_code& ec);
    void fill_buffer_without_check(std::istream& in);
    bool search(std::istream& in, std::error_code& ec);
    bool copy_with_populate(void* dest, std::uint32_t n, std::istream& in, std::error_code& ec);

    void parse_artpoll(ArtHeader& header, std::istream& in, std::error_code& ec);
    void parse_artpollreply(ArtHeader& header, std::istream& in, std::error_code& ec);
    void parse_artdmx(ArtHeader& header, std::istream& in, std::error_code& ec);
    void parse_artoemvfps(ArtHeader& header, std::istream& in, std::error_code& ec);
    void parse_artoemvfpsns(ArtHeader& header, std::istream& in, std::error_code& ec);
    void parse_trigger(ArtHeader& header, std::istream& in, std::error_code& ec);

    bool running_;
    std::uint32_t position_;
    std::uint32_t match_count_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::uint32_t buffer_count_;
    std::unique_ptr<std::uint8_t[]> id_;
};

std::uint16_t swap_word(std::uint16_t value);
// Universe counted from 1 to the three address bytes, bit 7 set in each.
void universe_to_addr(std::uint16_t universe, std::uint8_t& sub_uni, std::uint8_t& subnet,
                      std::uint8_t& net);
std::uint16_t addr_to_universe(std::uint8_t sub_uni, std::uint8_t subnet, std::uint8_t net);
