/*
 * Scans a byte stream for the eight ID bytes, reads the opcode behind them and passes control to
 * the method for that opcode, which copies the body into a zeroed record and calls its callback.
 * search and copy_with_populate share one 512-byte buffer and its read position, and both carry on
 * across a refill, so a packet may straddle two buffers. Bytes that no method consumes are passed
 * over by the next search. Once an ID has been found, reaching the end of the stream between
 * packets is no error, but reaching it while a body is being copied is.
 */
#include <corvid/ArtNetParser.h>

#include <corvid/byte_order.h>
#include <corvid/regular_file.h>

#include <cstring>
#include <istream>
#include <string>

namespace {
namespace errc {

// The values double as indexes into err_msg, so both lists must keep the same order.
enum artnet_parser_errc {
    no_error = 0,
    input_file_not_found = 1,
    unexpected_end_of_input = 2,
    header_not_found = 3,
    data_buffer_oversized = 4,
};

const char* const err_msg[] = {
    "No error",
    "Input file not found",
    "Unexpected end of input buffer",
    "ArtNet header not found",
    "ArtNet data buffer oversized",
};

std::string error_message(int value)
{
    // The bound follows the table's size; a negative value or one from 5 up gets the "Unknown
    // error" text with its number.
    if (value >= 0 && value < static_cast<int>(sizeof err_msg / sizeof err_msg[0]))
        return err_msg[value];
    return "Unknown error " + std::to_string(value);
}

class artnet_parser_error_category : public std::error_category
{
public:
    const char* name() const noexcept override { return "ArtNet Parser: "; }
    std::string message(int value) const override { return error_message(value); }

    static const artnet_parser_error_category& get()
    {
        // Error codes compare their categories by address, so all codes must refer to this single
        // instance.
        static const artnet_parser_error_category instance;
        return instance;
    }
};

std::error_code make(artnet_parser_errc e)
{
    return std::error_code(static_cast<int>(e), artnet_parser_error_category::get());
}

} // namespace errc

// 'A' occurs only at the start, which lets search restart after a mismatch by looking at just the
// current byte.
const std::uint8_t artnet_id[8] = {'A', 'r', 't', '-', 'N', 'e', 't', 0};

} // namespace

ArtNetParser::ArtNetParser()
    : packet_count(0),
      running_(false),
      position_(0),
      match_count_(0),
      buffer_(new std::uint8_t[buffer_size]()),
      buffer_count_(0),
      id_(new std::uint8_t[8]())
{
}

// Discards whatever was unread, so callers first use up or copy the remaining bytes. At the end of
// the stream buffer_count_ becomes 0.
void ArtNetParser::fill_buffer_without_check(std::istream& in)
{
    position_ = 0;
    in.read(reinterpret_cast<char*>(buffer_.get()), buffer_size);
    const std::streamsize got = in.gcount();
    buffer_count_ = got > 0 ? static_cast<std::uint32_t>(got) : 0;
}

bool ArtNetParser::populate_buffer(std::istream& in, std::error_code& ec)
{
    fill_buffer_without_check(in);
    // A short last read also puts the stream in a failed state, so failure counts as an error only
    // when no byte arrived.
    if (!in && buffer_count_ == 0) {
        ec = errc::make(errc::unexpected_end_of_input);
        return false;
    }
    return true;
}

// Copies n bytes from the buffer, refilling it at most once, so n may exceed the unread bytes by
// no more than 512. With 3 bytes unread and n = 8 it copies 3, refills, copies 5 and leaves
// position_ at 5. On failure dest may already be partly written.
bool ArtNetParser::copy_with_populate(void* dest, std::uint32_t n, std::istream& in,
                                      std::error_code& ec)
{
    auto* out = static_cast<std::uint8_t*>(dest);
    const std::uint32_t available = buffer_count_ - position_;
    if (available >= n) {
        if (n)
            std::memcpy(out, buffer_.get() + position_, n);
        position_ += n;
        return true;
    }
    if (available)
        std::memcpy(out, buffer_.get() + position_, available);
    position_ = buffer_count_;
    if (!populate_buffer(in, ec))
        return false;
    const std::uint32_t rest = n - available;
    // The stream read returns fewer than 512 bytes only at its end or on failure, so another
    // refill could not supply the missing bytes.
    if (buffer_count_ < rest) {
        position_ = buffer_count_;
        ec = errc::make(errc::unexpected_end_of_input);
        return false;
    }
    std::memcpy(out + available, buffer_.get(), rest);
    position_ = rest;
    return true;
}

