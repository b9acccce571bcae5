// The recorder engine in the test process, on the device's Art-Net port, driven by
// direct slot calls and by UDP peers in the peer namespace.

#include "Dump.h"
#include "support.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <corvid/delay.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <sstream>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

using st::Bytes;

namespace {

const char* const device_ip = "10.66.0.1";
const char* const peer_ip = "10.66.0.2";

Bytes slots_with(std::size_t count, std::size_t slot, std::uint8_t value)
{
    Bytes s(count, 0);
    if (slot >= 1 && slot <= count)
        s[slot - 1] = value;
    return s;
}

class Engine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        st::app();
        dump.reset(new Dump(6454, 2));
        QObject::connect(dump.get(), &Dump::OnArtnetTrigger, dump.get(),
                         [this](int k, int s) { triggers.push_back({k, s}); });
        QObject::connect(dump.get(), &Dump::OnArtnetNodesUpdated, dump.get(),
                         [this](const QString& m) { messages.push_back(m); });
        ctl = st::peer_socket(0);
        // The listener binds on its own thread: wait until it answers.
        bool up = false;
        for (int i = 0; i < 50 && !up; ++i)
            up = sync(200);
        ASSERT_TRUE(up) << "the recorder does not answer on 6454";
        dir = "/tmp/cues-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(0, st::run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'"));
    }

    void TearDown() override
    {
        dump.reset();
        if (ctl >= 0)
            ::close(ctl);
    }

    // Every datagram sent before returns has been handled: the listener works in
    // order, and the answer to this poll comes after them.
    // Waits until the recorder has handled everything sent before: the answers to
    // a poll of our own. The poll goes from a socket of its own, so answers to
    // polls that a test step sent (which may still be on their way) never count.
    bool sync(int timeout_ms = 5000)
    {
        const int own = st::peer_socket(0);
        if (own < 0)
            return false;
        st::send_to(own, st::art_poll(), device_ip, 6454);
        Bytes b;
        int replies = 0;
        while (replies < 2 && st::receive(own, b, timeout_ms))
            if (b.size() == 239 && b[9] == 0x21)
                ++replies;
        ::close(own);
        return replies == 2;
    }

    void send(const Bytes& d) { st::send_to(ctl, d, device_ip, 6454); }

    // A new engine with these seams, once it answers.
    void restart(FileSyncer::SyncCall syncer, CueWriter::Options storage = CueWriter::Options())
    {
        FileSyncer::Options durability;
        durability.sync = std::move(syncer);
        restart(std::move(durability), std::move(storage));
    }
    void restart(FileSyncer::Options durability, CueWriter::Options storage = CueWriter::Options())
    {
        dump.reset();
        dump.reset(new Dump(6454, 2, std::move(durability), std::move(storage)));
        bool up = false;
        for (int i = 0; i < 50 && !up; ++i)
            up = sync(200);
        ASSERT_TRUE(up) << "the recorder does not answer on 6454";
    }

    // A burst of one datagram, handled in full (synced) within `seconds`.
    struct Burst
    {
        bool synced = false;
        double seconds = 0;
        // The most lines a limit of `per_second` can let through: the limit's
        // periods are one second long and each starts with an event handled
        // after the previous one ended, so at most floor(seconds) + 1 of them
        // lie within the burst, however slowly a busy machine handled it.
        int max_lines(int per_second) const { return per_second * (static_cast<int>(seconds) + 1); }
    };
    Burst send_burst(const Bytes& d, int count)
    {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i)
            send(d);
        Burst b;
        b.synced = sync();
        b.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return b;
    }

    std::string path(const char* name) const { return dir + "/" + name; }

    std::unique_ptr<Dump> dump;
    std::vector<std::pair<int, int>> triggers;
    std::vector<QString> messages;
    int ctl = -1;
    std::string dir;
};

// Splits a cue file into its datagrams and timing records.
struct CueFile
{
    std::vector<Bytes> packets;
    std::vector<std::uint64_t> delays;
    bool well_formed = true;
};

CueFile split_cue(const std::string& bytes, const std::vector<Bytes>& expected)
{
    CueFile c;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i > 0) {
            if (pos + 18 > bytes.size() || std::memcmp(bytes.data() + pos, "Art-Net\0\xFE\x00", 10)) {
                c.well_formed = false;
                return c;
            }
            c.delays.push_back(st::le64(reinterpret_cast<const std::uint8_t*>(bytes.data() + pos + 10)));
            pos += 18;
        }
        if (pos + expected[i].size() > bytes.size()) {
            c.well_formed = false;
            return c;
        }
        c.packets.emplace_back(bytes.begin() + pos, bytes.begin() + pos + expected[i].size());
        pos += expected[i].size();
    }
    c.well_formed = pos == bytes.size();
    return c;
}

// The clock (the recorder's, in this process) just before a datagram was sent and
// just after the recorder had handled it: its reception time lies in between.
struct Window
{
    std::uint64_t before = 0;
    std::uint64_t after = 0;
};

std::uint64_t clock_now()
{
    return static_cast<std::uint64_t>(corvid::Clock::now().time_since_epoch().count());
}

// Each timing record holds the time between two receptions, so it lies between the
// shortest and the longest time their windows allow.
void expect_delays_within(const std::vector<std::uint64_t>& delays, const std::vector<Window>& windows)
{
    ASSERT_EQ(delays.size() + 1, windows.size());
    for (std::size_t i = 0; i < delays.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(delays[i], windows[i + 1].before - windows[i].after);
        EXPECT_LE(delays[i], windows[i + 1].after - windows[i].before);
    }
}

QJsonObject latest(Dump& d)
{
    return QJsonDocument::fromJson(d.latest_grab().toUtf8()).object();
}

} // namespace

TEST_F(Engine, RecordsArtDmxWithTimingRecordsBetween)
{
    const std::vector<Bytes> sent = {st::art_dmx(0, slots_with(512, 1, 10), 1),
                                     st::art_dmx(3, slots_with(512, 2, 20), 2),
                                     st::art_dmx(1, slots_with(512, 3, 30), 3)};
    dump->grab(QString::fromStdString(path("three.cue")));
    EXPECT_EQ("on", dump->get_status());
    std::vector<Window> windows;
    for (const Bytes& d : sent) {
        if (!windows.empty())
            corvid::sleep_for(std::chrono::milliseconds(40));
        Window w;
        w.before = clock_now();
        send(d);
        ASSERT_TRUE(sync());
        w.after = clock_now();
        windows.push_back(w);
        // Each packet reaches the kernel while the recording runs, so a recorder killed
        // now keeps it: the file holds it without a stop.
        const std::size_t size = 530 + (windows.size() - 1) * (18 + 530);
        EXPECT_TRUE(st::wait_for([&] { return st::read_file(path("three.cue")).size() == size; },
                                 5000))
            << st::read_file(path("three.cue")).size() << " bytes, " << size << " expected";
    }
    EXPECT_EQ("run", dump->get_status());
    dump->stop();
    EXPECT_EQ("off", dump->get_status());

    const std::string file = st::read_file(path("three.cue"));
    ASSERT_EQ(530u + 2 * (18 + 530), file.size());
    const CueFile cue = split_cue(file, sent);
    ASSERT_TRUE(cue.well_formed);
    EXPECT_EQ(sent, cue.packets);
    ASSERT_EQ(2u, cue.delays.size());
    // The records hold the time between receptions in nanoseconds, some 40 ms each.
    expect_delays_within(cue.delays, windows);

    const QJsonObject j = latest(*dump);
    EXPECT_EQ(QString::fromStdString(path("three.cue")), j["filename"].toString());
    EXPECT_EQ(false, j["empty"].toBool(true));
    EXPECT_EQ(3, j["uniceil"].toInt());
    EXPECT_EQ(QJsonArray({0, 1, 3}), j["universes"].toArray());
    struct stat sb;
    ASSERT_EQ(0, ::stat(path("three.cue").c_str(), &sb));
    EXPECT_EQ(0644u, sb.st_mode & 07777);
}

