// Texts and node lists of the recorder, built without network or bus.

#include "Dump.h"
#include "NodeCycle.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSequentialIterable>
#include <QVariant>

#include <cstring>

using namespace dump_format;

// Checks the exact JSON texts the recorder hands out, the comparison and type conversion of its
// node record, and the sorting of heard nodes into new, kept and gone ones. The texts are compared
// character by character and then parsed with Qt's JSON reader, which pins both the layout and the
// escaping. The node cycle test runs one object through a fixed sequence, so each expectation
// there depends on the calls before it.
TEST(StreamtapFormat, LatestGrabText)
{
    struct Case
    {
        QString filename;
        bool empty;
        int uniceil;
        std::vector<int> universes;
        QString text;
    };
    const Case cases[] = {
        {"", true, -1, {}, "{\"filename\": \"\", \"empty\": true, \"uniceil\": -1, \"universes\": []}"},
        {"/opt/vomira/data/effects/1/show", false, 5, {0, 3, 5},
         "{\"filename\": \"/opt/vomira/data/effects/1/show\", \"empty\": false, \"uniceil\": 5, "
         "\"universes\": [0, 3, 5]}"},
        // Markers in a name are not substituted again; quotes are escaped.
        {"/d/%3 \"a\"\\b\n", true, -1, {},
         "{\"filename\": \"/d/%3 \\\"a\\\"\\\\b\\n\", \"empty\": true, \"uniceil\": -1, \"universes\": []}"},
        {QString::fromUtf8("/d/B\xC3\xBChne"), false, 0, {0},
         QString::fromUtf8("{\"filename\": \"/d/B\xC3\xBChne\", \"empty\": false, \"uniceil\": 0, "
                           "\"universes\": [0]}")},
    };
    for (const Case& c : cases) {
        const QString text = latest_grab_text(c.filename, c.empty, c.uniceil, c.universes);
        EXPECT_EQ(c.text, text);
        // Parsing the text back shows that the escapes decode to the original name, which the
        // literal comparison alone would not prove if the expected text itself were malformed.
        QJsonParseError err;
        const QJsonObject o = QJsonDocument::fromJson(text.toUtf8(), &err).object();
        EXPECT_EQ(QJsonParseError::NoError, err.error) << text.toStdString();
        EXPECT_EQ(c.filename, o["filename"].toString());
    }
}

TEST(StreamtapFormat, DetectedNodesText)
{
    EXPECT_EQ("{ \"nodes\":[]}", detected_nodes_text({}));
    RecorderNode a{-1, "Dim %2", "Rack \"A\"\x01", 3, "10.0.0.5", 6454};
    RecorderNode b{-1, "B", "Bee", 4, "10.0.0.6", 6455};
    const QString text = detected_nodes_text({a, b});
    EXPECT_EQ("{ \"nodes\":[{ \"short_name\": \"Dim %2\", \"long_name\": \"Rack \\\"A\\\"\\u0001\", "
              "\"universe\": 3, \"ip\": \"10.0.0.5\", \"port\": 6454 },{ \"short_name\": \"B\", "
              "\"long_name\": \"Bee\", \"universe\": 4, \"ip\": \"10.0.0.6\", \"port\": 6455 }]}",
              text);
    QJsonParseError err;
    const QJsonArray nodes = QJsonDocument::fromJson(text.toUtf8(), &err).object()["nodes"].toArray();
    // Stops here on a parse error, so that the node below is only looked up in a text that parsed.
    ASSERT_EQ(QJsonParseError::NoError, err.error);
    EXPECT_EQ(a.long_name, nodes[0].toObject()["long_name"].toString());
}

