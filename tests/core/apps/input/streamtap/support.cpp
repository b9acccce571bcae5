/*
 * Gives the streamtap tests their surroundings: the one Qt application, UDP sockets on both sides
 * of the sandbox's network, Art-Net datagrams built byte by byte, file and shell helpers, and a
 * gate that can hold calls to fsync. Datagrams from the art_ builders go out through send_to, and
 * synced_with_recorder then polls until the recorder answers. wait_for and pump run the Qt event
 * loop of app(), so that object has to exist before signals can arrive. Socket helpers throw on
 * failure, while the waiting ones answer false on a timeout.
 */
#include "support.h"

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace st {

// Longer than a reply's short name can be: art_poll_reply would keep 17 characters, "Streamtap
// Test Ri".
const char* const brand_short_name = "Streamtap Test Rig 1"; // 20 characters
const char* const brand_long_name = "Streamtap test recorder in the device sandbox";

QCoreApplication& app()
{
    // QCoreApplication keeps a reference to argc and uses argv for its whole life, so both are
    // static.
    static int argc = 1;
    static char name[] = "streamtap_test";
    static char* argv[] = {name, nullptr};
    // Runs on the first call only, and puts the brand file in place before the application object
    // exists.
    static QCoreApplication* instance = [] {
        write_brand_file();
        return new QCoreApplication(argc, argv);
    }();
    return *instance;
}

// An existing directory is fine, as the result of mkdir is not looked at, but its parent must
// exist. The names go into the JSON unescaped, so they must hold no quotes or backslashes.
void write_brand_file()
{
    ::mkdir("/opt/vomira/data/cfg", 0755);
    char text[512];
    std::snprintf(text, sizeof text,
                  "{\"short_name\": \"%s\", \"long_name\": \"%s\", \"manufacturer\": \"Vomira\", "
                  "\"model\": \"Q-500\", \"oem_id\": %u, \"manufacturer_id\": %u, "
                  "\"modules\": [\"recorder\"]}",
                  brand_short_name, brand_long_name, unsigned(brand_oem), unsigned(brand_esta));
    write_file("/opt/vomira/data/cfg/brand.json", text);
}

// The caller owns the descriptor and closes it. Port 0 lets the kernel pick a free port.
static int make_socket(int port, const char* address)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    // Without this option the kernel refuses to send to a broadcast address.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    // Room for bursts that arrive while a test is busy elsewhere; the kernel may grant less than
    // was asked.
    int size = 4 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        throw std::runtime_error(std::string("bind failed: ") + std::strerror(errno));
    }
    return fd;
}

int peer_socket(int port, const char* address)
{
    // Network namespaces are per thread: a helper thread enters the peer namespace and
    // makes the socket there; the socket stays in it for its whole life.
    std::string pid;
    {
        std::ifstream in("/run/sandbox/peer.pid");
        std::getline(in, pid);
    }
    const std::string ns = "/proc/" + pid + "/ns/net";
    int fd = -1;
    std::string error;
    // The thread writes fd and error by reference; they are read only after the join.
    std::thread t([&] {
        const int nsfd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
            error = "cannot enter the peer namespace " + ns + ": " + std::strerror(errno);
            if (nsfd >= 0)
                ::close(nsfd);
            return;
        }
        ::close(nsfd);
        // An exception that left the thread function would end the whole program, so its text is
        // carried out and thrown again by the caller's thread.
        try {
            fd = make_socket(port, address);
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    t.join();
    if (fd < 0)
        throw std::runtime_error(error);
    return fd;
}

// Made on the calling thread, so the socket belongs to that thread's network namespace, unlike one
// from peer_socket.
int device_socket(const char* address, int port)
{
    return make_socket(port, address);
}

void send_to(int fd, const Bytes& data, const char* ip, int port)
{
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    if (::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
        throw std::runtime_error(std::string("sendto failed: ") + std::strerror(errno));
}

// False on a timeout or an error. An empty datagram still counts as received and leaves out empty.
bool receive(int fd, Bytes& out, int timeout_ms, std::string* from_ip, int* from_port)
{
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0)
        return false;
    // Larger than any UDP payload, so no datagram is cut; the buffer shrinks to the real length
    // afterwards.
    out.resize(65536);
    sockaddr_in sa = {};
    socklen_t len = sizeof sa;
    const ssize_t n =
        ::recvfrom(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0)
        return false;
    out.resize(static_cast<std::size_t>(n));
    if (from_ip) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
        *from_ip = text;
    }
    if (from_port)
        *from_port = ntohs(sa.sin_port);
    return true;
}

void drain(int fd)
{
    Bytes b;
    while (receive(fd, b, 0)) {
    }
}

// Datagrams sent earlier on this socket count as handled once the poll behind them is answered,
// which relies on the recorder taking them in order.
bool synced_with_recorder(int fd, const char* ip, int timeout_ms)
{
    // A reply left from an earlier poll would otherwise pass for the answer to this one.
    drain(fd);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        send_to(fd, art_poll(), ip, 6454);
        // Each poll gets a full second before the next is sent, in case it was lost. The deadline
        // is checked only between polls, so a timeout of 200 ms still takes about a second to
        // fail.
        const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        Bytes reply;
        while (std::chrono::steady_clock::now() < next)
            if (receive(fd, reply, 100) && reply.size() == 239 && reply[9] == 0x21)
                return true;
    }
    return false;
}

