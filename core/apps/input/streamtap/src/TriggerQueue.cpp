/*
 * A ring of triggers behind one mutex: push appends after the newest and take removes from the
 * oldest, each under the lock.
 */
#include "TriggerQueue.h"

TriggerQueue::TriggerQueue(std::size_t capacity) : ring_(capacity ? capacity : 1) {}

bool TriggerQueue::push(Trigger trigger, bool* wake)
{
    std::lock_guard<std::mutex> g(mutex_);
    *wake = size_ == 0;
    if (size_ == ring_.size())
        return false;
    // With 4 slots, first_ 3 and size_ 2, the new trigger goes into slot 1.
    ring_[(first_ + size_) % ring_.size()] = trigger;
    ++size_;
    return true;
}

bool TriggerQueue::take(std::vector<Trigger>& out, std::size_t most)
{
    std::lock_guard<std::mutex> g(mutex_);
    for (; most > 0 && size_ > 0; --most, --size_) {
        out.push_back(ring_[first_]);
        first_ = (first_ + 1) % ring_.size();
    }
    return size_ > 0;
}
