// The recorder engine recording onto a data partition of 3 MiB (a tmpfs of the
// sandbox's own mount namespace) until it is full.

#include "Dump.h"
#include "support.h"
#include "support/timestamped_node.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <corvid/logger.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <sys/statvfs.h>
#include <unistd.h>

using st::Bytes;

namespace {

const char* const device_ip = "10.66.0.1";
const std::string data_dir = "/opt/vomira/data";

// Datagram k of the stream: 512 slots that carry k.
Bytes numbered(int k)
{
    Bytes values(512, static_cast<std::uint8_t>(k * 13));
    values[0] = static_cast<std::uint8_t>(k >> 8);
    values[1] = static_cast<std::uint8_t>(k);
    return st::art_dmx(k % 3, values, static_cast<std::uint8_t>(k % 255 + 1));
}

std::uint64_t free_bytes()
{
    struct statvfs v;
    return ::statvfs(data_dir.c_str(), &v) == 0
               ? static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize
               : 0;
}

std::string syslog_text()
{
    return st::read_file("/sandbox/syslog.log");
}

// The first line of the system log at error priority (local0.err) that holds needle.
bool error_line_with(const std::string& needle)
{
    const std::string log = syslog_text();
    for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
        const std::size_t start = log.rfind('\n', at);
        if (log.compare(start == std::string::npos ? 0 : start + 1, 5, "<131>") == 0)
            return true;
    }
    return false;
}

class FullCard : public ::testing::Test
{
protected:
    void SetUp() override
    {
        st::app();
        ASSERT_LT(free_bytes(), 4u * 1024 * 1024) << "the data directory is not the small partition";
        corvid::Logger::instance().setOutput(corvid::Logger::Syslog);
        ctl = st::peer_socket(0);
    }
    void TearDown() override
    {
        dump.reset();
        if (ctl >= 0)
            ::close(ctl);
        st::run("rm -rf '" + data_dir + "/effects' '" + data_dir + "/spare'");
    }

    void start(std::uint64_t reserve)
    {
        CueWriter::Options storage;
        storage.reserve_bytes = reserve;
        dump.reset(new Dump(6454, 1, FileSyncer::Options(), storage));
        bool up = false;
        for (int i = 0; i < 50 && !up; ++i)
            up = st::synced_with_recorder(ctl, device_ip, 200);
        ASSERT_TRUE(up) << "the recorder does not answer on 6454";
    }

    // Sends datagrams next.. in bursts until the recording ends or `most` are sent.
    void send_until_off(int most)
    {
        while (next < most && dump->get_status() != "off") {
            for (int i = 0; i < 100; ++i)
                st::send_to(ctl, numbered(next++), device_ip, 6454);
            ASSERT_TRUE(st::synced_with_recorder(ctl, device_ip));
        }
    }

    std::unique_ptr<Dump> dump;
    int ctl = -1;
    int next = 0;
};

} // namespace

// The partition fills: at the first write that fails, or where the next records would
// eat into the reserve, the recording ends as a stop would. The file ends on a record
// boundary with every record whole and in order, the status is "off" and the result is
// published; space freed afterwards and a stop add nothing to it.
TEST_F(FullCard, RecordingEndsOnAWholeRecordWhenThePartitionFills)
{
    struct Case
    {
        const char* what;
        std::uint64_t reserve;
        const char* error; // in the error line beside the file's name
    };
    const Case cases[] = {
        {"no reserve: the write fails", 0, "failed to write cue file due to No space left on device"},
        {"a reserve of 1 MiB", 1024 * 1024, "the free space left is the reserve kept for the settings files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, st::run("mkdir -p '" + data_dir + "/effects/1' && head -c 262144 /dev/zero > '" +
                             data_dir + "/spare'"));
        start(c.reserve);
        const std::string cue = data_dir + "/effects/1/fill";
        dump->grab(QString::fromStdString(cue));
        ASSERT_EQ("on", dump->get_status());
        next = 0;
        // 3 MiB hold fewer than 6000 records of 548 bytes.
        send_until_off(12000);
        ASSERT_EQ("off", dump->get_status()) << next << " datagrams sent";
        // The system log takes the line on its own time.
        const std::string line = "Recording into " + cue + " ended: " + std::string(c.error);
        EXPECT_TRUE(st::wait_for([&] { return error_line_with(line); }, 10000))
            << syslog_text().substr(syslog_text().size() > 3000 ? syslog_text().size() - 3000 : 0);
        if (c.reserve > 0) {
            EXPECT_GE(free_bytes() + 8192, c.reserve) << "the recording ate into the reserve";
        }

        const std::string at_end = st::read_file(cue);
        const testsupport::CueRecords records = testsupport::splitCue(at_end);
        EXPECT_TRUE(records.wellFormed);
        EXPECT_TRUE(records.rest.empty()) << records.rest.size() << " bytes of a cut record";
        ASSERT_GT(records.packets.size(), 1000u);
        EXPECT_EQ(records.packets.size(), records.delays.size() + 1);
        for (std::size_t k = 0; k < records.packets.size(); ++k)
            ASSERT_EQ(numbered(static_cast<int>(k)), records.packets[k]) << "record " << k;

        const QJsonObject latest =
            QJsonDocument::fromJson(dump->latest_grab().toUtf8()).object();
        EXPECT_EQ(QString::fromStdString(cue), latest["filename"].toString());
        EXPECT_FALSE(latest["empty"].toBool(true));
        EXPECT_EQ(2, latest["uniceil"].toInt());

        // Space comes back: nothing more reaches the file, whether datagrams or a stop.
        ASSERT_EQ(0, ::unlink((data_dir + "/spare").c_str()));
        const int more = next + 200;
        for (; next < more; ++next)
            st::send_to(ctl, numbered(next), device_ip, 6454);
        ASSERT_TRUE(st::synced_with_recorder(ctl, device_ip));
        dump->stop();
        EXPECT_EQ("off", dump->get_status());
        EXPECT_TRUE(at_end == st::read_file(cue)) << "the file changed after the recording ended";
        dump.reset();
        st::run("rm -rf '" + data_dir + "/effects'");
    }
}