// Returns true with position_ just past the ID, or false once the buffer is used up. match_count_
// is kept between calls: if "Art-" ends one buffer, the search expects 'N' as the first byte of
// the next.
bool ArtNetParser::search(std::istream&, std::error_code&)
{
    while (position_ < buffer_count_) {
        const std::uint8_t b = buffer_[position_++];
        if (b == artnet_id[match_count_]) {
            id_[match_count_++] = b;
            if (match_count_ == sizeof artnet_id) {
                match_count_ = 0;
                return true;
            }
        } else if (b == artnet_id[0]) {
            // The byte that broke a partial match may start the next ID.
            id_[0] = b;
            match_count_ = 1;
        } else {
            match_count_ = 0;
        }
    }
    return false;
}

void ArtNetParser::parse(const char* path, std::error_code& ec)
{
    // A null path is reported in the same way as a file that cannot be opened.
    const int fd = path ? corvid::open_regular(path) : -1;
    if (fd < 0) {
        ec = errc::make(errc::input_file_not_found);
        return;
    }
    corvid::FdStreamBuf buf(fd);
    std::istream file(&buf);
    parse(file, ec);
}

// ec must be clear on entry: nothing here resets it, and a code already set ends the loop before
// the first search.
void ArtNetParser::parse(std::istream& in, std::error_code& ec)
{
    running_ = true;
    bool header_found = false;

    const bool filled = populate_buffer(in, ec);
    // Drops a partial ID left over from an earlier parse, which must not join up with this
    // stream's first bytes.
    match_count_ = 0;
    packet_count = 0;
    if (!filled) {
        running_ = false;
        return;
    }

    for (;;) {
        if (ec)
            break;
        if (!search(in, ec)) {
            // Uses the unchecked fill because running out of data between packets is a normal end,
            // not an error.
            fill_buffer_without_check(in);
            if (buffer_count_ == 0)
                break;
            continue;
        }
        header_found = true;

        ArtHeader header;
        std::memcpy(header.ID, id_.get(), sizeof header.ID);
        std::uint8_t op[2];
        if (!copy_with_populate(op, 2, in, ec))
            break;
        // The header keeps the opcode's wire bytes, while the switch uses the value decoded from
        // them.
        std::memcpy(&header.OpCode, op, 2);
        const std::uint16_t opcode = corvid::load_le16(op);

        switch (opcode) {
        case OpPoll:
            parse_artpoll(header, in, ec);
            break;
        case OpPollReply:
            parse_artpollreply(header, in, ec);
            break;
        case OpDmx:
            parse_artdmx(header, in, ec);
            break;
        case OpOemVfps:
            parse_artoemvfps(header, in, ec);
            break;
        case OpOemVfpsNs:
            parse_artoemvfpsns(header, in, ec);
            break;
        case OpTrigger:
            parse_trigger(header, in, ec);
            break;
        default:
            parse_unknown(header, in, ec);
            break;
        }

        // Counted after the callback, so the callback still sees the index of its own packet. A
        // packet whose body was cut short is counted too; the loop then ends at the ec check.
        ++packet_count;
        if (!running_ || buffer_count_ == 0)
            break;
    }

    if (!header_found && !ec)
        ec = errc::make(errc::header_not_found);
    running_ = false;
}

void ArtNetParser::stop()
{
    running_ = false;
}

// Length is the only field parse_artdmx converted. Swapping is its own inverse: 512 (0x0200)
// becomes 0x0002, and a second call would turn it back.
void ArtNetParser::convert_to_raw(ArtDmx& dmx)
{
    dmx.Length = swap_word(dmx.Length);
}

void ArtNetParser::parse_unknown(ArtHeader& header, std::istream&, std::error_code&)
{
    if (on_unknown)
        on_unknown(header);
}

void ArtNetParser::parse_artpoll(ArtHeader& header, std::istream& in, std::error_code& ec)
{
    // Without a callback the body stays unread and the next search runs over it.
    if (!on_artpoll)
        return;
    ArtPoll poll;
    std::memset(&poll, 0, sizeof poll);
    poll.header = header;
    if (!copy_with_populate(&poll.ProtVerHi, sizeof poll - sizeof(ArtHeader), in, ec))
        return;
    on_artpoll(poll);
}

