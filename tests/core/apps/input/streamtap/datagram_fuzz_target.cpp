/*
 * Replays a fuzz input against a live Dump and against a model of the recording and trigger rules,
 * and reports the first difference as text. One process-wide Rig holds the recorder, the socket
 * that polls are answered to, the model and a made-up clock, so state lasts from one input to the
 * next and checkDatagrams puts it back to idle first. An input is a block of control settings
 * followed by operations; each goes to the model and the recorder, then answers, status and
 * finished files are compared, and the triggers at the end. The seeds and tokens are written in
 * that same byte layout.
 */
#include "datagram_fuzz_target.h"

#include "../../../lib/corvid/artnet_fixtures.h"
#include "Dump.h"

#include <fuzz/fuzz_driver.h>

#include <corvid/ArtNetParser.h>
#include <corvid/logger.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace streamtap_fuzz {

// Has to run before the process starts other threads: a new user namespace is refused to a
// threaded process, and threads started later inherit the network namespace.
bool isolateNetwork(std::string& why)
{
    // A network namespace alone needs privilege. The second attempt pairs it with a user
    // namespace, which grants that privilege inside it.
    if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        why = std::string("no network namespace of its own: ") + std::strerror(errno);
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    // Loopback starts down in a new namespace, and without it no datagram to 127.0.0.x arrives.
    // The flags are read first so that only IFF_UP is added.
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    if (fd >= 0)
        ::close(fd);
    if (!up)
        why = std::string("loopback does not come up: ") + std::strerror(errno);
    return up;
}

namespace {

constexpr int kPort = 6454;
constexpr int kReplyCount = 3;
constexpr std::uint32_t kSender = 0x7F000002; // 127.0.0.2: any sender but the device itself
constexpr int kSenderPort = 7000;

// A value of -1 means not set. Universe and channel numbers count from 1. The step is left out of
// action() because triggers work without it.
struct Controls {
    int universe = -1, key = -1, value = -1, step = -1, record = -1, threshold = -1;
    bool action() const { return universe != -1 && key != -1 && value != -1; }
    bool recordControl() const { return universe != -1 && record != -1 && threshold != -1; }
};

// Accepts -1 as not set and otherwise 1 to hi, so 0 is refused.
bool inRange(int v, int hi) { return v == -1 || (v >= 1 && v <= hi); }

// What the recorder must have done, by the recording and trigger rules.
struct Model {
    Controls ctrl;
    // 0 idle, 1 armed until the record channel reaches its threshold, 2 ready for the first
    // packet, 3 recording, 4 stopped by the record channel and about to be finalized.
    int state = 0;
    std::string path;
    // The bytes the cue file must hold. They outlive finalize(), since checkRecording compares
    // them afterwards, and the next accepted grab clears them.
    std::string file;
    int count = 0;
    // Time of the last recorded datagram; it has a meaning only while count is above 0.
    std::int64_t last = 0;
    // Port-address of the latest DMX packet in the current datagram, -1 when there is none.
    int universe = -1;
    int uniceil = -1;
    std::set<int> universes;
    // Set while parsing when the current datagram belongs in the recording.
    bool mark = false;
    // The last finished recording.
    std::string latestName;
    bool latestEmpty = true;
    int latestCeil = -1;
    std::set<int> latestUniverses;

    // Keeps the results for the latest-recording text before the running values are reset. A
    // recording that took no packet still becomes the latest one, marked empty and with uniceil
    // -1.
    void finalize()
    {
        latestName = path;
        latestEmpty = file.empty();
        latestCeil = uniceil;
        latestUniverses = universes;
        state = 0;
        universes.clear();
        count = 0;
        uniceil = -1;
        universe = -1;
    }
};

struct Rig {
    // Stays empty when the set-up succeeded; otherwise checkDatagrams returns it for each input.
    std::string why;
    QTemporaryDir dir;
    std::unique_ptr<Dump> dump;
    int peer = -1; // the poller's socket
    std::vector<std::pair<int, int>> triggers;
    Model model;
    // Nanoseconds, moved on by checkDatagrams alone, so the gaps written to a recording do not
    // depend on how fast the test runs.
    std::int64_t now = 1000000000;
    int files = 0;

