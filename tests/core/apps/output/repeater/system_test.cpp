// The player service on the device sandbox: started by the bus, driven the way the
// control server drives it, with a fake recorder that owns the recorder's bus
// name, announces nodes and receives the ProxyFrames on 127.0.0.1:6454.

#include "not_a_file.h"
#include "system_support.h"

#include <corvid/device_info.h>

#include <QDBusMetaType>

#include <algorithm>
#include <QProcess>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

using namespace fctest;

namespace {

// Collects the ids from the end signal. The slot runs only while this process serves Qt events, so
// a test has to wait with wait_events(). Being a Q_OBJECT in a .cpp file, the class needs the moc
// include at the end.
class SignalCatcher : public QObject
{
    Q_OBJECT
public:
    std::vector<int> ids;
public slots:
    void stopped(int playlist_id) { ids.push_back(playlist_id); }
};

// A ProxyFrame taken apart: 4 bytes of manufacturer, 16 of address text, 4 of port, then the
// Art-Net payload.
struct Frame
{
    std::uint32_t manufacturer = 0;
    std::string ip;
    std::uint32_t port = 0;
    Bytes payload;
};

// A datagram shorter than the 24-byte header gives an empty Frame, whose blank address then fails
// the caller's comparison. The two integers are read in the host's byte order.
Frame parse_frame(const Datagram& d)
{
    Frame f;
    if (d.bytes.size() < 24)
        return f;
    std::memcpy(&f.manufacturer, d.bytes.data(), 4);
    // One byte more than the field, so the text ends in a zero even when all 16 bytes are used.
    char ip[17] = {};
    std::memcpy(ip, d.bytes.data() + 4, 16);
    f.ip = ip;
    std::memcpy(&f.port, d.bytes.data() + 20, 4);
    f.payload.assign(d.bytes.begin() + 24, d.bytes.end());
    return f;
}

// The service keeps running from test to test, and so do the two extra bus connections and the UDP
// socket. SetUp therefore puts back playback, zones and unicast, while a test that changes the
// node map withdraws its own nodes.
class FramecastSystem : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Zone can travel in a D-Bus message only after its type is registered, so this comes
        // before the first zone call.
        Repeater::register_types();
        // A named connection has its own unique name on the bus, so the player sees the recorder,
        // the impostor and the test's own calls as three different senders.
        recorder = new QDBusConnection(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "recorder"));
        ASSERT_TRUE(recorder->isConnected());
        ASSERT_TRUE(recorder->registerService("com.vomiraserver.Streamtap"));
        // This connection does not take the recorder's name; signals from it look the same apart
        // from their sender.
        impostor = new QDBusConnection(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "impostor"));
        ASSERT_TRUE(impostor->isConnected());
        udp = new UdpReceiver(6454);
        ASSERT_TRUE(udp->bound());
    }
    static void TearDownTestSuite()
    {
        delete udp;
        delete recorder;
        delete impostor;
    }

    void SetUp() override
    {
        bus = QDBusConnection::sessionBus();
        ASSERT_TRUE(bus.isConnected());
        // Starts the service by activation on the first test.
        const QDBusMessage r = call_bare(bus, "stop");
        ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
        // Follows the stop because zones are refused while a cuelist is loaded. The empty list
        // clears those of an earlier test.
        ASSERT_TRUE(reply_bool(call_bare(bus, "init_zones", {QVariant::fromValue(QList<Zone>())})));
        // One of the tests switches unicast off and leaves it so.
        call_bare(bus, "set_unicast_enabled", {true});
        // Frames still queued from an earlier cuelist would otherwise be counted as this test's.
        udp->drain();
    }

    // Sends a node message and returns once the player has dealt with it. In the messages used
    // here, entries are parted by semicolons; a leading 1 adds a node for the universe that
    // follows, and a leading 0 withdraws it. The closing call is only a barrier, so its answer
    // does not matter, only that one came.
    static void announce(QDBusConnection& from, const QString& message)
    {
        QDBusMessage s = QDBusMessage::createSignal("/", "com.vomiraserver.Streamtap.Dump", "OnArtnetNodesUpdated");
        s << message;
        ASSERT_TRUE(from.send(s));
        // A call from the same connection is served after the signal was handled.
        ASSERT_EQ(call_bare(from, "remove_zone", {-5}).type(), QDBusMessage::ReplyMessage);
    }

    // A looping cuelist of `count` packets on universe 1, 20 ms apart.
    static void looping_cuelist(int id, const std::string& outputs, int count = 4)
    {
        Bytes cue;
        for (int i = 0; i < count; ++i) {
            // The gap goes between packets and not after the last: four packets have three gaps,
            // 60 ms in all.
            if (i)
                cue = cat({cue, timing_ns(20 * ms)});
            cue = cat({cue, dmx(1, {static_cast<std::uint8_t>(i + 1), 2, 3})});
        }
        write_data(QString("effects/%1/cue").arg(id), cue);
        // Overwrites the whole list, so cuelists named by an earlier test are gone from it.
        // Cuelist 2 is listed too, but its own file is not written here.
        write_data_text("playlists/playlists.json", "[" + playlist_record(id, true) + "," + playlist_record(2, false) + "]");
        write_data_text(QString("playlists/%1.json").arg(id).toStdString().c_str(),
                        "[" + effect_record("effects/" + std::to_string(id) + "/cue", -1, outputs) + "]");
    }

    // Gives up after a wait of 10 s without a datagram and returns what it has, so the result may
    // be shorter than n.
    std::vector<Frame> frames(int n)
    {
        std::vector<Frame> out;
        Datagram d;
        while (static_cast<int>(out.size()) < n && udp->receive(d)) {
            EXPECT_EQ(d.from, "127.0.0.1");
            out.push_back(parse_frame(d));
        }
        return out;
    }

    QDBusConnection bus = QDBusConnection::sessionBus();
    // Pointers, because the connections are to be made in SetUpTestSuite, when main already has
    // its QCoreApplication, and not during static initialisation.
    static QDBusConnection* recorder;
    static QDBusConnection* impostor;
    static UdpReceiver* udp;
};

