#pragma once
// Numbers read from outside (JSON, cue files) converted without undefined overflow.

#include <cmath>
#include <limits>
#include <type_traits>

namespace corvid {

// A double as a signed integer: truncated toward zero, saturated at the type's range
// ends, NaN as 0.
template <class T>
T saturating_cast(double v)
{
    static_assert(std::is_integral<T>::value && std::is_signed<T>::value, "signed integers only");
    // -min is 2^digits, exact as a double; [-2^digits, 2^digits) truncates into range.
    constexpr double limit = -static_cast<double>(std::numeric_limits<T>::min());
    if (std::isnan(v))
        return 0;
    if (v >= limit)
        return std::numeric_limits<T>::max();
    if (v < -limit)
        return std::numeric_limits<T>::min();
    return static_cast<T>(v);
}

} // namespace corvid
