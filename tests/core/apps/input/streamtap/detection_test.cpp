// Node detection and the device's answer to polls: a responder in the peer namespace
// plays Art-Net nodes, and tshark's Art-Net dissector reads what went over the wire.

#include "Dump.h"
#include "support.h"
#include "support/peer_capture.h"
#include "support/udp_drops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include <unistd.h>

using st::Bytes;

namespace {

const char* const device_ip = "10.66.0.1";

// A peer on port 6454 that counts the polls it hears and answers each with its replies.
// When asked, it also notes when the recorder had read a whole answer: the recorder
// reads its socket in order, so its answer to a poll sent after the replies (from a
// socket of the responder's own) shows it.
class Responder
{
public:
    using Clock = std::chrono::steady_clock;
    explicit Responder(bool note_read = false)
        : fd_(st::peer_socket(6454)), sync_fd_(note_read ? st::peer_socket(0) : -1),
          thread_([this] { run(); })
    {
    }
    ~Responder()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        if (sync_fd_ >= 0)
            ::close(sync_fd_);
    }
    void set_replies(std::vector<Bytes> replies)
    {
        std::lock_guard<std::mutex> g(mutex_);
        replies_ = std::move(replies);
    }
    int polls() const { return polls_; }
    int replies_heard() const { return replies_heard_; }
    Bytes last_poll() const
    {
        std::lock_guard<std::mutex> g(mutex_);
        return last_poll_;
    }
    std::string last_poll_from() const
    {
        std::lock_guard<std::mutex> g(mutex_);
        return from_;
    }
    int fd() const { return fd_; }
    // When noted: the last answer, whether the recorder read all of it, when its poll
    // was heard and when the recorder had read it.
    struct Answer
    {
        bool read = false;
        Clock::time_point poll_heard, read_at;
    };
    Answer last_answer() const
    {
        std::lock_guard<std::mutex> g(mutex_);
        return answer_;
    }

private:
    void run()
    {
        while (!stop_) {
            Bytes b;
            std::string from;
            int port = 0;
            if (!st::receive(fd_, b, 100, &from, &port))
                continue;
            if (b.size() >= 10 && b[8] == 0x00 && b[9] == 0x21 && from == device_ip)
                ++replies_heard_;
            if (b.size() < 10 || b[8] != 0x00 || b[9] != 0x20 || from != device_ip)
                continue;
            const Clock::time_point heard = Clock::now();
            std::vector<Bytes> replies;
            {
                std::lock_guard<std::mutex> g(mutex_);
                replies = replies_;
                last_poll_ = b;
                from_ = from + ":" + std::to_string(port);
            }
            for (const Bytes& r : replies)
                st::send_to(fd_, r, from.c_str(), port);
            if (sync_fd_ >= 0) {
                const bool read = st::synced_with_recorder(sync_fd_, device_ip);
                const Clock::time_point done = Clock::now();
                std::lock_guard<std::mutex> g(mutex_);
                answer_ = Answer{read, heard, done};
            }
            ++polls_;
        }
    }

    int fd_;
    int sync_fd_;
    std::atomic<bool> stop_{false};
    std::atomic<int> polls_{0};
    std::atomic<int> replies_heard_{0};
    mutable std::mutex mutex_;
    std::vector<Bytes> replies_;
    Bytes last_poll_;
    std::string from_;
    Answer answer_;
    std::thread thread_;
};

st::ReplyFields reply(const char* short_name, std::uint8_t last_octet, int swout,
                   std::uint8_t net = 0, std::uint8_t sub = 0)
{
    st::ReplyFields s;
    s.short_name = short_name;
    s.long_name = std::string("Long ") + short_name;
    s.ip[3] = last_octet;
    s.swout[0] = static_cast<std::uint8_t>(swout);
    s.net = net;
    s.sub = sub;
    return s;
}

class Detection : public ::testing::Test
{
protected:
    void SetUp() override
    {
        st::app();
        dump.reset(new Dump(6454, 2));
        QObject::connect(dump.get(), &Dump::OnArtnetNodesUpdated, dump.get(),
                         [this](const QString& m) { messages.push_back(m.toStdString()); });
    }
    void TearDown() override { dump.reset(); }

    // Waits until the poll thread has sent its next poll: the cycle before it has
    // published by then.
    bool next_cycle(Responder& r)
    {
        const int n = r.polls();
        return st::wait_for([&] { return r.polls() > n; }, 15000);
    }