TEST_F(Engine, LatestGrabBeforeAnyAndAfterEmptyRecording)
{
    EXPECT_EQ("{\"filename\": \"\", \"empty\": true, \"uniceil\": -1, \"universes\": []}",
              dump->latest_grab());
    dump->grab(QString::fromStdString(path("empty.cue")));
    dump->stop();
    EXPECT_EQ(QString::fromStdString("{\"filename\": \"" + path("empty.cue") +
                                     "\", \"empty\": true, \"uniceil\": -1, \"universes\": []}"),
              dump->latest_grab());
    EXPECT_EQ("", st::read_file(path("empty.cue")));
    // stop while idle changes nothing.
    dump->stop();
    EXPECT_EQ("off", dump->get_status());
}

// The record control channel, one datagram per row, with the status after it and
// whether it lands in the file.
TEST_F(Engine, RecordControlScenario)
{
    ASSERT_TRUE(dump->set_ctrl_universe(1));
    ASSERT_TRUE(dump->set_ctrl_record(10, 128));
    struct Step
    {
        const char* what;
        Bytes datagram;
        const char* status;
        bool recorded;
    };
    const Step steps[] = {
        {"armed: control universe below threshold", st::art_dmx(0, slots_with(16, 10, 127)), "on", false},
        {"armed: other universe", st::art_dmx(2, slots_with(16, 10, 200)), "on", false},
        {"armed: short control packet", st::art_dmx(0, slots_with(5, 1, 255)), "on", false},
        {"threshold reached: ready, not recorded", st::art_dmx(0, slots_with(16, 10, 128)), "on", false},
        {"poll while ready", st::art_poll(), "on", false},
        {"first packet", st::art_dmx(2, slots_with(16, 10, 0)), "run", true},
        {"control universe above threshold", st::art_dmx(0, slots_with(16, 10, 200)), "run", true},
        {"trigger during recording", st::art_trigger(1, 4), "run", false},
        {"poll reply during recording", st::art_poll_reply({}), "run", false},
        {"short control packet counts as any other", st::art_dmx(0, slots_with(9, 1, 1)), "run", true},
        {"other universe, high universe", st::art_dmx(300, slots_with(512, 10, 1)), "run", true},
        {"below threshold: stop, not recorded", st::art_dmx(0, slots_with(16, 10, 127)), "off", false},
        {"after the stop nothing more", st::art_dmx(2, slots_with(16, 10, 200)), "off", false},
    };
    dump->grab(QString::fromStdString(path("ctrl.cue")));
    EXPECT_EQ("on", dump->get_status());
    std::vector<Bytes> expected;
    std::vector<Window> windows;
    for (const Step& s : steps) {
        Window w;
        w.before = clock_now();
        send(s.datagram);
        ASSERT_TRUE(sync()) << s.what;
        w.after = clock_now();
        EXPECT_EQ(s.status, dump->get_status()) << s.what;
        if (s.recorded) {
            expected.push_back(s.datagram);
            windows.push_back(w);
        }
    }
    // The control channel ended the recording on the listener; its last records may
    // still be on the writer's way to the file. The latest recording is told once its
    // file is closed: ask for it first, as a client would.
    const QJsonObject j = latest(*dump);
    const CueFile cue = split_cue(st::read_file(path("ctrl.cue")), expected);
    ASSERT_TRUE(cue.well_formed);
    EXPECT_EQ(expected, cue.packets);
    // Timed from the recorded packets only: the packets between them are not counted.
    expect_delays_within(cue.delays, windows);
    EXPECT_EQ(300, j["uniceil"].toInt());
    EXPECT_EQ(QJsonArray({0, 2, 300}), j["universes"].toArray());
    EXPECT_TRUE(triggers.empty());
}

TEST_F(Engine, SecondGrabChangesNothing)
{
    dump->grab(QString::fromStdString(path("first.cue")));
    send(st::art_dmx(0, {1, 2, 3}));
    ASSERT_TRUE(sync());
    dump->grab(QString::fromStdString(path("second.cue")));
    send(st::art_dmx(0, {4, 5, 6}));
    ASSERT_TRUE(sync());
    dump->stop();
    EXPECT_EQ(21u + 18 + 21, st::read_file(path("first.cue")).size());
    EXPECT_NE(0, ::access(path("second.cue").c_str(), F_OK));
}

// Paths that grab refuses: the service stays idle and nothing is written.
TEST_F(Engine, GrabRefusesUnsafeOrUnopenablePaths)
{
    ASSERT_EQ(0, ::mkdir(path("sub").c_str(), 0755));
    st::write_file(path("target"), "keep");
    ASSERT_EQ(0, ::symlink(path("target").c_str(), path("link").c_str()));
    ASSERT_EQ(0, ::mkfifo(path("fifo").c_str(), 0644));
    const std::string cases[] = {
        path("missing/x.cue"),      // directory does not exist
        "relative.cue",             // not absolute
        dir + "/sub/../x.cue",      // ".." element
        dir + "/./x.cue",           // "." element
        path("link"),               // symbolic link
        path("sub"),                // a directory
        path("fifo"),               // not a regular file
        "",
    };
    for (const std::string& p : cases) {
        dump->grab(QString::fromStdString(p));
        EXPECT_EQ("off", dump->get_status()) << p;
        dump->stop();
    }
    EXPECT_EQ("keep", st::read_file(path("target")));
    EXPECT_NE(0, ::access(path("x.cue").c_str(), F_OK));
}

// A datagram that fails to parse after an ArtDmx must not get the next one recorded.
TEST_F(Engine, FailedParseLeavesNoMark)
{
    dump->grab(QString::fromStdString(path("mark.cue")));
    Bytes broken = st::art_dmx(0, {1, 2, 3});
    const Bytes cut = st::art_dmx(0, Bytes(100, 7));
    broken.insert(broken.end(), cut.begin(), cut.begin() + 40); // promises 100 slots
    send(broken);
    send(st::art_trigger(1, 1));
    ASSERT_TRUE(sync());
    EXPECT_EQ("on", dump->get_status());
    dump->stop();
    EXPECT_EQ("", st::read_file(path("mark.cue")));
}

namespace {

// The logger's console lines (standard error) while the object lives.
class StderrCapture
{
public:
    explicit StderrCapture(const std::string& file) : file_(file)
    {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    int count(const std::string& needle) const
    {
        const std::string text = st::read_file(file_);
        int n = 0;
        for (std::size_t at = text.find(needle); at != std::string::npos;
             at = text.find(needle, at + 1))
            ++n;
        return n;
    }
    std::string text() const { return st::read_file(file_); }

private:
    std::string file_;
    int saved_ = -1;
};

} // namespace

// A burst of unparsable datagrams logs the first ten; the rest are counted in one line
// once the second is over.
namespace {
int left_out_total(const std::string& text, const std::string& what);
} // namespace

TEST_F(Engine, UnparsableDatagramsAreLoggedRateLimited)
{
    Bytes bad = st::art_dmx(0, {1, 2, 3});
    bad.resize(10); // a header cut short
    StderrCapture log(path("stderr.log"));
    const std::string line = "Failed to parse datagram (data:", left_out = "datagrams failed to parse";
    const Burst burst = send_burst(bad, 25);
    ASSERT_TRUE(burst.synced);
    // After the second, with the listener idle, the count of the rest comes in one line.
    ASSERT_TRUE(st::wait_for([&] { return log.count(line) + left_out_total(log.text(), left_out) >= 25; }, 5000))
        << log.text();
    EXPECT_GE(log.count(line), 10) << log.text();
    EXPECT_LE(log.count(line), burst.max_lines(10)) << log.text();
    EXPECT_EQ(25, log.count(line) + left_out_total(log.text(), left_out)) << log.text();
    // A new second logs again.
    const int logged = log.count(line), counted = log.count("more " + left_out);
    send(bad);
    ASSERT_TRUE(sync());
    EXPECT_EQ(logged + 1, log.count(line));
    EXPECT_EQ(counted, log.count("more " + left_out));
    log.restore();
}

namespace {

// The counts of the lines "<N> more <what>, not logged" in a log text, added up.
int left_out_total(const std::string& text, const std::string& what)
{
    const std::string tail = " more " + what + ", not logged";
    int total = 0;
    for (std::size_t at = text.find(tail); at != std::string::npos; at = text.find(tail, at + 1)) {
        std::size_t digits = at;
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(text[digits - 1])))
            --digits;
        total += std::atoi(text.c_str() + digits);
    }
    return total;
}

