/*
 * Parses integers and booleans strictly: the whole text must match, and the result is stored only
 * on success.
 */
#include "util/strconv.h"

#include "util/format.h"

#include <limits>

namespace vx::strconv {

Error atoi(const std::string &text, int32_t &out) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) return errorf("strconv.Atoi: parsing %q: invalid syntax", text);
    int64_t value = 0;
    bool range = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return errorf("strconv.Atoi: parsing %q: invalid syntax", text);
        // After an overflow the digits are no longer added up but still checked, so "99999999999x"
        // is a syntax error and not a range error.
        if (!range) {
            value = value * 10 + (c - '0');
            // One above the maximum is let through because the sign is applied later:
            // "-2147483648" is valid, while "2147483648" fails the check below.
            if (value > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) range = true;
        }
    }
    if (negative) value = -value;
    if (range || value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min())
        return errorf("strconv.Atoi: parsing %q: value out of range", text);
    out = static_cast<int32_t>(value);
    return {};
}

Error parseBool(const std::string &text, bool &out) {
    static const char *const yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char *const no[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (const char *y : yes)
        if (text == y) {
            out = true;
            return {};
        }
    for (const char *n : no)
        if (text == n) {
            out = false;
            return {};
        }
    // Only the listed spellings count; "tRUE" or " true" ends here.
    return errorf("strconv.ParseBool: parsing %q: invalid syntax", text);
}

} // namespace vx::strconv
