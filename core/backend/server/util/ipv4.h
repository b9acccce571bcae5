#pragma once

// IPv4 address texts as the API takes them from clients.

#include <string>

namespace vx {

// Checks an address text as an IPv4 address in plain dotted decimal; the
// IPv4-mapped IPv6 form is accepted too. On success `dotted` holds the
// dotted-decimal form, as it is stored and sent on.
bool ipv4Text(const std::string &text, std::string &dotted);

} // namespace vx