    std::unique_ptr<Dump> dump;
    std::vector<std::string> messages;
};

} // namespace

TEST_F(Detection, DetectsNodesCycleByCycle)
{
    Responder r;
    st::ReplyFields two_ports = reply("C", 3, 0x34, 1, 0x12);
    two_ports.num_ports = 2;
    two_ports.port_types[0] = 0x80; // DMX512 output
    two_ports.port_types[1] = 0x45; // Art-Net input only: not counted
    two_ports.swout[1] = 0x01;
    st::ReplyFields own = reply("own", 5, 1);
    own.esta = st::brand_esta;
    own.oem = st::brand_oem;
    st::ReplyFields same_maker = reply("D", 4, 0);
    same_maker.esta = st::brand_esta;
    st::ReplyFields no_ports = reply("E", 6, 2);
    no_ports.num_ports = 0;
    st::ReplyFields five_ports = reply("F", 7, 2);
    five_ports.num_ports = 5;
    st::ReplyFields midi_port = reply("G", 8, 2);
    midi_port.port_types[0] = 0x81;
    st::ReplyFields artnet_port = reply("H", 11, 9);
    artnet_port.port_types[0] = 0xC5;
    const Bytes a = st::art_poll_reply(reply("A", 9, 5));
    const Bytes b = st::art_poll_reply(reply("B", 10, 5));
    r.set_replies({a, b, a, st::art_poll_reply(two_ports), st::art_poll_reply(own),
                   st::art_poll_reply(same_maker), st::art_poll_reply(no_ports),
                   st::art_poll_reply(five_ports), st::art_poll_reply(midi_port),
                   st::art_poll_reply(artnet_port)});

    EXPECT_FALSE(dump->request_node_detection()); // automatic detection is on
    EXPECT_TRUE(dump->node_detection_request_pending() == false);
    ASSERT_TRUE(dump->start_polling_artnet_nodes());
    EXPECT_FALSE(dump->start_polling_artnet_nodes());

    // First cycle: every counted node is new, in reply order; the list is sorted.
    ASSERT_TRUE(next_cycle(r)); // first poll
    ASSERT_TRUE(next_cycle(r)); // first cycle published
    st::pump(50);
    const std::vector<std::string> first = {
        "1:5:10.0.0.9:6454;1:5:10.0.0.10:6454;1:292:10.0.0.3:6454;1:0:10.0.0.4:6454;"
        "1:9:10.0.0.11:6454;"};
    EXPECT_EQ(first, messages);
    EXPECT_EQ(
        "{ \"nodes\":["
        "{ \"short_name\": \"D\", \"long_name\": \"Long D\", \"universe\": 0, \"ip\": \"10.0.0.4\", \"port\": 6454 },"
        "{ \"short_name\": \"B\", \"long_name\": \"Long B\", \"universe\": 5, \"ip\": \"10.0.0.10\", \"port\": 6454 },"
        "{ \"short_name\": \"A\", \"long_name\": \"Long A\", \"universe\": 5, \"ip\": \"10.0.0.9\", \"port\": 6454 },"
        "{ \"short_name\": \"H\", \"long_name\": \"Long H\", \"universe\": 9, \"ip\": \"10.0.0.11\", \"port\": 6454 },"
        "{ \"short_name\": \"C\", \"long_name\": \"Long C\", \"universe\": 292, \"ip\": \"10.0.0.3\", \"port\": 6454 }"
        "]}",
        dump->get_detected_nodes().toStdString());

    // The same replies again: nothing to announce.
    messages.clear();
    ASSERT_TRUE(next_cycle(r));
    st::pump(50);
    EXPECT_TRUE(messages.empty()) << messages.front();

    // A stops answering and B changes its name; the others stay.
    r.set_replies({st::art_poll_reply(reply("B2", 10, 5)), st::art_poll_reply(two_ports),
                   st::art_poll_reply(same_maker), st::art_poll_reply(artnet_port)});
    ASSERT_TRUE(next_cycle(r)); // the cycle with the old replies may still be running
    messages.clear();
    ASSERT_TRUE(next_cycle(r));
    st::pump(50);
    const std::vector<std::string> changed = {
        "1:5:10.0.0.10:6454;0:5:10.0.0.10:6454;0:5:10.0.0.9:6454;"};
    EXPECT_EQ(changed, messages);

    // Requested detection.
    EXPECT_FALSE(dump->remove_detected_nodes()); // automatic detection is on
    ASSERT_TRUE(dump->set_automatic_node_detection(false));
    messages.clear();
    ASSERT_TRUE(dump->remove_detected_nodes());
    const std::vector<std::string> removed = {
        "0:0:10.0.0.4:6454;0:5:10.0.0.10:6454;0:9:10.0.0.11:6454;0:292:10.0.0.3:6454;"};
    EXPECT_EQ(removed, messages);
    EXPECT_EQ("{ \"nodes\":[]}", dump->get_detected_nodes().toStdString());
    messages.clear();
    ASSERT_TRUE(dump->remove_detected_nodes());
    EXPECT_EQ(std::vector<std::string>{""}, messages);

    // An automatic cycle that was running when detection was switched off publishes
    // nothing; the requested one does.
    messages.clear();
    ASSERT_TRUE(dump->request_node_detection());
    EXPECT_TRUE(dump->node_detection_request_pending());
    EXPECT_FALSE(dump->set_automatic_node_detection(true)); // a request is pending
    EXPECT_FALSE(dump->remove_detected_nodes());
    ASSERT_TRUE(st::wait_for([&] { return !dump->node_detection_request_pending(); }, 15000));
    st::pump(50);
    const std::vector<std::string> requested = {
        "1:5:10.0.0.10:6454;1:292:10.0.0.3:6454;1:0:10.0.0.4:6454;1:9:10.0.0.11:6454;"};
    EXPECT_EQ(requested, messages);
    EXPECT_NE(std::string::npos, dump->get_detected_nodes().toStdString().find("\"B2\""));

    // With detection off and no request, no more polls go out.
    const int polls = r.polls();
    st::pump(5000);
    EXPECT_EQ(polls, r.polls());
}

