// Loopback-only tests of the UDP socket, within this process.
#include <corvid/udpsocket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using corvid::net::HostAddress;
using corvid::net::UdpSocket;

namespace {

// A UDP port that is free right now on this host.
int free_port()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero, which asks the kernel to choose a free port; getsockname then reads
    // the choice back, in network byte order.
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

// Googletest builds a new fixture object for each test, so every test starts with its own bound
// receiver, an empty queue and a sender that has not been used.
struct Pair : ::testing::Test
{
    UdpSocket receiver;
    UdpSocket sender;
    int port = 0;

    void SetUp() override
    {
        port = free_port();
        // A fatal failure in SetUp keeps the test body from running, so the bodies can rely on a
        // bound receiver.
        ASSERT_TRUE(receiver.bind(port));
    }

    // Sends one datagram of equal bytes and waits until the receiver has something to read, so
    // tests can query the queue directly afterwards. The ASSERT macros end this helper, not the
    // test that calls it.
    void send(size_t size, char fill = 'x')
    {
        const std::string data(size, fill);
        ASSERT_EQ(sender.writeDatagram(data.data(), static_cast<unsigned>(size), "127.0.0.1", port),
                  static_cast<int>(size));
        ASSERT_TRUE(receiver.waitForReadyRead(10000));
    }
};

} // namespace

TEST(UdpSocket, UnusedSocketIsNotCreatedByQueries)
{
    // Neither bound nor written to, so the calls below have to answer without a usable descriptor:
    // false for the yes-or-no query, -1 for the other two.
    UdpSocket s;
    EXPECT_FALSE(s.hasPendingDatagrams());
    EXPECT_EQ(s.pendingDatagramSize(), -1);
    EXPECT_EQ(s.select_with_tm(0, true), -1);
}

TEST(UdpSocket, BindAcceptsOnlyTheWildcardAddress)
{
    const int port = free_port();
    // The address is compared as exact text: even the wildcard with a space behind it is refused.
    for (const char* address : {"127.0.0.1", "", "localhost", "0.0.0.0 "}) {
        UdpSocket s;
        EXPECT_FALSE(s.bind(HostAddress(address), port)) << address;
    }
    UdpSocket s;
    EXPECT_TRUE(s.bind(HostAddress("0.0.0.0"), port));
    // s has to stay alive here, because its hold on the port is what makes the second bind fail.
    UdpSocket again;
    EXPECT_FALSE(again.bind(port)) << "port already in use";
    // A 16-bit port field keeps the low bits alone: for port 40000 the sum is 105536, whose low 16
    // bits are 40000 again.
    UdpSocket out_of_range;
    EXPECT_FALSE(out_of_range.bind(65536 + port)) << "would wrap to the port in use";
}

TEST_F(Pair, PendingSizePeeksWithoutRemoving)
{
    send(530);
    EXPECT_TRUE(receiver.hasPendingDatagrams());
    // Asked twice on purpose: an equal second answer shows that the first call left the datagram
    // in the queue. The read further down removes it.
    EXPECT_EQ(receiver.pendingDatagramSize(), 530);
    EXPECT_EQ(receiver.pendingDatagramSize(), 530);
    char buf[600];
    HostAddress from;
    int from_port = 0;
    EXPECT_EQ(receiver.readDatagram(buf, sizeof buf, &from, &from_port), 530);
    EXPECT_EQ(from, "127.0.0.1");
    EXPECT_GT(from_port, 0);
    EXPECT_FALSE(receiver.hasPendingDatagrams());
}

TEST_F(Pair, OversizedDatagramHasNoPendingSize)
{
    // 8192 is the boundary, 9000 lies well past it. For both, the size query answers -1 although a
    // datagram is waiting, so -1 alone does not mean an empty queue; hasPendingDatagrams tells the
    // two apart.
    for (size_t size : {size_t(8192), size_t(9000)}) {
        send(size);
        EXPECT_TRUE(receiver.hasPendingDatagrams());
        EXPECT_EQ(receiver.pendingDatagramSize(), -1) << size;
        std::vector<char> buf(100);
        // A longer datagram is cut to the buffer and its rest is lost.
        EXPECT_EQ(receiver.readDatagram(buf.data(), 100), 100);
        // The short read took the whole datagram off the queue, so the next round starts empty.
        EXPECT_FALSE(receiver.hasPendingDatagrams());
    }
}

TEST_F(Pair, ZeroSizeReadDiscards)
{
    send(20);
    // Returns 0 after dropping the 20 bytes. The same call on an empty queue returns -1, as the
    // last line of this test checks, so 0 means that a datagram was consumed.
    EXPECT_EQ(receiver.readDatagram(nullptr, 0), 0);
    EXPECT_FALSE(receiver.hasPendingDatagrams());
    HostAddress from("unchanged");
    int from_port = 77;
    char buf[10];
    EXPECT_EQ(receiver.readDatagram(buf, sizeof buf, &from, &from_port), -1);
    EXPECT_EQ(from, "0.0.0.0");
    EXPECT_EQ(from_port, 0);
    EXPECT_EQ(receiver.readDatagram(nullptr, 0), -1);
}