QDBusConnection* FramecastSystem::recorder = nullptr;
QDBusConnection* FramecastSystem::impostor = nullptr;
UdpReceiver* FramecastSystem::udp = nullptr;

// Members of one interface from introspection XML, as "kind name(dir type name, ...)".
std::vector<std::string> members(const QString& xml, const QString& interface, std::set<std::string>* interfaces)
{
    // The reader walks the XML once. Every interface name goes into the set, but members are
    // gathered only while inside the wanted interface, and each is finished at its end tag, when
    // its arguments are known.
    std::vector<std::string> out;
    QXmlStreamReader r(xml);
    bool inside = false;
    std::string current;
    std::vector<std::string> args;
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement() && r.name() == QLatin1String("interface")) {
            const QString name = r.attributes().value("name").toString();
            interfaces->insert(name.toStdString());
            inside = name == interface;
        } else if (r.isEndElement() && r.name() == QLatin1String("interface")) {
            inside = false;
        } else if (inside && r.isStartElement() &&
                   (r.name() == QLatin1String("method") || r.name() == QLatin1String("signal"))) {
            // Opens an entry such as "method add_zone("; the arguments and the closing bracket
            // follow at the end tag.
            current = r.name().toString().toStdString() + " " + r.attributes().value("name").toString().toStdString() + "(";
            args.clear();
        } else if (inside && r.isStartElement() && r.name() == QLatin1String("arg")) {
            const auto a = r.attributes();
            std::string dir = a.value("direction").toString().toStdString();
            // An argument without a direction counts as out, the only direction a signal's
            // argument can have.
            if (dir.empty())
                dir = "out";
            std::string arg = dir + " " + a.value("type").toString().toStdString();
            if (a.hasAttribute("name"))
                arg += " " + a.value("name").toString().toStdString();
            args.push_back(arg);
        } else if (inside && r.isEndElement() &&
                   (r.name() == QLatin1String("method") || r.name() == QLatin1String("signal"))) {
            // Qt lists a method's reply first; compare inputs, then outputs.
            std::stable_partition(args.begin(), args.end(), [](const std::string& a) { return a.rfind("in ", 0) == 0; });
            for (std::size_t i = 0; i < args.size(); ++i)
                current += (i ? ", " : "") + args[i];
            out.push_back(current + ")");
        }
    }
    return out;
}

