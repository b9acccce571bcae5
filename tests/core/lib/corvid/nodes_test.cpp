/*
 * Feeds text messages to the node map and compares the whole resulting map, then checks the
 * comparison operators of a node on their own. Each case applies its messages in turn to one fresh
 * map, so a later message acts on what the earlier ones left. The result is copied into an ordered
 * map, both for the comparison and for the text shown when a case fails.
 */
#include <corvid/artnet_nodes.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Nodes = std::vector<corvid::ArtnetNode>;
using Ordered = std::map<int, Nodes>;

Ordered ordered(const corvid::ArtnetNodeMap& m) { return Ordered(m.begin(), m.end()); }

std::string show(const Ordered& m)
{
    std::string s;
    for (const auto& [u, nodes] : m) {
        s += std::to_string(u) + ":[";
        for (const auto& n : nodes)
            s += n.ip + "/" + std::to_string(n.port) + " ";
        s += "] ";
    }
    return s;
}

} // namespace

TEST(ArtnetNodeMap, Messages)
{
    struct Case
    {
        const char* name;
        std::vector<const char*> messages;
        Ordered expected;
    } cases[] = {
        {"list with trailing separator sorts by ip text",
         {"1:3:10.0.0.5:6454;1:3:10.0.0.4:6454;"},
         {{3, {{"10.0.0.4", 6454}, {"10.0.0.5", 6454}}}}},
        {"byte-wise ip order then port",
         {"1:1:10.0.0.9:6454;1:1:10.0.0.10:6454;1:1:10.0.0.9:10"},
         {{1, {{"10.0.0.10", 6454}, {"10.0.0.9", 10}, {"10.0.0.9", 6454}}}}},
        {"same node twice stays twice", {"1:3:10.0.0.5:6454", "1:3:10.0.0.5:6454"},
         {{3, {{"10.0.0.5", 6454}, {"10.0.0.5", 6454}}}}},
        {"removal takes one of two",
         {"1:3:10.0.0.5:6454", "1:3:10.0.0.5:6454", "0:3:10.0.0.5:6454"},
         {{3, {{"10.0.0.5", 6454}}}}},
        {"removal on empty map leaves an empty list", {"0:7:10.0.0.9:6454"}, {{7, {}}}},
        {"move between universes", {"1:3:10.0.0.5:6454", "0:3:10.0.0.5:6454;1:4:10.0.0.5:6454"},
         {{3, {}}, {4, {{"10.0.0.5", 6454}}}}},
        {"operation 2 removes like 0", {"1:3:10.0.0.5:6454", "2:3:10.0.0.5:6454"}, {{3, {}}}},
        {"removal of a node that is not there", {"1:3:10.0.0.5:6454", "0:3:10.0.0.6:6454"},
         {{3, {{"10.0.0.5", 6454}}}}},
        {"three fields, five fields and empty messages change nothing",
         {"1:3:10.0.0.5", "1:3:10.0.0.5:6454:9", "", ";;", "1:3:10.0.0.5:"},
         {{3, {{"10.0.0.5", 0}}}}},
        {"non-numeric universe and port give 0", {"1:x:10.0.0.5:6454;1:2:10.0.0.6:y"},
         {{0, {{"10.0.0.5", 6454}}}, {2, {{"10.0.0.6", 0}}}}},
        {"empty parts between items are dropped", {";;1:5:10.0.0.1:6454;;1:5:10.0.0.2:6454;"},
         {{5, {{"10.0.0.1", 6454}, {"10.0.0.2", 6454}}}}},
    };
    for (const Case& tc : cases) {
        corvid::ArtnetNodeMap map;
        for (const char* m : tc.messages)
            corvid::update_artnet_node_map(QString::fromUtf8(m), map);
        EXPECT_EQ(ordered(map), tc.expected) << tc.name << ": got " << show(ordered(map));
    }
}

TEST(ArtnetNode, EqualityAndOrder)
{
    const corvid::ArtnetNode a{"10.0.0.10", 6454}, b{"10.0.0.9", 6454}, c{"10.0.0.9", 6455};
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b < c);
    EXPECT_FALSE(c < b);
    EXPECT_EQ(b, (corvid::ArtnetNode{"10.0.0.9", 6454}));
    EXPECT_NE(b, c);
}
