/*
 * Sorts the nodes heard in a poll cycle against the previous result: start() indexes it, hear()
 * ticks off the old entries, and gone_nodes() collects those left unticked.
 */
#include "NodeCycle.h"

void NodeCycle::start(const RecorderNodeList& previous)
{
    new_.clear();
    kept_.clear();
    heard_.clear();
    old_ = previous;
    old_heard_.assign(static_cast<std::size_t>(old_.size()), false);
    old_index_.clear();
    // Goes from the back, so equal old nodes end up indexed at their first position.
    for (int i = old_.size() - 1; i >= 0; --i)
        old_index_.insert(old_[i], i);
}

NodeCycle::Heard NodeCycle::hear(const RecorderNode& node)
{
    if (heard_.contains(node))
        return Heard::Duplicate;
    // Duplicates are answered above, so only a node not yet filed can get Full.
    if (new_.size() + kept_.size() >= capacity_)
        return Heard::Full;
    heard_.insert(node);
    const auto old = old_index_.constFind(node);
    if (old != old_index_.constEnd()) {
        old_heard_[static_cast<std::size_t>(old.value())] = true;
        kept_.append(node);
        return Heard::Kept;
    }
    new_.append(node);
    return Heard::New;
}

RecorderNodeList NodeCycle::gone_nodes() const
{
    RecorderNodeList gone;
    for (int i = 0; i < old_.size(); ++i)
        if (!old_heard_[static_cast<std::size_t>(i)])
            gone.append(old_[i]);
    return gone;
}
