// The device records and replays a show under D-Bus control: a peer sends a known
// Art-Net stream, the real recorder records it with grab, the player plays the
// recording back through the recorder, and tshark at the peer's side shows every
// packet with its universe and slots, in the recorded order and spacing.

#include "road_stream.h"
#include "system_support.h"
#include "support/recorded_cue.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <sstream>

using namespace fctest;

namespace {

const QString recorder_service = "com.vomiraserver.Streamtap";

// Blocks for up to 20 s. A failure comes back as an error message, so callers look at the reply's
// type.
QDBusMessage recorder_call(const QString& member, const QVariantList& args = {})
{
    QDBusMessage m = QDBusMessage::createMethodCall(recorder_service, "/", "com.vomiraserver.Streamtap.Dump", member);
    m.setArguments(args);
    return QDBusConnection::sessionBus().call(m, QDBus::Block, 20000);
}

// A failed call yields "<error>", so that it fails the comparison with a clear text and is not
// taken for an empty answer.
QString recorder_text(const QString& member)
{
    const QDBusMessage r = recorder_call(member);
    return r.type() == QDBusMessage::ReplyMessage ? r.arguments().value(0).toString() : QString("<error>");
}

// One ArtDmx packet as tshark printed it. The defaults of -1 match no expected value.
struct Row
{
    double time = 0;
    int sequence = -1;
    int universe = -1;
    int length = -1;
    std::string data;
};

// Has tshark print one line per ArtDmx packet and splits it into a Row. raw also receives what
// tshark wrote to stderr, so a failed count can show why, while the rows come from stdout alone.
std::vector<Row> dissect(const QString& pcap, QString* raw)
{
    QProcess p;
    p.start("tshark", {"-r", pcap, "-Y", "artnet.output", "-T", "fields", "-E", "separator=|", "-e",
                       "frame.time_relative", "-e", "artnet.output.sequence", "-e", "artnet.output.universe", "-e",
                       "artnet.output.length", "-e", "dmx_chan.data_filter"});
    p.waitForFinished(60000);
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    *raw = out + QString::fromUtf8(p.readAllStandardError());
    std::vector<Row> rows;
    for (const QString& line : out.split('\n', Qt::SkipEmptyParts)) {
        const QStringList f = line.split('|');
        if (f.size() < 5)
            continue;
        Row r;
        r.time = f[0].toDouble();
        // Base 0 takes decimal and prefixed hexadecimal alike, so "16" and "0x10" both give 16.
        r.sequence = f[1].toInt(nullptr, 0);
        r.universe = f[2].toInt(nullptr, 0);
        r.length = f[3].toInt(nullptr, 0);
        // Brings the slots into the form hex() gives: "01:0E" becomes "010e".
        r.data = QString(f[4]).remove(':').toLower().toStdString();
        rows.push_back(r);
    }
    return rows;
}

std::string hex(const Bytes& b)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

TEST(FramecastRoad, RecordedShowIsReplayedToThePeer)
{
    quiet_logger();
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected());

    // The real recorder, started by the bus.
    ASSERT_EQ(recorder_text("get_status"), "off");
    QDir().mkpath(data_root + "/effects/9");
    const QString cue = data_root + "/effects/9/road";
    // Recording has to be on before the sender starts, or the first packets would be missing from
    // the cue.
    ASSERT_EQ(recorder_call("grab", {cue}).type(), QDBusMessage::ReplyMessage);
    ASSERT_EQ(recorder_text("get_status"), "on");

    QProcess sender;
    sender.start("sandbox-peer", {FRAMECAST_ROAD_PEER, "send", "10.66.0.1", QString::number(road_packets),
                                  QString::number(road_interval_ms)});
    ASSERT_TRUE(sender.waitForFinished(30000));
    ASSERT_EQ(sender.exitCode(), 0) << sender.readAllStandardError().toStdString();
    // A stop ends the recording between two datagrams the recorder has handled: the
    // last one must be in the file first (written out after each batch it reads).
    EXPECT_TRUE(wait_events([&] { return testsupport::holdsPackets(cue.toStdString(), road_packets); }, 30000));
    ASSERT_EQ(recorder_call("stop").type(), QDBusMessage::ReplyMessage);
    const QJsonObject latest = QJsonDocument::fromJson(recorder_text("latest_grab").toUtf8()).object();
    EXPECT_EQ(latest.value("filename").toString(), cue);
    // The default of true makes a reply without this key fail too.
    EXPECT_FALSE(latest.value("empty").toBool(true));
    // Equals the highest universe in the stream: even packets use 0, odd ones 3.
    EXPECT_EQ(latest.value("uniceil").toInt(), 3);

