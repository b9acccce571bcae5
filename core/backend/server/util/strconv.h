#pragma once

// Decimal text to integers, with the error texts the server logs.

#include "util/error.h"

#include <cstdint>
#include <string>

namespace vx::strconv {

// Reads an optionally signed decimal integer that must fit in 32 bits. On
// failure `out` is unchanged and the error reads like
// `strconv.Atoi: parsing "x": invalid syntax` or `... value out of range`.
Error atoi(const std::string &text, int32_t &out);

// Reads "true" or "false" (also "1", "0", "t", "f", "TRUE", "True", ...).
Error parseBool(const std::string &text, bool &out);

} // namespace vx::strconv