// The kernel's count of UDP datagrams dropped at full receive queues in this (the
// device's) namespace.
long rcvbuf_errors()
{
    const std::string snmp = st::read_file("/proc/net/snmp");
    const std::size_t header = snmp.find("Udp: ");
    const std::size_t values = snmp.find("Udp: ", header + 1);
    if (header == std::string::npos || values == std::string::npos)
        return 0;
    std::istringstream h(snmp.substr(header, snmp.find('\n', header) - header));
    std::istringstream v(snmp.substr(values, snmp.find('\n', values) - values));
    std::string name, value;
    while (h >> name && v >> value)
        if (name == "RcvbufErrors")
            return std::stol(value);
    return 0;
}

} // namespace

// A peer that sends the same fault again and again writes a bounded number of lines:
// the first ten of a second, then one line that counts the rest. Each case sends
// several hundred datagrams back to back, which takes well under a second; two
// seconds' worth of lines are allowed all the same.
TEST_F(Engine, RepeatedFaultsAreLoggedRateLimited)
{
    Bytes long_dmx = st::art_dmx(0, Bytes(100, 0xAA));
    long_dmx[16] = 600 >> 8; // Length above 512
    long_dmx[17] = 600 & 0xFF;
    Bytes oversized = st::art_dmx(0, Bytes(512, 1));
    oversized.resize(9000, 0);
    struct Case
    {
        const char* what;
        Bytes datagram;
        int sent;
        const char* line;
        const char* left_out;
    };
    const Case cases[] = {
        {"Length above 512", long_dmx, 400, "[Dump::ArtNetParser::on_error] Failed to parse packet (",
         "packets failed to parse"},
        {"8192 bytes or more", oversized, 300, "Failed to read pending datagram size",
         "datagrams of unreadable size"},
    };
    for (const Case& c : cases) {
        StderrCapture log(path("faults.log"));
        const Burst burst = send_burst(c.datagram, c.sent);
        ASSERT_TRUE(burst.synced) << c.what;
        // Once the second is over, with the listener idle, the rest is counted.
        EXPECT_TRUE(st::wait_for(
            [&] { return log.count(c.line) + left_out_total(log.text(), c.left_out) >= c.sent; },
            10000))
            << c.what << ": " << log.count(c.line) << " lines, "
            << left_out_total(log.text(), c.left_out) << " counted";
        EXPECT_GE(log.count(c.line), 1) << c.what;
        EXPECT_LE(log.count(c.line), burst.max_lines(10)) << c.what;
        EXPECT_EQ(c.sent, log.count(c.line) + left_out_total(log.text(), c.left_out)) << c.what;
        log.restore();
        // A second later the line is written again.
        st::pump(1100);
    }
}

// A datagram too large to size is taken off the queue; what follows is still handled.
TEST_F(Engine, OversizedDatagramDoesNotBlock)
{
    dump->grab(QString::fromStdString(path("big.cue")));
    Bytes big = st::art_dmx(0, Bytes(512, 1));
    big.resize(9000, 0);
    send(big);
    const Bytes after = st::art_dmx(5, {9});
    send(after);
    ASSERT_TRUE(sync());
    dump->stop();
    EXPECT_EQ(std::string(after.begin(), after.end()), st::read_file(path("big.cue")));
}

