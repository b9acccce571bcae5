#pragma once

// The parser under mutated input: the invariants a consumer relies on, and the
// fixtures a run starts from. Shared by the bounded test and the fuzzer.

#include <corvid/ArtNetParser.h>

#include <string>
#include <vector>

namespace parser_fuzz {

// Realistic streams: a cue file, several ArtDmx, a poll reply (whole and cut
// off), the other packet types and unknown OpCodes.
std::vector<std::string> seeds();

// Parses `input` (with every callback set, or none) and answers "" when the
// records delivered and the error code are what a consumer may rely on.
std::string check(ArtNetParser& parser, const std::string& input, bool with_callbacks);

} // namespace parser_fuzz