// Events are processed before each check, so bus signals can make the condition true. The
// condition is tested at least once, even with a timeout of 0.
bool wait_for(const std::function<bool()>& cond, int timeout_ms)
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (cond())
            return true;
        if (t.elapsed() > timeout_ms)
            return false;
        QThread::msleep(5);
    }
}

void pump(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}

// The opcode goes low byte first: 0x5000 becomes 00 50. With the eight id bytes this makes 10.
static void header(Bytes& b, std::uint16_t opcode)
{
    const char id[8] = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
    b.insert(b.end(), id, id + 8);
    b.push_back(static_cast<std::uint8_t>(opcode & 0xFF));
    b.push_back(static_cast<std::uint8_t>(opcode >> 8));
}

// The universe goes low byte first and keeps 15 bits, but the length goes high byte first: 512
// slots give 02 00. The values start at byte 18, so a full datagram has 530 bytes.
Bytes art_dmx(int universe, const Bytes& values, std::uint8_t sequence)
{
    Bytes b;
    header(b, 0x5000);
    b.push_back(0);
    b.push_back(14);
    b.push_back(sequence);
    b.push_back(0);
    b.push_back(static_cast<std::uint8_t>(universe & 0xFF));
    b.push_back(static_cast<std::uint8_t>((universe >> 8) & 0x7F));
    b.push_back(static_cast<std::uint8_t>(values.size() >> 8));
    b.push_back(static_cast<std::uint8_t>(values.size() & 0xFF));
    b.insert(b.end(), values.begin(), values.end());
    return b;
}

Bytes art_poll()
{
    Bytes b;
    header(b, 0x2000);
    b.push_back(0);
    b.push_back(14);
    b.push_back(0x02);
    b.push_back(0x10);
    return b;
}

Bytes art_trigger(int key, int subkey, std::uint16_t oem)
{
    Bytes b;
    header(b, 0x9900);
    b.push_back(0);
    b.push_back(14);
    b.push_back(0);
    b.push_back(0);
    b.push_back(static_cast<std::uint8_t>(oem >> 8));
    b.push_back(static_cast<std::uint8_t>(oem & 0xFF));
    b.push_back(static_cast<std::uint8_t>(key));
    b.push_back(static_cast<std::uint8_t>(subkey));
    // Pads the 18 bytes so far with a data field of 512 zeros.
    b.resize(530, 0);
    return b;
}

