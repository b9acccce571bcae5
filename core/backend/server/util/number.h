#pragma once

#include <cstdint>
#include <string>

namespace vx {

// A decimal integer text (optional "-", then digits only) as a 32-bit value;
// false when it is not one or does not fit.
bool parseInt32(const std::string &text, int32_t &out);

} // namespace vx