    int recorded = 0;
    // The span is in nanoseconds, as the division by 1e9 further down shows.
    const std::int64_t span = testsupport::recordedSpan(cue.toStdString(), &recorded);
    ASSERT_EQ(recorded, road_packets);
    ASSERT_GT(span, 0);

    // The cuelist files, as the server writes them.
    write_data_text("playlists/playlists.json",
                    "[{\"Id\":9,\"Name\":\"road\",\"Items\":1,\"Icon\":\"undefined.png\",\"Loop\":false,\"Status\":\"idle\","
                    "\"Brightness\":100,\"SpeedBoost\":0,\"Unique\":true}]");
    write_data_text("playlists/9.json",
                    "[{\"Id\":1,\"path\":\"effects/9/road\",\"name\":\"road\",\"type\":\"\",\"fps\":-1,\"ppf\":-1,"
                    "\"timeout\":0,\"uniceil\":3,\"outputs\":[\"*:10.66.0.2:6454\"],"
                    "\"universes\":[{\"id\":0,\"zone\":-1},{\"id\":3,\"zone\":-1}],\"sort\":0}]");

    // The path is handed to the capturing process and later to tshark, so both must be able to
    // reach it.
    const QString pcap = "/sandbox/tmp/road.pcap";
    QProcess capture;
    capture.start("sandbox-peer", {FRAMECAST_ROAD_PEER, "capture", pcap, QString::number(road_packets), "20000"});
    // Playing may start only after the peer reports its bound socket; earlier packets would be
    // lost and the capture would run into its time limit.
    ASSERT_TRUE(capture.waitForReadyRead(10000));
    ASSERT_TRUE(capture.readAllStandardOutput().startsWith("ready"));

    QDBusMessage play = QDBusMessage::createMethodCall(framecast_service, "/", "", "play_playlist");
    play << 9;
    ASSERT_TRUE(reply_bool(bus.call(play, QDBus::Block, 20000)));
    // The capture gives up by itself after 20 s, so this longer wait normally ends with an exit
    // code that tells whether all packets came.
    ASSERT_TRUE(capture.waitForFinished(30000));
    EXPECT_EQ(capture.exitCode(), 0) << "the peer did not receive every packet";

    QString raw;
    const std::vector<Row> rows = dissect(pcap, &raw);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(road_packets)) << raw.toStdString();
    for (int k = 0; k < road_packets; ++k) {
        SCOPED_TRACE(k);
        const Row& r = rows[static_cast<std::size_t>(k)];
        // road_packet() numbers the stream from 1, so this also shows that the replay keeps the
        // recorded sequence numbers.
        EXPECT_EQ(r.sequence, k + 1);
        EXPECT_EQ(r.universe, road_universe(k));
        EXPECT_EQ(r.length, 16);
        // 32 hex digits are the 16 slots. For k = 1 the first slot is 13 + 0 + 1 = 14, written
        // "0e".
        EXPECT_EQ(r.data.substr(0, 32), hex(road_slots(k)));
        if (k) {
            EXPECT_GE(r.time, rows[static_cast<std::size_t>(k - 1)].time);
        }
    }
    // Coarse sanity of the spacing: the replay spans about the recorded time.
    const double played = rows.back().time - rows.front().time;
    // For a recorded span of 0.76 s the replay may take between 0.38 s and 2.02 s, which leaves
    // room for a loaded machine.
    const double expected = static_cast<double>(span) / 1e9;
    EXPECT_GT(played, expected * 0.5) << played << " s played, " << expected << " s recorded";
    EXPECT_LT(played, expected * 2 + 0.5) << played << " s played, " << expected << " s recorded";

    // Ends the playlist in the service, which outlives this test process's calls.
    call_bare(bus, "stop");
}

} // namespace

FCTEST_QT_MAIN
