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
//   framecast_road_bench record DELAY_MS [SECONDS [RUNS]]   (default 20 s, 3 runs)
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
//
// record: the player's show while the recorder records a console's 300 ArtDmx a
// second from the peer namespace, once as it is and once with every cue write of the
// recorder delayed by DELAY_MS (a preloaded shim), as a busy SD card does; the delayed
// run's figures against the plain one's. ROAD_STREAMTAP in the environment names
// another build of the recorder to run instead.
//
//   framecast_road_bench dead [SECONDS [RUNS]]     (default 20 s, 3 runs)
//
// dead: the show goes to the live peer and beside it to N unicast addresses on the
// peer's subnet that no host answers (N = 0, 2, 8, 32: nodes switched off, whose ARP
// queues fill); the frames lost and the lateness p99 at the live peer, as a ratio to
// N = 0 of the same run.

#include "road_figures.h"

#include <csignal>
#include <fstream>
#include <functional>

#include <sys/stat.h>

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
// `outputs` is the effect's list of destinations (JSON); empty: the live peer alone.
void play_through_recorder(int frames, const Bytes& cue, int fps, std::int64_t period_ns,
                           std::int64_t* returned = nullptr, const std::function<void()>& written = {},
                           const std::string& outputs = "")
{
    DataDir dir;
    dir.write("effects/show", cue);
    dir.write_text("playlists/playlists.json", "[" + playlist_record(1) + "]");
    dir.write_text("playlists/1.json",
                   "[" + effect_record("effects/show", fps,
                                       outputs.empty() ? std::string("[\"*:") + road_peer_ip + ":6454\"]" : outputs) +
                       "]");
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

// Answers the session bus's reply to a recorder call, "" when it failed.
std::string recorder_call(const std::string& member, const std::string& argument = "")
{
    std::string command = "dbus-send --session --print-reply --reply-timeout=30000 "
                          "--dest=com.vomiraserver.Streamtap / com.vomiraserver.Streamtap.Dump." +
                          member + (argument.empty() ? "" : " string:" + argument) + " 2>/dev/null";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return "";
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p))
        out += buf;
    return ::pclose(p) == 0 ? (out.empty() ? "ok" : out) : "";
}

bool recorder_on_bus()
{
    FILE* p = ::popen("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                      "org.freedesktop.DBus.NameHasOwner string:com.vomiraserver.Streamtap 2>/dev/null",
                      "r");
    if (!p)
        return false;
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p))
        out += buf;
    ::pclose(p);
    return out.find("boolean true") != std::string::npos;
}

// The recorder, its cue writes delayed by delay_ms when above 0; ready on the port and
// the bus (so no call of ours has the bus start another).
Child start_recorder(int delay_ms)
{
    if (delay_ms > 0) {
        ::setenv("LD_PRELOAD", FRAMECAST_SLOW_WRITE, 1);
        ::setenv("VOMIRA_WRITE_DELAY_MS", std::to_string(delay_ms).c_str(), 1);
    }
    // ROAD_STREAMTAP names another build of the recorder, to compare with.
    const char* other = std::getenv("ROAD_STREAMTAP");
    Child recorder = spawn({other ? other : FRAMECAST_ROAD_STREAMTAP, "6454"}, false);
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("VOMIRA_WRITE_DELAY_MS");
    for (int i = 0; i < 1000 && !(port_bound(6454) && recorder_on_bus()); ++i)
        ::usleep(10000);
    if (!port_bound(6454) || !recorder_on_bus()) {
        std::fprintf(stderr, "road_bench: the recorder does not listen on 6454 and the bus\n");
        std::exit(1);
    }
    return recorder;
}

void stop_recorder(Child& recorder)
{
    ::kill(recorder.pid, SIGTERM);
    finish(recorder);
    for (int i = 0; i < 500 && port_bound(6454); ++i)
        ::usleep(10000);
}

