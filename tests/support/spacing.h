#pragma once
// Whether frames kept the spacing of their schedule, judged so that a busy
// machine's stalls do not decide it. For every two frames at least `apartMs` apart
// on the schedule: the ratio of their distance on arrival to their distance on the
// schedule. Two frames that both came on time give 1; a sender that keeps its own
// pace gives that pace for every pair (2 at half speed, 0.5 at double speed, 0 when
// it does not wait). A stall delays single frames and bunches those due during it,
// which moves the ratios of the pairs they are in; a sender that catches up on its
// own schedule is on time again after it. So a sender on time has pairs near 1
// unless no two frames that far apart both came on time.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace testsupport {

struct Spacing {
    std::vector<double> ratios; // one per pair of frames far enough apart

    // Pairs that kept the spacing: ratio within [0.8, 1.3].
    std::size_t kept() const {
        return static_cast<std::size_t>(
            std::count_if(ratios.begin(), ratios.end(), [](double r) { return r >= 0.8 && r <= 1.3; }));
    }
    double median() const {
        if (ratios.empty()) return 0;
        std::vector<double> v = ratios;
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    }
};

// arrivalMs[k] and dueMs[k]: frame k's arrival and due time, each from any origin.
inline Spacing spacing(const std::vector<double> &arrivalMs, const std::vector<double> &dueMs, double apartMs) {
    Spacing s;
    const std::size_t n = std::min(arrivalMs.size(), dueMs.size());
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t k = j + 1; k < n; ++k)
            if (dueMs[k] - dueMs[j] >= apartMs)
                s.ratios.push_back((arrivalMs[k] - arrivalMs[j]) / (dueMs[k] - dueMs[j]));
    return s;
}

} // namespace testsupport
