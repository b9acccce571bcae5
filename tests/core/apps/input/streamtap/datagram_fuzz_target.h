#pragma once

// The recorder's handling of received datagrams under mutated input. An input
// is the DMX control settings and then a run of steps: datagrams (with the
// time since the one before), grab, stop and new settings. A recorder engine
// in this process (in a network namespace of its own, so nothing leaves it)
// takes the datagrams through its receive path, and what it does is compared
// with the recording and trigger rules: the recording state and its status
// text, the cue file byte for byte (datagrams and timing records), the latest
// recording's text, the record control channel, the triggers of ArtTrigger and
// of the DMX control channels, and the poll answers sent to the poller.

#include <string>
#include <vector>

namespace streamtap_fuzz {

// Moves this thread (and the threads it starts later) into a network namespace
// of its own with only its loopback up; false when that cannot be done, and
// then nothing may be run.
bool isolateNetwork(std::string& why);

std::vector<std::string> datagramSeeds();
std::vector<std::string> datagramTokens();
std::string checkDatagrams(const std::string& input);

} // namespace streamtap_fuzz
