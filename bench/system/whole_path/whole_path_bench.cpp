// The whole path of a show, inside the device sandbox (run it with --seed): a
// cuelist played through the HTTP API of the real server, which has the player
// service play it through the recorder service to a node in the peer namespace.
// The show is one universe of 512 slots every 40 ms, each frame numbered; the
// receiver takes the kernel's receive time of every frame. In the same window a
// minimal sender plays the same show straight to a second port of the peer, the
// baseline of what this machine allows.
//
//   whole_path_bench [SECONDS]        (default 600: ten minutes of show)
//   whole_path_bench receive FILE COUNT TIMEOUT_MS PORT   (the peer side)
//
// Figures: frames received, per-frame deviation from the schedule (p50, p99, max),
// the drift (mean deviation of the last second minus the first), for both senders
// and as a ratio; and the CPU seconds per second of show of the server, the
// recorder and the player (utime + stime from /proc).

#include "road_figures.h"
#include "player_load.h"

#include "support/processes.h"

#include <thread>

using namespace fcbench;

namespace {

const std::string data = "/opt/vomira/data";
constexpr int baseline_port = 6455;

// The pid of a running program of that name; -1 if none runs.
pid_t first_pid_of(const std::string& comm)
{
    const std::vector<pid_t> pids = testsupport::pidsOf(comm);
    return pids.empty() ? -1 : pids.front();
}

// The CPU seconds (user + system) the process has used; -1 if it is gone.
double cpu_seconds(pid_t pid)
{
    if (pid <= 0)
        return -1;
    const std::string stat = vxtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return -1;
    std::istringstream in(stat.substr(paren + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14)
            utime = std::atoll(field.c_str());
        if (i == 15)
            stime = std::atoll(field.c_str());
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double mono_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 6 && std::string(argv[1]) == "receive")
        return receive(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
    if (seconds < 1) {
        std::fprintf(stderr, "usage: whole_path_bench [SECONDS]\n");
        return 2;
    }
    if (!getenv("SANDBOX_DIR")) {
        std::fprintf(stderr, "whole_path_bench: runs only inside the device sandbox\n");
        return 2;
    }
    const int frames = seconds * 25;
    char exe[4096] = {};
    if (::readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0)
        return 2;

    const Bytes cue = numbered_cue(frames);
    vxtest::writeFile(data + "/effects/1/show", std::string(cue.begin(), cue.end()));
    vxtest::writeFile(data + "/playlists/playlists.json", R"([{"Id":1,"Name":"show","Loop":false,"Unique":false}])");
    vxtest::writeFile(data + "/playlists/1.json",
                      std::string(R"([{"Id":1,"path":"effects/1/show","name":"show","fps":-1,"outputs":["*:)") +
                          road_peer_ip + R"(:6454"],"universes":[{"id":0,"zone":-1}]}])");
    vxtest::writeFile(data + "/cfg/status.json", R"({"UpdateUID":0,"Renderer":"framecast"})");

    vxtest::ServerProcess server;
    if (!server.start()) {
        std::fprintf(stderr, "the server did not start: %s\n", vxtest::readFile("/sandbox/server.stderr").c_str());
        return 1;
    }
    auto c = server.client();
    // The services start on their first use; the status brings up the player.
    c->Get("/vx/v1/player/status");

    std::printf("whole path: one universe of %d slots every 40 ms for %d s, through the HTTP API, the player "
                "and the recorder; figures at the peer's kernel receive time\n", road_slot_count, seconds);
    print_loadavg("before");
    // Generous silence limits: the first frame waits for the services to start.
    Child player_rx = start_receiver(exe, "/tmp/whole-player.txt", frames, 6454, 20000);
    Child minimal_rx = start_receiver(exe, "/tmp/whole-minimal.txt", frames, baseline_port, 20000);

    const double t0 = mono_seconds();
    if (!vxbench::playCuelist(*c, 1))
        return 1;
    std::thread minimal([&] { play_minimal(frames, baseline_port); });
    // The programs' CPU from the start of the show.
    const char* const names[] = {"server", "streamtap", "framecast"};
    pid_t pids[3] = {server.pid(), -1, -1};
    double before[3] = {cpu_seconds(server.pid()), -1, -1};
    vxtest::waitFor([&] {
        for (int i = 1; i < 3; ++i)
            if (pids[i] < 0 && (pids[i] = first_pid_of(names[i])) > 0)
                before[i] = cpu_seconds(pids[i]);
        return pids[1] > 0 && pids[2] > 0;
    }, std::chrono::seconds(10));
    minimal.join();
    finish(player_rx);
    const double t1 = mono_seconds();
    double after[3];
    for (int i = 0; i < 3; ++i)
        after[i] = cpu_seconds(pids[i]);
    finish(minimal_rx);

    const Figures p = figures_of("/tmp/whole-player.txt");
    const Figures m = figures_of("/tmp/whole-minimal.txt");
    print("player", 1, frames, p);
    print("minimal", 1, frames, m);
    print_ratio(1, p, m);
    print_loadavg("after");
    const double show = t1 - t0;
    for (int i = 0; i < 3; ++i) {
        if (before[i] < 0 || after[i] < 0)
            std::printf("cpu %-10s not found\n", names[i]);
        else
            std::printf("cpu %-10s %.4f s per s of show (%.2f s over %.1f s)\n", names[i],
                        (after[i] - before[i]) / show, after[i] - before[i], show);
    }
    c->Put("/vx/v1/player/stop");
    return 0;
}