TEST_F(FramecastSystem, IntrospectionMatchesTheInterfaceMemberForMember)
{
    QDBusMessage m = QDBusMessage::createMethodCall(framecast_service, "/", "org.freedesktop.DBus.Introspectable", "Introspect");
    QDBusReply<QString> xml = bus.call(m);
    ASSERT_TRUE(xml.isValid());
    std::set<std::string> interfaces;
    // The order counts, since whole vectors are compared. A zone is (iiai): two integers, then an
    // array of integers.
    const std::vector<std::string> expected = {
        "signal OnPlaylistStopped(out i playlist_id)",
        "method stop()",
        "method set_unicast_enabled(in b enabled)",
        "method set_brightness(in i playlist_id, in i brightness)",
        "method set_speed_boost(in i playlist_id, in i speed_boost)",
        "method play_playlist(in i playlist_id, out b)",
        "method pause_playlist(in i playlist_id, out b)",
        "method stop_playlist(in i playlist_id)",
        "method init_zones(in a(iiai) zones, out b)",
        "method add_zone(in (iiai) zone, out b)",
        "method update_zone(in (iiai) zone, out b)",
        "method remove_zone(in i id, out b)",
        "method remove_all_zones(out b)",
    };
    EXPECT_EQ(members(xml.value(), framecast_service, &interfaces), expected);
    // Unlike the members, this is an upper bound: an interface may be absent, but none beyond
    // these may appear.
    const std::set<std::string> allowed = {"com.vomiraserver.Framecast", "org.freedesktop.DBus.Introspectable",
                                           "org.freedesktop.DBus.Properties", "org.freedesktop.DBus.Peer"};
    for (const std::string& i : interfaces)
        EXPECT_TRUE(allowed.count(i)) << i;

    // The logger object answers by member name alone.
    const QDBusMessage level = QDBusMessage::createMethodCall(framecast_service, "/logger", "", "getLevel");
    const QDBusMessage reply = bus.call(level);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(reply.arguments().value(0).toInt(), 3);
    QDBusMessage logger_xml = bus.call(
        QDBusMessage::createMethodCall(framecast_service, "/logger", "org.freedesktop.DBus.Introspectable", "Introspect"));
    const QString lx = logger_xml.arguments().value(0).toString();
    // Looks for the name attribute only, so the signatures of the logger's members are left open.
    for (const char* member : {"setLevel", "getLevel", "useContext"})
        EXPECT_TRUE(lx.contains(QString("name=\"%1\"").arg(member))) << member;
}

