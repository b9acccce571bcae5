// The service program on the sandbox's private session bus.

#include "Dump.h"
#include "support.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QXmlStreamReader>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusInterface>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusReply>

#include <atomic>
#include <functional>
#include <csignal>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using st::Bytes;

namespace {

const char* const service = "com.vomiraserver.Streamtap";
const char* const interface_name = "com.vomiraserver.Streamtap.Dump";

QString binary()
{
    return QString::fromLocal8Bit(qgetenv("VOMIRA_BUILD")) + "/core/apps/input/streamtap/src/streamtap";
}

QDBusConnection bus()
{
    return QDBusConnection::sessionBus();
}

bool name_owned()
{
    return bus().interface()->isServiceRegistered(service).value();
}

// Ends whatever process holds the service name, and waits until the name is free.
void stop_service()
{
    if (!name_owned())
        return;
    const uint pid = bus().interface()->servicePid(service).value();
    if (pid > 0)
        ::kill(static_cast<pid_t>(pid), SIGTERM);
    st::wait_for([] { return !name_owned(); });
}

void start_by_name()
{
    st::app();
    qDBusRegisterMetaType<RecorderNode>();
    qDBusRegisterMetaType<RecorderNodeList>();
    if (!name_owned())
        bus().interface()->startService(service);
}

std::string syslog_text()
{
    return st::read_file("/sandbox/syslog.log");
}

// Catches the service's signals on the test's bus connection.
class SignalSink : public QObject
{
    Q_OBJECT
public slots:
    void nodes(const QString& message) { messages.push_back(message); }
    void trigger(int key, int subkey) { triggers.push_back({key, subkey}); }

public:
    std::vector<QString> messages;
    std::vector<std::pair<int, int>> triggers;
};

} // namespace

TEST(StreamtapService, UsageWithoutArgument)
{
    st::app();
    QProcess p;
    p.start(binary(), QStringList());
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(QProcess::NormalExit, p.exitStatus());
    EXPECT_EQ(1, p.exitCode());
    EXPECT_EQ("Usage: ./streamtap port\n  ,where        port - dump on port\n",
              p.readAllStandardError().toStdString());
}

TEST(StreamtapService, IntrospectionShowsTheInterface)
{
    start_by_name();
    QDBusMessage call = QDBusMessage::createMethodCall(service, "/", "org.freedesktop.DBus.Introspectable",
                                                       "Introspect");
    QDBusReply<QString> xml = bus().call(call);
    ASSERT_TRUE(xml.isValid()) << xml.error().message().toStdString();

    // kind name (arg direction type name)...
    std::vector<std::string> members;
    QXmlStreamReader r(xml.value());
    bool inside = false;
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement() && r.name() == QLatin1String("interface"))
            inside = r.attributes().value("name") == QLatin1String(interface_name);
        else if (r.isEndElement() && r.name() == QLatin1String("interface"))
            inside = false;
        else if (inside && r.isStartElement() &&
                 (r.name() == QLatin1String("method") || r.name() == QLatin1String("signal")))
            members.push_back(r.name().toString().toStdString() + " " +
                              r.attributes().value("name").toString().toStdString());
        else if (inside && r.isStartElement() && r.name() == QLatin1String("arg"))
            members.back() += " (" + r.attributes().value("direction").toString().toStdString() + " " +
                              r.attributes().value("type").toString().toStdString() + " " +
                              r.attributes().value("name").toString().toStdString() + ")";
    }
    const std::vector<std::string> expected = {
        "signal OnArtnetTrigger (out i key) (out i subkey)",
        "signal OnArtnetNodesUpdated (out s message)",
        "method grab (in s filename)",
        "method dup_cue (out s ) (in s destpath) (in s filename)",
        "method stop",
        "method get_status (out s )",
        "method latest_grab (out s )",
        "method set_automatic_node_detection (out b ) (in b enable)",
        "method request_node_detection (out b )",
        "method node_detection_request_pending (out b )",
        "method start_polling_artnet_nodes (out b )",
        "method get_detected_nodes (out s )",
        "method remove_detected_nodes (out b )",
        "method init_manual_nodes (out b ) (in a(issisi) nodes)",
        "method add_manual_node (out b ) (in (issisi) node)",
        "method update_manual_node (out b ) (in (issisi) node)",
        "method remove_manual_node (out b ) (in i id)",
        "method remove_all_manual_nodes",
        "method set_ctrl_universe (out b ) (in i universe)",
        "method set_ctrl_action (out b ) (in i key_channel) (in i value_channel) (in i step)",
        "method set_ctrl_record (out b ) (in i channel) (in i threshold)",
    };
    EXPECT_EQ(expected, members);
}

