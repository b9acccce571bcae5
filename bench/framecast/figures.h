#pragma once

// Figures shared by the player benchmarks.

#include <algorithm>
#include <cstdint>
#include <vector>

namespace fcbench {

// The p-quantile (0..1) of the values, nearest rank below; 0 for none.
inline double percentile(std::vector<std::int64_t> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))]);
}

} // namespace fcbench