TEST_F(FramecastSystem, NodeMapSlotIsNotOnTheBus)
{
    // The argument is a well-formed node message, so the refusal is about the method and not about
    // what was passed.
    const QDBusMessage r = call_bare(bus, "update_artnet_node_map", {QString("1:1:10.66.0.2:6454")});
    EXPECT_EQ(r.type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(r.errorName(), "org.freedesktop.DBus.Error.UnknownMethod");
}

TEST_F(FramecastSystem, PlaysWithBareCallsAndSignalsTheEnd)
{
    SignalCatcher catcher;
    // Connected before the play call, so an early end signal cannot be missed.
    ASSERT_TRUE(bus.connect(framecast_service, "/", "com.vomiraserver.Framecast", "OnPlaylistStopped", &catcher,
                            SLOT(stopped(int))));
    // Three packets, 20 ms apart. The last one is on universe 2, so the frames can be told apart
    // in order.
    write_data("effects/2/cue", cat({dmx(1, {10, 20}), timing_ns(20 * ms), dmx(1, {11, 21}), timing_ns(20 * ms),
                                     dmx(2, {12, 22})}));
    write_data_text("playlists/playlists.json", "[" + playlist_record(2, false, 50) + "]");
    write_data_text("playlists/2.json", "[" + effect_record("effects/2/cue", -1, "[\"*:10.66.0.2:6454\"]") + "]");

    // An unknown id is answered with false, not with a D-Bus error.
    EXPECT_FALSE(reply_bool(call_bare(bus, "play_playlist", {77})));
    ASSERT_TRUE(reply_bool(call_bare(bus, "play_playlist", {2})));
    const auto got = frames(3);
    ASSERT_EQ(got.size(), 3u);
    // Universe, first slot and second slot as they should leave at brightness 50. Fractions are
    // dropped: 10 and 11 both give 5, 12 gives 6.
    const int expect[3][3] = {{1, 5, 10}, {1, 5, 10}, {2, 6, 11}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[static_cast<std::size_t>(i)].manufacturer, corvid::device::manufacturer_id());
        EXPECT_EQ(got[static_cast<std::size_t>(i)].ip, "10.66.0.2");
        EXPECT_EQ(got[static_cast<std::size_t>(i)].port, 6454u);
        // 18 bytes of header and 512 slots: the cue's packets hold two slots, yet a full universe
        // goes out. Byte 14 is the low byte of the universe and byte 18 the first slot.
        ASSERT_EQ(got[static_cast<std::size_t>(i)].payload.size(), 530u);
        EXPECT_EQ(got[static_cast<std::size_t>(i)].payload[14], expect[i][0]);
        EXPECT_EQ(got[static_cast<std::size_t>(i)].payload[18], expect[i][1] + (i == 1 ? 0 : 0));
    }
    EXPECT_EQ(got[1].payload[18], 5);    // 11 at brightness 50
    EXPECT_EQ(got[2].payload[19], 11);   // 22 at brightness 50
    ASSERT_TRUE(wait_events([&] { return !catcher.ids.empty(); }));
    // Comparing the whole list also shows that the signal had come just once by then.
    EXPECT_EQ(catcher.ids, std::vector<int>{2});

    // Ended and still loaded: pause answers true, zones are refused until stopped.
    EXPECT_TRUE(reply_bool(call_bare(bus, "pause_playlist", {2})));
    EXPECT_FALSE(reply_bool(call_bare(bus, "remove_all_zones")));
    EXPECT_EQ(call_bare(bus, "stop_playlist", {2}).type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(reply_bool(call_bare(bus, "remove_all_zones")));
    // After the stop the cuelist is no longer loaded, so the same pause that was true above is now
    // false.
    EXPECT_FALSE(reply_bool(call_bare(bus, "pause_playlist", {2})));
}

TEST_F(FramecastSystem, ZonesArriveAsStructures)
{
    Zone a;
    a.id = 3;
    a.priority = 7;
    // Channel 600 lies past the 512 slots of a universe, and the zone is still expected to be
    // accepted.
    a.channels = {0, 1, 600};
    Zone b;
    b.id = 4;
    EXPECT_TRUE(reply_bool(call_bare(bus, "init_zones", {QVariant::fromValue(QList<Zone>{a, b})})));
    // Id 3 is already taken by init_zones, so adding it again is refused.
    EXPECT_FALSE(reply_bool(call_bare(bus, "add_zone", {QVariant::fromValue(a)})));
    EXPECT_TRUE(reply_bool(call_bare(bus, "update_zone", {QVariant::fromValue(b)})));
    EXPECT_TRUE(reply_bool(call_bare(bus, "remove_zone", {3})));
    // The second removal finds nothing and answers false.
    EXPECT_FALSE(reply_bool(call_bare(bus, "remove_zone", {3})));
    Zone negative;
    // A negative id is refused even though no other zone has it.
    negative.id = -1;
    EXPECT_FALSE(reply_bool(call_bare(bus, "add_zone", {QVariant::fromValue(negative)})));
}

TEST_F(FramecastSystem, OnlyTheRecorderChangesTheNodeMap)
{
    // With no outputs of its own, the effect goes where the node map says, so the frames' address
    // reveals the map.
    looping_cuelist(1, "[]");
    announce(*impostor, "1:1:10.66.0.99:6454");
    announce(*recorder, "1:1:10.66.0.2:6454");
    // Had the impostor's messages counted, .99 would turn up among the destinations or .2 would be
    // gone.
    announce(*impostor, "0:1:10.66.0.2:6454");
    ASSERT_TRUE(reply_bool(call_bare(bus, "play_playlist", {1})));
    for (const Frame& f : frames(8))
        EXPECT_EQ(f.ip, "10.66.0.2");

    // The recorder moves the node; a stranger's announcement still counts for nothing.
    announce(*recorder, "0:1:10.66.0.2:6454;1:1:10.66.0.3:6454");
    announce(*impostor, "1:1:10.66.0.98:6454;0:1:10.66.0.3:6454");
    // Frames sent before the move may still be queued with the old address. As the cuelist keeps
    // looping, the drain stops at its 300 ms limit.
    udp->drain();
    const auto after = frames(8);
    ASSERT_EQ(after.size(), 8u);
    for (const Frame& f : after)
        EXPECT_EQ(f.ip, "10.66.0.3");

    // Broadcast once unicast is off.
    call_bare(bus, "set_unicast_enabled", {false});
    // Again throws away what was sent under the old setting before the addresses are looked at.
    udp->drain();
    for (const Frame& f : frames(4))
        EXPECT_EQ(f.ip, "10.66.0.255");
    // SetUp does not reset the node map, so the test withdraws its node here.
    announce(*recorder, "0:1:10.66.0.3:6454");
}

// A recorder that restarts takes the bus name anew: its messages count, the old
// connection's no longer do.
TEST_F(FramecastSystem, ARestartedRecorderIsFollowed)
{
    const QString name = "com.vomiraserver.Streamtap";
    looping_cuelist(1, "[]");
    // The fixture's connection stays open and only loses the name, which makes it the old recorder
    // in this test.
    ASSERT_TRUE(recorder->unregisterService(name));
    {
        QDBusConnection restarted = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "restarted");
        ASSERT_TRUE(restarted.isConnected());
        ASSERT_TRUE(restarted.registerService(name));
        // Sent by the former owner of the name and so to be ignored; .99 must not appear among the
        // frames.
        announce(*recorder, "1:1:10.66.0.99:6454");
        announce(restarted, "1:1:10.66.0.4:6454");
        ASSERT_TRUE(reply_bool(call_bare(bus, "play_playlist", {1})));
        const auto got = frames(8);
        ASSERT_EQ(got.size(), 8u);
        for (const Frame& f : got)
            EXPECT_EQ(f.ip, "10.66.0.4");
        // Has to be sent while this connection still owns the name, or the node would stay in the
        // map for later tests.
        announce(restarted, "0:1:10.66.0.4:6454");
        call_bare(bus, "stop");
        EXPECT_TRUE(restarted.unregisterService(name));
    }
    // Stands after the block because Qt closes a connection only once the last object that refers
    // to it is gone.
    QDBusConnection::disconnectFromBus("restarted");
    // Hands the name back to the shared connection, from which the other tests announce their
    // nodes.
    ASSERT_TRUE(recorder->registerService(name));
}