Bytes art_poll_reply(const ReplyFields& s)
{
    Bytes b;
    header(b, 0x2100);
    // Must come before the indexed writes below; it keeps the 10 header bytes and zeroes the rest.
    b.resize(239, 0);
    std::memcpy(&b[10], s.ip, 4);
    // Byte order differs by field: port and esta go low byte first (6454 is 36 19), oem and
    // num_ports high byte first.
    b[14] = static_cast<std::uint8_t>(s.port & 0xFF);
    b[15] = static_cast<std::uint8_t>(s.port >> 8);
    b[16] = 0x01;
    b[18] = s.net;
    b[19] = s.sub;
    b[20] = static_cast<std::uint8_t>(s.oem >> 8);
    b[21] = static_cast<std::uint8_t>(s.oem & 0xFF);
    b[24] = static_cast<std::uint8_t>(s.esta & 0xFF);
    b[25] = static_cast<std::uint8_t>(s.esta >> 8);
    // One byte less than each name field holds, so a zero always ends the text.
    std::memcpy(&b[26], s.short_name.data(), std::min<std::size_t>(s.short_name.size(), 17));
    std::memcpy(&b[44], s.long_name.data(), std::min<std::size_t>(s.long_name.size(), 63));
    b[172] = static_cast<std::uint8_t>(s.num_ports >> 8);
    b[173] = static_cast<std::uint8_t>(s.num_ports & 0xFF);
    std::memcpy(&b[174], s.port_types, 4);
    std::memcpy(&b[190], s.swout, 4);
    return b;
}

// Starts at the highest byte, p[7]: 40 78 7d 01 00 00 00 00 gives 25000000. Eight bytes must be
// readable at p.
std::uint64_t le64(const std::uint8_t* p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// A missing file reads as an empty string.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

int run(const std::string& command, std::string* out)
{
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return -1;
    std::string text;
    char buf[4096];
    std::size_t n;
    // Reads to the end before pclose, so a command with much output is not stopped by a full or
    // closed pipe.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    const int status = ::pclose(p);
    if (out)
        *out = text;
    // A command ended by a signal has no exit code and answers -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Path, inode and size are taken before any wait, so a held call is recorded as the file stood
// when it was made.
int SyncCard::call(int fd, bool real)
{
    struct stat sb;
    ::fstat(fd, &sb);
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof target);
    std::string path = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
    std::unique_lock<std::mutex> lk(mutex);
    // Numbers count from 0 in order of arrival: with hold_from at 2, the first two calls pass and
    // the third waits.
    const int number = calls++;
    const auto passes = [&] { return open && number < hold_from; };
    if (!passes()) {
        ++held;
        // Wakes wait_held, which looks at the count just raised.
        cond.notify_all();
        cond.wait(lk, passes);
        --held;
    }
    passed.push_back({std::move(path), sb.st_ino, S_ISDIR(sb.st_mode), sb.st_size});
    cond.notify_all();
    // The lock is kept until fsync returns, so waiters see the new entry only after that, whatever
    // the result.
    return real ? ::fsync(fd) : 0;
}

void SyncCard::set_open(bool value)
{
    std::lock_guard<std::mutex> g(mutex);
    open = value;
    // Opening also lifts the hold by number, or calls from hold_from on would go on waiting.
    // Closing leaves that number as it is.
    if (value)
        hold_from = INT_MAX;
    cond.notify_all();
}

bool SyncCard::wait_held(int ms)
{
    std::unique_lock<std::mutex> lk(mutex);
    return cond.wait_for(lk, std::chrono::milliseconds(ms), [this] { return held > 0; });
}

// Looks at every call passed so far, so an earlier match answers at once. The predicate runs under
// the mutex and must not call back into this object.
bool SyncCard::wait_passed(const std::function<bool(const Sync&)>& seen, int ms)
{
    std::unique_lock<std::mutex> lk(mutex);
    return cond.wait_for(lk, std::chrono::milliseconds(ms),
                         [&] { return std::any_of(passed.begin(), passed.end(), seen); });
}

std::vector<SyncCard::Sync> SyncCard::snapshot()
{
    std::lock_guard<std::mutex> g(mutex);
    return passed;
}

} // namespace st
