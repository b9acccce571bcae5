// Player benchmarks on an in-process sink (no network). Each prints its figures as
// counters; nothing is asserted.

#include "figures.h"
#include "test_support.h"

#include <corvid/delay.h>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <numeric>

using namespace fctest;
using fcbench::percentile;

// Every heap allocation of the process, counted while `counting` is set: malloc,
// calloc and realloc are replaced by counting forwarders to glibc's own (operator new
// and Qt's containers both end there).
namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
inline void count_one()
{
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t n)
{
    count_one();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t m)
{
    count_one();
    return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n)
{
    count_one();
    return __libc_realloc(p, n);
}
}

namespace {

// Records the engine clock at every frame it is handed.
class TimingSink : public FrameSink
{
public:
    explicit TimingSink(std::vector<std::int64_t>* times) : times_(times) {}
    int send(const char*, unsigned size, const std::string&, int) override
    {
        times_->push_back(corvid::Clock::now().time_since_epoch().count());
        return static_cast<int>(size);
    }

private:
    std::vector<std::int64_t>* times_;
};

class NullSink : public FrameSink
{
public:
    int send(const char*, unsigned size, const std::string&, int) override { return static_cast<int>(size); }
};

// A cue of `frames` frames of `universes` packets with `nslots` nslots each.
Bytes make_cue(int frames, int universes, int nslots, std::int64_t frame_ns)
{
    Bytes cue;
    cue.reserve(static_cast<std::size_t>(frames) * static_cast<std::size_t>(universes) * (18 + nslots + 18));
    for (int f = 0; f < frames; ++f)
        for (int u = 0; u < universes; ++u) {
            if (f || u) {
                const Bytes t = timing_ns(u == 0 ? static_cast<std::uint64_t>(frame_ns) : 0);
                cue.insert(cue.end(), t.begin(), t.end());
            }
            const Bytes p = dmx(u, Bytes(static_cast<std::size_t>(nslots), static_cast<std::uint8_t>(f + u)));
            cue.insert(cue.end(), p.begin(), p.end());
        }
    return cue;
}

struct Bench
{
    explicit Bench(Repeater::Options o)
    {
        quiet_logger();
        rep.reset(new Repeater(std::move(o)));
        rep->set_root_dir(dir.path());
        rep->set_playlist_desc_path("playlists/playlists.json");
    }
    void cuelist(const Bytes& cue, int fps, int ppf, const std::string& universes = "[]", bool loop = false)
    {
        dir.write("effects/cue", cue);
        dir.write_text("playlists/playlists.json", "[" + playlist_record(1, loop) + "]");
        dir.write_text("playlists/1.json",
                       "[" + effect_record("effects/cue", fps, "[\"*:10.0.0.5:6454\"]", universes, ppf) + "]");
    }
    DataDir dir;
    std::unique_ptr<Repeater> rep;
};

// Zone 1: the lower half of the slots, priority 5.
Zone half_zone()
{
    Zone z;
    z.id = 1;
    z.priority = 5;
    for (int c = 0; c < 256; ++c)
        z.channels.append(c);
    return z;
}

// Lateness of each frame against the recorded schedule, on the real render thread.
void BM_TimingAccuracy(benchmark::State& state)
{
    const int seconds = static_cast<int>(state.range(0));
    const int fps = 44;
    const std::int64_t period = corvid::calculate_delay(fps).count();
    for (auto _ : state) {
        std::vector<std::int64_t> times;
        times.reserve(static_cast<std::size_t>(seconds * fps + 16));
        Repeater::Options o;
        o.sink_factory = [&times] { return std::unique_ptr<FrameSink>(new TimingSink(&times)); };
        Bench b(o);
        const int frames = seconds * fps;
        b.cuelist(make_cue(frames, 1, 512, period), -1, -1);
        b.rep->play_playlist(1);
        wait_for([&] { return b.rep->find_playlist(1)->stopped != 0; }, std::chrono::seconds(seconds * 2 + 10));
        b.rep->stop();
        state.PauseTiming();
        // Frames never leave early, so the earliest offset marks the schedule's origin.
        std::int64_t origin = times.empty() ? 0 : times[0];
        for (std::size_t k = 0; k < times.size(); ++k)
            origin = std::min(origin, times[k] - static_cast<std::int64_t>(k) * period);
        std::vector<std::int64_t> late;
        for (std::size_t k = 0; k < times.size(); ++k)
            late.push_back(times[k] - (origin + static_cast<std::int64_t>(k) * period));
        const std::size_t tail = std::min<std::size_t>(late.size(), 44);
        const double head_mean = std::accumulate(late.begin(), late.begin() + static_cast<long>(tail), 0.0) / tail;
        const double tail_mean = std::accumulate(late.end() - static_cast<long>(tail), late.end(), 0.0) / tail;
        state.counters["frames"] = static_cast<double>(times.size());
        state.counters["late_p50_us"] = percentile(late, 0.5) / 1e3;
        state.counters["late_p99_us"] = percentile(late, 0.99) / 1e3;
        state.counters["late_max_us"] = percentile(late, 1.0) / 1e3;
        state.counters["drift_us"] = (tail_mean - head_mean) / 1e3;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TimingAccuracy)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The largest universe count per frame at 44 fps with no frame later than a period.
void BM_Throughput(benchmark::State& state)
{
    const int fps = 44;
    const std::int64_t period = corvid::calculate_delay(fps).count();
    const int frames = fps;   // one second per universe count
    for (auto _ : state) {
        int best = 0;
        double worst_at_best = 0;
        for (int universes = 1; universes <= 1024; universes *= 2) {
            std::vector<std::int64_t> times;
            times.reserve(static_cast<std::size_t>(frames * universes));
            Repeater::Options o;
            o.sink_factory = [&times] { return std::unique_ptr<FrameSink>(new TimingSink(&times)); };
            Bench b(o);
            b.cuelist(make_cue(frames, universes, 512, 0), fps, universes);
            b.rep->play_playlist(1);
            wait_for([&] { return b.rep->find_playlist(1)->stopped != 0; }, std::chrono::seconds(20));
            b.rep->stop();
            if (times.size() != static_cast<std::size_t>(frames * universes))
                break;
            std::int64_t worst = 0;
            for (int f = 0; f < frames; ++f) {
                const std::int64_t last = times[static_cast<std::size_t>(f * universes + universes - 1)];
                worst = std::max(worst, last - (times[0] + f * period));
            }
            if (worst > period)
                break;
            best = universes;
            worst_at_best = static_cast<double>(worst);
        }
        state.counters["max_universes_44fps"] = best;
        state.counters["worst_frame_late_us"] = worst_at_best / 1e3;
    }
}
BENCHMARK(BM_Throughput)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Cost of one packet through merge and frame building, stepped without waits:
// every packet of the cue has delay 0, so one render turn sends them all.
void BM_MergePerPacket(benchmark::State& state)
{
    const bool zoned = state.range(0) != 0;
    const int packets = 20000;
    auto clock = std::make_shared<VirtualClock>();
    Repeater::Options o;
    o.clock = clock;
    o.sink_factory = [] { return std::unique_ptr<FrameSink>(new NullSink); };
    o.start_thread = false;
    Bench b(o);
    b.rep->init_zones({half_zone()});
    b.cuelist(make_cue(packets, 1, 512, 0), 25, 0, zoned ? "[{\"id\":0,\"zone\":1}]" : "[]", true);
    b.rep->play_playlist(1);
    wait_for([&] { return b.rep->find_playlist(1)->loader.done(); });
    for (auto _ : state)
        b.rep->render_once();
    state.SetItemsProcessed(state.iterations() * packets);
    state.counters["ns_per_packet"] =
        benchmark::Counter(static_cast<double>(state.iterations() * packets), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MergePerPacket)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Heap allocations per render turn once the cue is loaded (goal: zero), on the
// steady clock's spin wait, for the three ways a packet leaves: to the effect's
// addresses, zoned into a merge buffer, and to the nodes of its universe.
void BM_RenderAllocations(benchmark::State& state)
{
    const int mode = static_cast<int>(state.range(0));
    const int packets = 4000;
    Repeater::Options o;
    o.clock = std::make_shared<SteadyRenderClock>();
    o.sink_factory = [] { return std::unique_ptr<FrameSink>(new NullSink); };
    o.start_thread = false;
    Bench b(o);
    b.rep->init_zones({half_zone()});
    // 20 us between packets: every turn waits on the clock and ends its burst.
    const Bytes cue = make_cue(packets, 1, 512, 20000);
    b.dir.write("effects/cue", cue);
    b.dir.write_text("playlists/playlists.json", "[" + playlist_record(1, true) + "]");
    const std::string outputs = mode == 2 ? "[]" : "[\"*:10.0.0.5:6454\"]";
    const std::string universes = mode == 1 ? "[{\"id\":0,\"zone\":1}]" : "[]";
    b.dir.write_text("playlists/1.json", "[" + effect_record("effects/cue", -1, outputs, universes) + "]");
    b.rep->apply_node_message("1:0:10.0.0.9:6454");
    b.rep->play_playlist(1);
    wait_for([&] { return b.rep->find_playlist(1)->loader.done(); });
    // Warm-up: the first pass sizes the packet copy and takes over the node map.
    for (int i = 0; i < packets + 10; ++i)
        b.rep->render_once();
    long turns = 0;
    allocations = 0;
    counting = true;
    for (auto _ : state) {
        b.rep->render_once();
        ++turns;
    }
    counting = false;
    state.counters["allocations_per_turn"] = static_cast<double>(allocations.load()) / static_cast<double>(turns);
    state.counters["allocations"] = static_cast<double>(allocations.load());
    state.counters["turns"] = static_cast<double>(turns);
}
BENCHMARK(BM_RenderAllocations)->Arg(0)->Arg(1)->Arg(2)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// Loader speed and the heap held per loaded packet.
void BM_Loader(benchmark::State& state)
{
    const int nslots = static_cast<int>(state.range(0));
    const int packets = 100000;
    quiet_logger();
    DataDir dir;
    dir.write("effects/cue", make_cue(packets, 4, nslots, 1000000));
    dir.write_text("playlists/playlists.json", "[{\"Id\":1}]");
    dir.write_text("playlists/1.json", "[" + effect_record("effects/cue") + "]");
    double held = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto pl = std::make_unique<Playlist>();
        PlaylistParser parser;
        PlaylistLoader loader;
        pl->set_root_dir(dir.path());
        parser.parse_desc(1, "playlists/playlists.json", *pl);
        parser.parse_effects(*pl);
        malloc_trim(0);
        const std::size_t before = mallinfo2().uordblks;
        state.ResumeTiming();
        loader.start(*pl);
        while (!loader.done())
            std::this_thread::yield();
        state.PauseTiming();
        held = static_cast<double>(mallinfo2().uordblks - before) / (packets * 4.0);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * packets * 4);
    state.counters["bytes_held_per_packet"] = held;
    state.counters["wire_bytes_per_packet"] = 18 + nslots;
}
BENCHMARK(BM_Loader)->Arg(24)->Arg(512)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