TEST(StreamtapFormat, NodeEqualityIgnoresIdAndOrderIsByFields)
{
    const RecorderNode base{-1, "s", "l", 1, "10.0.0.9", 6454};
    RecorderNode other_id = base;
    other_id.id = 7;
    EXPECT_EQ(base, other_id);
    struct Case
    {
        RecorderNode lower, higher;
    };
    const Case cases[] = {
        {{-1, "z", "z", 0, "10.0.0.9", 9999}, base},       // universe first
        {{-1, "z", "z", 1, "10.0.0.10", 9999}, base},      // ip as text
        {{-1, "z", "z", 1, "10.0.0.9", 6453}, base},       // then port
        {{-1, "r", "z", 1, "10.0.0.9", 6454}, base},       // then short name
        {{-1, "s", "k", 1, "10.0.0.9", 6454}, base},       // then long name
        {{-1, "a", "a", -1, "9", 1}, {-1, "a", "a", 0, "1", 1}}, // signed universe
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(c.lower < c.higher);
        // The reverse must be false too, as sorting needs a strict order.
        EXPECT_FALSE(c.higher < c.lower);
        EXPECT_NE(c.lower, c.higher);
    }
}

TEST(StreamtapFormat, NodeListIsASequenceForTheTypeSystem)
{
    const RecorderNodeList list = {{3, "a", "A", 0, "10.0.0.20", 6454}, {1, "b", "B", 5, "10.0.0.21", 6454}};
    const QVariant v = QVariant::fromValue(list);
    ASSERT_TRUE(v.canConvert<QVariantList>());
    const QSequentialIterable seq = v.value<QSequentialIterable>();
    ASSERT_EQ(2, seq.size());
    // Equality leaves out the id, so this compares the other fields and would not notice a lost
    // id.
    EXPECT_EQ(list[1], seq.at(1).value<RecorderNode>());
}

// Each heard node lands in one list; the bound ignores what comes after it.
TEST(StreamtapNodeCycle, ListsAndBound)
{
    auto node = [](const char* name, int universe) {
        RecorderNode n;
        n.short_name = QString::fromLatin1(name);
        n.long_name = QStringLiteral("long");
        n.universe = universe;
        n.ip = QStringLiteral("10.0.0.1");
        n.port = 6454;
        return n;
    };
    const RecorderNode a = node("A", 1), b = node("B", 2), c = node("C", 3);
    const RecorderNode x = node("X", 4), y = node("Y", 5), z = node("Z", 6);
    using H = NodeCycle::Heard;
    struct Step
    {
        RecorderNode node;
        H heard;
    };
    // The bound of 4 is used up by b, x, a and y, the distinct nodes heard. After that z is
    // refused, and so is c although the previous result holds it, while y is still recognised as a
    // duplicate.
    NodeCycle cycle(4);
    cycle.start({a, b, c});
    RecorderNode a_manual = a;
    a_manual.id = 7; // the id does not count
    const Step steps[] = {{b, H::Kept}, {b, H::Duplicate}, {x, H::New},  {x, H::Duplicate},
                          {a_manual, H::Kept}, {y, H::New}, {z, H::Full}, {c, H::Full},
                          {y, H::Duplicate}};
    for (const Step& s : steps)
        EXPECT_EQ(s.heard, cycle.hear(s.node)) << s.node.short_name.toStdString();
    // New and kept nodes stand in the order they were heard, not in that of the previous result: b
    // comes before a.
    EXPECT_EQ(RecorderNodeList({x, y}), cycle.new_nodes());
    EXPECT_EQ(RecorderNodeList({b, a}), cycle.kept_nodes());
    // A node refused by the bound counts as not heard, so c stays among the gone ones.
    EXPECT_EQ(RecorderNodeList({c}), cycle.gone_nodes());
    EXPECT_TRUE(cycle.any_gone());

    // A new cycle starts from the given result; clear empties everything.
    cycle.start({x});
    EXPECT_TRUE(cycle.new_nodes().isEmpty());
    EXPECT_EQ(H::New, cycle.hear(z));
    // Hearing the unrelated z leaves x gone; only x itself can move out of this list.
    EXPECT_EQ(RecorderNodeList({x}), cycle.gone_nodes());
    EXPECT_EQ(H::Kept, cycle.hear(x));
    EXPECT_FALSE(cycle.any_gone());
    cycle.clear();
    EXPECT_FALSE(cycle.any_gone());
    // After clearing, x is new instead of kept, because the previous result is forgotten as well.
    EXPECT_EQ(H::New, cycle.hear(x));
}