    // The namespace comes first, so that the sockets and threads made afterwards belong to it.
    Rig()
    {
        if (!isolateNetwork(why))
            return;
        // QCoreApplication keeps a reference to argc and uses argv later, so both must live as
        // long as it does.
        static int argc = 1;
        static char name[] = "streamtap_fuzz";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
        corvid::Logger::instance().setOutput(corvid::Logger::None);
        corvid::Logger::instance().setLevel(-100);
        // Bound to the address and port that checkDatagrams names as the sender, so the recorder's
        // poll answers arrive here.
        peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kSenderPort);
        a.sin_addr.s_addr = htonl(kSender);
        if (::bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            why = std::string("the poller's socket: ") + std::strerror(errno);
            return;
        }
        // No card to wait for: the syncs pass at once, and no marker names the takes.
        FileSyncer::Options durability;
        durability.sync = [](int) { return 0; };
        dump.reset(new Dump(kPort, kReplyCount, durability));
        QObject::connect(dump.get(), &Dump::OnArtnetTrigger,
                         [this](int key, int subkey) { triggers.push_back({key, subkey}); });
        // The listener binds the Art-Net port: once taken, the engine is ready.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            // Tries to take the port itself: EADDRINUSE shows that the recorder has it. A probe
            // that does get the port is closed at once, and the next try follows a millisecond
            // later.
            const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in p{};
            p.sin_family = AF_INET;
            p.sin_port = htons(kPort);
            const bool taken = ::bind(probe, reinterpret_cast<sockaddr*>(&p), sizeof p) != 0 && errno == EADDRINUSE;
            ::close(probe);
            if (taken)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        why = "the recorder does not bind its port";
    }

    // Delivers posted events until a pass adds no trigger. Starting before at size + 1 makes the
    // first pass count as a change, so at least two passes run. The cap of 100000 ends a flood
    // that would keep the loop going.
    void drainTriggers()
    {
        for (std::size_t before = triggers.size() + 1, rounds = 0; rounds < 2; ++rounds) {
            QCoreApplication::sendPostedEvents();
            if (triggers.size() != before)
                rounds = 0;
            before = triggers.size();
            if (triggers.size() > 100000)
                break;
        }
    }
};

// Built on first use and shared by the inputs, because the set-up with its namespace and port is
// done once per process.
Rig& rig()
{
    static Rig* r = new Rig;
    return *r;
}

// modelDatagram turns state 4 back to 0 before it returns, so the comparison after an operation
// meets states 0 to 3.
std::string statusText(int state)
{
    return state == 1 || state == 2 ? "on" : state == 3 || state == 4 ? "run" : "off";
}

// Must match the recorder's text to the character, spaces included. With nothing recorded yet the
// name is empty, empty is true, uniceil is -1 and the list is []. The set yields the universes in
// ascending order.
std::string latestText(const Model& m)
{
    std::string list;
    for (int u : m.latestUniverses)
        list += (list.empty() ? "" : ", ") + std::to_string(u);
    return "{\"filename\": \"" + m.latestName + "\", \"empty\": " + (m.latestEmpty ? "true" : "false") +
           ", \"uniceil\": " + std::to_string(m.latestCeil) + ", \"universes\": [" + list + "]}";
}

// The latest-recording text with its universes in ascending order (they come in no
// defined order).
std::string sortedUniverses(const std::string& text)
{
    // Searches from the end because the list comes last and a file name may hold brackets too.
    // "[3, 1]" becomes "[1, 3]"; a text without a list is returned as it is.
    const std::size_t open = text.rfind('[');
    const std::size_t close = text.rfind(']');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return text;
    std::vector<long> values;
    std::stringstream ss(text.substr(open + 1, close - open - 1));
    std::string item;
    while (std::getline(ss, item, ','))
        if (item.find_first_not_of(' ') != std::string::npos)
            values.push_back(std::strtol(item.c_str(), nullptr, 10));
    std::sort(values.begin(), values.end());
    std::string list;
    for (long v : values)
        list += (list.empty() ? "" : ", ") + std::to_string(v);
    return text.substr(0, open + 1) + list + text.substr(close);
}

// A file that cannot be opened reads as empty, so a recording without packets matches whether or
// not its file exists.
std::string fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Builds 18 bytes: the identifier with its closing zero, FE 00, and the gap as eight bytes, lowest
// first. A gap of 40 ms is 40000000 ns and ends in 00 5A 62 02 00 00 00 00.
std::string timingRecord(std::int64_t ns)
{
    std::string r("Art-Net", 8);
    r += static_cast<char>(0xFE);
    r += static_cast<char>(0x00);
    const auto v = static_cast<std::uint64_t>(ns);
    for (int i = 0; i < 8; ++i)
        r += static_cast<char>((v >> (8 * i)) & 0xFF);
    return r;
}