TEST_F(Pair, EmptyDatagramIsPending)
{
    send(0);
    EXPECT_TRUE(receiver.hasPendingDatagrams());
    // Zero is a valid size, distinct from the -1 for no datagram. Loops that drain the queue
    // therefore have to test for >= 0, not > 0.
    EXPECT_EQ(receiver.pendingDatagramSize(), 0);
    char buf[4];
    EXPECT_EQ(receiver.readDatagram(buf, sizeof buf), 0);
}

TEST(UdpSocket, WriteRefusesInvalidDestinations)
{
    UdpSocket s;
    const char data[] = "x";
    // Each text would name a loopback address to a lax parser, so even a
    // regression never sends a datagram off this host.
    for (const char* host : {"", "256.0.0.1", "127.0.0", "127.0.0.1.2", "host.example", "127.0.0.1 "}) {
        EXPECT_EQ(s.writeDatagram(data, 1, host, 6454), -1) << host;
    }
    // Cut to 16 bits, 70000 would become 4464 and -1 would become 65535, both ports that can be
    // sent to. The range check has to come before any narrowing.
    EXPECT_EQ(s.writeDatagram(data, 1, "127.0.0.1", 70000), -1);
    EXPECT_EQ(s.writeDatagram(data, 1, "127.0.0.1", -1), -1);
}

TEST(UdpSocket, WaitForReadyReadTimesOut)
{
    UdpSocket s;
    ASSERT_TRUE(s.bind(free_port()));
    // A timeout of 0 checks once without waiting, and the next call waits for 20 ms. Both report
    // an empty queue as false.
    EXPECT_FALSE(s.waitForReadyRead(0));
    EXPECT_FALSE(s.waitForReadyRead(20));
    // The second argument false asks for writability, and 1 means ready.
    EXPECT_EQ(s.select_with_tm(0, false), 1) << "an idle UDP socket is writable";
}

// Readiness works for descriptors above 1023 (the select() limit).
TEST(UdpSocket, HighDescriptors)
{
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // A process may raise its soft limit up to the hard one without privileges. The limit is
    // tested again below, since the hard limit itself can be under 1200.
    if (lim.rlim_cur < 1200) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 2048);
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur < 1200)
        GTEST_SKIP() << "descriptor limit too low";
    std::vector<int> fillers;
    // dup returns the lowest free descriptor, so this fills the gaps until 1100 is taken, and
    // sockets opened afterwards get higher numbers. The limit of 1200 leaves room for them.
    while (true) {
        const int fd = dup(0);
        if (fd < 0)
            break;
        fillers.push_back(fd);
        if (fd >= 1100)
            break;
    }
    {
        // The sockets live in an inner block, so they are closed before the fillers are.
        const int port = free_port();
        UdpSocket receiver;
        ASSERT_TRUE(receiver.bind(port));
        UdpSocket sender;
        EXPECT_EQ(sender.writeDatagram("abc", 3, "127.0.0.1", port), 3);
        EXPECT_TRUE(receiver.waitForReadyRead(10000));
        char buf[8];
        EXPECT_EQ(receiver.readDatagram(buf, sizeof buf), 3);
    }
    // Frees the low descriptors again for the tests that follow in this process.
    for (int fd : fillers)
        close(fd);
}

