/*
 * Packet builders return byte vectors that cat joins and DataDir writes to disk as input for the
 * player. VirtualClock and RecordingSink take the place of the engine's RenderClock and FrameSink,
 * so time moves with the engine's own waits instead of the wall clock. A test shares one SinkLog
 * with the sink and reads the sent frames from it. When the log also holds the clock, each frame
 * carries the virtual time of its send. The log's mutex guards the frame list between the sending
 * side and the test.
 */
#pragma once

// Shared helpers of the player tests: a scratch data directory, cue file and
// cuelist file writers, a virtual render clock and a frame sink that records.

#include "Repeater.h"

#include <corvid/logger.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fctest {

using Bytes = std::vector<std::uint8_t>;

// The opcode goes out low byte first, so 0x5000 becomes 00 50. With the eight name bytes,
// terminating zero included, the header is 10 bytes long.
inline Bytes art_header(std::uint16_t opcode)
{
    Bytes b = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
    b.push_back(static_cast<std::uint8_t>(opcode & 0xff));
    b.push_back(static_cast<std::uint8_t>(opcode >> 8));
    return b;
}

// An ArtDmx packet in wire form: universe as SubUni/Net, Length big-endian.
inline Bytes dmx(int universe, const Bytes& values, std::uint8_t sequence = 0)
{
    Bytes b = art_header(0x5000);
    b.push_back(0);
    b.push_back(14);
    b.push_back(sequence);
    b.push_back(0);
    // Low eight bits first, then seven bits: universe 300 (0x012c) gives 2c 01. Bits above the
    // fifteenth are dropped.
    b.push_back(static_cast<std::uint8_t>(universe & 0xff));
    b.push_back(static_cast<std::uint8_t>((universe >> 8) & 0x7f));
    // High byte first, unlike the opcode: 512 values give 02 00. The values then start at offset
    // 18, which SentFrame::slot relies on.
    b.push_back(static_cast<std::uint8_t>(values.size() >> 8));
    b.push_back(static_cast<std::uint8_t>(values.size() & 0xff));
    b.insert(b.end(), values.begin(), values.end());
    return b;
}

// The time follows the header as eight bytes, lowest first, which makes an 18-byte packet.
inline Bytes timing_ns(std::uint64_t ns)
{
    Bytes b = art_header(0x00FE);
    for (int i = 0; i < 8; ++i)
        b.push_back(static_cast<std::uint8_t>(ns >> (8 * i)));
    return b;
}

// Same layout as timing_ns but with a four-byte time: 1000 becomes e8 03 00 00, and the packet is
// 14 bytes long.
inline Bytes timing_ms(std::uint32_t ms)
{
    Bytes b = art_header(0x00FF);
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(ms >> (8 * i)));
    return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Nanoseconds in a millisecond, so 40 * ms is a 40 ms step on VirtualClock.
constexpr std::int64_t ms = 1000000;

// A scratch data directory, removed at the end.
class DataDir
{
public:
    DataDir()
    {
        std::string tmpl = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
        tmpl += "/framecast-test-XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable, zero-terminated
        // buffer.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data()))
            std::abort();
        path_ = QString::fromLocal8Bit(buf.data());
        QDir(path_).mkpath("playlists");
        QDir(path_).mkpath("effects");
    }
    ~DataDir() { QDir(path_).removeRecursively(); }
    // A copy would remove the directory in its destructor while the other object still uses it.
    DataDir(const DataDir&) = delete;
    DataDir& operator=(const DataDir&) = delete;

    const QString& path() const { return path_; }
    std::string str() const { return path_.toStdString(); }

    void write(const QString& rel, const QByteArray& content) const
    {
        const QString full = path_ + "/" + rel;
        // Creates missing parent directories, so rel may name a file in a subdirectory that does
        // not exist yet.
        QDir().mkpath(QFileInfo(full).path());
        QFile f(full);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        f.write(content);
    }
    void write(const QString& rel, const Bytes& content) const
    {
        write(rel, QByteArray(reinterpret_cast<const char*>(content.data()), static_cast<int>(content.size())));
    }
    void write_text(const QString& rel, const std::string& content) const
    {
        write(rel, QByteArray(content.data(), static_cast<int>(content.size())));
    }

private:
    QString path_;
};