TEST_F(FramecastSystem, RefusesToStartWithoutBusOrTwice)
{
    // One way of starting the program that must fail: variables to take away, variables to set,
    // and a piece of the log line expected.
    struct Case
    {
        const char* name;
        std::vector<const char*> unset;
        std::vector<std::pair<const char*, const char*>> set;
        const char* log;
    };
    const Case cases[] = {
        {"no bus variable", {"DBUS_SESSION_BUS_ADDRESS", "DBUS_STARTER_ADDRESS"}, {},
         "DBUS session bus variable not found (DBUS_SESSION_BUS_ADDRESS or DBUS_STARTER_ADDRESS)"},
        {"empty starter variable passes the check", {"DBUS_SESSION_BUS_ADDRESS"}, {{"DBUS_STARTER_ADDRESS", ""}},
         "Cannot connect to the D-Bus session bus."},
        {"second instance", {}, {}, "com.vomiraserver.Framecast"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::truncate("/sandbox/syslog.log", 0);
        QProcess p;
        // Begins with the test's own environment, so the second-instance case, which changes
        // nothing, reaches the same bus as the running service.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* u : c.unset)
            env.remove(u);
        for (const auto& s : c.set)
            env.insert(s.first, s.second);
        p.setProcessEnvironment(env);
        p.start("/opt/vomira/bin/framecast", QStringList());
        // A process that stayed up in spite of the fault would fail here after 10 s.
        ASSERT_TRUE(p.waitForFinished(10000));
        // Tells an orderly refusal with code 1 from a crash.
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 1);
        // The log was emptied before the start, so a match belongs to this run. The version line
        // is expected even when the start is refused.
        EXPECT_TRUE(syslog_has("framecast Version: 1.8.2 "));
        EXPECT_TRUE(syslog_has(c.log)) << read_file("/sandbox/syslog.log");
    }
    // The running instance is unharmed.
    EXPECT_EQ(call_bare(bus, "stop").type(), QDBusMessage::ReplyMessage);
}