void ArtNetParser::parse_artpollreply(ArtHeader& header, std::istream& in, std::error_code& ec)
{
    if (!on_artpollreply)
        return;
    ArtPollReply reply;
    std::memset(&reply, 0, sizeof reply);
    reply.header = header;
    // The rest of the datagram: what the last read delivered minus the header,
    // computed signed and kept within the record.
    constexpr std::int64_t body = sizeof(ArtPollReply) - sizeof(ArtHeader);
    // 10 is the header's size. A 207-byte reply alone in the stream gives 197, and the fields
    // beyond those bytes stay zero.
    std::int64_t length = static_cast<std::int64_t>(buffer_count_) - 10;
    if (length < 0)
        length = 0;
    if (length > body)
        length = body;
    auto* dest = reinterpret_cast<std::uint8_t*>(&reply) + sizeof(ArtHeader);
    if (!copy_with_populate(dest, static_cast<std::uint32_t>(length), in, ec))
        return;
    reply.VersInfo = corvid::load_be16(&reply.VersInfo);
    reply.Oem = corvid::load_be16(&reply.Oem);
    reply.NumPorts = corvid::load_be16(&reply.NumPorts);
    // A sender may fill a text field to its last byte, so that byte is overwritten to end the
    // string for the callback.
    reply.ShortName[sizeof reply.ShortName - 1] = '\0';
    reply.LongName[sizeof reply.LongName - 1] = '\0';
    reply.NodeReport[sizeof reply.NodeReport - 1] = '\0';
    on_artpollreply(reply);
}

void ArtNetParser::parse_artdmx(ArtHeader& header, std::istream& in, std::error_code& ec)
{
    ArtDmx dmx;
    std::memset(&dmx, 0, sizeof dmx);
    dmx.header = header;
    // The 8 bytes run from ProtVerHi through Length; Data can be read only once Length is known.
    if (!copy_with_populate(&dmx.ProtVerHi, 8, in, ec))
        return;
    dmx.Length = corvid::load_be16(&dmx.Length);
    // Checked before the copy, since a 16-bit Length can reach 65535 and would overrun Data. ec
    // stays clear, so the parse continues with a search from the unread data.
    if (dmx.Length > sizeof dmx.Data) {
        if (on_error)
            on_error(errc::make(errc::data_buffer_oversized));
        return;
    }
    // The data is consumed even without a callback, so the next search starts behind it.
    if (!copy_with_populate(dmx.Data, dmx.Length, in, ec))
        return;
    if (on_artdmx)
        on_artdmx(dmx);
}

void ArtNetParser::parse_artoemvfps(ArtHeader& header, std::istream& in, std::error_code& ec)
{
    ArtOemVfps vfps;
    std::memset(&vfps, 0, sizeof vfps);
    vfps.header = header;
    // delay is left in its little-endian wire order for the callback.
    if (!copy_with_populate(&vfps.delay, sizeof vfps.delay, in, ec))
        return;
    if (on_artoemvfps)
        on_artoemvfps(vfps);
}

void ArtNetParser::parse_artoemvfpsns(ArtHeader& header, std::istream& in, std::error_code& ec)
{
    ArtOemVfpsNs vfps;
    std::memset(&vfps, 0, sizeof vfps);
    vfps.header = header;
    if (!copy_with_populate(&vfps.delay, sizeof vfps.delay, in, ec))
        return;
    if (on_artoemvfpsns)
        on_artoemvfpsns(vfps);
}

void ArtNetParser::parse_trigger(ArtHeader& header, std::istream& in, std::error_code& ec)
{
    ArtTrigger trigger;
    std::memset(&trigger, 0, sizeof trigger);
    trigger.header = header;
    // Reads ProtVer through SubKey only. Data stays zero in the record, and its bytes on the wire
    // are left to the next search.
    if (!copy_with_populate(&trigger.ProtVer, 8, in, ec))
        return;
    trigger.ProtVer = corvid::load_be16(&trigger.ProtVer);
    trigger.OemCode = corvid::load_be16(&trigger.OemCode);
    if (on_trigger)
        on_trigger(trigger);
}

std::uint16_t swap_word(std::uint16_t value)
{
    return static_cast<std::uint16_t>((value << 8) | (value >> 8));
}

// Universe 300 becomes 299 = 0x12B, giving sub_uni 0x8B, subnet 0x82 and net 0x81. Universe 0
// wraps to 0x7FFF, the same address as 32768.
void universe_to_addr(std::uint16_t universe, std::uint8_t& sub_uni, std::uint8_t& subnet,
                      std::uint8_t& net)
{
    const unsigned v = (static_cast<unsigned>(universe) - 1u) & 0x7FFFu;
    sub_uni = static_cast<std::uint8_t>((v & 0x0F) | 0x80);
    subnet = static_cast<std::uint8_t>(((v >> 4) & 0x0F) | 0x80);
    net = static_cast<std::uint8_t>((v >> 8) | 0x80);
}

std::uint16_t addr_to_universe(std::uint8_t sub_uni, std::uint8_t subnet, std::uint8_t net)
{
    return static_cast<std::uint16_t>(((sub_uni | subnet << 4 | net << 8) & 0x7FFF) + 1);
}
