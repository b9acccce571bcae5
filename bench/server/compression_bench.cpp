// What compressed replies cost, with the real server in the device sandbox: a
// 3 MiB script from the static tree and a 1 MiB JSON list (GET /vx/v1/pl/1),
// each fetched over one keep-alive connection with a browser's Accept-Encoding
// and with identity, in turns within the same window. Per resource and
// coding: the bytes sent, the first fetch and the median of the others
// (client time and server CPU time, every thread of the server), their
// ratio to identity, and the size gzip's default level gives for the same
// bytes. Run by hand:
//   tools/sandbox/sandbox --build build -- build/bench/server/compression_bench [--rounds N]
// With VOMIRA_BUILD pointing at another build tree, that tree's server runs.

#include "server_fixture.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

using namespace vxtest;

namespace {

const std::string kData = "/opt/vomira/data";

// A deterministic stream of numbers for the generated texts.
struct Lcg {
    uint64_t s = 88172645463325252ull;
    uint32_t next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(s >> 33);
    }
    uint32_t below(uint32_t n) { return next() % n; }
};

std::string word(Lcg &r, std::size_t minLen, std::size_t spread) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_$";
    std::string w;
    const std::size_t n = minLen + r.below(static_cast<uint32_t>(spread));
    for (std::size_t i = 0; i < n; ++i) w += letters[r.below(sizeof letters - 1)];
    return w;
}

// A minified-looking script: statements from a set of shapes over a skewed
// vocabulary of identifiers, with string literals and numbers (gzip's
// default level takes it to about a third, as it does real bundles).
std::string script(std::size_t size) {
    Lcg r;
    std::vector<std::string> names;
    std::vector<std::string> texts;
    for (int i = 0; i < 1000; ++i) names.push_back(word(r, 1, 7));
    for (int i = 0; i < 600; ++i) texts.push_back(word(r, 3, 14));
    // Mostly the common ones, now and then a rare one.
    auto pick = [&](const std::vector<std::string> &from) {
        const double u = static_cast<double>(r.below(1u << 20)) / static_cast<double>(1u << 20);
        return from[static_cast<std::size_t>(u * u * u * u * u * static_cast<double>(from.size()))];
    };
    auto name = [&] { return pick(names); };
    std::string out;
    out.reserve(size + 256);
    while (out.size() < size) {
        switch (r.below(12)) {
        case 0: out += "function " + name() + "(" + name() + "," + name() + "){"; break;
        case 1: out += "return " + name() + "." + name() + "(" + name() + ")}"; break;
        case 2: out += "var " + name() + "=" + name() + "(" + std::to_string(r.below(64)) + ");"; break;
        case 3: out += "if(" + name() + "===" + name() + ")" + name() + "=" + name() + ";else{"; break;
        case 4: out += "this." + name() + "=" + name() + "||null;"; break;
        case 5: out += name() + ".prototype." + name() + "=function(){return this." + name() + "};"; break;
        case 6: out += "\"" + pick(texts) + "\""; out += r.below(2) ? ":" : ","; break;
        case 7: out += "for(var " + name() + "=0;" + name() + "<" + name() + ".length;" + name() + "++){"; break;
        case 8: out += "}"; break;
        case 9: out += name() + "(" + name() + "," + std::to_string(r.below(8)) + "," + name() + ");"; break;
        case 10: out += "typeof " + name() + "==\"undefined\"&&(" + name() + "=void 0);"; break;
        default: out += "{" + name() + ":" + name() + "," + name() + ":!0}"; break;
        }
    }
    out.resize(size);
    return out;
}

// A cuelist file of about `size` bytes of cues.
std::string cuelist(std::size_t size) {
    Lcg r;
    static const char *const parts[] = {"intro", "verse", "chorus", "bridge", "outro", "strobe", "wash", "chase"};
    std::string out = "[";
    for (int id = 1; out.size() < size; ++id) {
        if (id > 1) out += ",";
        out += "{\"Id\":" + std::to_string(id) + ",\"name\":\"" + parts[r.below(8)] + " " + std::to_string(r.below(500)) +
               "\",\"path\":\"effects/1/take" + std::to_string(id) + "\",\"fps\":" +
               std::to_string(r.below(3) ? -1 : 25 + static_cast<int>(r.below(20))) + ",\"outputs\":[\"*:10.66.0." +
               std::to_string(2 + r.below(250)) + ":6454\"],\"universes\":[";
        const uint32_t n = 1 + r.below(6);
        for (uint32_t u = 0; u < n; ++u)
            out += std::string(u ? "," : "") + "{\"id\":" + std::to_string(u + r.below(32)) + ",\"zone\":" +
                   std::to_string(static_cast<int>(r.below(4)) - 1) + "}";
        out += "]}";
    }
    return out + "]";
}

