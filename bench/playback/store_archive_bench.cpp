// Export and import of a large show through the archive routes. The routes are
// served by a child process (this program with --serve), so that its memory is
// the server's alone; the figures are the time of each request and the child's
// peak resident size above its idle size. The client streams both ways.
//
//   store_archive_bench [MiB]     (default 100; run inside the device sandbox)

#include "http/middleware.h"
#include "http/router.h"
#include "http/transport.h"
#include "playback/playlists.h"
#include "util/app.h"
#include "util/files.h"
#include "util/process.h"

#include <httplib.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Gives the import the two callbacks it needs without a renderer or zone store behind them. Both
// return at once, so the measured import time holds no work from either.
class Peers : public vx::ImportPeers {
public:
    vx::Error StopActiveRenderer(bool &noActive) override {
        noActive = false;
        return {};
    }
    vx::Error LoadZones() override { return {}; }
};

// Runs in the child only. The peers object is declared before the store that keeps its address, so
// it is destroyed after it. If bind fails the function returns without writing a port, and the
// parent's read then sees end of file instead of a number.
int serve(const std::string &dir, int portFd) {
    vx::app::setDirs(dir, "/tmp", "/tmp");
    Peers peers;
    vx::Playlists store;
    store.SetArchiveDir(dir);
    store.SetPeers(&peers);
    store.Load();
    vx::http::Router root;
    vx::http::Router &api = root.subrouter("/vx/v1");
    root.use(vx::http::cacheControl);
    store.RegisterKeyRoutes(api);
    store.RegisterRoutes(api);
    vx::http::Mux mux;
    mux.handleRouter("/vx/", root);
    vx::http::Server server(mux);
    // Port 0 lets the kernel pick a free port, so the number is known only after the bind and has
    // to be sent to the parent.
    if (server.bind("127.0.0.1:0")) return 1;
    std::string port = std::to_string(server.port()) + "\n";
    if (::write(portFd, port.data(), port.size()) < 0) return 1;
    ::close(portFd);
    server.serve();
    return 0;
}

// Resident sizes of a process in KiB: "VmRSS" or "VmHWM".
long statusKiB(pid_t pid, const char *key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // A line such as "VmRSS:", a tab and "5120 kB" gives 5120: the key and one more character are
    // skipped, strtol passes over leading blanks and stops before the unit. The result is -1 when
    // the process is gone or has no such line.
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key) + 1, nullptr, 10);
    return -1;
}

// Writing 5 to clear_refs sets VmHWM back to the current resident size. Without it the peak would
// still include whatever the server used while starting. The temporary stream is flushed and
// closed at the end of the statement.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Owns one server process for the length of a scope. Export and import each create their own, so
// the memory peak of one cannot show in the other.
struct Child {
    pid_t pid = -1;
    int port = 0;
    Child(const char *self, const std::string &dir) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            // The write end is passed by number: pipe sets no close-on-exec flag, so the
            // descriptor stays open in the program that execl starts.
            std::string fd = std::to_string(fds[1]);
            ::execl(self, self, "--serve", dir.c_str(), fd.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        // Blocks until the child reports its port or exits. The parent has closed its own write
        // end by now; otherwise a child that died early would leave this read waiting forever. The
        // spare byte keeps the text terminated.
        char buf[32] = {};
        ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
        ::close(fds[0]);
        if (n > 0) port = std::atoi(buf);
        // Let the process settle before its idle size is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ~Child() {
        // The guard matters: kill with a pid of -1, the value left by a failed pipe or fork, would
        // signal every process the user may signal.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// A show of `mib` MiB of cue files that do not compress.
void makeShow(const std::string &dir, int mib) {
    vx::files::mkdirAll(dir + "/playlists", 0755);
    vx::files::mkdirAll(dir + "/zones", 0755);
    vx::files::writeFile(dir + "/zones/zones.json", R"([{"id":1,"name":"Stage"}])", 0644);
    std::string list = "[";
    // A fixed seed gives the same show on every run. It must not be zero, because the shifts and
    // xors below would then yield only zeros.
    uint64_t x = 88172645463325252ull;
    const int cuelists = 4;
    for (int pl = 1; pl <= cuelists; ++pl) {
        vx::files::mkdirAll(dir + "/effects/" + std::to_string(pl), 0755);
        std::string effects = "[";
        const int cues = 4;
        for (int c = 1; c <= cues; ++c) {
            // The total is split evenly over 16 files: 100 MiB gives 6553600 bytes each.
            std::string data(static_cast<std::size_t>(mib) * 1024 * 1024 / (cuelists * cues), '\0');
            for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                std::memcpy(&data[i], &x, 8);
            }
            const std::string rel = "effects/" + std::to_string(pl) + "/cue" + std::to_string(c);
            vx::files::writeFile(dir + "/" + rel, data, 0644);
            effects += std::string(c > 1 ? "," : "") + R"({"Id":)" + std::to_string(c) + R"(,"path":")" + rel +
                       R"(","fps":-1,"outputs":[]})";
        }
        vx::files::writeFile(dir + "/playlists/" + std::to_string(pl) + ".json", effects + "]", 0644);
        list += std::string(pl > 1 ? "," : "") + R"({"Id":)" + std::to_string(pl) + "}";
    }
    vx::files::writeFile(dir + "/playlists/playlists.json", list + "]", 0644);
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

