#include "http/body_budget.h"

#include "util/app.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace vx::http {
namespace detail {

thread_local bool t_paced = false;
thread_local bool t_chargeReads = false;
thread_local bool t_budgetRefused = false;
thread_local const std::atomic<bool> *t_stopping = nullptr;
thread_local std::chrono::milliseconds t_bodyGrace{kBodyGraceSeconds * 1000};

namespace {

// The memory that in-memory request bodies hold together, shared by every
// connection of the process. A request is charged for the bytes of its body
// as they arrive and gives them back when it is done. One that finds no room
// waits only while bodies read in whole (which give theirs back without
// asking for more) hold enough to make room, and never under the API lock:
// holders that still read could otherwise wait for each other.
class BodyBudget {
public:
    // Charges n bytes to this thread's request; false when there is no room
    // and none to be had (or `stop` is set, or the read deadline passes).
    bool charge(std::size_t n, const std::atomic<bool> *stop) {
        std::unique_lock<std::mutex> l(m_);
        for (;;) {
            if (free_ >= n) {
                free_ -= n;
                t_held += n;
                if (t_complete) completeHeld_ += n;
                return true;
            }
            if (free_ + completeHeld_ < n || app::holdsApiLock() || (stop && stop->load())) return false;
            if (t_readDeadline != std::chrono::steady_clock::time_point{} &&
                std::chrono::steady_clock::now() >= t_readDeadline)
                return false;
            cv_.wait_for(l, std::chrono::milliseconds(100));
        }
    }
    // This thread's body has been read in whole.
    void complete() {
        if (t_complete) return;
        std::lock_guard<std::mutex> g(m_);
        completeHeld_ += t_held;
        t_complete = true;
    }
    // Gives back everything this thread holds.
    void releaseAll() {
        if (t_held == 0) {
            t_complete = false;
            return;
        }
        {
            std::lock_guard<std::mutex> g(m_);
            free_ += t_held;
            if (t_complete) completeHeld_ -= t_held;
        }
        t_held = 0;
        t_complete = false;
        cv_.notify_all();
    }

    std::size_t inUse() {
        std::lock_guard<std::mutex> g(m_);
        return kBodyMemoryBytes - free_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::size_t free_ = kBodyMemoryBytes;
    std::size_t completeHeld_ = 0;
    static thread_local std::size_t t_held;
    static thread_local bool t_complete;
};
thread_local std::size_t BodyBudget::t_held = 0;
thread_local bool BodyBudget::t_complete = false;

BodyBudget &bodyBudget() {
    static BodyBudget b;
    return b;
}

} // namespace

bool charge(std::size_t n) { return bodyBudget().charge(n, t_stopping); }
void bodyComplete() { bodyBudget().complete(); }
void releaseBody() { bodyBudget().releaseAll(); }

bool paceReceived(std::size_t n) {
    if (!t_paced) return true;
    const auto now = std::chrono::steady_clock::now();
    t_readDeadline = std::min(t_readDeadline + std::chrono::microseconds(
                                                   static_cast<long long>(n) * 1000000LL /
                                                   static_cast<long long>(kMinBodyBytesPerSecond)),
                              now + std::chrono::seconds(kBodyCreditSeconds));
    if (t_chargeReads && !charge(n)) {
        t_budgetRefused = true;
        return false;
    }
    return true;
}

} // namespace detail

std::size_t bodyMemoryInUse() { return detail::bodyBudget().inUse(); }

} // namespace vx::http