// A flood of made-up nodes fills the list to its bound and no further; the next cycle
// with the same replies keeps exactly those nodes and announces nothing.
TEST_F(Detection, NodeListIsBounded)
{
    const int bound = 1024;
    const int sent = bound + 76;
    std::vector<Bytes> replies;
    for (int i = 0; i < sent; ++i)
        replies.push_back(st::art_poll_reply(reply(("N" + std::to_string(i)).c_str(), 20, i & 15,
                                                   static_cast<std::uint8_t>(i >> 8),
                                                   static_cast<std::uint8_t>((i >> 4) & 15))));
    Responder r(true);
    r.set_replies(replies);
    ASSERT_TRUE(dump->set_automatic_node_detection(false));
    ASSERT_TRUE(dump->start_polling_artnet_nodes());

    // A requested cycle listens for 3 s from its poll, which goes out after the request.
    // It is judged only when the recorder read the whole answer within 3 s of the
    // request and the kernel dropped nothing meanwhile: a machine that keeps the
    // responder or the recorder waiting longer than that says nothing about the list.
    // Each cycle's answer is over before the next cycle starts, so that no late part
    // of one answer reaches the next cycle.
    int cycles = 0;
    auto cycle_heard_everything = [&] {
        const auto requested = Responder::Clock::now();
        const long drops = testsupport::udpReceiveBufferDrops();
        EXPECT_TRUE(dump->request_node_detection());
        EXPECT_TRUE(st::wait_for([&] { return !dump->node_detection_request_pending(); }, 15000));
        ++cycles;
        EXPECT_TRUE(st::wait_for([&] { return r.polls() >= cycles; }, 60000))
            << "the responder has not answered the poll of cycle " << cycles;
        st::pump(50);
        const Responder::Answer a = r.last_answer();
        const long dropped = testsupport::udpReceiveBufferDrops() - drops;
        if (a.read && a.poll_heard >= requested && a.read_at < requested + std::chrono::seconds(3) &&
            drops >= 0 && dropped == 0)
            return true;
        std::printf("cycle %d not judged: answer %s %lld ms after the request, %ld datagrams "
                    "dropped\n",
                    cycles, a.read ? "read" : "not read",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               a.read_at - requested)
                                               .count()),
                    dropped);
        return false;
    };
    auto items = [](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = text.find("short_name"); at != std::string::npos;
             at = text.find("short_name", at + 1))
            ++n;
        return n;
    };

    // Two judged cycles in a row, from an empty list.
    std::string texts[2];
    std::vector<std::string> announced[2];
    int tries = 0;
    bool judged = false;
    while (!judged && tries < 10 && !HasFailure()) {
        ++tries;
        ASSERT_TRUE(dump->remove_detected_nodes());
        st::pump(50);
        messages.clear();
        if (!cycle_heard_everything())
            continue;
        texts[0] = dump->get_detected_nodes().toStdString();
        announced[0] = messages;
        messages.clear();
        if (!cycle_heard_everything())
            continue;
        texts[1] = dump->get_detected_nodes().toStdString();
        announced[1] = messages;
        judged = true;
    }
    ASSERT_TRUE(judged) << "no two cycles in a row heard the whole answer in " << tries << " tries";
    if (tries > 1)
        std::printf("judged on try %d\n", tries);

    for (int cycle = 0; cycle < 2; ++cycle) {
        const std::string& text = texts[cycle];
        EXPECT_EQ(static_cast<std::size_t>(bound), items(text)) << "cycle " << cycle;
        // The first nodes heard are the ones kept (universe i for reply i).
        EXPECT_NE(std::string::npos, text.find("\"N1023\", \"long_name\": \"Long N1023\", \"universe\": 1023,"))
            << "cycle " << cycle;
        EXPECT_EQ(std::string::npos, text.find("\"N1024\"")) << "cycle " << cycle;
    }
    ASSERT_EQ(1u, announced[0].size());
    EXPECT_EQ(0u, announced[0][0].find("1:0:10.0.0.20:6454;1:1:10.0.0.20:6454;"));
    EXPECT_EQ(std::string::npos, announced[0][0].find(":1024:"));
    EXPECT_TRUE(announced[1].empty()) << announced[1].front().substr(0, 200);
}