// The console in the peer namespace: `rate` ArtDmx of 512 slots a second to the
// device for `seconds`.
int console(int rate, int seconds)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(6454);
    inet_pton(AF_INET, "10.66.0.1", &to.sin_addr);
    const std::int64_t period = 1000000000LL / rate;
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const std::int64_t start = static_cast<std::int64_t>(t0.tv_sec) * 1000000000 + t0.tv_nsec;
    for (std::int64_t k = 0; k < static_cast<std::int64_t>(rate) * seconds; ++k) {
        const std::int64_t due = start + k * period;
        timespec ts{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
        Bytes p = frame_packet(static_cast<int>(k));
        p[14] = static_cast<std::uint8_t>(1 + k % 4); // universes 1..4: not the show's
        ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ::close(fd);
    return 0;
}

void run_record(const char* exe, int delay_ms, int seconds, int runs)
{
    const int frames = seconds * 25;
    const int rate = 300;
    std::printf("one universe of %d slots every 40 ms, %d s per run, %d run(s), while the recorder records %d "
                "ArtDmx/s; plain, then with every cue write delayed %d ms\n",
                road_slot_count, seconds, runs, rate, delay_ms);
    print_loadavg("before");
    for (int run = 1; run <= runs; ++run) {
        Figures f[2];
        for (int delayed = 0; delayed < 2; ++delayed) {
            Child recorder = start_recorder(delayed ? delay_ms : 0);
            const std::string cue = "/tmp/road-record.cue";
            if (recorder_call("grab", cue).empty()) {
                std::fprintf(stderr, "road_bench: grab failed\n");
                std::exit(1);
            }
            Child feed = spawn({"sandbox-peer", exe, "console", std::to_string(rate), std::to_string(seconds + 5)},
                               false);
            Child r = start_receiver(exe, "/tmp/road-record.txt", frames);
            play_through_recorder(frames, numbered_cue(frames), -1, road_period_ns);
            finish(r);
            f[delayed] = figures_of("/tmp/road-record.txt");
            const std::string state = recorder_call("get_status");
            const bool still = state.find("\"run\"") != std::string::npos;
            recorder_call("stop");
            ::kill(feed.pid, SIGTERM);
            finish(feed);
            struct stat st;
            const long long bytes = ::stat(cue.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
            print(delayed ? "delayed" : "plain", run, frames, f[delayed]);
            std::printf("         recording %s at the show's end, %lld bytes recorded\n",
                        still ? "running" : "ended", bytes);
            stop_recorder(recorder);
        }
        std::printf("ratio    run %d: delayed / plain  p99 %.2f  median %.2f  max %.2f  received %zu/%zu\n", run,
                    f[0].p99_us > 0 ? f[1].p99_us / f[0].p99_us : 0.0,
                    f[0].median_us > 0 ? f[1].median_us / f[0].median_us : 0.0,
                    f[0].max_us > 0 ? f[1].max_us / f[0].max_us : 0.0, f[1].received, f[0].received);
    }
    print_loadavg("after");
}

// The live peer and `dead` addresses on its subnet where no host answers.
std::string outputs_with_dead(int dead)
{
    std::string list = std::string("[\"*:") + road_peer_ip + ":6454\"";
    for (int i = 0; i < dead; ++i)
        list += ",\"*:10.66.0." + std::to_string(100 + i) + ":6454\"";
    return list + "]";
}

void run_dead(const char* exe, int seconds, int runs)
{
    const int frames = seconds * 25;
    const int counts[] = {0, 2, 8, 32};
    std::printf("one universe of %d slots every 40 ms, %d s per run, %d run(s), to the live peer beside N "
                "unreachable unicast addresses; figures at the live peer\n",
                road_slot_count, seconds, runs);
    print_loadavg("before");
    for (int run = 1; run <= runs; ++run) {
        Figures base;
        for (int dead : counts) {
            Child r = start_receiver(exe, "/tmp/road-dead.txt", frames);
            play_through_recorder(frames, numbered_cue(frames), -1, road_period_ns, nullptr, {},
                                  outputs_with_dead(dead));
            finish(r);
            const Figures f = figures_of("/tmp/road-dead.txt");
            if (dead == 0)
                base = f;
            const std::size_t lost = static_cast<std::size_t>(frames) - std::min<std::size_t>(f.received, frames);
            const std::size_t base_lost = static_cast<std::size_t>(frames) - std::min<std::size_t>(base.received, frames);
            std::printf("N=%-2d     run %d: received %zu/%d  lost %zu (N=0: %zu)  p99 %.1f us  ratio to N=0: p99 %.2f  "
                        "received %.3f\n",
                        dead, run, f.received, frames, lost, base_lost, f.p99_us,
                        base.p99_us > 0 ? f.p99_us / base.p99_us : 0.0,
                        base.received > 0 ? static_cast<double>(f.received) / static_cast<double>(base.received)
                                          : 0.0);
            // The dead addresses' neighbour entries stay failed for a while: the next
            // N starts from the same state.
            if (std::system("ip neigh flush dev eth0 >/dev/null 2>&1") != 0)
                std::fprintf(stderr, "road_bench: ip neigh flush failed\n");
        }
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
    if (argc >= 4 && std::string(argv[1]) == "console")
        return console(std::atoi(argv[2]), std::atoi(argv[3]));
    const bool wide = argc > 1 && std::string(argv[1]) == "wide";
    const bool dead = argc > 1 && std::string(argv[1]) == "dead";
    const bool record = argc > 2 && std::string(argv[1]) == "record";
    const int delay_ms = record ? std::atoi(argv[2]) : 0;
    if (wide || dead) {
        --argc;
        ++argv;
    }
    if (record) {
        argc -= 2;
        argv += 2;
    }
    const int seconds = argc > 1 ? std::atoi(argv[1]) : wide ? 10 : (record || dead) ? 20 : 60;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    if (seconds < 1 || runs < 1) {
        std::fprintf(stderr, "usage: framecast_road_bench [wide | dead | record DELAY_MS] [SECONDS [RUNS]]\n");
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
    if (record) {
        run_record(exe, delay_ms, seconds, runs);
        return 0;
    }

    // The real recorder: it owns 6454 and forwards the player's frames.
    Child recorder = spawn({FRAMECAST_ROAD_STREAMTAP, "6454"}, false);
    for (int i = 0; i < 500 && !port_bound(6454); ++i)
        ::usleep(10000);
    if (!port_bound(6454)) {
        std::fprintf(stderr, "road_bench: the recorder does not listen on 6454\n");
        return 1;
    }

    if (dead) {
        run_dead(exe, seconds, runs);
        ::kill(recorder.pid, SIGTERM);
        finish(recorder);
        return 0;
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
