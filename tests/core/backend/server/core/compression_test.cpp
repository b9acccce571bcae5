// Compressed replies of the real server inside the device sandbox: a script
// of the static tree and a JSON list decode to what identity sends, are
// smaller than gzip's default level makes them, follow the client's
// Accept-Encoding, and are never an old copy once the file or list changed
// (also a file rewritten with the same size and time stamp), also for
// clients at once.

#include "server_fixture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <utime.h>

using vxtest::readFile;
using vxtest::writeFile;

namespace {

// The data directory of the sandboxed server; SetUp empties and refills it before each test, so a
// change one test makes to the script or the list does not reach the next.
const std::string kData = "/opt/vomira/data";
const std::string kScript = kData + "/static/zavereve/client/app.js";
// Every seed's text is cut to this one length, which lets a test swap the script's bytes without
// changing the file's size.
const std::size_t kScriptBytes = 1024 * 1024;

// A script of statements over a skewed vocabulary of names, different for
// every seed; compressors find in it what they find in minified bundles.
std::string text(unsigned seed, std::size_t size) {
    // The seed alone sets the generator's state, and unsigned arithmetic wraps, so text(1, n)
    // called later rebuilds the very script that SetUp wrote.
    unsigned x = seed * 2654435761u + 1;
    auto next = [&x] {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short cycles, so the lowest eight are
        // dropped before callers take a remainder.
        return x >> 8;
    };
    std::vector<std::string> names;
    for (int i = 0; i < 400; ++i) {
        std::string n;
        // The length is drawn once, in the loop's initialiser: one to six characters out of 53 (52
        // letters and the underscore).
        for (unsigned len = 1 + next() % 6; len > 0; --len) n += "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_"[next() % 53];
        names.push_back(n);
    }
    auto name = [&] {
        const double u = static_cast<double>(next() % 1000) / 1000.0;
        // Cubing favours the front of the list: u = 0.5 gives index 50 of 400, so half the draws
        // share the first 50 names. The largest u, 0.999, gives 398, still inside the list.
        return names[static_cast<std::size_t>(u * u * u * static_cast<double>(names.size()))];
    };
    std::string out;
    while (out.size() < size) {
        switch (next() % 7) {
        case 0: out += "function " + name() + "(" + name() + "," + name() + "){"; break;
        case 1: out += "return " + name() + "." + name() + "(" + name() + ")}"; break;
        case 2: out += "var " + name() + "=" + name() + "(" + std::to_string(next() % 64) + ");"; break;
        case 3: out += "if(" + name() + "===" + name() + ")" + name() + "=" + name() + ";else{"; break;
        case 4: out += "this." + name() + "=" + name() + "||null;"; break;
        case 5: out += name() + ".prototype." + name() + "=function(){return this." + name() + "};"; break;
        default: out += "}"; break;
        }
    }
    // The last statement usually overshoots the requested size; the cut may fall in the middle of
    // it.
    out.resize(size);
    return out;
}

std::size_t gzipDefaultSize(const std::string &in) {
    // The worst-case size, so compress2 cannot run out of room. It reads n as the capacity and
    // overwrites it with the length used.
    uLongf n = compressBound(static_cast<uLong>(in.size()));
    std::string out(n, '\0');
    compress2(reinterpret_cast<Bytef *>(&out[0]), &n, reinterpret_cast<const Bytef *>(in.data()),
              static_cast<uLong>(in.size()), Z_DEFAULT_COMPRESSION);
    // A gzip header and trailer take 10 + 8 bytes, zlib's 2 + 4.
    return n + 12; // the gzip wrapper is 12 bytes longer than zlib's
}

class Compression : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(std::system("rm -rf /opt/vomira/data/*"), 0);
        writeFile(kScript, text(1, kScriptBytes));
        std::string cues = "[";
        // 600 records bring the list above the 64 KiB that the first test requires of it.
        for (int id = 1; id <= 600; ++id)
            cues += std::string(id > 1 ? "," : "") + R"({"Id":)" + std::to_string(id) + R"(,"name":"cue )" +
                    std::to_string(id) + R"(","path":"effects/1/take)" + std::to_string(id) +
                    R"(","fps":-1,"outputs":["*:10.66.0.2:6454"],"universes":[{"id":0,"zone":-1}]})";
        writeFile(kData + "/playlists/playlists.json", R"([{"Id":1,"Name":"big"}])");
        writeFile(kData + "/playlists/1.json", cues + "]");
        ASSERT_TRUE(server.start()) << readFile("/sandbox/server.stderr");
    }

    struct Got {
        int status = 0;
        std::string encoding, vary, wire, decoded;
    };
    // One GET with this Accept-Encoding: the bytes as sent, and decoded.
    Got fetch(const std::string &path, const std::string &acceptEncoding) {
        // Status stays 0 when no reply comes, so a caller's check for 200 fails instead of reading
        // a missing reply.
        Got g;
        auto raw = server.client();
        // Without this the client would unpack the body, and its size on the wire could not be
        // measured.
        raw->set_decompress(false);
        auto r = raw->Get(path.c_str(), {{"Accept-Encoding", acceptEncoding}});
        if (!r) return g;
        g.status = r->status;
        g.encoding = r->get_header_value("Content-Encoding");
        // Vary may come as several header lines; joining them lets one search cover them all.
        for (std::size_t i = 0; i < r->get_header_value_count("Vary"); ++i) g.vary += r->get_header_value("Vary", i) + ",";
        g.wire = r->body;
        // A second request, this time unpacked by the client: wire and decoded come from two
        // separate replies, and decoded stays empty if this one fails.
        auto d = server.client()->Get(path.c_str(), {{"Accept-Encoding", acceptEncoding}});
        if (d) g.decoded = d->body;
        return g;
    }

    vxtest::ServerProcess server;
};