// One datagram through the rules; the triggers it raises are appended, and the
// number of ArtPolls that ask for an answer is returned.
int modelDatagram(Model& m, const std::string& d, std::int64_t now, std::vector<std::pair<int, int>>& triggers)
{
    // Both are per datagram; a mark left by one whose parse failed must not reach the next.
    m.mark = false;
    m.universe = -1;
    int polls = 0;
    ArtNetParser parser;
    parser.on_artdmx = [&](ArtDmx& p) {
        // The top bit of Net is dropped, leaving 15 bits: Net 0x81 with SubUni 2 gives 258.
        const int u = (p.Net & 0x7F) << 8 | p.SubUni;
        const Controls& c = m.ctrl;
        const bool onCtrl = c.universe != -1 && u == c.universe - 1;
        if (m.state == 0) {
            // Both channels must lie within the packet's length, or a short packet would be judged
            // by data it did not carry.
            if (!c.action() || !onCtrl || p.Length < c.key || p.Length < c.value)
                return;
            const int key = p.Data[c.key - 1];
            // The step divides the value for keys 1 and 2 only. With step 10, value 55 gives 5
            // under key 1 but stays 55 under key 3.
            const int divisor = c.step != -1 && (key == 1 || key == 2) ? c.step : 1;
            triggers.push_back({key, p.Data[c.value - 1] / divisor});
            return;
        }
        m.universe = u;
        // A packet too short to hold the record channel neither starts nor stops a recording.
        const bool recordSlot = c.record > 0 && p.Length >= c.record;
        if (m.state == 1) {
            // Reaching the threshold is enough: 128 starts at threshold 128. The starting packet
            // is not marked itself, but a later DMX packet in the same datagram finds state 2 and
            // marks the whole datagram.
            if (c.recordControl() && onCtrl && recordSlot && p.Data[c.record - 1] >= c.threshold) {
                m.mark = false;
                m.state = 2;
            }
            return;
        }
        m.mark = true;
        // The packet that falls below the threshold takes the mark back, so a datagram holding
        // just that packet is not recorded.
        if (c.recordControl() && onCtrl && recordSlot && p.Data[c.record - 1] < c.threshold) {
            m.mark = false;
            m.state = 4;
        }
    };
    parser.on_trigger = [&](ArtTrigger& t) {
        // While armed or recording, an ArtTrigger raises nothing.
        if (m.state == 0)
            triggers.push_back({t.Key, t.SubKey});
    };
    parser.on_artpoll = [&](ArtPoll&) { ++polls; };
    // The records the recorder takes in without a trigger or a recording.
    parser.on_artpollreply = [](ArtPollReply&) {};
    parser.on_unknown = [](ArtHeader&) {};
    parser.on_error = [](const std::error_code&) {};
    std::istringstream in(d);
    std::error_code ec;
    parser.parse(in, ec);
    // A parse error keeps the datagram out of the recording, while triggers and state changes made
    // before the error stand.
    if (!ec && m.mark) {
        m.mark = false;
        if (m.state == 2)
            m.state = 3;
        // The gap since the last recorded datagram goes in front of this one, so the first has
        // none. Datagrams that were not recorded count towards the gap.
        if (m.count > 0)
            m.file += timingRecord(now - m.last);
        // The datagram is stored whole, with whatever else it holds beside DMX. Only the
        // port-address of its last DMX packet is listed: packets for 9 and 10 in one datagram list
        // 10.
        m.file += d;
        m.uniceil = std::max(m.uniceil, m.universe);
        m.universes.insert(m.universe);
        ++m.count;
        m.last = now;
        m.universe = -1;
    }
    // Comes after the recording step, so a datagram that stops the recording and was marked again
    // is still included.
    if (m.state == 4)
        m.finalize();
    return polls;
}