// A cuelist file that is not a regular file is one that cannot be opened: the
// play call answers false with the parser's line, and the player goes on
// serving. A FIFO would otherwise hold the call, and every later one, for ever.
TEST_F(FramecastSystem, CuelistFileThatIsNotAFileIsNotFound)
{
    // Each playlist file with the start of the line its parser writes when it cannot open it.
    struct File
    {
        const char* rel;
        const char* line;
    } files[] = {
        {"playlists/playlists.json", "[PlaylistParser::parse_desc] File (path:"},
        {"playlists/3.json", "[PlaylistParser::parse_effects] File (path:"},
    };
    for (const File& f : files) {
        for (const not_a_file::Case& k : not_a_file::kinds()) {
            SCOPED_TRACE(std::string(f.rel) + " as " + k.name);
            // Written anew in each round, so that everything but the planted file is in order and
            // the false answer can come only from that file.
            looping_cuelist(3, "[\"*:10.66.0.2:6454\"]");
            const std::string path = data_root.toStdString() + "/" + f.rel;
            ASSERT_TRUE(not_a_file::plant(path, k.kind));
            ::truncate("/sandbox/syslog.log", 0);
            const QDBusMessage r = call_bare(bus, "play_playlist", {3});
            // A player stuck in the open would let the call run into its 20 s limit, which arrives
            // as an error message and not as a reply.
            EXPECT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
            EXPECT_FALSE(reply_bool(r));
            EXPECT_TRUE(syslog_has(f.line));
            // The full path stands between the two parts of the line. This second part ties the
            // message to the file under test.
            EXPECT_TRUE(syslog_has(std::string(f.rel) + ") not found")) << read_file("/sandbox/syslog.log");
            // The checks above are EXPECTs, so a failed round still gets here and neither a
            // blocked player nor the planted file is left behind.
            not_a_file::release(path);
            // Shows that the player still answers calls after the failed open.
            EXPECT_EQ(call_bare(bus, "stop").type(), QDBusMessage::ReplyMessage);
            not_a_file::remove(path);
        }
    }
}

// The brand file is read before the bus name is taken: a second instance that
// gets as far as the taken name has read it, also when it is a FIFO.
TEST_F(FramecastSystem, StartsPastABrandFileThatIsNotAFile)
{
    const std::string brand = data_root.toStdString() + "/cfg/brand.json";
    for (const not_a_file::Case& k : not_a_file::kinds()) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(not_a_file::plant(brand, k.kind));
        ::truncate("/sandbox/syslog.log", 0);
        QProcess p;
        p.start("/opt/vomira/bin/framecast", QStringList());
        // Kept in a variable because a process still blocked on the file has to be released before
        // the test may give up on it.
        const bool finished = p.waitForFinished(30000);
        EXPECT_TRUE(finished);
        if (!finished) {
            not_a_file::release(brand);
            ASSERT_TRUE(p.waitForFinished(10000));
        }
        EXPECT_EQ(p.exitCode(), 1);
        // The name is requested after the brand file is read, so this line proves that the start
        // got past the file.
        EXPECT_TRUE(syslog_has("Bus name com.vomiraserver.Framecast already has an owner"))
            << read_file("/sandbox/syslog.log");
    }
    not_a_file::remove(brand);
    // The service that was already running must be untouched by the failed starts.
    EXPECT_EQ(call_bare(bus, "stop").type(), QDBusMessage::ReplyMessage);
}

} // namespace

// Creates the QCoreApplication before any test runs; the bus connections and the event loop used
// above depend on it.
FCTEST_QT_MAIN

#include "system_test.moc"