// Advances only when the engine waits or sleeps.
class VirtualClock : public RenderClock
{
public:
    // Starts at one second, in nanoseconds. Atomic, so a test thread can read it while the engine
    // advances it.
    std::atomic<std::int64_t> t{1000 * ms};
    // Runs at the start of every wait with the engine's abort test; a test may hold
    // the wait there until a control call has announced itself.
    std::function<void(const std::function<bool()>& abort)> on_wait;
    std::int64_t now() override { return t.load(); }
    // The hook runs before abort is asked, so a control call that the hook waited for ends this
    // wait. An aborted wait returns false and leaves the time where it was.
    bool wait_until(std::int64_t due, const std::function<bool()>& abort) override
    {
        if (on_wait)
            on_wait(abort);
        if (abort())
            return false;
        // A due time already past leaves the clock alone; a wait never turns it back.
        if (due > t.load())
            t = due;
        return true;
    }
    void sleep_for(std::int64_t ns) override { t += ns; }
};

struct SentFrame
{
    std::int64_t time = 0;
    std::string host;          // where the datagram went (always the loopback)
    int port = 0;
    std::string dest_ip;       // destination in the frame header
    int dest_port = 0;
    std::uint32_t manufacturer = 0;
    Bytes payload;             // the 530 bytes behind the header

    // Offsets 14 and 15 are where dmx() puts the two universe bytes, low byte first.
    int universe() const { return payload[14] | (payload[15] << 8); }
    int slot(int i) const { return payload[static_cast<std::size_t>(18 + i)]; }
};

struct SinkLog
{
    std::mutex m;
    std::vector<SentFrame> frames;
    std::set<std::string> failing;   // destination ips whose send fails
    // May stay null; frames then get time 0.
    std::shared_ptr<RenderClock> clock;

    // Swapping empties the log, so the next call returns just the frames sent since this one.
    std::vector<SentFrame> take()
    {
        std::lock_guard<std::mutex> g(m);
        std::vector<SentFrame> out;
        out.swap(frames);
        return out;
    }
    std::size_t size()
    {
        std::lock_guard<std::mutex> g(m);
        return frames.size();
    }
};

class RecordingSink : public FrameSink
{
public:
    explicit RecordingSink(std::shared_ptr<SinkLog> log) : log_(std::move(log)) {}
    // The datagram starts with a 24-byte header: manufacturer in bytes 0 to 3, the destination ip
    // as text in 4 to 19 and the port in 20 to 23. The size must therefore be at least 24.
    int send(const char* data, unsigned size, const std::string& host, int port) override
    {
        SentFrame f;
        f.time = log_->clock ? log_->clock->now() : 0;
        f.host = host;
        f.port = port;
        std::memcpy(&f.manufacturer, data, 4);
        // One byte more than the field, so an address that fills all 16 bytes is still terminated.
        char ip[17] = {};
        std::memcpy(ip, data + 4, 16);
        f.dest_ip = ip;
        std::uint32_t p = 0;
        std::memcpy(&p, data + 20, 4);
        f.dest_port = static_cast<int>(p);
        f.payload.assign(reinterpret_cast<const std::uint8_t*>(data) + 24,
                         reinterpret_cast<const std::uint8_t*>(data) + size);
        std::lock_guard<std::mutex> g(log_->m);
        // A failing destination reports an error through errno and -1 and leaves no entry in
        // frames.
        if (log_->failing.count(f.dest_ip)) {
            errno = ENETUNREACH;
            return -1;
        }
        log_->frames.push_back(std::move(f));
        return static_cast<int>(size);
    }

private:
    std::shared_ptr<SinkLog> log_;
};

// Measures real time, not VirtualClock, because it waits for other threads. The condition is
// tested before the limit, so it runs at least once even with a limit of zero.
inline bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline void quiet_logger()
{
    corvid::Logger::instance().setOutput(corvid::Logger::None);
}

// A cuelist record of playlists.json.
inline std::string playlist_record(int id, bool loop = false, int brightness = 100, int speed = 0)
{
    return "{\"Id\":" + std::to_string(id) + ",\"Loop\":" + (loop ? "true" : "false") +
           ",\"Brightness\":" + std::to_string(brightness) + ",\"SpeedBoost\":" + std::to_string(speed) + "}";
}

// An effect record: path, fps, outputs and universes given as JSON text.
inline std::string effect_record(const std::string& path, int fps = -1, const std::string& outputs = "[]",
                                 const std::string& universes = "[]", int ppf = -1)
{
    // The strings are inserted without escaping: path must not contain quotes or backslashes, and
    // outputs and universes must already be valid JSON.
    return "{\"path\":\"" + path + "\",\"fps\":" + std::to_string(fps) + ",\"ppf\":" + std::to_string(ppf) +
           ",\"outputs\":" + outputs + ",\"universes\":" + universes + "}";
}

} // namespace fctest