std::size_t gzipDefaultSize(const std::string &in) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    const std::size_t n = z.total_out;
    deflateEnd(&z);
    return n;
}

// CPU time of every thread of a process so far, nanoseconds.
uint64_t cpuNanos(pid_t pid) {
    uint64_t total = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            total += std::strtoull(readFile(dir + "/" + e->d_name + "/schedstat").c_str(), nullptr, 10);
        }
        ::closedir(d);
    }
    return total;
}

struct Series {
    std::string coding;
    std::string acceptEncoding;
    std::size_t bytes = 0;
    std::string contentEncoding;
    std::vector<double> ms, cpuMs;
    bool failed = false;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void run(ServerProcess &server, const char *what, const std::string &path, const std::string &original, int rounds) {
    std::vector<Series> series = {
        {"identity", "identity", 0, "", {}, {}, false},
        {"plain HTTP", "gzip, deflate", 0, "", {}, {}, false},
        {"secure", "gzip, deflate, br, zstd", 0, "", {}, {}, false},
    };
    httplib::Client c("127.0.0.1", server.port());
    c.set_read_timeout(120, 0);
    c.set_decompress(false);
    c.set_keep_alive(true);
    for (int i = 0; i < rounds; ++i) {
        for (Series &s : series) {
            const uint64_t cpu0 = cpuNanos(server.pid());
            const auto t0 = std::chrono::steady_clock::now();
            auto r = c.Get(path.c_str(), {{"Accept-Encoding", s.acceptEncoding}});
            const auto t1 = std::chrono::steady_clock::now();
            const uint64_t cpu1 = cpuNanos(server.pid());
            if (!r || r->status != 200) {
                s.failed = true;
                continue;
            }
            s.bytes = r->body.size();
            s.contentEncoding = r->get_header_value("Content-Encoding");
            s.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            s.cpuMs.push_back(static_cast<double>(cpu1 - cpu0) / 1e6);
        }
    }
    const std::size_t gz = gzipDefaultSize(original);
    std::printf("\n%s: %zu bytes, gzip default level %zu bytes, %d rounds\n", what, original.size(), gz, rounds);
    std::printf("  %-11s %-9s %10s %8s %11s %11s %10s %10s\n", "client", "encoding", "bytes", "vs gzip", "first ms",
                "median ms", "server ms", "x identity");
    const double base = series[0].ms.size() > 1
                            ? median(std::vector<double>(series[0].ms.begin() + 1, series[0].ms.end()))
                            : 0;
    for (const Series &s : series) {
        if (s.failed || s.ms.empty()) {
            std::printf("  %-11s failed\n", s.coding.c_str());
            continue;
        }
        const std::vector<double> rest(s.ms.begin() + 1, s.ms.end());
        const std::vector<double> restCpu(s.cpuMs.begin() + 1, s.cpuMs.end());
        const double med = median(rest);
        std::printf("  %-11s %-9s %10zu %8.2f %11.1f %11.1f %10.1f %10.2f\n", s.coding.c_str(),
                    s.contentEncoding.empty() ? "-" : s.contentEncoding.c_str(), s.bytes,
                    static_cast<double>(s.bytes) / static_cast<double>(gz), s.ms[0], med, median(restCpu),
                    base > 0 ? med / base : 0);
    }
}

} // namespace

int main(int argc, char **argv) {
    const int rounds = std::max(2, argc == 3 && std::strcmp(argv[1], "--rounds") == 0 ? std::atoi(argv[2]) : 15);
    if (std::system("rm -rf /opt/vomira/data/*") != 0) return 1;
    const std::string js = script(3u << 20);
    writeFile(kData + "/static/zavereve/client/app.js", js);
    writeFile(kData + "/playlists/playlists.json", R"([{"Id":1,"Name":"big","Loop":true}])");
    // The server writes each cue with all its members: about 1 MiB goes out.
    writeFile(kData + "/playlists/1.json", cuelist(640u << 10));
    ServerProcess server;
    if (!server.start()) {
        std::fprintf(stderr, "server did not start: %s\n", readFile("/sandbox/server.stderr").c_str());
        return 1;
    }
    std::printf("server %s\n", serverBinary().c_str());
    run(server, "script /app.js", "/app.js", js, rounds);
    // The list as the server sends it with identity.
    httplib::Client c("127.0.0.1", server.port());
    c.set_decompress(false);
    auto list = c.Get("/vx/v1/pl/1", {{"Accept-Encoding", "identity"}});
    if (!list || list->status != 200) {
        std::fprintf(stderr, "GET /vx/v1/pl/1 failed\n");
        return 1;
    }
    run(server, "JSON list /vx/v1/pl/1", "/vx/v1/pl/1", list->body, rounds);
    return 0;
}