TEST(StreamtapService, CallsAndSignalsOverTheBus)
{
    start_by_name();
    SignalSink sink;
    ASSERT_TRUE(bus().connect(service, "/", interface_name, "OnArtnetNodesUpdated", &sink,
                              SLOT(nodes(QString))));
    ASSERT_TRUE(bus().connect(service, "/", interface_name, "OnArtnetTrigger", &sink,
                              SLOT(trigger(int, int))));
    QDBusInterface dump(service, "/", interface_name, bus());
    ASSERT_TRUE(dump.isValid());

    // Node records travel as (issisi) and a(issisi).
    RecorderNodeList nodes;
    nodes.append({3, "a", "A", 0, "10.0.0.20", 6454});
    nodes.append({1, "b", "B", 5, "10.0.0.21", 6454});
    QDBusReply<bool> ok = dump.call("init_manual_nodes", QVariant::fromValue(nodes));
    ASSERT_TRUE(ok.isValid()) << ok.error().message().toStdString();
    EXPECT_TRUE(ok.value());
    ok = dump.call("update_manual_node", QVariant::fromValue(RecorderNode{3, "a", "A", 2, "10.0.0.30", 6454}));
    EXPECT_TRUE(ok.value());
    ASSERT_TRUE(st::wait_for([&] { return sink.messages.size() >= 2; }));
    EXPECT_EQ("1:0:10.0.0.20:6454;1:5:10.0.0.21:6454;", sink.messages[0]);
    EXPECT_EQ("0:0:10.0.0.20:6454;1:2:10.0.0.30:6454", sink.messages[1]);

    // A trigger from the network reaches the bus from the listener thread.
    const int peer = st::peer_socket(0);
    st::send_to(peer, st::art_trigger(2, 7), "10.66.0.1", 6454);
    ASSERT_TRUE(st::wait_for([&] { return !sink.triggers.empty(); }));
    EXPECT_EQ((std::pair<int, int>(2, 7)), sink.triggers[0]);

    // Methods are answered between datagrams that arrive back to back.
    std::atomic<bool> flood{true};
    std::thread sender([&] {
        const Bytes d = st::art_dmx(1, Bytes(512, 1));
        for (int i = 0; i < 200000 && flood; ++i)
            st::send_to(peer, d, "10.66.0.1", 6454);
    });
    for (int i = 0; i < 20; ++i) {
        QDBusReply<QString> status = dump.call("get_status");
        ASSERT_TRUE(status.isValid()) << status.error().message().toStdString();
        EXPECT_EQ("off", status.value());
    }
    flood = false;
    sender.join();
    // Let the listener work through the queue: the answer to a poll comes after it.
    bool synced = false;
    for (int i = 0; i < 50 && !synced; ++i) {
        st::drain(peer);
        st::send_to(peer, st::art_poll(), "10.66.0.1", 6454);
        Bytes reply;
        synced = st::receive(peer, reply, 1000) && reply.size() == 239;
    }
    ASSERT_TRUE(synced);

    // A file name keeps its UTF-8 bytes and is escaped in the JSON text.
    ::mkdir("/opt/vomira/data/effects", 0755);
    ::mkdir("/opt/vomira/data/effects/1", 0755);
    const QString name = QString::fromUtf8("/opt/vomira/data/effects/1/B\xC3\xBChne %3 \"1\".cue");
    dump.call("grab", name);
    EXPECT_EQ("on", QDBusReply<QString>(dump.call("get_status")).value().toStdString());
    const Bytes d = st::art_dmx(4, {1, 2, 3});
    st::send_to(peer, d, "10.66.0.1", 6454);
    ASSERT_TRUE(st::wait_for([&] { return QDBusReply<QString>(dump.call("get_status")).value() == "run"; }));
    dump.call("stop");
    const QString latest = QDBusReply<QString>(dump.call("latest_grab")).value();
    const QJsonObject j = QJsonDocument::fromJson(latest.toUtf8()).object();
    EXPECT_EQ(name, j["filename"].toString()) << latest.toStdString();
    EXPECT_EQ(4, j["uniceil"].toInt());
    EXPECT_TRUE(std::string(d.begin(), d.end()) == st::read_file(name.toUtf8().toStdString()));
    const QString copy = QDBusReply<QString>(dump.call("dup_cue", QString("/opt/vomira/data/effects/1"), name)).value();
    EXPECT_TRUE(std::string(d.begin(), d.end()) == st::read_file(copy.toUtf8().toStdString()));
    ::close(peer);
}