// A burst far longer than the default receive queue holds is recorded whole: the
// queue absorbs it while the listener catches up.
TEST_F(Engine, BurstIsRecordedWhole)
{
    const int burst = 2000;
    dump->grab(QString::fromStdString(path("burst.cue")));
    for (int i = 0; i < burst; ++i)
        send(st::art_dmx(i % 8, Bytes(512, static_cast<std::uint8_t>(i)),
                         static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(sync());
    dump->stop();
    const std::string file = st::read_file(path("burst.cue"));
    EXPECT_EQ(530u + (burst - 1) * (18u + 530u), file.size())
        << "recorded " << (file.size() + 18) / 548 << " of " << burst;
    // In order of sending: the last datagram holds the last sequence number.
    ASSERT_GE(file.size(), 530u);
    EXPECT_EQ(static_cast<std::uint8_t>(burst - 1),
              static_cast<std::uint8_t>(file[file.size() - 530 + 12]));
}

// A datagram gets one answer however many ArtPolls it holds; the next datagram gets
// its own.
TEST_F(Engine, OneAnswerPerDatagram)
{
    const int marker = st::peer_socket(0);
    struct Case
    {
        const char* what;
        int polls;
    };
    const Case cases[] = {{"one poll", 1}, {"three polls", 3}, {"585 polls", 585}, {"one again", 1}};
    for (const Case& c : cases) {
        Bytes datagram;
        for (int i = 0; i < c.polls; ++i) {
            const Bytes p = st::art_poll();
            datagram.insert(datagram.end(), p.begin(), p.end());
        }
        st::drain(ctl);
        st::drain(marker);
        send(datagram);
        // The answers to a poll from another socket come after those to the datagram:
        // the listener handles datagrams in order.
        st::send_to(marker, st::art_poll(), device_ip, 6454);
        Bytes b;
        int marker_replies = 0;
        while (marker_replies < 2 && st::receive(marker, b, 5000))
            ++marker_replies;
        ASSERT_EQ(2, marker_replies) << c.what;
        int replies = 0;
        while (st::receive(ctl, b, 200))
            if (b.size() == 239 && b[9] == 0x21)
                ++replies;
        EXPECT_EQ(2, replies) << c.what; // reply_count 2, once
    }
    ::close(marker);
}

// Who sent it decides: loopback frames are never parsed, nor the device's own output.
TEST_F(Engine, SourceAddressDecidesParsing)
{
    dump->grab(QString::fromStdString(path("src.cue")));
    const int loop1 = st::device_socket("127.0.0.1");
    const int loop2 = st::device_socket("127.0.0.2");
    const int own = st::device_socket(device_ip);
    const Bytes a = st::art_dmx(1, {1}), b = st::art_dmx(2, {2}), c = st::art_dmx(3, {3});
    st::send_to(loop1, a, "127.0.0.1", 6454);
    st::send_to(own, b, device_ip, 6454);
    st::send_to(loop2, c, "127.0.0.1", 6454);
    // The device's own poll is not answered either.
    st::send_to(own, st::art_poll(), device_ip, 6454);
    ASSERT_TRUE(sync());
    Bytes got;
    EXPECT_FALSE(st::receive(own, got, 200));
    dump->stop();
    EXPECT_EQ(std::string(c.begin(), c.end()), st::read_file(path("src.cue")));
    ::close(loop1);
    ::close(loop2);
    ::close(own);
}

namespace {

Bytes proxy_frame(std::uint32_t manufacturer, const char* ip, std::size_t ip_len,
                  std::uint32_t port, const Bytes& payload)
{
    Bytes f(24, 0);
    for (int i = 0; i < 4; ++i) {
        f[i] = static_cast<std::uint8_t>(manufacturer >> (8 * i));
        f[20 + i] = static_cast<std::uint8_t>(port >> (8 * i));
    }
    std::memcpy(&f[4], ip, ip_len);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

} // namespace

TEST_F(Engine, ForwardsProxyFrames)
{
    const Bytes dmx = st::art_dmx(7, slots_with(512, 5, 99));
    struct Case
    {
        const char* what;
        std::uint32_t manufacturer;
        std::string ip; // up to 16 bytes
        std::uint32_t port;
        Bytes payload;
        bool sent;
    };
    const std::uint32_t own = st::brand_esta;
    const std::string padded_19 = std::string("10.66.0.2") + std::string(6, '\0') + "9";
    const Case cases[] = {
        {"ordinary frame", own, peer_ip, 6454, dmx, true},
        {"foreign manufacturer", own + 1, peer_ip, 6454, dmx, false},
        {"header only", own, peer_ip, 6454, {}, false},
        {"one payload byte", own, peer_ip, 6454, {0x42}, true},
        {"byte 19 counts as NUL", own, padded_19, 6454, dmx, true},
        {"port 1023", own, peer_ip, 1023, dmx, false},
        {"port 1024", own, peer_ip, 1024, dmx, true},
        {"port 65535", own, peer_ip, 65535, dmx, true},
        {"port 65536", own, peer_ip, 65536, dmx, false},
        {"loopback destination", own, "127.0.0.1", 6454, dmx, false},
        {"empty destination", own, "", 6454, dmx, false},
    };
    const int src = st::device_socket("127.0.0.1");
    for (const Case& c : cases) {
        const int port = static_cast<int>(c.port & 0xFFFF);
        const int rx = st::peer_socket(c.port > 1023 && c.port <= 65535 ? port : 1023);
        st::send_to(src, proxy_frame(c.manufacturer, c.ip.data(), c.ip.size(), c.port, c.payload),
                    "127.0.0.1", 6454);
        ASSERT_TRUE(sync()) << c.what;
        Bytes got;
        std::string from;
        int from_port = 0;
        const bool received = st::receive(rx, got, c.sent ? 5000 : 100, &from, &from_port);
        EXPECT_EQ(c.sent, received) << c.what;
        if (c.sent && received) {
            EXPECT_EQ(c.payload, got) << c.what;
            EXPECT_EQ(device_ip, from) << c.what;
            EXPECT_EQ(6454, from_port) << c.what;
        }
        ::close(rx);
    }
    ::close(src);
}

// A burst of frames, read and sent on in batches, reaches the peer whole and in order;
// the bad frames among them are dropped without holding up the rest.
TEST_F(Engine, BurstOfProxyFramesForwardedInOrder)
{
    const int rx = st::peer_socket(7002);
    const int tx = st::device_socket("127.0.0.1");
    const int burst = 1500;
    for (int i = 0; i < burst; ++i) {
        Bytes payload = st::art_dmx(i % 16, Bytes(512, static_cast<std::uint8_t>(i)));
        payload[18] = static_cast<std::uint8_t>(i >> 8);
        payload[19] = static_cast<std::uint8_t>(i);
        st::send_to(tx, proxy_frame(st::brand_esta, peer_ip, std::strlen(peer_ip), 7002, payload),
                    "127.0.0.1", 6454);
        if (i % 100 == 50) // dropped: another manufacturer, a looping destination
            st::send_to(tx, proxy_frame(st::brand_esta + 1, peer_ip, std::strlen(peer_ip), 7002, payload),
                        "127.0.0.1", 6454);
        if (i % 100 == 70)
            st::send_to(tx, proxy_frame(st::brand_esta, "127.0.0.1", 9, 7002, payload),
                        "127.0.0.1", 6454);
    }
    int next = 0;
    Bytes got;
    while (next < burst && st::receive(rx, got, 5000)) {
        ASSERT_EQ(530u, got.size());
        const int index = got[18] << 8 | got[19];
        ASSERT_EQ(next, index) << "out of order or lost";
        ASSERT_EQ(static_cast<std::uint8_t>(next), got[20]);
        ++next;
    }
    EXPECT_EQ(burst, next);
    EXPECT_FALSE(st::receive(rx, got, 200)) << "more than was sent";
    ::close(rx);
    ::close(tx);
}

TEST_F(Engine, ControlSettersCheckRanges)
{
    struct Case
    {
        const char* what;
        std::function<bool()> call;
        bool ok;
    };
    const Case cases[] = {
        {"universe 0", [&] { return dump->set_ctrl_universe(0); }, false},
        {"universe 32769", [&] { return dump->set_ctrl_universe(32769); }, false},
        {"universe 32768", [&] { return dump->set_ctrl_universe(32768); }, true},
        {"universe off", [&] { return dump->set_ctrl_universe(-1); }, true},
        {"step 0", [&] { return dump->set_ctrl_action(1, 2, 0); }, false},
        {"value channel 513", [&] { return dump->set_ctrl_action(1, 513, 5); }, false},
        {"key channel 0", [&] { return dump->set_ctrl_action(0, 2, 5); }, false},
        {"step 256", [&] { return dump->set_ctrl_action(1, 2, 256); }, false},
        {"action off", [&] { return dump->set_ctrl_action(-1, -1, -1); }, true},
        {"action 512/512/255", [&] { return dump->set_ctrl_action(512, 512, 255); }, true},
        {"record channel 513", [&] { return dump->set_ctrl_record(513, 10); }, false},
        {"record threshold 0", [&] { return dump->set_ctrl_record(10, 0); }, false},
        {"record threshold 256", [&] { return dump->set_ctrl_record(10, 256); }, false},
        {"record 1/255", [&] { return dump->set_ctrl_record(1, 255); }, true},
        {"record off", [&] { return dump->set_ctrl_record(-1, -1); }, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.ok, c.call()) << c.what;

    // While recording every setter refuses and nothing changes: the control universe
    // stays off, so a control packet afterwards raises nothing.
    dump->grab(QString::fromStdString(path("busy.cue")));
    EXPECT_FALSE(dump->set_ctrl_universe(1));
    EXPECT_FALSE(dump->set_ctrl_action(1, 2, 10));
    EXPECT_FALSE(dump->set_ctrl_record(10, 128));
    dump->stop();
    send(st::art_dmx(0, {1, 55}));
    ASSERT_TRUE(sync());
    st::pump(50);
    EXPECT_TRUE(triggers.empty());
}

TEST_F(Engine, ControlChannelsAndArtTriggerRaiseTriggers)
{
    ASSERT_TRUE(dump->set_ctrl_universe(1));
    ASSERT_TRUE(dump->set_ctrl_action(1, 2, 10));
    struct Case
    {
        const char* what;
        std::function<void()> before;
        Bytes datagram;
        std::vector<std::pair<int, int>> raised;
    };
    const Case cases[] = {
        {"key 1 divides by the step", nullptr, st::art_dmx(0, {1, 55}), {{1, 5}}},
        {"key 3 does not", nullptr, st::art_dmx(0, {3, 55}), {{3, 55}}},
        {"too short", nullptr, st::art_dmx(0, {1}), {}},
        {"other universe", nullptr, st::art_dmx(1, {1, 55}), {}},
        {"art trigger", nullptr, st::art_trigger(2, 7), {{2, 7}}},
        {"art trigger of any oem", nullptr, st::art_trigger(9, 200, 0x1234), {{9, 200}}},
        {"no step", [&] { dump->set_ctrl_action(1, 2, -1); }, st::art_dmx(0, {1, 55}), {{1, 55}}},
        {"action off", [&] { dump->set_ctrl_action(-1, 2, -1); }, st::art_dmx(0, {1, 55}), {}},
        {"armed recording: no trigger",
         [&] {
             dump->set_ctrl_action(1, 2, -1);
             dump->set_ctrl_record(10, 128);
             dump->grab(QString::fromStdString(path("armed.cue")));
         },
         st::art_trigger(2, 7), {}},
        {"armed recording: no dmx trigger", nullptr, st::art_dmx(0, {1, 55}), {}},
        {"ready recording: no trigger",
         [&] {
             dump->stop();
             dump->set_ctrl_record(-1, -1);
             dump->grab(QString::fromStdString(path("ready.cue")));
         },
         st::art_trigger(2, 7), {}},
        {"idle again", [&] { dump->stop(); }, st::art_trigger(2, 7), {{2, 7}}},
    };
    for (const Case& c : cases) {
        if (c.before)
            c.before();
        triggers.clear();
        send(c.datagram);
        ASSERT_TRUE(sync()) << c.what;
        st::pump(30);
        EXPECT_EQ(c.raised, triggers) << c.what;
    }

    // Every repetition of a control packet raises again.
    triggers.clear();
    for (int i = 0; i < 30; ++i)
        send(st::art_dmx(0, {4, 8}));
    ASSERT_TRUE(sync());
    EXPECT_TRUE(st::wait_for([&] { return triggers.size() >= 30; }));
    const std::vector<std::pair<int, int>> thirty(30, {4, 8});
    EXPECT_EQ(thirty, triggers);
}

// Triggers are raised one per packet, in order, up to a thousand a second; beyond that
// (a flood) they are dropped with a bounded number of log lines, and nothing of the
// flood goes on being raised once the listener has handled it.
TEST_F(Engine, TriggerFloodIsBounded)
{
    // A burst far above any console's rate, within the bound: every trigger, in order.
    std::vector<std::pair<int, int>> expected;
    for (int i = 0; i < 400; ++i) {
        expected.push_back({i / 256, i % 256});
        send(st::art_trigger(i / 256, i % 256));
    }
    ASSERT_TRUE(sync());
    EXPECT_TRUE(st::wait_for([&] { return triggers.size() >= expected.size(); }));
    EXPECT_EQ(expected, triggers);
    st::pump(1100); // a new second

    // A flood: 5000 back to back, of the shortest ArtTrigger (the Data field is not
    // read). At most a thousand are taken in per second.
    triggers.clear();
    StderrCapture log(path("triggers.log"));
    const long kernel_drops = rcvbuf_errors();
    const int flood = 5000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < flood; ++i) {
        Bytes t = st::art_trigger(7, i % 256);
        t.resize(18);
        send(t);
    }
    // A poll that finds the receive queue full is lost: ask again.
    bool synced = false;
    for (int i = 0; i < 10 && !synced; ++i)
        synced = sync(2000);
    ASSERT_TRUE(synced);
    // What the kernel dropped never reached the recorder.
    const int arrived = flood - static_cast<int>(rcvbuf_errors() - kernel_drops);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Whatever was taken in is raised now, and then nothing more comes.
    std::size_t seen = 0;
    for (int quiet = 0; quiet < 2;) {
        st::pump(500);
        quiet = triggers.size() == seen ? quiet + 1 : 0;
        seen = triggers.size();
    }
    const std::size_t allowed = 1000 * (static_cast<std::size_t>(seconds) + 2);
    EXPECT_GE(triggers.size(), 1000u);
    EXPECT_LE(triggers.size(), allowed) << "flood sent in " << seconds << " s";
    // The first ones are the first ones sent.
    for (std::size_t i = 0; i < 1000 && i < triggers.size(); ++i)
        ASSERT_EQ((std::pair<int, int>(7, static_cast<int>(i % 256))), triggers[i]) << i;
    // The drops are logged, rate-limited, and counted.
    EXPECT_TRUE(st::wait_for([&] {
        return log.count("[Dump::queue_trigger] Trigger dropped") +
                   left_out_total(log.text(), "triggers dropped") >=
               arrived - static_cast<int>(triggers.size());
    })) << log.text().substr(0, 2000);
    EXPECT_EQ(arrived - static_cast<int>(triggers.size()),
              log.count("[Dump::queue_trigger] Trigger dropped") +
                  left_out_total(log.text(), "triggers dropped"));
    EXPECT_LE(log.count("[Dump::queue_trigger] Trigger dropped"),
              10 * (static_cast<int>(seconds) + 2));
    log.restore();
}

namespace {

RecorderNode node(int id, int universe, const char* ip, int port = 6454)
{
    RecorderNode n;
    n.id = id;
    n.short_name = "n";
    n.long_name = "node";
    n.universe = universe;
    n.ip = ip;
    n.port = port;
    return n;
}

} // namespace

TEST_F(Engine, ManualNodesAnnounceEveryChange)
{
    struct Case
    {
        const char* what;
        std::function<bool()> call;
        bool result;
        std::vector<QString> emitted;
    };
    const Case cases[] = {
        {"init with an empty list", [&] { return dump->init_manual_nodes({}); }, true, {""}},
        {"remove all of none", [&] { dump->remove_all_manual_nodes(); return true; }, true, {""}},
        {"init with a bad ip",
         [&] { return dump->init_manual_nodes({node(3, 0, "10.0.0.20"), node(4, 0, "10.0.0.256")}); },
         false, {}},
        {"init with a negative id", [&] { return dump->init_manual_nodes({node(-1, 0, "10.0.0.20")}); },
         false, {}},
        {"init",
         [&] { return dump->init_manual_nodes({node(3, 0, "10.0.0.20"), node(1, 5, "10.0.0.21")}); },
         true, {"1:0:10.0.0.20:6454;1:5:10.0.0.21:6454;"}},
        {"second init", [&] { return dump->init_manual_nodes({node(7, 0, "10.0.0.7")}); }, false, {}},
        {"add a present id", [&] { return dump->add_manual_node(node(3, 1, "10.0.0.22")); }, false, {}},
        {"add a negative id", [&] { return dump->add_manual_node(node(-2, 1, "10.0.0.22")); }, false, {}},
        {"add with ';' in the ip",
         [&] { return dump->add_manual_node(node(8, 1, "10.0.0.1;1:0:6.6.6.6")); }, false, {}},
        {"add with ':' in the ip", [&] { return dump->add_manual_node(node(8, 1, "10.0.0.1:99")); },
         false, {}},
        {"add with port 0", [&] { return dump->add_manual_node(node(8, 1, "10.0.0.22", 0)); }, false, {}},
        {"add with port 65536", [&] { return dump->add_manual_node(node(8, 1, "10.0.0.22", 65536)); },
         false, {}},
        {"add", [&] { return dump->add_manual_node(node(8, 1, "10.0.0.22", 6455)); }, true,
         {"1:1:10.0.0.22:6455"}},
        {"update", [&] { return dump->update_manual_node(node(3, 2, "10.0.0.30")); }, true,
         {"0:0:10.0.0.20:6454;1:2:10.0.0.30:6454"}},
        {"update unknown", [&] { return dump->update_manual_node(node(9, 2, "10.0.0.30")); }, false, {}},
        {"update to a bad ip", [&] { return dump->update_manual_node(node(3, 2, "host")); }, false, {}},
        {"remove unknown", [&] { return dump->remove_manual_node(9); }, false, {}},
        {"remove negative", [&] { return dump->remove_manual_node(-1); }, false, {}},
        {"remove", [&] { return dump->remove_manual_node(3); }, true, {"0:2:10.0.0.30:6454"}},
        {"remove all", [&] { dump->remove_all_manual_nodes(); return true; }, true,
         {"0:5:10.0.0.21:6454;0:1:10.0.0.22:6455;"}},
        {"init after remove all", [&] { return dump->init_manual_nodes({node(3, 0, "10.0.0.20")}); },
         true, {"1:0:10.0.0.20:6454;"}},
    };
    for (const Case& c : cases) {
        messages.clear();
        EXPECT_EQ(c.result, c.call()) << c.what;
        EXPECT_EQ(c.emitted, messages) << c.what;
    }
}

TEST_F(Engine, DupCueCopiesUnderANewName)
{
    const std::string cue = path("source.cue");
    std::string content(70000, 'x');
    content[12345] = '\0';
    st::write_file(cue, content);
    const QString copy = dump->dup_cue(QString::fromStdString(dir), QString::fromStdString(cue));
    ASSERT_EQ(QString::fromStdString(dir).size() + 1 + 36, copy.size()) << copy.toStdString();
    EXPECT_TRUE(copy.startsWith(QString::fromStdString(dir + "/")));
    EXPECT_EQ(content, st::read_file(copy.toStdString()));
    struct stat sb;
    ASSERT_EQ(0, ::stat(copy.toUtf8().constData(), &sb));
    EXPECT_EQ(0644u, sb.st_mode & 07777);
    EXPECT_NE(copy, dump->dup_cue(QString::fromStdString(dir), QString::fromStdString(cue)));

    ASSERT_EQ(0, ::symlink(cue.c_str(), path("link.cue").c_str()));
    ASSERT_EQ(0, ::mkdir(path("sub").c_str(), 0755));
    struct Refused
    {
        std::string dest, source;
    };
    const Refused refused[] = {
        {dir, path("missing.cue")},
        {dir, path("link.cue")},
        {dir, path("sub")},
        {dir, dir + "/sub/../source.cue"},
        {dir + "/sub/..", cue},
        {dir + "/./sub", cue},
        {path("no-such-dir"), cue},
        {cue, cue}, // the destination is a file, not a directory
    };
    for (const Refused& r : refused)
        EXPECT_EQ("", dump->dup_cue(QString::fromStdString(r.dest), QString::fromStdString(r.source)))
            << r.dest << " <- " << r.source;
    std::string listing;
    st::run("find '" + path("sub") + "' -mindepth 1 | wc -l", &listing);
    EXPECT_EQ("0\n", listing);
    EXPECT_NE(0, ::access(path("no-such-dir").c_str(), F_OK));
}

// A copy that cannot be completed answers "" and leaves no partial file behind.
TEST_F(Engine, DupCueFailedCopyLeavesNothing)
{
    const std::string out = path("out");
    ASSERT_EQ(0, ::mkdir(out.c_str(), 0755));
    const std::string cue = path("big.cue");
    st::write_file(cue, std::string(200000, 'y'));

    // Writes past 4 KiB fail with EFBIG for this process while the limit holds.
    struct rlimit saved;
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
    void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
    const QString copy = dump->dup_cue(QString::fromStdString(out), QString::fromStdString(cue));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ("", copy.toStdString());
    std::string listing;
    st::run("find '" + out + "' -mindepth 1 | wc -l", &listing);
    EXPECT_EQ("0\n", listing);
    EXPECT_EQ(200000u, st::read_file(cue).size());
}

namespace {

// Holds every file sync until opened and notes what it synced (inode, directory).
struct SyncGate
{
    std::mutex mutex;
    std::condition_variable cond;
    bool open = false;
    std::vector<std::pair<ino_t, bool>> synced;

    int call(int fd)
    {
        struct stat sb;
        ::fstat(fd, &sb);
        std::unique_lock<std::mutex> lk(mutex);
        cond.wait(lk, [this] { return open; });
        synced.emplace_back(sb.st_ino, S_ISDIR(sb.st_mode));
        return 0;
    }
    void set_open(bool value)
    {
        {
            std::lock_guard<std::mutex> g(mutex);
            open = value;
            if (!value)
                synced.clear();
        }
        cond.notify_all();
    }
    std::vector<std::pair<ino_t, bool>> seen()
    {
        std::lock_guard<std::mutex> g(mutex);
        return synced;
    }
};

ino_t inode(const std::string& path)
{
    struct stat sb;
    return ::stat(path.c_str(), &sb) == 0 ? sb.st_ino : 0;
}

} // namespace

// A cue file and its directory are synced after the recording ends, and while the disk
// holds that sync up the listener still answers and forwards: whether stop, the record
// channel or dup_cue finishes the file.
TEST_F(Engine, FileSyncNeverHoldsUpTheListener)
{
    auto gate = std::make_shared<SyncGate>();
    restart([gate](int fd) { return gate->call(fd); });
    ASSERT_TRUE(dump->set_ctrl_universe(1));
    ASSERT_TRUE(dump->set_ctrl_record(10, 128));
    const int rx = st::peer_socket(7001);
    const int tx = st::device_socket("127.0.0.1");

    struct Case
    {
        const char* what;
        std::function<std::string()> finish; // answers the file that is to be synced
    };
    std::thread stopper;
    // Whatever fails, the gate opens before the engine goes: its destruction waits for
    // the syncs.
    struct Opener
    {
        SyncGate& gate;
        std::thread& stopper;
        ~Opener()
        {
            gate.set_open(true);
            if (stopper.joinable())
                stopper.join();
        }
    } opener{*gate, stopper};
    const Case cases[] = {
        {"stop",
         [&] {
             dump->grab(QString::fromStdString(path("stop.cue")));
             send(st::art_dmx(0, slots_with(16, 10, 200)));
             send(st::art_dmx(2, {1, 2, 3}));
             EXPECT_TRUE(sync());
             // On a thread of its own: a stop that waited for the disk would hold the
             // lock and, with it, the listener.
             stopper = std::thread([&] { dump->stop(); });
             return path("stop.cue");
         }},
        {"record channel",
         [&] {
             dump->grab(QString::fromStdString(path("channel.cue")));
             send(st::art_dmx(0, slots_with(16, 10, 200)));
             send(st::art_dmx(2, {1, 2, 3}));
             send(st::art_dmx(0, slots_with(16, 10, 10)));
             return path("channel.cue");
         }},
        {"dup_cue",
         [&] {
             st::write_file(path("orig.cue"), "cue bytes");
             const QString copy = dump->dup_cue(QString::fromStdString(dir),
                                                QString::fromStdString(path("orig.cue")));
             EXPECT_FALSE(copy.isEmpty());
             return copy.toStdString();
         }},
    };
    for (const Case& c : cases) {
        gate->set_open(false);
        const std::string file = c.finish();
        // The listener goes on while the sync waits: it answers polls and forwards.
        EXPECT_TRUE(sync()) << c.what;
        st::send_to(tx, proxy_frame(st::brand_esta, peer_ip, std::strlen(peer_ip), 7001, {1, 2, 3}),
                    "127.0.0.1", 6454);
        Bytes got;
        EXPECT_TRUE(st::receive(rx, got, 5000)) << c.what;
        EXPECT_TRUE(gate->seen().empty()) << c.what;
        gate->set_open(true);
        if (stopper.joinable())
            stopper.join();
        // "off" comes once the take is on the card.
        EXPECT_EQ("off", dump->get_status()) << c.what;
        const bool copy = std::strcmp(c.what, "dup_cue") == 0;
        if (copy) {
            ASSERT_TRUE(st::wait_for([&] { return gate->seen().size() >= 2; }, 5000)) << c.what;
        }
        const std::vector<std::pair<ino_t, bool>> seen = gate->seen();
        ASSERT_GE(seen.size(), copy ? 2u : 1u) << c.what;
        if (copy) {
            // A copy: the file, then its directory.
            const std::vector<std::pair<ino_t, bool>> expected = {{inode(file), false},
                                                                  {inode(dir), true}};
            EXPECT_EQ(expected, seen) << c.what;
            continue;
        }
        // A take: the file (its bytes while it records, and whole at its end) and its
        // directory entry once at its start, after the first bytes; an end that comes
        // before that sync (the start's steps may not have run yet) leaves it to the
        // file's own on ext4, and syncs it at the end elsewhere.
        struct statfs fs;
        ASSERT_EQ(0, ::statfs(dir.c_str(), &fs));
        const bool ext4 = fs.f_type == EXT4_SUPER_MAGIC;
        std::size_t entries = 0;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            if (seen[i].second)
                ++entries;
            EXPECT_EQ(seen[i].second ? inode(dir) : inode(file), seen[i].first) << c.what << ", sync " << i;
        }
        if (ext4)
            EXPECT_LE(entries, 1u) << c.what;
        else
            EXPECT_EQ(1u, entries) << c.what;
        EXPECT_EQ(std::make_pair(inode(file), false), seen.back()) << c.what;
    }
    gate->set_open(true);
    ::close(rx);
    ::close(tx);
}

namespace {

// A recording of the datagrams 0.. whose cue writes the gate holds: the engine with a
// queue of 64 KiB.
class SlowCard : public Engine
{
protected:
    void SetUp() override
    {
        Engine::SetUp();
        CueWriter::Options storage;
        storage.queue_bytes = 64 * 1024;
        storage.reserve_bytes = 0;
        std::shared_ptr<SyncGate> g = gate;
        storage.write = [g](int fd, const void* data, std::size_t size) {
            g->call(fd);
            return ::write(fd, data, size);
        };
        restart(FileSyncer::SyncCall(), storage);
    }
    void TearDown() override
    {
        // The engine's end waits for its writes.
        gate->set_open(true);
        if (stopper.joinable())
            stopper.join();
        Engine::TearDown();
    }

    static Bytes numbered(int k)
    {
        Bytes values(512, static_cast<std::uint8_t>(k));
        values[0] = static_cast<std::uint8_t>(k >> 8);
        return st::art_dmx(k % 4, values);
    }
    // The file holds the datagrams 0..count-1, each whole, in order.
    void expect_first(const std::string& file, std::size_t count)
    {
        std::vector<Bytes> expected;
        for (std::size_t k = 0; k < count; ++k)
            expected.push_back(numbered(static_cast<int>(k)));
        const CueFile cue = split_cue(st::read_file(file), expected);
        EXPECT_TRUE(cue.well_formed) << st::read_file(file).size() << " bytes for " << count
                                     << " datagrams";
        EXPECT_EQ(expected, cue.packets);
    }

    std::shared_ptr<SyncGate> gate = std::make_shared<SyncGate>();
    std::thread stopper;
};

} // namespace

// While the card holds a write, the listener answers polls and forwards the player's
// frames; a stop waits for the card, not the listener, and ends the recording between
// two datagrams: everything before it is in the file when it returns, nothing after.
TEST_F(SlowCard, ForwardingAndPollAnswersGoOnWhileAWriteStalls)
{
    const int rx = st::peer_socket(7003);
    const int tx = st::device_socket("127.0.0.1");
    gate->set_open(false);
    dump->grab(QString::fromStdString(path("slow.cue")));
    for (int k = 0; k < 3; ++k)
        send(numbered(k));
    ASSERT_TRUE(sync()) << "a stalled write held up the poll answer";
    const auto forwarded = [&](std::uint8_t mark) {
        st::send_to(tx, proxy_frame(st::brand_esta, peer_ip, std::strlen(peer_ip), 7003, {mark}),
                    "127.0.0.1", 6454);
        Bytes got;
        return st::receive(rx, got, 5000) && got == Bytes{mark};
    };
    EXPECT_TRUE(forwarded(1)) << "a stalled write held up forwarding";
    EXPECT_EQ("run", dump->get_status());

    StderrCapture log(path("stop.log"));
    std::atomic<bool> stopped{false};
    stopper = std::thread([&] {
        dump->stop();
        stopped = true;
    });
    // The stop has ended the recording (between two datagrams) and waits for the card;
    // the listener goes on, and the status tells the end once the card has the file.
    ASSERT_TRUE(st::wait_for([&] { return log.count("Grabbing finalized") == 1; }, 10000));
    std::atomic<bool> answered{false};
    QString status;
    std::thread asker([&] {
        status = dump->get_status();
        answered = true;
    });
    send(numbered(3));
    EXPECT_TRUE(sync());
    EXPECT_TRUE(forwarded(2)) << "a stop waiting for the card held up forwarding";
    EXPECT_FALSE(stopped);
    EXPECT_FALSE(answered) << "the status told the end before the card had the file";
    gate->set_open(true);
    stopper.join();
    asker.join();
    log.restore();
    EXPECT_EQ("off", status);
    // Read at once: the stop returned after the file took everything.
    expect_first(path("slow.cue"), 3);
    EXPECT_EQ(QString::fromStdString(path("slow.cue")), latest(*dump)["filename"].toString());
    ::close(rx);
    ::close(tx);
}

// A card slower than the stream until the queue is full ends the recording with its
// line: the file holds the datagrams up to the end, none left out from its middle.
TEST_F(SlowCard, QueueFullEndsTheRecordingWithoutAGap)
{
    StderrCapture log(path("slow.log"));
    gate->set_open(false);
    dump->grab(QString::fromStdString(path("full.cue")));
    // 548 bytes a datagram: 200 are more than the queue's 64 KiB.
    const int sent = 200;
    for (int k = 0; k < sent; ++k)
        send(numbered(k));
    ASSERT_TRUE(sync());
    EXPECT_EQ(1, log.count("Recording into " + path("full.cue") +
                           " ended: the card is slower than the stream")) << log.text();
    gate->set_open(true);
    // "off" once what reached the file is on the card.
    EXPECT_EQ("off", dump->get_status());
    log.restore();
    // The result is published once the file is closed.
    const QJsonObject j = latest(*dump);
    EXPECT_EQ(QString::fromStdString(path("full.cue")), j["filename"].toString());
    EXPECT_FALSE(j["empty"].toBool(true));
    const std::string file = st::read_file(path("full.cue"));
    const std::size_t kept = (file.size() + 18) / (530 + 18);
    EXPECT_GT(kept, 0u);
    EXPECT_LE(file.size(), 64u * 1024);
    expect_first(path("full.cue"), kept);
    // Nothing more reaches the file.
    send(numbered(sent));
    ASSERT_TRUE(sync());
    dump->stop();
    EXPECT_EQ(file.size(), st::read_file(path("full.cue")).size());
}

// A write that fails, at once or after a short one, ends the recording as a stop would:
// the file is cut back to its last whole record, the status answers "off" at once and
// one line names the file and the error.
TEST_F(Engine, FailedWriteEndsTheRecordingOnAWholeRecord)
{
    struct Case
    {
        const char* what;
        std::size_t room; // bytes the file takes before the writes fail
        int error;
        const char* text;
        std::size_t kept; // whole records left
    };
    const Case cases[] = {
        {"a short write, then EIO", 530 + 548 + 100, EIO, "Input/output error", 2},
        {"EROFS at the first byte", 0, EROFS, "Read-only file system", 0},
        {"EIO right after a whole record", 530, EIO, "Input/output error", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto written = std::make_shared<std::size_t>(0);
        CueWriter::Options storage;
        storage.reserve_bytes = 0;
        storage.write = [written, c](int fd, const void* data, std::size_t size) -> ssize_t {
            if (*written >= c.room) {
                errno = c.error;
                return -1;
            }
            const std::size_t n = std::min(size, c.room - *written);
            *written += n;
            return ::write(fd, data, n);
        };
        restart(FileSyncer::SyncCall(), storage);
        StderrCapture log(path("failed.log"));
        dump->grab(QString::fromStdString(path("failed.cue")));
        std::vector<Bytes> sent;
        for (int k = 0; k < 5; ++k) {
            sent.push_back(st::art_dmx(k, Bytes(512, static_cast<std::uint8_t>(k + 1))));
            send(sent.back());
            ASSERT_TRUE(sync());
        }
        EXPECT_TRUE(st::wait_for([&] { return dump->get_status() == "off"; }, 10000));
        EXPECT_EQ(1, log.count("Recording into " + path("failed.cue") +
                               " ended: failed to write cue file due to " + c.text))
            << log.text();
        log.restore();
        const std::vector<Bytes> kept(sent.begin(), sent.begin() + static_cast<long>(c.kept));
        const std::string file = st::read_file(path("failed.cue"));
        const CueFile cue = split_cue(file, kept);
        EXPECT_TRUE(cue.well_formed) << file.size() << " bytes";
        EXPECT_EQ(kept, cue.packets);
        const QJsonObject j = latest(*dump);
        EXPECT_EQ(QString::fromStdString(path("failed.cue")), j["filename"].toString());
        EXPECT_EQ(c.kept == 0, j["empty"].toBool());
        EXPECT_EQ(static_cast<int>(c.kept) - 1, j["uniceil"].toInt());
    }
}

namespace {

using Card = st::SyncCard;

// The take's bytes once every record of `count` datagrams of 512 slots is in it.
std::size_t take_size(int count)
{
    return count > 0 ? 530 + static_cast<std::size_t>(count - 1) * 548 : 0;
}

// Datagram k: universes 1 to 3, so the record channel (universe 0) never ends a take.
Bytes frame(int k)
{
    return st::art_dmx(k % 3 + 1, Bytes(512, static_cast<std::uint8_t>(k + 1)));
}

} // namespace

// While a take records, its directory entry is synced at its start and the bytes it
// holds are synced again and again without any end: a cut loses at most what came in
// the moment before it.
TEST_F(Engine, RecordedBytesReachTheCardWhileTheTakeRecords)
{
    auto card = std::make_shared<Card>();
    restart([card](int fd) { return card->call(fd); });
    const std::string take = path("live.cue");
    dump->grab(QString::fromStdString(take));
    EXPECT_TRUE(card->wait_passed([&](const Card::Sync& s) { return s.directory && s.inode == inode(dir); },
                                  10000))
        << "the take's directory entry was not synced at its start";
    int sent = 0;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 20; ++i)
            send(frame(sent++));
        ASSERT_TRUE(sync());
        const std::size_t size = take_size(sent);
        ASSERT_TRUE(st::wait_for([&] { return st::read_file(take).size() == size; }, 10000));
        EXPECT_TRUE(card->wait_passed(
            [&](const Card::Sync& s) {
                return !s.directory && s.inode == inode(take) && s.size == static_cast<off_t>(size);
            },
            10000))
            << "the take's " << size << " bytes were not synced while it recorded";
        EXPECT_EQ("run", dump->get_status());
    }
    dump->stop();
}

// A sync that the card holds up holds up neither the listener (it answers, forwards and
// records) nor the cue writer (the file takes every record meanwhile).
TEST_F(Engine, ASyncTheCardHoldsUpHoldsUpNeitherTheListenerNorTheWriter)
{
    auto card = std::make_shared<Card>();
    restart([card](int fd) { return card->call(fd); });
    // Whatever fails, the card opens before the engine goes: its end waits for the syncs.
    struct Opener
    {
        std::shared_ptr<Card> card;
        ~Opener() { card->set_open(true); }
    } opener{card};
    const int rx = st::peer_socket(7004);
    const int tx = st::device_socket("127.0.0.1");
    const std::string take = path("held.cue");
    card->set_open(false);
    dump->grab(QString::fromStdString(take));
    int sent = 0;
    for (; sent < 5; ++sent)
        send(frame(sent));
    ASSERT_TRUE(sync());
    ASSERT_TRUE(card->wait_held(10000)) << "nothing was synced while the take recorded";
    for (; sent < 105; ++sent)
        send(frame(sent));
    EXPECT_TRUE(sync()) << "a held sync held up the poll answer";
    st::send_to(tx, proxy_frame(st::brand_esta, peer_ip, std::strlen(peer_ip), 7004, {9}), "127.0.0.1",
                6454);
    Bytes got;
    EXPECT_TRUE(st::receive(rx, got, 5000) && got == Bytes{9}) << "a held sync held up forwarding";
    std::vector<Bytes> expected;
    for (int k = 0; k < sent; ++k)
        expected.push_back(frame(k));
    EXPECT_TRUE(st::wait_for([&] { return split_cue(st::read_file(take), expected).well_formed; }, 10000))
        << "a held sync held up the cue writer: " << st::read_file(take).size() << " bytes";
    EXPECT_EQ("run", dump->get_status());
    card->set_open(true);
    dump->stop();
    EXPECT_EQ(expected, split_cue(st::read_file(take), expected).packets);
    ::close(rx);
    ::close(tx);
}

// What reports a take's end answers only once the take is on the card: the stop, the
// status "off" and the latest recording after the record channel ended it. While the
// card holds the sync, the listener goes on.
TEST_F(Engine, AnswersThatReportTheEndComeAfterTheTakeIsOnTheCard)
{
    struct Case
    {
        const char* what;
        bool by_channel;                     // the record channel ends the take, else stop
        std::function<std::string()> ask;    // the answer that reports the end
        std::string answer;
    };
    const std::string take = path("ended.cue");
    const Case cases[] = {
        {"stop", false, [&] { dump->stop(); return std::string("stopped"); }, "stopped"},
        {"status after the record channel", true, [&] { return dump->get_status().toStdString(); }, "off"},
        {"latest recording after the record channel", true,
         [&] { return latest(*dump)["filename"].toString().toStdString(); }, take},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto card = std::make_shared<Card>();
        restart([card](int fd) { return card->call(fd); });
        struct Opener
        {
            std::shared_ptr<Card> card;
            std::thread asker;
            ~Opener()
            {
                card->set_open(true);
                if (asker.joinable())
                    asker.join();
            }
        } opener{card, std::thread()};
        if (c.by_channel) {
            ASSERT_TRUE(dump->set_ctrl_universe(1));
            ASSERT_TRUE(dump->set_ctrl_record(10, 128));
        }
        dump->grab(QString::fromStdString(take));
        std::vector<Bytes> records;
        if (c.by_channel)
            send(st::art_dmx(0, slots_with(16, 10, 200)));
        for (int k = 0; k < 10; ++k) {
            records.push_back(frame(k));
            send(records.back());
        }
        ASSERT_TRUE(sync());
        ASSERT_TRUE(st::wait_for([&] { return st::read_file(take).size() == take_size(10); }, 10000));
        card->set_open(false);
        const std::size_t before = card->snapshot().size();
        if (c.by_channel) {
            send(st::art_dmx(0, slots_with(16, 10, 10)));
            ASSERT_TRUE(sync());
        }
        std::atomic<bool> answered{false};
        std::string answer;
        std::vector<Card::Sync> at_answer;
        opener.asker = std::thread([&] {
            answer = c.ask();
            at_answer = card->snapshot();
            answered = true;
        });
        ASSERT_TRUE(card->wait_held(10000)) << "the take's end was not synced";
        EXPECT_TRUE(sync()) << "the listener waited for the card";
        EXPECT_FALSE(answered) << "answered before the take was on the card";
        card->set_open(true);
        opener.asker.join();
        EXPECT_EQ(c.answer, answer);
        const bool synced_whole = std::any_of(at_answer.begin() + static_cast<long>(std::min(before, at_answer.size())),
                                              at_answer.end(), [&](const Card::Sync& s) {
                                                  return !s.directory && s.inode == inode(take) &&
                                                         s.size == static_cast<off_t>(take_size(10));
                                              });
        EXPECT_TRUE(synced_whole) << "the answer came before the whole take was synced";
        EXPECT_EQ(records, split_cue(st::read_file(take), records).packets);
    }
}
