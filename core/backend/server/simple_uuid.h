#pragma once

#include <string>

// Random identifier for uploaded files: 16 bytes from the kernel's cryptographic
// random source, upper-case hex in groups of 8-4-4-4-12 digits. No version or
// variant bits are set. Returns false and sets err when the random source fails.
namespace vx {

bool simple_uuid(std::string &out, std::string &err);

} // namespace vx
