/*
 * Supplies the starting inputs for fuzzing and the check applied to each mutated input. The check
 * installs callbacks that count and inspect the records, parses the input from memory, and then
 * compares the final error code and the packet count with what was seen. A fault found inside a
 * callback is kept and reported once the parse has returned, ahead of the later checks.
 */
#include "parser_fuzz_target.h"

#include "artnet_fixtures.h"

#include <cstring>
#include <sstream>

namespace parser_fuzz {

std::vector<std::string> seeds()
{
    fixtures::PollReplyFields f;
    // 18 characters fill the short name completely, leaving no room for a closing NUL, so the
    // check on ShortName[17] is put to use from the start.
    f.short_name = std::string(18, 'S');
    return {
        fixtures::cue_file(12, 24),
        fixtures::dmx(1, 1, 512, 0) + fixtures::dmx(2, 2, 600, 1) + fixtures::dmx(3, 3, 0),
        fixtures::poll_reply(f),
        fixtures::poll_reply(f).substr(0, 40),
        fixtures::poll() + fixtures::trigger(1, 2, 3) + fixtures::vfps(40) + fixtures::vfpsns(1),
        fixtures::header(0x1234) + fixtures::header(0x5000),
    };
}

std::string check(ArtNetParser& parser, const std::string& input, bool with_callbacks)
{
    int delivered = 0;
    std::string fault;
    auto fail = [&fault](const std::string& what) {
        // Keeps only the first fault, as later ones may merely follow from it.
        if (fault.empty())
            fault = what;
    };
    if (with_callbacks) {
        parser.on_artdmx = [&](ArtDmx& d) {
            ++delivered;
            if (d.Length > 512)
                fail("ArtDmx of " + std::to_string(d.Length) + " slots delivered");
            // Slots past Length must be zero, or a short packet would show values left over from a
            // longer one.
            for (unsigned i = d.Length; i < sizeof d.Data; ++i)
                if (d.Data[i] != 0)
                    return fail("ArtDmx slot " + std::to_string(i) + " beyond its Length is not 0");
        };
        parser.on_artpollreply = [&](ArtPollReply& r) {
            ++delivered;
            if (r.ShortName[17] != '\0' || r.LongName[63] != '\0' || r.NodeReport[63] != '\0')
                fail("ArtPollReply text without its closing NUL");
        };
        parser.on_artpoll = [&](ArtPoll&) { ++delivered; };
        parser.on_trigger = [&](ArtTrigger&) { ++delivered; };
        parser.on_artoemvfps = [&](ArtOemVfps&) { ++delivered; };
        parser.on_artoemvfpsns = [&](ArtOemVfpsNs&) { ++delivered; };
        parser.on_unknown = [&](ArtHeader& h) {
            ++delivered;
            if (std::memcmp(h.ID, "Art-Net", 8) != 0)
                fail("unknown packet delivered without the Art-Net ID");
        };
        parser.on_error = [&](const std::error_code& e) {
            if (e.value() != 4)
                fail("error callback with value " + std::to_string(e.value()));
        };
    } else {
        // The caller may reuse one parser, and callbacks set by an earlier call refer to local
        // variables that no longer exist. Clearing all eight keeps them from running.
        parser.on_artdmx = nullptr;
        parser.on_artpollreply = nullptr;
        parser.on_artpoll = nullptr;
        parser.on_trigger = nullptr;
        parser.on_artoemvfps = nullptr;
        parser.on_artoemvfpsns = nullptr;
        parser.on_unknown = nullptr;
        parser.on_error = nullptr;
    }
    std::istringstream in(input);
    std::error_code ec;
    parser.parse(in, ec);
    if (!fault.empty())
        return fault;
    // 0, 2 and 3 are the ways a stream may end; 1 means a missing file and 4 goes to the error
    // callback instead.
    if (ec.value() != 0 && ec.value() != 2 && ec.value() != 3)
        return "parse ended with error value " + std::to_string(ec.value());
    // Fewer deliveries than counted packets are fine, since a packet without a callback is counted
    // as well.
    if (delivered > parser.packet_count)
        return std::to_string(delivered) + " records delivered, " + std::to_string(parser.packet_count) +
               " counted";
    if (input.empty() && ec.value() != 2)
        return "an empty stream ended with error value " + std::to_string(ec.value());
    return {};
}

} // namespace parser_fuzz