// SIGTERM ends the loop and the threads whatever they are doing: idle, in the middle of
// a poll cycle (hand-off or listening window), or with a recording open.
TEST(StreamtapService, SigtermEndsWithExitCodeZero)
{
    st::app();
    struct Case
    {
        const char* what;
        std::function<void(QDBusInterface&)> prepare;
    };
    const Case cases[] = {
        {"idle", nullptr},
        {"polling",
         [](QDBusInterface& d) {
             EXPECT_TRUE(QDBusReply<bool>(d.call("start_polling_artnet_nodes")).value());
             st::pump(1500);
         }},
        {"recording",
         [](QDBusInterface& d) {
             d.call("grab", QString("/tmp/open-at-sigterm.cue"));
             EXPECT_EQ("on", QDBusReply<QString>(d.call("get_status")).value().toStdString());
         }},
    };
    for (const Case& c : cases) {
        stop_service();
        const std::size_t before = syslog_text().size();
        QProcess p;
        p.start(binary(), {"6454"});
        ASSERT_TRUE(p.waitForStarted(10000)) << c.what;
        ASSERT_TRUE(st::wait_for(name_owned)) << c.what;
        if (c.prepare) {
            QDBusInterface dump(service, "/", interface_name, bus());
            c.prepare(dump);
        }
        ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
        ASSERT_TRUE(p.waitForFinished(10000)) << c.what;
        EXPECT_EQ(QProcess::NormalExit, p.exitStatus()) << c.what;
        EXPECT_EQ(0, p.exitCode()) << c.what;
        EXPECT_TRUE(st::wait_for([&] {
            return syslog_text().substr(before).find("[Dump::listen_incoming_data] Finished") !=
                   std::string::npos;
        })) << c.what;
    }
    struct stat sb;
    EXPECT_EQ(0, ::stat("/tmp/open-at-sigterm.cue", &sb));
}

TEST(StreamtapService, NameTakenEndsWithExitCodeOne)
{
    st::app();
    stop_service();
    ASSERT_TRUE(bus().registerService(service));
    const std::size_t before = syslog_text().size();
    QProcess p;
    p.start(binary(), {"6454"});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(QProcess::NormalExit, p.exitStatus());
    EXPECT_EQ(1, p.exitCode());
    bus().unregisterService(service);
    // The banner went to syslog; the listener ran and was joined before the process ended.
    EXPECT_TRUE(st::wait_for([&] {
        const std::string log = syslog_text().substr(before);
        return log.find("Streamtap Version: 1.5.2") != std::string::npos &&
               log.find("[Dump::listen_incoming_data] Starting") != std::string::npos &&
               log.find("[Dump::listen_incoming_data] Finished") != std::string::npos;
    }));
}

#include "service_test.moc"