// The poll answers the poller has received: reply_count of them, index 0 up.
std::string takeAnswers(Rig& r, int wanted)
{
    // Larger than the 239 bytes expected, so an overlong answer shows its excess instead of being
    // cut to fit.
    unsigned char buf[600];
    for (int i = 0; i < wanted; ++i) {
        pollfd p{r.peer, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1)
            return "answer " + std::to_string(i) + " of " + std::to_string(wanted) + " to a poll never came";
        const ssize_t n = ::recv(r.peer, buf, sizeof buf, 0);
        if (n != 239)
            return "a poll answer of " + std::to_string(n) + " bytes";
        const int k = i;
        // Bytes 14 and 15 are port 6454, low byte first. The index is split into bits 8 to 14,
        // bits 4 to 7 and the low four bits, with index + 1 in byte 211: index 2 gives 0, 0, 2, 2
        // and 3.
        const bool ok = std::memcmp(buf, "Art-Net\0\x00\x21", 10) == 0 && buf[14] == 0x36 && buf[15] == 0x19 &&
                        buf[18] == ((k >> 8) & 0x7F) && buf[19] == ((k >> 4) & 0x0F) && buf[186] == (k & 0x0F) &&
                        buf[190] == (k & 0x0F) && buf[211] == static_cast<unsigned char>((k & 0xFF) + 1) &&
                        buf[172] == 0 && buf[173] == 1 && buf[174] == 0xC5;
        if (!ok)
            return "poll answer " + std::to_string(k) + " does not announce port-address " + std::to_string(k);
    }
    // With none wanted this is the whole check. It does not wait, so an answer still on its way is
    // met by the next call.
    const ssize_t extra = ::recv(r.peer, buf, sizeof buf, MSG_DONTWAIT);
    if (extra >= 0)
        return "more poll answers than " + std::to_string(wanted);
    return {};
}

// Reads past the end give zeros and takes are shortened, so an input of any length can be decoded.
// It holds a reference, so the string must outlive it.
struct Reader {
    const std::string& s;
    std::size_t at = 0;
    bool more() const { return at < s.size(); }
    unsigned byte() { return at < s.size() ? static_cast<unsigned char>(s[at++]) : 0; }
    int int16()
    {
        // The low byte is read in a statement of its own, since the order within one expression is
        // not fixed. FF FF gives -1, the value for not set.
        const unsigned lo = byte();
        return static_cast<std::int16_t>(lo | byte() << 8);
    }
    std::string take(std::size_t n)
    {
        n = std::min(n, s.size() - std::min(at, s.size()));
        std::string out = s.substr(at, n);
        at += n;
        return out;
    }
};

// Uses up 12 bytes. The universe, the action and the record settings are each taken or refused as
// a group, and only while idle: one channel of 513 also keeps the key, value and step from
// changing.
std::string applyControls(Rig& r, Reader& in)
{
    Controls want = r.model.ctrl;
    Controls c;
    c.universe = in.int16();
    c.key = in.int16();
    c.value = in.int16();
    c.step = in.int16();
    c.record = in.int16();
    c.threshold = in.int16();
    const bool idle = r.model.state == 0;
    const bool u = idle && (c.universe == -1 || (c.universe >= 1 && c.universe <= 32768));
    const bool a = idle && inRange(c.key, 512) && inRange(c.value, 512) && inRange(c.step, 255);
    const bool rec = idle && inRange(c.record, 512) && inRange(c.threshold, 255);
    if (u)
        want.universe = c.universe;
    if (a) {
        want.key = c.key;
        want.value = c.value;
        want.step = c.step;
    }
    if (rec) {
        want.record = c.record;
        want.threshold = c.threshold;
    }
    r.model.ctrl = want;
    // Each setter must answer just as the model decided. The first wrong answer skips the
    // remaining setters, and the returned text ends the input.
    if (r.dump->set_ctrl_universe(c.universe) != u || r.dump->set_ctrl_action(c.key, c.value, c.step) != a ||
        r.dump->set_ctrl_record(c.record, c.threshold) != rec)
        return "a control setter answers otherwise than its range and the state give";
    return {};
}

std::string checkRecording(Rig& r, const char* when)
{
    const std::string got = sortedUniverses(r.dump->latest_grab().toStdString());
    const std::string want = latestText(r.model);
    if (got != want)
        return std::string("latest recording ") + when + ": " + got + " where the rules give " + want;
    // Before the first recording there is no name, so no file is read.
    if (!r.model.latestName.empty() && fileBytes(r.model.latestName) != r.model.file)
        return std::string("cue file ") + when + ": " + std::to_string(fileBytes(r.model.latestName).size()) +
               " bytes that differ from the " + std::to_string(r.model.file.size()) + " recorded by the rules";
    return {};
}

} // namespace

