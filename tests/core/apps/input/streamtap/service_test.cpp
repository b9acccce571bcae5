// The service program on the sandbox's private session bus.

#include "Dump.h"
#include "not_a_file.h"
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <csignal>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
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
    ASSERT_TRUE(st::synced_with_recorder(peer, "10.66.0.1", 50000));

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
    // The banner went to syslog; the listener ran and was joined before the process ended;
    // the refusal names the owner (this test's connection).
    const std::string refusal = "The name com.vomiraserver.Streamtap is already owned by " +
                                bus().baseService().toStdString();
    EXPECT_TRUE(st::wait_for([&] {
        const std::string log = syslog_text().substr(before);
        return log.find("Streamtap Version: 1.5.2") != std::string::npos &&
               log.find("[Dump::listen_incoming_data] Starting") != std::string::npos &&
               log.find("[Dump::listen_incoming_data] Finished") != std::string::npos &&
               log.find(refusal) != std::string::npos;
    })) << syslog_text().substr(before);
}

namespace {

// A figure of /proc/<pid>/status in kB ("VmRSS:"), -1 when the process is gone.
long status_kb(pid_t pid, const std::string& key)
{
    const std::string text = st::read_file("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = text.find(key);
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + key.size());
}

// Sends `count` copies of datagram from the peer namespace, `per_ms` a millisecond,
// paced against the clock: each round sends what the clock owes (a thread that wakes
// late gets a bigger round). A busy machine may not give the thread the processor for
// that rate; the flood then takes longer, up to `limit`. Answers how many left.
long paced_flood(const Bytes& datagram, int per_ms, long count, std::chrono::seconds limit)
{
    const int fd = st::peer_socket(0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(6454);
    ::inet_pton(AF_INET, "10.66.0.1", &to.sin_addr);
    constexpr int most = 1024;
    std::vector<iovec> iov(most);
    std::vector<mmsghdr> msgs(most);
    for (int i = 0; i < most; ++i) {
        iov[i] = {const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &to;
        msgs[i].msg_hdr.msg_namelen = sizeof to;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    long sent = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + limit;
    for (auto now = start; now < end && sent < count; now = std::chrono::steady_clock::now()) {
        const long due = std::min<long>(
            count, per_ms * std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
        // All that is owed, in batches: a round capped at one batch would lose
        // the rate whenever the thread wakes late.
        for (long owed = due - sent; owed > 0; owed = due - sent) {
            const int n = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(std::min<long>(most, owed)), 0);
            if (n <= 0) break;
            sent += n;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fd);
    return sent;
}

} // namespace

// A peer floods the recorder with 400,000 ArtTriggers, 80,000 a second (or as fast as
// a busy machine lets it): its memory stays bounded, the bus is answered throughout,
// and once the flood has been handled only a bounded number of signals follow (the
// ones waiting at that moment), not a backlog of the whole flood.
TEST(StreamtapService, TriggerFloodKeepsMemoryAndBusBounded)
{
    constexpr long flood_size = 400000;
    start_by_name();
    ASSERT_TRUE(st::wait_for(name_owned));
    const pid_t pid = static_cast<pid_t>(bus().interface()->servicePid(service).value());
    ASSERT_GT(pid, 0);
    SignalSink sink;
    ASSERT_TRUE(bus().connect(service, "/", interface_name, "OnArtnetTrigger", &sink,
                              SLOT(trigger(int, int))));
    QDBusInterface dump(service, "/", interface_name, bus());
    ASSERT_TRUE(dump.isValid());
    // A generous deadline for every call, for a busy machine.
    dump.setTimeout(20000);
    ASSERT_EQ("off", QDBusReply<QString>(dump.call("get_status")).value().toStdString());
    const long rss_before = status_kb(pid, "VmRSS:");
    ASSERT_GT(rss_before, 0);

    Bytes trigger = st::art_trigger(1, 5);
    trigger.resize(18); // the Data field is not read: the shortest ArtTrigger
    std::atomic<bool> flooding{true};
    std::atomic<long> sent{0};
    double flood_seconds = 0;
    std::thread flood([&] {
        const auto t0 = std::chrono::steady_clock::now();
        sent = paced_flood(trigger, 80, flood_size, std::chrono::seconds(90));
        flood_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        flooding = false;
    });
    long rss_peak = rss_before;
    int answered = 0, failed = 0;
    std::string first_error;
    while (flooding) {
        QDBusReply<QString> status = dump.call("get_status");
        if (status.isValid() && status.value() == "off") {
            ++answered;
        } else {
            ++failed;
            if (first_error.empty())
                first_error = status.error().message().toStdString();
        }
        rss_peak = std::max(rss_peak, status_kb(pid, "VmRSS:"));
        st::pump(100);
    }
    flood.join();

    // The recorder has handled the whole flood once it answers a poll sent after it.
    const int peer = st::peer_socket(0);
    const bool synced = st::synced_with_recorder(peer, "10.66.0.1");
    ::close(peer);
    ASSERT_TRUE(synced);
    st::pump(50);
    const std::size_t at_end = sink.triggers.size();
    // Then the signals that were waiting arrive, and nothing more: wait for two quiet
    // seconds (at most half a minute).
    std::size_t seen = at_end;
    for (int quiet = 0, rounds = 0; quiet < 4 && rounds < 60; ++rounds) {
        st::pump(500);
        quiet = sink.triggers.size() == seen ? quiet + 1 : 0;
        seen = sink.triggers.size();
        rss_peak = std::max(rss_peak, status_kb(pid, "VmRSS:"));
    }
    const long rss_after = status_kb(pid, "VmRSS:");
    std::printf("flood: %ld ArtTriggers in %.1f s; %zu signals (%zu after the flood was handled); "
                "get_status answered %d times during it; RSS %ld kB before, peak %ld kB, "
                "%ld kB after\n",
                sent.load(), flood_seconds, sink.triggers.size(), sink.triggers.size() - at_end,
                answered, rss_before, rss_peak, rss_after);

    // The whole flood was sent (else this proves nothing).
    EXPECT_EQ(sent.load(), flood_size);
    EXPECT_EQ(0, failed) << first_error;
    EXPECT_GE(answered, 1);
    // A recorder that queues a signal per packet grows by well over 100 MB here.
    EXPECT_LT(rss_peak - rss_before, 30 * 1024) << "kB";
    // At most what waited plus what was on its way: two thousand, against the hundreds
    // of thousands of a recorder that queues every packet.
    EXPECT_LE(sink.triggers.size() - at_end, 2000u);
    for (const auto& t : sink.triggers)
        ASSERT_EQ((std::pair<int, int>(1, 5)), t);
    EXPECT_GT(status_kb(pid, "VmRSS:"), 0) << "the recorder ended";
}

// A brand file that is not a regular file reads as a missing one: the recorder
// starts with the built-in identity and serves, also over a FIFO.
TEST(StreamtapService, StartsWhenTheBrandFileIsNotAFile)
{
    st::app();
    const std::string brand = "/opt/vomira/data/cfg/brand.json";
    for (const not_a_file::Case& k : not_a_file::kinds()) {
        SCOPED_TRACE(k.name);
        stop_service();
        ASSERT_TRUE(not_a_file::plant(brand, k.kind));
        QProcess p;
        p.start(binary(), {"6454"});
        ASSERT_TRUE(p.waitForStarted(10000));
        EXPECT_TRUE(st::wait_for(name_owned, 30000));
        if (name_owned()) {
            QDBusInterface dump(service, "/", interface_name, bus());
            EXPECT_EQ("off", QDBusReply<QString>(dump.call("get_status")).value().toStdString());
        }
        not_a_file::release(brand);
        ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
        EXPECT_TRUE(p.waitForFinished(10000));
    }
    st::write_brand_file();
}

// A take that a power cut left unfinished (named in the recorder's marker of the data
// directory) is cut back to its last whole record when the recorder starts, before it
// answers a call; a take that another process still holds for recording is left.
TEST(StreamtapService, ATakeACutLeftIsWholeOnceTheRecorderAnswers)
{
    st::app();
    const std::string dir = "/opt/vomira/data/effects/9";
    const std::string take = dir + "/cut";
    const std::string marker = "/opt/vomira/data/.recording";
    ASSERT_EQ(0, st::run("mkdir -p " + dir));
    const auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
    const std::string timing = std::string("Art-Net\0\xFE\x00", 10) + std::string("\x40\x78\x7d\x01\0\0\0\0", 8);
    const std::string whole = text(st::art_dmx(0, Bytes(512, 1))) + timing + text(st::art_dmx(1, Bytes(512, 2)));
    // A third record torn in its timing record, and zeros up to the size the card got.
    const std::string torn = whole + timing.substr(0, 12) + std::string(1500, '\0');
    struct Case
    {
        const char* what;
        bool held;
    };
    for (const Case& c : {Case{"left by a cut", false}, Case{"held for recording by another process", true}}) {
        SCOPED_TRACE(c.what);
        stop_service();
        st::write_file(take, torn);
        st::write_file(marker, "0123456789abcdef " + take + "\n");
        const int holder = ::open(take.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        if (c.held) {
            ASSERT_EQ(0, ::flock(holder, LOCK_EX | LOCK_NB));
        }
        start_by_name();
        ASSERT_TRUE(st::wait_for(name_owned, 30000));
        QDBusInterface dump(service, "/", interface_name, bus());
        EXPECT_EQ("off", QDBusReply<QString>(dump.call("get_status")).value().toStdString());
        const std::string now = st::read_file(take);
        EXPECT_EQ(c.held ? torn.size() : whole.size(), now.size());
        EXPECT_TRUE(now == (c.held ? torn : whole));
        struct stat sb;
        EXPECT_EQ(c.held, ::stat(marker.c_str(), &sb) == 0) << "the marker is dropped once its take is whole";
        if (!c.held) {
            EXPECT_TRUE(st::wait_for([&] {
                return syslog_text().find("Take " + take + " left unfinished, cut back to its last whole record (" +
                                          std::to_string(whole.size()) + " of " + std::to_string(torn.size()) +
                                          " bytes kept)") != std::string::npos;
            })) << syslog_text();
        }
        ::close(holder);
    }
    stop_service();
    ::unlink(marker.c_str());
    st::run("rm -rf " + dir);
}

#include "service_test.moc"
