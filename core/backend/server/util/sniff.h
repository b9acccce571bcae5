#pragma once

// Content-type detection by the standard MIME sniffing rules for a resource of
// unknown type (with the HTML and XML checks), over the bytes given.

#include <string>
#include <string_view>

namespace vx::sniff {

// Size of the buffer the rules look at.
constexpr std::size_t kSniffLen = 512;

// The content type of data (only its first kSniffLen bytes are looked at).
std::string contentType(std::string_view data);

} // namespace vx::sniff
