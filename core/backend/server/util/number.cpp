/*
 * Converts strict decimal text to a 32-bit integer, leaving `out` untouched on failure.
 */
#include "util/number.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace vx {

bool parseInt32(const std::string &text, int32_t &out) {
    const std::size_t digits = text.size() - (!text.empty() && text[0] == '-' ? 1 : 0);
    // Ten digits always fit a long long; 4294967296 passes here and fails the range test below.
    if (digits == 0 || digits > 10) return false;
    // strtoll would also accept leading spaces or "+", so digits are checked first.
    for (std::size_t i = text.size() - digits; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
}

} // namespace vx