std::string checkDatagrams(const std::string& input)
{
    Rig& r = rig();
    if (!r.why.empty())
        return r.why;
    Model& m = r.model;
    // Each input starts idle, without controls, a few seconds after the last.
    if (m.state != 0) {
        // The stop comes before the resets below, because the setters are refused while a
        // recording is under way.
        r.dump->stop();
        m.finalize();
    }
    r.dump->set_ctrl_universe(-1);
    r.dump->set_ctrl_action(-1, -1, -1);
    r.dump->set_ctrl_record(-1, -1);
    m.ctrl = Controls();
    r.now += 5000000000LL;
    // Delivers what the last input left behind and drops it, so that it is not counted against
    // this one.
    r.drainTriggers();
    r.triggers.clear();

    Reader in{input};
    std::vector<std::pair<int, int>> want;
    if (std::string f = applyControls(r, in); !f.empty())
        return f;
    while (in.more()) {
        // Five of the eight values carry a datagram, 5 is a grab, 6 a stop and 7 new control
        // settings.
        const unsigned op = in.byte() % 8;
        std::string f;
        if (op <= 4) {
            // Adds 1 to 256 ms, so the clock moves with each datagram: byte 40 means 41 ms.
            r.now += static_cast<std::int64_t>(in.byte() + 1) * 1000000;
            const unsigned length = (in.byte() | in.byte() << 8) % 2048;
            const std::string d = in.take(length);
            // Taken before the model runs: busy here and idle afterwards means that this datagram
            // ended the recording.
            const bool ended = m.state != 0;
            const int polls = modelDatagram(m, d, r.now, want);
            r.dump->receive(d.data(), d.size(), kSender, kSenderPort, r.now);
            r.drainTriggers();
            // A datagram with polls draws one set of answers however many polls it holds; any
            // other must draw none.
            f = takeAnswers(r, polls > 0 ? kReplyCount : 0);
            if (!f.empty())
                f += " (datagram " + vxfuzz::escaped(d, 120) + ")";
            if (f.empty() && ended && m.state == 0)
                f = checkRecording(r, "ended by the record channel");
        } else if (op == 5) {
            // Four names are used in turn, 1, 2, 3, 0, so later recordings land on existing files
            // and bytes left from an earlier take would show in the comparison.
            const std::string path = r.dir.path().toStdString() + "/cue-" + std::to_string(++r.files % 4) + ".vx";
            // A grab during a recording changes nothing in the model, yet the recorder is still
            // called and has to ignore it.
            if (m.state == 0) {
                m.path = path;
                m.file.clear();
                m.count = 0;
                m.state = m.ctrl.recordControl() ? 1 : 2;
            }
            r.dump->grab(QString::fromStdString(path));
        } else if (op == 6) {
            // Remembered because a stop while idle yields no new recording to compare.
            const bool recording = m.state != 0;
            if (recording)
                m.finalize();
            r.dump->stop();
            if (recording)
                f = checkRecording(r, "after stop");
        } else {
            f = applyControls(r, in);
        }
        if (f.empty() && r.dump->get_status().toStdString() != statusText(m.state))
            f = "status " + r.dump->get_status().toStdString() + " where the rules give " + statusText(m.state);
        if (!f.empty())
            return f;
    }
    r.drainTriggers();
    // Bounded against floods: at most 1000 a second pass; those that pass keep their order.
    std::size_t matched = 0;
    // Walks the expected triggers once and counts how many raised ones turn up in order. Raised A,
    // C against expected A, B, C gives 2, which is all that were raised.
    for (const auto& t : want)
        if (matched < r.triggers.size() && r.triggers[matched] == t)
            ++matched;
    // Up to 1000 expected triggers must match exactly. Above that some may be missing, but at
    // least 1000 must have come, and none that is out of order or unexpected.
    if (want.size() <= 1000 ? r.triggers != want : matched != r.triggers.size() || r.triggers.size() < 1000)
        return std::to_string(r.triggers.size()) + " triggers raised where the rules give " +
               std::to_string(want.size()) +
               (r.triggers.empty() || want.empty()
                    ? std::string()
                    : " (first raised " + std::to_string(r.triggers[0].first) + "," +
                          std::to_string(r.triggers[0].second) + ", by the rules " + std::to_string(want[0].first) +
                          "," + std::to_string(want[0].second) + ")");
    return {};
}

namespace {

// Writes the 12 bytes that applyControls reads, low byte first, so -1 becomes FF FF.
std::string controls(int universe, int key, int value, int step, int record, int threshold)
{
    std::string s;
    for (int v : {universe, key, value, step, record, threshold}) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>((v >> 8) & 0xFF);
    }
    return s;
}

