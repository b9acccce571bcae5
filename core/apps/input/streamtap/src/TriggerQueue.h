#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

// Triggers that the listener thread has taken in and the main thread has still to
// raise. It holds a fixed number at the most, so that a flood of trigger packets costs
// a fixed amount of memory and leaves no backlog that goes on being raised after it.
class TriggerQueue
{
public:
    using Trigger = std::pair<int, int>; // key, subkey

    explicit TriggerQueue(std::size_t capacity);

    // Appends the trigger; false, keeping nothing, when the queue is full. *wake is set
    // when the queue was empty: the taker has to be woken.
    bool push(Trigger trigger, bool* wake);
    // Moves the oldest triggers, at most `most`, into out (in order, after what it holds);
    // answers whether more wait, in which case the taker goes on without a new wake.
    bool take(std::vector<Trigger>& out, std::size_t most);

    std::size_t capacity() const { return ring_.size(); }

private:
    std::mutex mutex_;
    std::vector<Trigger> ring_;
    std::size_t first_ = 0;
    std::size_t size_ = 0;
};