// One call for everything queued: each datagram's full length even when cut, its
// sender, and EAGAIN once the queue is empty.
TEST_F(Pair, ReceiveDatagramsInOneCall)
{
    // size is what is sent, length is what the call has to report, and kept is how many bytes may
    // land in the 8192-byte slot. They differ for 9000: length 9000, kept 8192.
    struct Case
    {
        size_t size;
        unsigned length;
        long kept;
    };
    const Case cases[] = {{0, 0, 0}, {530, 530, 530}, {8191, 8191, 8191}, {8192, 8192, 8192},
                          {9000, 9000, 8192}};
    // The fill letter comes from the size, so a mix-up between slots shows: 530 % 26 is 10, giving
    // 'k', while 8191, 8192 and 9000 give 'b', 'c' and 'e'.
    for (const Case& c : cases)
        send(c.size, static_cast<char>('a' + c.size % 26));
    constexpr int slots = 8;
    // Each buffer is 16 bytes longer than the size announced to the socket. The '#' bytes behind
    // it reveal a write past the end and cannot be mistaken for a fill letter.
    std::vector<std::vector<char>> buffers(slots, std::vector<char>(8192 + 16, '#'));
    UdpSocket::Datagram d[slots];
    for (int i = 0; i < slots; ++i) {
        d[i].data = buffers[i].data();
        d[i].size = 8192;
    }
    // Eight slots but five datagrams: the call returns with what is queued and does not wait to
    // fill the rest.
    ASSERT_EQ(5, receiver.receiveDatagrams(d, slots));
    for (int i = 0; i < 5; ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(c.length, d[i].length) << c.size;
        EXPECT_EQ(0x7F000001u, d[i].ip) << c.size;
        EXPECT_GT(d[i].port, 0) << c.size;
        EXPECT_EQ(c.kept, std::count(buffers[i].begin(), buffers[i].end(),
                                     static_cast<char>('a' + c.size % 26)))
            << c.size;
        EXPECT_EQ('#', buffers[i][8192]) << "written beyond the buffer, size " << c.size;
    }
    errno = 0;
    EXPECT_EQ(-1, receiver.receiveDatagrams(d, slots));
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

    // No more than asked for; the rest stays queued.
    for (int i = 0; i < 3; ++i)
        send(10 + i);
    EXPECT_EQ(2, receiver.receiveDatagrams(d, 2));
    EXPECT_EQ(10u, d[0].length);
    EXPECT_EQ(11u, d[1].length);
    EXPECT_EQ(1, receiver.receiveDatagrams(d, slots));
    EXPECT_EQ(12u, d[0].length);
}

TEST(UdpSocket, ReceiveDatagramsOnUnusedSocketFails)
{
    UdpSocket s;
    char buf[4];
    UdpSocket::Datagram d;
    d.data = buf;
    d.size = sizeof buf;
    EXPECT_EQ(-1, s.receiveDatagrams(&d, 1));
    EXPECT_FALSE(s.hasPendingDatagrams());
}

// More datagrams than one system call takes arrive whole and in order; a failing one
// stops the count at itself.
TEST_F(Pair, SendDatagramsInOrder)
{
    std::vector<std::string> payloads;
    // Lengths run from 20 to 89. Letters repeat after 26 payloads, but the length still tells
    // those apart, so a swapped or merged datagram cannot compare equal.
    for (int i = 0; i < 70; ++i)
        payloads.push_back(std::string(static_cast<std::size_t>(20 + i), static_cast<char>('A' + i % 26)));
    std::vector<UdpSocket::Datagram> out(payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        // Points into payloads, which must not be changed or resized while out is in use.
        out[i].data = &payloads[i][0];
        out[i].size = static_cast<unsigned>(payloads[i].size());
        out[i].ip = 0x7F000001;
        out[i].port = port;
    }
    ASSERT_EQ(70, sender.sendDatagrams(out.data(), 70));
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        ASSERT_TRUE(receiver.waitForReadyRead(10000)) << i;
        char buf[200];
        const int n = receiver.readDatagram(buf, sizeof buf);
        // A failed read gives -1, which would turn into a huge length when cast, so it is shown as
        // an empty text instead.
        EXPECT_EQ(payloads[i], std::string(buf, static_cast<std::size_t>(n > 0 ? n : 0))) << i;
    }

    // Port 0 cannot be sent to: two go, the third fails, the fourth is not tried.
    out[2].port = 0;
    errno = 0;
    // The return value counts the datagrams sent before the failure, and errno holds its reason. A
    // caller can go on behind the failed entry, as the next call does with the fourth.
    EXPECT_EQ(2, sender.sendDatagrams(out.data(), 4));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(1, sender.sendDatagrams(out.data() + 3, 1));
    char buf[200];
    int arrived = 0;
    // Ends when nothing has arrived for 200 ms. Expected are the two from the first call and the
    // one from the second.
    while (receiver.waitForReadyRead(200) && receiver.readDatagram(buf, sizeof buf) >= 0)
        ++arrived;
    EXPECT_EQ(3, arrived);
}

// The queue grows to what was asked, or at least to the system's cap when that is lower
// (the default queue is far below either).
TEST(UdpSocket, ReceiveBufferGrowsToTheAskedSize)
{
    long cap = 0;
    FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fscanf(f, "%ld", &cap), 1);
    std::fclose(f);
    const int asked = 2 * 1024 * 1024;
    if (cap < 400 * 1024)
        GTEST_SKIP() << "system cap " << cap << " too close to the default queue";
    UdpSocket s;
    const int obtained = s.setReceiveBufferSize(asked);
    // With a cap of 1048576 at least that much is expected; with a cap of 4194304 the asked
    // 2097152 is the floor. A larger result is accepted as well.
    EXPECT_GE(obtained, static_cast<int>(std::min<long>(asked, cap)));
    EXPECT_EQ(UdpSocket().setReceiveBufferSize(-1), -1);
}
