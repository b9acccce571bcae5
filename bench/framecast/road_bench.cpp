// Timing through the real path, run inside the device sandbox: the player engine
// (render thread, UDP socket) sends one universe of 512 slots every 40 ms as
// ProxyFrames to the real recorder, which forwards them to the peer namespace; a
// receiver there takes the kernel's receive time of every frame (SO_TIMESTAMPNS).
// In the same window a minimal sender plays the same show straight to the peer
// (clock_nanosleep to absolute times, one sendto per frame), so that the player's
// figures read as a ratio to what this machine allows.
//
//   framecast_road_bench [SECONDS [RUNS]]          (default 60 s, 3 runs)
//   framecast_road_bench wide [SECONDS [RUNS]]     (default 10 s, 3 runs)
//   framecast_road_bench receive FILE COUNT TIMEOUT_MS [PORT]   (the peer side)
//   framecast_road_bench receive-wide FILE COUNT TIMEOUT_MS [PORT]
//
// Per run and sender: frames received, per-frame deviation from the schedule
// (median, p99, max; the schedule's origin is the earliest fit, so no frame is
// early), and the drift: mean deviation of the last second minus the first.
//
// wide: 512 universes of 512 slots at 44 fps from the start of the show, the
// same beside the minimal sender: every frame's lateness in frame periods (its
// last universe at the peer against the schedule fitted to the frames from 10 on),
// the first ten frames one by one, and the first frame against the play call.

#include "road_figures.h"

#include <fstream>
#include <functional>

using namespace fctest;
using namespace fcbench;

namespace {

bool port_bound(int port)
{
    std::ifstream in("/proc/net/udp");
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X ", port);
    std::string line;
    while (std::getline(in, line))
        if (line.find(hex) != std::string::npos && line.find(hex) < 20)
            return true;
    return false;
}

// Plays the cue through the recorder; `returned` gets the CLOCK_REALTIME time at
// which play_playlist returned. `written` runs once the cue file is written (a
// large one takes a while).
void play_through_recorder(int frames, const Bytes& cue, int fps, std::int64_t period_ns,
                           std::int64_t* returned = nullptr, const std::function<void()>& written = {})
{
    DataDir dir;
    dir.write("effects/show", cue);
    dir.write_text("playlists/playlists.json", "[" + playlist_record(1) + "]");
    dir.write_text("playlists/1.json",
                   "[" + effect_record("effects/show", fps, std::string("[\"*:") + road_peer_ip + ":6454\"]") + "]");
    if (written)
        written();
    Repeater rep;   // the product's clock and UDP socket
    rep.set_root_dir(dir.path());
    rep.set_playlist_desc_path("playlists/playlists.json");
    const bool played = rep.play_playlist(1);
    if (returned) {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        *returned = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
    if (!played) {
        std::fprintf(stderr, "road_bench: play_playlist failed\n");
        std::exit(1);
    }
    wait_for([&] { return rep.find_playlist(1)->stopped != 0; },
             std::chrono::milliseconds(static_cast<std::int64_t>(frames) * period_ns / 500000 + 10000));
    rep.stop();
}

std::int64_t realtime_ns()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void run_wide(const char* exe, int seconds, int runs)
{
    const int frames = seconds * wide_fps;
    const int datagrams = frames * wide_universes;
    const Bytes cue = wide_cue(frames);
    std::printf("%d universes of %d slots at %d fps, %d s per run, %d run(s); lateness of each frame's last "
                "universe at the peer's kernel receive time\n", wide_universes, road_slot_count, wide_fps, seconds,
                runs);
    print_loadavg("before");
    for (int run = 1; run <= runs; ++run) {
        Child r;
        std::int64_t returned = 0;
        play_through_recorder(frames, cue, wide_fps, wide_period_ns, &returned, [&] {
            r = start_receiver(exe, "/tmp/road-wide-player.txt", datagrams, 6454, 5000, "receive-wide");
        });
        finish(r);
        print_lateness("player", run, frames, lateness_of("/tmp/road-wide-player.txt", frames, returned));

        r = start_receiver(exe, "/tmp/road-wide-minimal.txt", datagrams, 6454, 5000, "receive-wide");
        const std::int64_t started = realtime_ns();
        play_minimal(frames, 6454, true);
        finish(r);
        print_lateness("minimal", run, frames, lateness_of("/tmp/road-wide-minimal.txt", frames, started));
    }
    print_loadavg("after");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 5 && std::string(argv[1]) == "receive")
        return receive(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argc > 5 ? std::atoi(argv[5]) : 6454);
    if (argc >= 5 && std::string(argv[1]) == "receive-wide")
        return receive(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argc > 5 ? std::atoi(argv[5]) : 6454, true);
    const bool wide = argc > 1 && std::string(argv[1]) == "wide";
    if (wide) {
        --argc;
        ++argv;
    }
    const int seconds = argc > 1 ? std::atoi(argv[1]) : wide ? 10 : 60;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    if (seconds < 1 || runs < 1) {
        std::fprintf(stderr, "usage: framecast_road_bench [wide] [SECONDS [RUNS]]\n");
        return 2;
    }
    if (!getenv("SANDBOX_DIR")) {
        std::fprintf(stderr, "road_bench: runs only inside the device sandbox\n");
        return 2;
    }
    quiet_logger();
    const int frames = seconds * 25;
    char exe[4096] = {};
    if (::readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0)
        return 2;

    // The real recorder: it owns 6454 and forwards the player's frames.
    Child recorder = spawn({FRAMECAST_ROAD_STREAMTAP, "6454"}, false);
    for (int i = 0; i < 500 && !port_bound(6454); ++i)
        ::usleep(10000);
    if (!port_bound(6454)) {
        std::fprintf(stderr, "road_bench: the recorder does not listen on 6454\n");
        return 1;
    }

    if (wide) {
        run_wide(exe, seconds, runs);
        ::kill(recorder.pid, SIGTERM);
        finish(recorder);
        return 0;
    }
    std::printf("one universe of %d slots every 40 ms, %d s per run, %d run(s); figures at the peer's kernel "
                "receive time\n", road_slot_count, seconds, runs);
    std::vector<Figures> player, minimal;
    print_loadavg("before");
    for (int run = 1; run <= runs; ++run) {
        Child r = start_receiver(exe, "/tmp/road-player.txt", frames);
        play_through_recorder(frames, numbered_cue(frames), -1, road_period_ns);
        finish(r);
        player.push_back(figures_of("/tmp/road-player.txt"));
        print("player", run, frames, player.back());

        r = start_receiver(exe, "/tmp/road-minimal.txt", frames);
        play_minimal(frames);
        finish(r);
        minimal.push_back(figures_of("/tmp/road-minimal.txt"));
        print("minimal", run, frames, minimal.back());
    }
    for (int run = 0; run < runs; ++run) {
        const Figures& p = player[static_cast<std::size_t>(run)];
        const Figures& m = minimal[static_cast<std::size_t>(run)];
        print_ratio(run + 1, p, m);
    }
    print_loadavg("after");
    ::kill(recorder.pid, SIGTERM);
    finish(recorder);
    return 0;
}