int main(int argc, char **argv) {
    // The child enters here, with the data directory and the pipe's descriptor number as text.
    if (argc == 4 && std::string(argv[1]) == "--serve") return serve(argv[2], std::atoi(argv[3]));
    // Text that is not a number parses as 0 and is raised to 1 MiB.
    const int mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    char tmpl[] = "/tmp/vx-archive-bench-XXXXXX";
    const std::string root = ::mkdtemp(tmpl);
    const std::string a = root + "/a", b = root + "/b", archive = root + "/cuelists.vx";
    makeShow(a, mib);
    // The import starts from an empty playlist list.
    vx::files::mkdirAll(b + "/playlists", 0755);
    vx::files::writeFile(b + "/playlists/playlists.json", "[]", 0644);
    int rc = 0;
    // Baselines in the same window: the bare commands, without the server.
    double bareExport = 0, bareImport = 0;
    {
        const std::string bare = root + "/bare.vx";
        int fd = ::open(bare.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        auto t0 = std::chrono::steady_clock::now();
        vx::proc::pipelineToFd({"tar", "-cf-", "playlists/", "effects/", "zones/", "cues/"}, {"gzip"}, fd, a,
                               std::chrono::minutes(10));
        bareExport = seconds(t0);
        ::close(fd);
        const std::string into = root + "/bare-into";
        vx::files::mkdirAll(into, 0755);
        std::string out;
        t0 = std::chrono::steady_clock::now();
        vx::proc::pipeline({"gzip", "-cd", bare}, {"tar", "-xf-"}, out, into, std::chrono::minutes(10));
        bareImport = seconds(t0);
        std::error_code ec;
        std::filesystem::remove_all(into, ec);
        std::filesystem::remove(bare, ec);
        std::printf("baseline: tar|gzip %.2f s, gzip -cd|tar -x %.2f s\n", bareExport, bareImport);
    }
    {
        Child server(argv[0], a);
        // The idle size is read first, then the peak is reset, then the request runs. The peak
        // must be read while the child is alive, as its /proc entry goes with it.
        const long idle = statusKiB(server.pid, "VmRSS:");
        resetPeak(server.pid);
        httplib::Client c("127.0.0.1", server.port);
        c.set_read_timeout(300, 0);
        std::ofstream out(archive, std::ios::binary);
        auto t0 = std::chrono::steady_clock::now();
        auto res = c.Get("/vx/v1/playlists/export", [&](const char *data, std::size_t n) {
            out.write(data, static_cast<std::streamsize>(n));
            return true;
        });
        const double took = seconds(t0);
        // Closing flushes the last buffered bytes, so the size printed below and the archive read
        // by the import are complete.
        out.close();
        const long peak = statusKiB(server.pid, "VmHWM:");
        if (!res || res->status != 200) rc = 1;
        std::printf("export %d MiB show: archive %.1f MiB in %.2f s (%.2fx baseline); server idle %.1f MiB, "
                    "peak above idle %.1f MiB\n",
                    mib, static_cast<double>(std::filesystem::file_size(archive)) / 1048576.0, took,
                    bareExport > 0 ? took / bareExport : 0.0, idle / 1024.0, (peak - idle) / 1024.0);
    }
    {
        Child server(argv[0], b);
        const long idle = statusKiB(server.pid, "VmRSS:");
        resetPeak(server.pid);
        httplib::Client c("127.0.0.1", server.port);
        c.set_read_timeout(300, 0);
        c.set_write_timeout(300, 0);
        const std::string head = "--vxbenchboundary\r\nContent-Disposition: form-data; name=\"file\"; "
                                 "filename=\"cuelists.vx\"\r\nContent-Type: application/gzip\r\n\r\n";
        const std::string tail = "\r\n--vxbenchboundary--\r\n";
        // The body length is declared up front, so the size is needed before the request starts.
        const std::size_t size = std::filesystem::file_size(archive);
        std::ifstream in(archive, std::ios::binary);
        auto t0 = std::chrono::steady_clock::now();
        auto res = c.Post(
            "/vx/v1/playlists/import", head.size() + size + tail.size(),
            [&](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                std::string chunk;
                // Each call serves one region and the library asks again from the new offset. The
                // head is 122 bytes, so with a 1000-byte archive offsets 122 to 1121 come from the
                // file and the tail starts at 1122.
                if (offset < head.size()) {
                    chunk = head.substr(offset, length);
                } else if (offset < head.size() + size) {
                    // Stops the chunk at the archive's end; a longer one would carry zero bytes
                    // where the closing boundary belongs.
                    chunk.resize(std::min(length, head.size() + size - offset));
                    in.seekg(static_cast<std::streamoff>(offset - head.size()));
                    in.read(&chunk[0], static_cast<std::streamsize>(chunk.size()));
                } else {
                    chunk = tail.substr(offset - head.size() - size, length);
                }
                return sink.write(chunk.data(), chunk.size());
            },
            "multipart/form-data; boundary=vxbenchboundary");
        const double took = seconds(t0);
        const long peak = statusKiB(server.pid, "VmHWM:");
        if (!res || res->status != 200) {
            std::printf("import failed: %s\n", res ? res->body.c_str() : "no reply");
            rc = 1;
        }
        std::printf("import %d MiB show: %.2f s (%.2fx baseline); server idle %.1f MiB, peak above idle %.1f MiB\n",
                    mib, took, bareImport > 0 ? took / bareImport : 0.0, idle / 1024.0, (peak - idle) / 1024.0);
    }
    std::error_code ec;
    // Both servers have ended by now. The error_code form does not throw on a failed removal, so
    // the exit code still reports the requests.
    std::filesystem::remove_all(root, ec);
    return rc;
}