// Writes operation 0, the time byte, the length with its low byte first, and the packet. The
// packet must stay below 2048 bytes, because the reader takes the length modulo 2048.
std::string datagram(const std::string& d, unsigned char ms = 40)
{
    std::string s(1, '\0');
    s += static_cast<char>(ms);
    s += static_cast<char>(d.size() & 0xFF);
    s += static_cast<char>(d.size() >> 8);
    return s + d;
}

// The pairs are channel and value, with channels counted from 1 and the data starting at byte 18,
// so channel 10 is byte 27.
std::string dmxWith(std::uint16_t universe, std::initializer_list<std::pair<int, int>> values, std::uint16_t length = 16)
{
    std::string p = fixtures::dmx(universe, 1, length);
    for (const auto& s : values)
        p[18 + s.first - 1] = static_cast<char>(s.second);
    return p;
}

// Single operation bytes for checkDatagrams, which takes 5 as a grab and 6 as a stop.
const std::string kGrab(1, '\x05');
const std::string kStop(1, '\x06');

} // namespace

std::vector<std::string> datagramSeeds()
{
    const std::string none = controls(-1, -1, -1, -1, -1, -1);
    std::string netHigh = fixtures::dmx(0x0102, 3, 8);
    // Sets the bit that modelDatagram masks off, so the recording must still list this packet as
    // 258.
    netHigh[15] = static_cast<char>(netHigh[15] | 0x80);
    // Each entry opens with the control block that checkDatagrams reads first. In the second,
    // value 55 gives 5 under key 1 with step 10 and 55 under key 3. In the third, 127 leaves the
    // recorder armed and 128 makes it ready; the packets for 5 and 0 are then recorded, and value
    // 5 on channel 10 ends it, so the last packet is ignored.
    return {
        // A recording of three packets, a poll and a trigger in between.
        none + kGrab + datagram(fixtures::dmx(0, 1, 512)) + datagram(fixtures::poll()) +
            datagram(fixtures::dmx(1, 2, 24)) + datagram(fixtures::trigger(0, 1, 7)) + datagram(netHigh) + kStop,
        // Triggers while idle: DMX control channels and ArtTrigger.
        controls(1, 1, 2, 10, -1, -1) + datagram(dmxWith(0, {{1, 1}, {2, 55}})) +
            datagram(dmxWith(0, {{1, 3}, {2, 55}})) + datagram(dmxWith(0, {{1, 1}, {2, 55}}, 1)) +
            datagram(dmxWith(1, {{1, 1}, {2, 55}})) + datagram(fixtures::trigger(0x1234, 2, 7)),
        // The record channel: armed, ready at the threshold, stopping below it.
        controls(1, -1, -1, -1, 10, 128) + kGrab + datagram(dmxWith(0, {{10, 127}})) +
            datagram(dmxWith(3, {{10, 200}})) + datagram(dmxWith(0, {{10, 128}})) + datagram(dmxWith(5, {})) +
            datagram(dmxWith(0, {{10, 200}})) + datagram(dmxWith(0, {{10, 5}})) + datagram(dmxWith(7, {})),
        // Out-of-range settings, settings refused while recording, a second grab.
        controls(0, 513, 2, 0, 600, 256) + kGrab + std::string(1, '\x07') + controls(1, 1, 1, 1, 1, 1) + kGrab +
            datagram(fixtures::dmx(9, 1, 2) + fixtures::dmx(10, 2, 2)) + kStop + kStop,
        // Garbage, a datagram cut off, polls packed into one datagram.
        none + kGrab + datagram("not art-net") + datagram(fixtures::dmx(2, 1, 40).substr(0, 30)) +
            datagram(fixtures::poll() + fixtures::poll()) + datagram(fixtures::poll_reply(fixtures::PollReplyFields())) +
            kStop,
    };
}

std::vector<std::string> datagramTokens()
{
    // Strings that hold a zero byte are given their length, since they would otherwise end at that
    // byte; 8 for "Art-Net" takes in the closing zero. The two FF bytes read as -1 in a control
    // setting.
    return {fixtures::dmx(0, 1, 16), fixtures::poll(), fixtures::trigger(0, 1, 2), fixtures::vfpsns(5),
            fixtures::poll_reply(fixtures::PollReplyFields()), kGrab, kStop, std::string(1, '\x07'),
            std::string("Art-Net", 8), std::string("\x00\x50", 2), std::string("\xff\xff", 2), std::string(2, '\0')};
}

} // namespace streamtap_fuzz
