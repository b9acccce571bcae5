#pragma once

// The server log: every line is "YYYY/MM/DD HH:MM:SS " (local time) followed by
// the message and a line break, sent to the system log as
// "<5>Mmm dd hh:mm:ss tag[pid]: line" (priority notice, facility 0). Until
// openSyslog succeeds, and whenever the log socket cannot be reached, lines go to
// standard error. Safe to use from any thread.

#include "util/format.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace vx::log {

// Longest text of a request that one log line carries.
constexpr std::size_t kClientTextMax = 2048;

// Text that came from a request, made safe for one log line: control
// characters become \n, \r, \t or \xHH, so a client cannot start a line of its
// own, and text beyond kClientTextMax bytes is cut, marked
// "...[cut, N bytes]" with the length of the whole text. Everything else
// (quotes, backslashes, percent signs, UTF-8) is kept as it is.
std::string clientText(std::string_view text);

// Connects to the system log (/dev/log) with the given tag; false when it cannot
// be reached, in which case lines keep going to standard error.
bool openSyslog(const std::string &tag);

// Writes one message unchanged (no formatting is applied to it).
void line(const std::string &message);

// Formats with the server's verbs (see format.h) and writes the result.
template <class... A>
void printf(Format fmt, const A &...args) {
    line(vx::format(fmt, args...));
}

// Writes the message and ends the process with status 1.
[[noreturn]] void fatalLine(const std::string &message);

template <class... A>
[[noreturn]] void fatalf(Format fmt, const A &...args) {
    fatalLine(vx::format(fmt, args...));
}

// For tests: send lines to this path (a unix datagram socket) instead of /dev/log.
void setSocketPathForTest(const std::string &path);

} // namespace vx::log