namespace {

std::vector<std::string> dissect(const std::string& file, const std::string& filter,
                                 const std::vector<std::string>& fields)
{
    std::string cmd = "tshark -r '" + file + "' -Y '" + filter + "' -T fields -E separator='|'";
    for (const std::string& f : fields)
        cmd += " -e " + f;
    cmd += " 2>/dev/null";
    std::string out;
    st::run(cmd, &out);
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> split(const std::string& s)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, '|'))
        parts.push_back(part);
    if (!s.empty() && s.back() == '|')
        parts.push_back("");
    return parts;
}

} // namespace

TEST_F(Detection, PollAndReplyOnTheWire)
{
    const std::string file = "/tmp/artnet-" + std::to_string(::getpid()) + ".pcap";
    testsupport::PeerCapture capture(file);
    ASSERT_TRUE(capture.started()) << "dumpcap did not start capturing";
    Responder r; // port 6454 in the peer namespace
    ASSERT_TRUE(dump->start_polling_artnet_nodes());
    ASSERT_TRUE(st::wait_for([&] { return r.polls() >= 1; }, 15000));

    // Poll from an ephemeral peer port and keep the answers.
    std::vector<Bytes> replies;
    const int ctl = st::peer_socket(0);
    for (int attempt = 0; attempt < 50 && replies.size() < 2; ++attempt) {
        st::send_to(ctl, st::art_poll(), device_ip, 6454);
        Bytes b;
        while (replies.size() < 2 && st::receive(ctl, b, 200))
            replies.push_back(b);
    }
    ::close(ctl);
    ASSERT_EQ(2u, replies.size());
    // Then from port 6454, as controllers do; the capture keeps these answers.
    st::send_to(r.fd(), st::art_poll(), device_ip, 6454);
    ASSERT_TRUE(st::wait_for([&] { return r.replies_heard() >= 2; }));
    // One more poll cycle, so that the capture surely ran past the answers.
    ASSERT_TRUE(st::wait_for([&] { return r.polls() >= 2; }, 15000));
    // The capture file is written as packets arrive: wait until it holds the
    // answers, so a busy machine cannot end the capture before they are saved.
    const std::string wire_filter = "artnet.poll_reply && udp.dstport == 6454";
    st::wait_for([&] { return dissect(file, wire_filter, {"frame.number"}).size() >= 2; }, 20000);
    ASSERT_TRUE(capture.stop()) << "dumpcap did not end the capture";

    // Byte by byte, independent of the recorder's own builder.
    for (int i = 0; i < 2; ++i) {
        Bytes expected(239, 0);
        const char id[8] = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
        std::memcpy(&expected[0], id, 8);
        expected[9] = 0x21;
        const std::uint8_t ip[4] = {10, 66, 0, 1};
        std::memcpy(&expected[10], ip, 4);
        expected[14] = 0x36;
        expected[15] = 0x19;
        expected[16] = 0x01;
        expected[20] = st::brand_oem >> 8;
        expected[21] = st::brand_oem & 0xFF;
        expected[24] = st::brand_esta & 0xFF;
        expected[25] = st::brand_esta >> 8;
        std::memcpy(&expected[26], st::brand_short_name, 17);
        std::memcpy(&expected[44], st::brand_long_name, std::strlen(st::brand_long_name));
        expected[173] = 1;
        expected[174] = 0xC5;
        expected[186] = static_cast<std::uint8_t>(i);
        expected[190] = static_cast<std::uint8_t>(i);
        const std::uint8_t mac[6] = {0x02, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5};
        std::memcpy(&expected[201], mac, 6);
        std::memcpy(&expected[207], ip, 4);
        expected[211] = static_cast<std::uint8_t>(i + 1);
        EXPECT_EQ(expected, replies[i]) << "reply " << i;
    }

    // The dissector's reading of the replies to the poll from port 6454.
    const std::vector<std::string> reply_fields = {
        "ip.src", "udp.srcport", "ip.dst", "udp.dstport", "udp.length",
        "artnet.header.opcode", "artnet.poll_reply.ip_address", "artnet.poll_reply.port_nr",
        "artnet.poll_reply.versinfo", "artnet.poll_reply.netswitch", "artnet.poll_reply.subswitch",
        "artnet.poll_reply.oem", "artnet.poll_reply.ubea_version", "artnet.poll_reply.status",
        "artnet.poll_reply.esta_man", "artnet.poll_reply.short_name", "artnet.poll_reply.long_name",
        "artnet.poll_reply.node_report", "artnet.poll_reply.num_ports",
        "artnet.poll_reply.port_types_1", "artnet.poll_reply.good_input_1",
        "artnet.poll_reply.good_output_1", "artnet.poll_reply.swin_1", "artnet.poll_reply.swout_1",
        "artnet.poll_reply.swvideo", "artnet.poll_reply.swmacro", "artnet.poll_reply.swremote",
        "artnet.poll_reply.style", "artnet.poll_reply.mac", "artnet.poll_reply.bind_ip_address",
        "artnet.poll_reply.bind_index", "artnet.poll_reply.status2"};
    const std::vector<std::string> rows =
        dissect(file, wire_filter, reply_fields);
    ASSERT_EQ(2u, rows.size());
    for (int i = 0; i < 2; ++i) {
        const std::vector<std::string> got = split(rows[i]);
        ASSERT_EQ(reply_fields.size(), got.size()) << rows[i];
        const std::string idx = "0x0" + std::to_string(i);
        const std::vector<std::string> want = {
            "10.66.0.1", "6454", "10.66.0.2", "6454", "247", "0x2100", "10.66.0.1", "6454",
            "0x0100", "0x00", "0x00", "0x04d2", "0", "0x00", "0x7ff0", "Streamtap Test Ri",
            st::brand_long_name, "", "1", "0xc5", "0x00", "0x00", idx, idx, "0x00", "0x00",
            "0x00", "0x00", "02:a1:b2:c3:d4:e5", "10.66.0.1", "0x0" + std::to_string(i + 1),
            "0x00"};
        for (std::size_t f = 0; f < want.size(); ++f)
            EXPECT_EQ(want[f], got[f]) << reply_fields[f] << " of reply " << i;
    }

    // The device's own poll: a broadcast from the Art-Net port.
    const std::vector<std::string> poll_fields = {
        "ip.src", "udp.srcport", "ip.dst", "udp.dstport", "udp.length", "artnet.header.id",
        "artnet.header.opcode", "artnet.header.protver", "artnet.poll.talktome",
        "artnet.poll.diag_priority"};
    const std::vector<std::string> polls =
        dissect(file, "artnet.poll && ip.src == 10.66.0.1", poll_fields);
    ASSERT_GE(polls.size(), 1u);
    const std::vector<std::string> want = {"10.66.0.1", "6454", "10.66.0.255", "6454", "22",
                                           "Art-Net", "0x2000", "14", "0x02", "16"};
    const std::vector<std::string> got = split(polls[0]);
    ASSERT_EQ(want.size(), got.size()) << polls[0];
    for (std::size_t f = 0; f < want.size(); ++f)
        EXPECT_EQ(want[f], got[f]) << poll_fields[f];
    ::unlink(file.c_str());
}
