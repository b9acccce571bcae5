// libFuzzer entry for the parser (built only with clang).
#include <corvid/ArtNetParser.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ArtNetParser parser;
    parser.on_artdmx = [](ArtDmx& d) { (void)d.Data[d.Length > 0 ? d.Length - 1 : 0]; };
    parser.on_artpollreply = [](ArtPollReply& r) { (void)r.ShortName[17]; };
    parser.on_artpoll = [](ArtPoll&) {};
    parser.on_trigger = [](ArtTrigger&) {};
    parser.on_artoemvfps = [](ArtOemVfps&) {};
    parser.on_artoemvfpsns = [](ArtOemVfpsNs&) {};
    parser.on_unknown = [](ArtHeader&) {};
    parser.on_error = [](const std::error_code&) {};
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::error_code ec;
    parser.parse(in, ec);
    return 0;
}
