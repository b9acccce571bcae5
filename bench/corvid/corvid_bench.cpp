// Parser throughput on a large generated cue file, and the cost of log calls.
#include <corvid/ArtNetParser.h>
#include <corvid/logger.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// A cue file of ArtDmx packets with `slot_count` slots, each after the first preceded by
// an ArtOemVfpsNs timing record.
std::string make_cue(int packets, int slot_count)
{
    std::string s;
    // Each ArtDmx packet takes 18 header bytes plus its slots, and each timing record 8 + 2 + 8 =
    // 18. The first packet has no record, so the reserve is 18 bytes more than needed and the
    // string never regrows.
    s.reserve(static_cast<size_t>(packets) * static_cast<size_t>(18 + slot_count + 18));
    // The explicit length keeps the trailing NUL, which a plain C-string constructor would drop.
    const std::string id("Art-Net\0", 8);
    for (int i = 0; i < packets; ++i) {
        if (i > 0) {
            s += id;
            s += std::string("\xfe\x00", 2);
            // 40 ms in nanoseconds, appended in the host's byte order.
            const std::uint64_t ns = 40000000;
            s.append(reinterpret_cast<const char*>(&ns), 8);
        }
        s += id;
        s += std::string("\x00\x50\x00\x0e", 4);
        // The sequence byte wraps: packet 255 carries 255, packet 256 carries 0.
        s += static_cast<char>(i & 0xFF);
        s += '\0';
        s += static_cast<char>(i % 16);
        s += '\0';
        // High byte first: 512 slots give 2, 0 and 24 give 0, 24.
        s += static_cast<char>(slot_count >> 8);
        s += static_cast<char>(slot_count & 0xFF);
        for (int k = 0; k < slot_count; ++k)
            s += static_cast<char>((i + k) & 0xFF);
    }
    return s;
}

void BM_ParseCueFile(benchmark::State& state)
{
    const int slot_count = static_cast<int>(state.range(0));
    const int packets = 20000;
    const std::string cue = make_cue(packets, slot_count);
    char path[] = "/tmp/corvid-bench-XXXXXX";
    // mkstemp fills in the X's in place, so path must be a writable array; the file is then
    // reopened by that name.
    const int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("cannot create a temporary file");
        return;
    }
    close(fd);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the first parse.
    std::ofstream(path, std::ios::binary) << cue;

    ArtNetParser parser;
    std::uint64_t slots_seen = 0;
    std::int64_t records = 0;
    parser.on_artdmx = [&](ArtDmx& d) { slots_seen += d.Length; };
    parser.on_artoemvfpsns = [&](ArtOemVfpsNs&) {};
    for (auto _ : state) {
        std::error_code ec;
        parser.parse(path, ec);
        records += parser.packet_count;
        if (ec) {
            state.SkipWithError(ec.message().c_str());
            // Breaking instead of returning still reaches the unlink below.
            break;
        }
    }
    benchmark::DoNotOptimize(slots_seen);
    unlink(path);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(cue.size()));
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
    state.counters["file_MB"] = static_cast<double>(cue.size()) / 1e6;
}
// With 20000 packets, 24 slots make a file of about 1.2 MB and 512 slots one of about 11 MB.
BENCHMARK(BM_ParseCueFile)->Arg(24)->Arg(512)->Unit(benchmark::kMillisecond);

void BM_ParseDatagram(benchmark::State& state)
{
    // A single packet has no timing record before it, so the datagram is 18 + 512 = 530 bytes.
    const std::string datagram = make_cue(1, 512);
    ArtNetParser parser;
    parser.on_artdmx = [](ArtDmx& d) { benchmark::DoNotOptimize(d.Data[0]); };
    for (auto _ : state) {
        // Parsing consumes the stream, so each iteration builds a new one, and that cost is part
        // of the measured time.
        std::istringstream in(datagram);
        std::error_code ec;
        parser.parse(in, ec);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(datagram.size()));
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseDatagram);

// A detail message above the threshold: should cost one comparison.
void BM_LogSuppressed(benchmark::State& state)
{
    corvid::Logger& log = corvid::Logger::instance();
    log.setOutput(corvid::Logger::None);
    log.setLevel(3);
    int i = 0;
    for (auto _ : state)
        CORVID_LOG(5, "[Bench::run] packet %d of %s", ++i, "effect.cue");
    benchmark::DoNotOptimize(i);
}
BENCHMARK(BM_LogSuppressed);

// The same message when it passes the threshold (formatted, written nowhere).
void BM_LogFormattedToNone(benchmark::State& state)
{
    corvid::Logger& log = corvid::Logger::instance();
    log.setOutput(corvid::Logger::None);
    log.setLevel(6);
    int i = 0;
    for (auto _ : state)
        CORVID_LOG(5, "[Bench::run] packet %d of %s", ++i, "effect.cue");
    // The logger is one shared instance, so the level set here would otherwise carry over to
    // whatever runs next.
    log.setLevel(3);
}
BENCHMARK(BM_LogFormattedToNone);

} // namespace

BENCHMARK_MAIN();
