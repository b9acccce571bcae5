#pragma once

#include "RecorderNode.h"

#include <QHash>
#include <QSet>

#include <vector>

// The node lists of one poll cycle: nodes heard that the previous result lacks (new),
// nodes of the previous result heard again (kept) and those not heard yet (old). Every
// reply costs hash lookups only, and the nodes heard are bounded, so a flood of made-up
// replies can neither slow the listener down nor grow without end.
class NodeCycle
{
public:
    enum class Heard { New, Kept, Duplicate, Full };

    explicit NodeCycle(int capacity = 1024) : capacity_(capacity) {}

    // Starts a cycle with the previous result as the old nodes.
    void start(const RecorderNodeList& previous);
    // Empties every list.
    void clear() { start(RecorderNodeList()); }
    // Files one heard node; Full when the capacity is reached and the node is ignored.
    Heard hear(const RecorderNode& node);

    const RecorderNodeList& new_nodes() const { return new_; }
    const RecorderNodeList& kept_nodes() const { return kept_; }
    // The old nodes not heard again, in the previous result's order.
    RecorderNodeList gone_nodes() const;
    bool any_gone() const { return kept_.size() < old_.size(); }
    int capacity() const { return capacity_; }

private:
    int capacity_;
    RecorderNodeList new_;
    RecorderNodeList kept_;
    RecorderNodeList old_;
    std::vector<bool> old_heard_;
    QHash<RecorderNode, int> old_index_;
    QSet<RecorderNode> heard_;
};
