// Interoperability with an independent Art-Net implementation: OLA's daemon with its
// Art-Net plugin, run in the peer namespace with its configuration in a temporary
// directory. olad refuses to run as root, so it runs in a nested user namespace.

#include "support.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusInterface>
#include <QtDBus/QDBusReply>

#include <unistd.h>

namespace {

const char* const service = "com.vomiraserver.Streamtap";

class Olad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        st::app();
        dir = "/tmp/ola-" + std::to_string(::getpid());
        ASSERT_EQ(0, st::run("mkdir -p " + dir));
        const char* off[] = {"dummy", "e131", "espnet", "ftdidmx", "gpio", "karate", "kinet",
                             "milinst", "opendmx", "openpixelcontrol", "osc", "pathport",
                             "renard", "sandnet", "shownet", "spi", "stageprofi", "uartdmx",
                             "usbdmx", "usbserial"};
        for (const char* plugin : off)
            st::write_file(dir + "/ola-" + plugin + ".conf", "enabled = false\n");
        st::write_file(dir + "/ola-artnet.conf",
                       "enabled = true\nip = 10.66.0.2\nshort_name = OLA Peer\n"
                       "long_name = OLA peer node\nnet = 0\nsubnet = 0\noutput_ports = 4\n"
                       "always_broadcast = false\nuse_limited_broadcast = false\n"
                       "use_loopback = false\n");
        olad.setProcessChannelMode(QProcess::MergedChannels);
        olad.setStandardOutputFile(QString::fromStdString(dir + "/olad.log"));
        olad.start("sandbox-peer", {"unshare", "--user", "--map-user=1000", "--map-group=1000",
                                    "olad", "-c", QString::fromStdString(dir), "--no-http",
                                    "--no-register-with-dns-sd", "-l", "3"});
        ASSERT_TRUE(olad.waitForStarted(10000));
    }

    void TearDown() override
    {
        olad.terminate();
        if (!olad.waitForFinished(10000))
            olad.kill();
    }

    static std::string peer(const std::string& command)
    {
        std::string out;
        st::run("sandbox-peer " + command + " 2>&1", &out);
        return out;
    }

    QProcess olad;
    std::string dir;
};

} // namespace

TEST_F(Olad, EachListsTheOther)
{
    // The Art-Net device of olad, once its plugin has started.
    int device = -1;
    ASSERT_TRUE(st::wait_for([&] {
        const QRegularExpressionMatch m =
            QRegularExpression("Device (\\d+): ArtNet").match(QString::fromStdString(peer("ola_dev_info")));
        if (m.hasMatch())
            device = m.captured(1).toInt();
        return device > 0;
    }, 20000)) << st::read_file(dir + "/olad.log");
    const std::string d = std::to_string(device);
    // Input port 0 takes Art-Net universe 3 from the network; output port 1 sends
    // OLA universe 0 to the Art-Net nodes of port-address 0.
    peer("ola_patch -d " + d + " -p 0 -i -u 3");
    peer("ola_patch -d " + d + " -p 1 -u 0");

    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.interface()->startService(service);
    QDBusInterface dump(service, "/", "com.vomiraserver.Streamtap.Dump", bus);
    ASSERT_TRUE(dump.isValid());
    ASSERT_TRUE(QDBusReply<bool>(dump.call("start_polling_artnet_nodes")).value());

    // The recorder lists OLA's node on the universe of its input port.
    QJsonObject found;
    EXPECT_TRUE(st::wait_for([&] {
        const QString text = QDBusReply<QString>(dump.call("get_detected_nodes")).value();
        for (const QJsonValue v : QJsonDocument::fromJson(text.toUtf8()).object()["nodes"].toArray())
            if (v.toObject()["universe"].toInt() == 3)
                found = v.toObject();
        return !found.isEmpty();
    }, 20000));
    EXPECT_EQ("OLA Peer", found["short_name"].toString());
    EXPECT_EQ("OLA peer node", found["long_name"].toString());
    EXPECT_EQ("10.66.0.2", found["ip"].toString());
    EXPECT_EQ(6454, found["port"].toInt());

    // OLA lists this device as a node of universe 0 (the port-address it announces).
    EXPECT_TRUE(st::wait_for([&] {
        return peer("ola_artnet -d " + d + " -u 0").find("10.66.0.1") != std::string::npos;
    }, 20000));

    // And what OLA sends to that universe is recorded.
    const std::string cue = dir + "/from-ola.cue";
    dump.call("grab", QString::fromStdString(cue));
    EXPECT_TRUE(st::wait_for([&] {
        peer("ola_set_dmx -u 0 -d 11,22,33");
        return QDBusReply<QString>(dump.call("get_status")).value() == "run";
    }, 20000));
    dump.call("stop");
    const std::string bytes = st::read_file(cue);
    ASSERT_GE(bytes.size(), 21u);
    EXPECT_EQ(std::string("Art-Net\0\0\x50", 10), bytes.substr(0, 10));
    EXPECT_EQ(std::string("\x0b\x16\x21", 3), bytes.substr(18, 3));
    const QJsonObject latest =
        QJsonDocument::fromJson(QDBusReply<QString>(dump.call("latest_grab")).value().toUtf8()).object();
    EXPECT_EQ(0, latest["uniceil"].toInt());
    EXPECT_EQ(QJsonArray({0}), latest["universes"].toArray());
}