TEST_F(Compression, RepliesFollowTheClientAndDecodeToTheBody) {
    const std::string script = readFile(kScript);
    // The server's own uncompressed reply is the reference for the list, not the file on disk.
    auto identity = fetch("/vx/v1/pl/1", "identity");
    ASSERT_EQ(identity.status, 200);
    ASSERT_GT(identity.wire.size(), 64u * 1024u);
    const std::string list = identity.wire;
    struct Case {
        const char *acceptEncoding;
        const char *encoding; // "" for identity
    };
    // The cases cover refusal by q=0, also behind another parameter, a higher q winning over br,
    // br winning at equal weight, and plain bytes once both codings are refused.
    const Case cases[] = {
        {"gzip, deflate", "gzip"},
        {"gzip, deflate, br, zstd", "br"},
        {"br;q=0, gzip", "gzip"},
        {"gzip;q=0.5, br;q=0.4", "gzip"},
        {"br;level=1;q=0, gzip", "gzip"},
        {"*", "br"},
        {"identity", ""},
        {"gzip;q=0, br;q=0", ""},
    };
    for (const Case &c : cases) {
        for (const auto &[path, body] : {std::pair<std::string, std::string>{"/app.js", script}, {"/vx/v1/pl/1", list}}) {
            SCOPED_TRACE(path + " with " + c.acceptEncoding);
            // Twice: made, then perhaps a kept copy.
            for (int round = 0; round < 2; ++round) {
                const Got g = fetch(path, c.acceptEncoding);
                ASSERT_EQ(g.status, 200);
                EXPECT_EQ(g.encoding, c.encoding);
                EXPECT_EQ(g.decoded, body);
                // Expected on uncompressed replies too, since a cache in between must know that
                // the header decides the form.
                EXPECT_NE(g.vary.find("Accept-Encoding"), std::string::npos) << g.vary;
                // An empty expected encoding starts with the terminating zero and so takes the
                // identity branch, where the wire must equal the body.
                if (*c.encoding) EXPECT_LE(g.wire.size(), gzipDefaultSize(body));
                else EXPECT_EQ(g.wire, body);
            }
        }
    }
}

TEST_F(Compression, ChangedFileOrListIsNeverAnsweredFromAnOldCopy) {
    struct stat st {};
    ASSERT_EQ(::stat(kScript.c_str(), &st), 0);
    // Taken once, before the first rewrite, so that each rewrite is set back to the same whole
    // second.
    const utimbuf times{st.st_atime, st.st_mtime};
    for (const char *ae : {"gzip", "br"}) {
        SCOPED_TRACE(ae);
        // Each seed differs from the one before, and ending on 1 restores SetUp's script before
        // the next encoding's turn.
        for (unsigned seed : {2u, 3u, 1u}) {
            // The same size and time stamp as before, other bytes.
            const std::string now = text(seed, kScriptBytes);
            writeFile(kScript, now);
            // Must follow the write, which sets a new modification time itself.
            ASSERT_EQ(::utime(kScript.c_str(), &times), 0);
            const Got g = fetch("/app.js", ae);
            EXPECT_EQ(g.encoding, ae);
            // Compared inside EXPECT_TRUE so that a failure prints the seed and not two texts of 1
            // MiB.
            EXPECT_TRUE(g.decoded == now) << "seed " << seed;
        }
        // The list: each change shows at once.
        for (int n : {3, 600}) {
            std::string cues = "[";
            for (int id = 1; id <= n; ++id)
                cues += std::string(id > 1 ? "," : "") + R"({"Id":)" + std::to_string(id) + R"(,"name":"changed )" +
                        std::to_string(n) + R"(","path":"effects/1/x","fps":-1,"outputs":[]})";
            auto posted = server.client()->Post("/vx/v1/pl/1", cues + "]", "application/json");
            ASSERT_TRUE(posted);
            ASSERT_EQ(posted->status, 200) << posted->body;
            const Got identity = fetch("/vx/v1/pl/1", "identity");
            const Got g = fetch("/vx/v1/pl/1", ae);
            // Shows that the reference itself is new; otherwise two equally old replies would pass
            // the comparison below.
            EXPECT_NE(identity.wire.find("changed " + std::to_string(n)), std::string::npos);
            EXPECT_TRUE(g.decoded == identity.wire) << n;
        }
    }
}

TEST_F(Compression, ClientsAtOnceShareTheKeptCopies) {
    const std::string script = readFile(kScript);
    std::vector<std::thread> clients;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 8; ++i) {
        // Failures are only counted in the threads and checked after the join, because a fatal
        // assertion in here would leave just this lambda.
        clients.emplace_back([&, i] {
            auto c = server.client();
            for (int n = 0; n < 4; ++n) {
                // Neighbouring clients start on different encodings and each alternates: client 0
                // asks gzip, br, gzip, br, client 1 the reverse.
                auto r = c->Get("/app.js", {{"Accept-Encoding", (i + n) % 2 ? "br" : "gzip"}});
                if (!r || r->status != 200 || r->body != script) ++wrong;
            }
        });
    }
    // The threads use script, wrong and server by reference, so they must end before the test
    // returns.
    for (auto &t : clients) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
