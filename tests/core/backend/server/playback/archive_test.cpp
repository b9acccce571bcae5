// Cuelist archives over HTTP, inside the device sandbox: the export's headers
// and members, the import's checks against archives built here (good shows and
// hostile members), the round trip of a show made through the API, and the
// USB-import marker. Every archive lives in a fresh data directory; nothing
// outside it may change.

#include "http/middleware.h"
#include "http/router.h"
#include "http/transport.h"
#include "playback/archive.h"
#include "tar_fixtures.h"
#include "playback/playlists.h"
#include "util/app.h"
#include "util/files.h"
#include "util/process.h"
#include "util/syslog.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <map>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// ---- archives built by the test ----

struct Member {
    // Passed to header() unchanged, so a test can give a name with "..", an absolute one, or one
    // that ends in "/" as directories do here.
    std::string name;
    char type = '0'; // '0' file, '5' directory, '1' hard link, '2' symlink, '3' char device
    // Used for type '0' alone: tarOf declares size 0 for the other types and leaves this text out
    // of the stream.
    std::string data;
    std::string link;
};

using tarfix::header;
using tarfix::octal;

// Builds an uncompressed tar stream in memory: one header per member, then the data of regular
// files filled up to whole 512-byte blocks, then the end mark. Names, types and links are not
// checked, which lets a test build archives that tar itself would not make. Some tests cut the
// last 1024 bytes off again to append another member.
std::string tarOf(const std::vector<Member> &members) {
    std::string t;
    for (const Member &m : members) {
        t += header(m.name, m.type, m.type == '0' ? m.data.size() : 0, m.link);
        if (m.type == '0') {
            t += m.data;
            // The outer modulo keeps a whole block from getting another one: 7 bytes of data get
            // 505 zeros, 512 bytes get none, and an empty file gets none either.
            t.append((512 - m.data.size() % 512) % 512, '\0');
        }
    }
    // Two zero blocks mark the end of a tar stream.
    t.append(1024, '\0');
    return t;
}

// Writes data as a gzip file at path. The ASSERT macros leave this function alone, so after a
// failure here the calling test runs on, already marked as failed.
void gzipTo(const std::string &path, const std::string &data) {
    gzFile f = gzopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(gzwrite(f, data.data(), static_cast<unsigned>(data.size())), static_cast<int>(data.size()));
    gzclose(f);
}

// A show archive with a cuelist, its effects, a cue, zones and a duplicated cue.
std::vector<Member> goodShow() {
    // The parts belong together: Id 4 names playlists/4.json, whose path names effects/4/cue1. The
    // "play" status lets a test see that an imported cuelist becomes idle, and cues/dup1 that
    // duplicated cues are not unpacked.
    return {
        {"playlists/", '5', "", ""},
        {"playlists/playlists.json", '0', R"([{"Id":4,"Name":"Imported","Status":"play"}])", ""},
        {"playlists/4.json", '0', R"([{"Id":1,"path":"effects/4/cue1","fps":-1,"outputs":[]}])", ""},
        {"effects/", '5', "", ""},
        {"effects/4/", '5', "", ""},
        {"effects/4/cue1", '0', "CUEDATA", ""},
        {"zones/", '5', "", ""},
        {"zones/zones.json", '0', R"([{"id":1,"name":"Front"}])", ""},
        {"cues/", '5', "", ""},
        {"cues/dup1", '0', "DUP", ""},
    };
}

// ---- the files of a tree ----

// Every entry below `dir` (links not followed): relative name -> kind and content.
std::map<std::string, std::string> snapshot(const std::string &dir) {
    // Two trees are compared by comparing these maps, so an added, removed, changed or retyped
    // entry shows up as a difference. An error ends the walk with what was gathered so far; a
    // directory that does not exist gives an empty map.
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::path &p = it->path();
        std::string rel = fs::relative(p, dir).string();
        // The link test has to come first, because is_directory follows links and would report a
        // link to a directory as "dir".
        if (it->is_symlink()) out[rel] = "link:" + fs::read_symlink(p).string();
        else if (it->is_directory()) out[rel] = "dir";
        else {
            // Size and a hash keep failure messages short.
            std::string s;
            vx::files::read(p.string(), s);
            out[rel] = "file:" + std::to_string(s.size()) + ":" + std::to_string(std::hash<std::string>()(s));
        }
    }
    return out;
}

// ---- the server with one store ----

class FakePeers : public vx::ImportPeers {
public:
    // When false, StopActiveRenderer sets noActive and returns no error, so the store must look at
    // the flag as well as at the error.
    bool active = true;
    bool stopFails = false;
    bool zonesFail = false;
    int stops = 0, zoneLoads = 0;
    vx::Error StopActiveRenderer(bool &noActive) override {
        noActive = !active;
        if (!active) return {};
        // Counted before the outcome is chosen, so a stop that fails still counts as one call; a
        // call without an active renderer does not count.
        ++stops;
        return stopFails ? vx::Error("stop call failed") : vx::Error();
    }
    vx::Error LoadZones() override {
        // Counts the call and reads no zones file; a test that needs a zone in the store adds it
        // itself.
        ++zoneLoads;
        return zonesFail ? vx::Error("zones file unreadable") : vx::Error();
    }
};

// One data directory with a store, its routes and an HTTP server on loopback.
struct Device {
    // Brings the device up in order: files on disk, directories set, store loaded, routes
    // registered, server bound, then the thread that serves. When the constructor returns, the
    // port is known and requests can be made. Files that a test wants loaded at the start must be
    // written before this runs.
    explicit Device(const std::string &data) : dir(data) {
        // The list is written only where none exists, so that a test can put its own
        // playlists.json there first.
        vx::files::mkdirAll(dir + "/playlists", 0755);
        if (!vx::files::exists(dir + "/playlists/playlists.json"))
            vx::files::writeFile(dir + "/playlists/playlists.json", "[]", 0644);
        vx::app::setDirs(dir, "/tmp", "/tmp");
        store.SetArchiveDir(dir);
        store.SetPeers(&peers);
        store.Load();
        root.use(vx::http::cacheControl);
        store.RegisterKeyRoutes(api);
        store.RegisterRoutes(api);
        mux.handleRouter("/vx/", root);
        server = std::make_unique<vx::http::Server>(mux);
        server->setTimeouts(2); // a stalled upload fails after 2 s without progress
        // Port 0 lets the system pick a free one, which client() then asks for. EXPECT is used
        // because an ASSERT cannot return from a constructor.
        EXPECT_TRUE(server->bind("127.0.0.1:0").ok());
        thread = std::thread([this] { server->serve(); });
    }
    ~Device() {
        // The server must stop before the join, or serve() would not return. The join must come
        // before the members go, since the thread uses the server and destroying a joinable
        // std::thread ends the process.
        server->stop();
        thread.join();
    }
    // Each call makes a new client. The long read timeout leaves room for a whole import or export
    // before the reply starts.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", server->port());
        c.set_read_timeout(60, 0);
        return c;
    }
    // Sends the bytes as one multipart part with a file name. The import takes the field "file";
    // another name is there for the test that expects a refusal.
    httplib::Result upload(const std::string &bytes, const std::string &field = "file") const {
        httplib::MultipartFormDataItems items = {{field, bytes, "show.vx", "application/gzip"}};
        return client().Post("/vx/v1/playlists/import", items);
    }

    // The order of the members matters: they are initialised from top to bottom, so root exists
    // before api, the reference into it, and they are destroyed from the bottom up, so the server
    // goes before the mux it was given.
    std::string dir;
    FakePeers peers;
    vx::Playlists store;
    vx::http::Router root;
    vx::http::Router &api = root.subrouter("/vx/v1");
    vx::http::Mux mux;
    std::unique_ptr<vx::http::Server> server;
    std::thread thread;
};

std::string readReply(int fd);

// Sends a request by hand (head and a body that may stop short of its declared
// length) and returns the reply's status and body ("400|...").
std::string rawRequest(int port, const std::string &head, const std::string &body) {
    // Returns an empty string when the connection fails. Otherwise the socket passes to readReply,
    // which closes it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return "";
    }
    const std::string req = head + body;
    // A write may take only part of the bytes, so the loop goes on from the offset reached. A
    // failed write ends the sending but not the exchange: a server that refuses a request early
    // may have answered already, and that reply is still read.
    for (std::size_t off = 0; off < req.size();) {
        ssize_t n = ::write(fd, req.data() + off, req.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    return readReply(fd);
}

// Reads the reply of a request sent on fd, then closes it ("400|...").
std::string readReply(int fd) {
    // A read that gets nothing for 20 seconds fails, which ends the loop below, so a server that
    // does not answer cannot hang the test.
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string reply;
    char buf[4096];
    // Ends at the end of the stream, on an error or a timeout; a read interrupted by a signal is
    // tried again.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
        if (n < 0) continue;
        reply.append(buf, static_cast<std::size_t>(n));
        // The server may keep the connection open after its reply, so the end is taken from
        // Content-Length and not from the stream's end. The label with its colon and space is 16
        // characters long, hence the offset of the number.
        if (reply.find("\r\n\r\n") != std::string::npos && reply.find("Content-Length: ") != std::string::npos) {
            std::size_t cl = reply.find("Content-Length: ");
            std::size_t len = std::strtoul(reply.c_str() + cl + 16, nullptr, 10);
            // The reply is whole once it holds the head, the 4 bytes of the blank line's
            // "\r\n\r\n" and len bytes of body.
            if (reply.size() >= reply.find("\r\n\r\n") + 4 + len) break;
        }
    }
    ::close(fd);
    std::size_t bodyAt = reply.find("\r\n\r\n");
    // A reply too short for a status, or without the end of its head, is returned as it came, so
    // that a failed comparison shows what arrived.
    if (reply.size() < 12 || bodyAt == std::string::npos) return reply;
    // "HTTP/1.1 400 Bad Request" -> "400"
    return reply.substr(9, 3) + "|" + reply.substr(bodyAt + 4);
}

std::string bytesOf(const std::string &path) {
    std::string s;
    vx::files::read(path, s);
    return s;
}

// Polls for about 5 seconds, 250 times 20 ms, and looks once more after the last sleep. Returns as
// soon as the condition holds.
bool vxwait(const std::function<bool()> &cond) {
    for (int i = 0; i < 250; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

// The error body as the routes send it. The message is put in without escaping, so it must not
// hold quotes or backslashes.
std::string envelope(int code, const std::string &msg) {
    return "{\"Code\":" + std::to_string(code) + ",\"Message\":\"" + msg + "\"}";
}

class Archives : public ::testing::Test {
protected:
    // Makes a new root with two trees: data_, which the device uses, and outside_, which must stay
    // as it is. Tests with a table call TearDown and SetUp themselves to start each row afresh, so
    // paths built from root_ have to be made again after that.
    void SetUp() override {
        char tmpl[] = "/tmp/vx-archive-XXXXXX";
        // mkdtemp writes the name it chose into the template, which is why that is a local array
        // and not a literal.
        root_ = ::mkdtemp(tmpl);
        data_ = root_ + "/data";
        outside_ = root_ + "/outside";
        vx::files::mkdirAll(outside_, 0755);
        vx::files::writeFile(outside_ + "/victim", "keep", 0644);
        vx::files::mkdirAll(data_ + "/playlists", 0755);
    }
    void TearDown() override {
        std::error_code ec;
        // The overload with an error code does not throw. Links in the tree are removed themselves
        // and not followed.
        fs::remove_all(root_, ec);
    }
    std::string read(const std::string &rel) const {
        std::string s;
        vx::files::read(data_ + "/" + rel, s);
        return s;
    }
    // Archives lie beside data_, not in it, so they do not show up in snapshots of the data
    // directory.
    std::string archivePath(const std::string &name) const { return root_ + "/" + name; }
    std::string bytes(const std::string &path) const {
        std::string s;
        vx::files::read(path, s);
        return s;
    }
    std::string root_, data_, outside_;
};

TEST_F(Archives, ExportSendsTheArchiveWithItsHeaders) {
    vx::files::mkdirAll(data_ + "/effects/1", 0755);
    vx::files::writeFile(data_ + "/effects/1/a", std::string(300000, 'x'), 0644);
    vx::files::mkdirAll(data_ + "/zones", 0755);
    vx::files::writeFile(data_ + "/zones/zones.json", "[]", 0644);
    vx::files::mkdirAll(data_ + "/cues", 0755);
    // cfg/ is not one of the exported directories; the member list below must not mention it.
    vx::files::writeFile(data_ + "/cfg/brand.json", "{}", 0644);
    Device dev(data_);
    auto res = dev.client().Get("/vx/v1/playlists/export");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const std::map<std::string, std::string> want = {
        {"Pragma", "public"},
        {"Expires", "0"},
        {"Cache-Control", "must-revalidate, post-check=0, pre-check=0"},
        {"Content-Type", "application/gzip"},
        {"Content-Disposition", "attachment; filename=\"cuelists.vx\""},
        {"Content-Transfer-Encoding", "binary"},
        {"Content-Length", std::to_string(res->body.size())},
    };
    for (const auto &kv : want) {
        SCOPED_TRACE(kv.first);
        // get_header_value gives a single value, so a header that was sent twice would pass the
        // comparison; the count catches that.
        EXPECT_EQ(res->get_header_value_count(kv.first), 1u);
        EXPECT_EQ(res->get_header_value(kv.first), kv.second);
    }
    // The members, listed by tar.
    vx::files::writeFile(archivePath("out.vx"), res->body, 0644);
    std::string list;
    // The real gzip and tar read the export here, so the test does not rest on the project's own
    // walk alone.
    ASSERT_TRUE(vx::proc::pipeline({"gzip", "-cd", archivePath("out.vx")}, {"tar", "-tf-"}, list).ok());
    // The newline ties a name to the end of its line: "playlists/\n" is found for the directory's
    // own member and not for the files in it. An empty directory such as cues/ must be listed too.
    for (const char *m : {"playlists/\n", "playlists/playlists.json\n", "effects/1/a\n", "zones/zones.json\n", "cues/\n"})
        EXPECT_NE(list.find(m), std::string::npos) << m;
    EXPECT_EQ(list.find("cfg/"), std::string::npos);
    // No temporary file stays behind.
    for (const auto &e : fs::directory_iterator(data_)) EXPECT_NE(e.path().filename().string().substr(0, 8), ".export-");
}

TEST_F(Archives, ExportLeavesOutTheWritersTemporariesAndIsImportedWhole) {
    vx::files::writeFile(data_ + "/playlists/playlists.json", R"([{"Id":1,"Name":"Show"}])", 0644);
    vx::files::writeFile(data_ + "/playlists/1.json", R"([{"Id":1,"path":"effects/1/take","fps":-1,"outputs":[]}])",
                         0644);
    vx::files::mkdirAll(data_ + "/effects/1", 0755);
    vx::files::writeFile(data_ + "/effects/1/take", "CUE", 0644);
    std::string archive, effects;
    {
        Device dev(data_);
        // The files as writes leave them for an instant: temporaries being
        // written, and a file with a second name (a link to it) that a writer
        // has not yet removed.
        effects = bytesOf(data_ + "/playlists/1.json");
        // tar would store the second name of the same file as a hard link, a kind of member that
        // the import refuses. If the export let it through, the device could not take back its own
        // archive.
        ASSERT_EQ(::link((data_ + "/playlists/1.json").c_str(), (data_ + "/playlists/.1.json.Ab12Cd").c_str()), 0);
        vx::files::writeFile(data_ + "/playlists/.2.json.Zz99Yy", "[{\"Id\":1,", 0600);
        vx::files::writeFile(data_ + "/effects/1/.take.Qq11Ww", "CU", 0600);
        auto res = dev.client().Get("/vx/v1/playlists/export");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
        archive = res->body;
    }
    vx::files::writeFile(archivePath("out.vx"), archive, 0644);
    vx::archive::Listing listing;
    vx::archive::Limits limits;
    // 1 GiB, far more than this show needs, so that the size limit plays no part in the verdict.
    limits.maxBytes = 1u << 30;
    std::string why;
    ASSERT_EQ(vx::archive::walk(archivePath("out.vx"), limits, listing, why), vx::archive::Verdict::Ok) << why;
    // "/." finds a name that starts with a dot at any level below the top directories.
    for (const auto &e : listing.entries) EXPECT_EQ(e.first.find("/."), std::string::npos) << e.first;
    EXPECT_EQ(listing.entries.count("playlists/1.json"), 1u);
    EXPECT_EQ(listing.entries.count("effects/1/take"), 1u);

    const std::string second = root_ + "/second";
    vx::files::mkdirAll(second, 0755);
    Device dev(second);
    auto res = dev.upload(archive);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    // Compared with the bytes read after the first device had loaded the show, so the second
    // device must store the file in the same form.
    EXPECT_EQ(bytesOf(second + "/playlists/1.json"), effects);
    EXPECT_EQ(bytesOf(second + "/effects/1/take"), "CUE");
    for (const auto &e : snapshot(second)) EXPECT_EQ(e.first.find("/."), std::string::npos) << e.first;
}

// The export's tar replaced by a script: what it prints and how it ends.
TEST_F(Archives, ExportNeverAnswersSuccessWithAFailedArchive) {
    struct Case {
        const char *name;
        std::string script;
        int status;       // 0: the reply is cut before its end
        std::string want; // the archive's content, with status 200
    };
    // More than the export holds in memory, and incompressible.
    std::string large(6000000, '\0');
    // A fixed seed gives the same bytes on each run. The top byte of each step is taken because
    // the low bits of such a generator repeat after short cycles and would compress.
    unsigned x = 12345;
    for (char &ch : large) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    vx::files::writeFile(root_ + "/large", large, 0644);
    const std::string cat = "cat '" + root_ + "/large'";
    // tar exits with 1 when a file changed while it was read, and with 2 on a fatal error, so
    // "whole" with exit 1 is still a good archive. A failure with little output can be answered
    // with 500. After the 6000000 bytes the reply has begun with its status sent, and cutting it
    // short is what tells the client that it failed.
    const std::vector<Case> cases = {
        {"fails at once", "printf partial; exit 2", 500, ""},
        {"fails after more than the part held in memory", cat + "; exit 2", 0, ""},
        {"killed after a large output", cat + "; kill -9 $$", 0, ""},
        {"a file changed while it was read", "printf whole; exit 1", 200, "whole"},
        {"a large archive made whole", cat, 200, large},
    };
    // The script is found before the real tar because this directory comes first in PATH. The old
    // PATH stays behind it, so gzip, cat and sh are still found.
    const std::string bin = root_ + "/bin";
    vx::files::mkdirAll(bin, 0755);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (bin + ":" + path).c_str(), 1);
    // Puts PATH back on each way out, a failed ASSERT included. It is declared before the device
    // and so destroyed after it: the server thread has ended by the time the environment changes
    // again.
    struct RestorePath {
        std::string path;
        ~RestorePath() { ::setenv("PATH", path.c_str(), 1); }
    } restore{path};
    Device dev(data_);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // One device serves all rows; the script is replaced between requests, and the next export
        // starts the new one.
        vx::files::writeFile(bin + "/tar", "#!/bin/sh\n" + k.script + "\n", 0755);
        auto res = dev.client().Get("/vx/v1/playlists/export");
        // The client reports a body that ends before its declared end as an error, so res is empty
        // here. The message reads res only when the expectation fails, which is when there is a
        // reply.
        if (k.status == 0) {
            EXPECT_FALSE(res) << "a reply of " << res->body.size() << " bytes came whole";
            continue;
        }
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, k.status);
        if (k.status != 200) {
            EXPECT_EQ(res->body, envelope(500, "Can't export cuelists"));
            continue;
        }
        std::string out;
        vx::files::writeFile(archivePath("out.vx"), res->body, 0644);
        ASSERT_TRUE(vx::proc::output({"gzip", "-cd", archivePath("out.vx")}, out).ok());
        // Compared inside EXPECT_TRUE so that a failure prints the size and not 6 MB of noise.
        EXPECT_TRUE(out == k.want) << out.size() << " bytes unpacked";
    }
}

TEST_F(Archives, GoodArchiveIsUnpackedAndLoadedWithoutCues) {
    vx::files::mkdirAll(data_ + "/effects/9", 0755);
    vx::files::writeFile(data_ + "/effects/9/old", "old cue", 0644);
    Device dev(data_);
    // Taken before the archive is written, so good.vx is not in it.
    const auto before = snapshot(root_);
    gzipTo(archivePath("good.vx"), tarOf(goodShow()));
    auto res = dev.upload(bytes(archivePath("good.vx")));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->body, "");
    // The archive's record held Id, path, fps and outputs. Loading fills in the other fields with
    // their defaults and writes the file anew, so it differs from the member that was sent.
    EXPECT_EQ(read("playlists/4.json"),
              R"([{"Id":1,"path":"effects/4/cue1","name":"","type":"","fps":-1,"ppf":-1,"timeout":0,"uniceil":-1,)"
              R"("outputs":[],"universes":[],"StartTime":"","StopTime":"","repeat":0,"repeatMonth":"","sort":0}])");
    EXPECT_EQ(read("effects/4/cue1"), "CUEDATA");
    EXPECT_EQ(read("zones/zones.json"), R"([{"id":1,"name":"Front"}])");
    EXPECT_EQ(read("effects/9/old"), "old cue"); // files the archive does not hold stay
    EXPECT_FALSE(vx::files::exists(data_ + "/cues"));
    EXPECT_FALSE(vx::files::exists(data_ + "/import.tar.gz"));
    // The imported cuelist is idle and the zones were loaded again.
    std::shared_ptr<vx::Playlist> pl;
    ASSERT_TRUE(dev.store.Get(4, pl).ok());
    // The archive says "play". No cuelist may count as playing after an import, because nothing
    // plays it.
    EXPECT_EQ(pl->Status, "idle");
    EXPECT_EQ(dev.store.Playing, 0);
    EXPECT_EQ(dev.peers.stops, 1);
    EXPECT_EQ(dev.peers.zoneLoads, 1);
    // Imported files follow the umask, not the archive's owner.
    struct stat st {};
    ASSERT_EQ(::stat((data_ + "/effects/4/cue1").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getuid());
    // Nothing but the data directory changed.
    auto after = snapshot(root_);
    for (auto it = after.begin(); it != after.end();)
        it = it->first.rfind("data", 0) == 0 || it->first.rfind("good.vx", 0) == 0 ? after.erase(it) : std::next(it);
    auto beforeOutside = before;
    for (auto it = beforeOutside.begin(); it != beforeOutside.end();)
        it = it->first.rfind("data", 0) == 0 ? beforeOutside.erase(it) : std::next(it);
    EXPECT_EQ(after, beforeOutside);
    // No staging directory stays behind.
    for (const auto &e : fs::directory_iterator(data_)) EXPECT_NE(e.path().filename().string().substr(0, 8), ".import-");
}

TEST_F(Archives, OldStyleDirectoryMembersImportAsDirectories) {
    // Before the directory type, a directory was a regular member whose name
    // ends with "/"; tar still unpacks a directory for it.
    std::vector<Member> show = goodShow();
    // Both type bytes mark a regular file, the NUL being the older form. tarOf gives these members
    // size 0 and no data, so only the slash at the end says that they are directories. A cue below
    // each shows that the directory was made.
    for (char type : {'0', '\0'}) {
        const std::string dir = std::string("effects/") + (type == '0' ? "5" : "6");
        show.push_back({dir + "/", type, "", ""});
        show.push_back({dir + "/cue", '0', "OLD", ""});
    }
    gzipTo(archivePath("old.vx"), tarOf(show));
    Device dev(data_);
    auto res = dev.upload(bytes(archivePath("old.vx")));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(read("effects/5/cue"), "OLD");
    EXPECT_EQ(read("effects/6/cue"), "OLD");
    EXPECT_EQ(read("effects/4/cue1"), "CUEDATA");
}

TEST_F(Archives, WritersTemporaryFilesOfAnArchiveStayOut) {
    // Files a writer had not renamed into place when the archive was made.
    const std::vector<std::string> temporaries = {"playlists/.4.json.Ab12Cd", "playlists/.playlists.json.x1Y2z3",
                                                  "playlists/.4.json.123", "zones/.zones.json.Q9w8E7"};
    // The temporaries have a dot, the final name, another dot and a suffix. They hold cut-off
    // JSON, so one that was taken for a cuelist could not be read as a list.
    std::vector<Member> show = goodShow();
    for (const std::string &t : temporaries) show.push_back({t, '0', "[{\"Id\":", ""});
    // A file of a name that merely starts with a dot is no temporary.
    show.push_back({"playlists/.kept", '0', "note", ""});
    gzipTo(archivePath("caught.vx"), tarOf(show));
    Device dev(data_);
    auto res = dev.upload(bytes(archivePath("caught.vx")));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    for (const std::string &t : temporaries) EXPECT_FALSE(vx::files::exists(data_ + "/" + t)) << t;
    // A single leading dot without a suffix does not match that form, so this file is imported
    // like the others.
    EXPECT_EQ(read("playlists/.kept"), "note");
    EXPECT_EQ(read("effects/4/cue1"), "CUEDATA");
}

TEST_F(Archives, ArchivesOfTarsFormatsWithLongNamesImport) {
    // GNU tar writes long names as extra members ('L' in its own format,
    // extended headers in pax) or splits them into prefix and name (ustar);
    // each is read as the member's name.
    const std::string longName = "effects/4/" + std::string(60, 'd') + "/" + std::string(90, 'n');
    // longName has 161 characters: 10 for "effects/4/", 60, a slash and 90. That is more than the
    // 100 bytes of a header's name field, yet ustar can split it at the last slash into a prefix
    // of 70 and a name of 90.
    for (const char *format : {"--format=gnu", "--format=pax", "--format=ustar"}) {
        SCOPED_TRACE(format);
        // Each format starts in an empty tree, so a file left by the format before cannot stand in
        // for one that this import failed to unpack.
        TearDown();
        SetUp();
        const std::string src = root_ + "/src";
        vx::files::mkdirAll(src + "/playlists", 0755);
        vx::files::mkdirAll(src + "/effects/4/" + std::string(60, 'd'), 0755);
        vx::files::writeFile(src + "/playlists/playlists.json", R"([{"Id":4}])", 0644);
        // The cuelist refers to its cue by the long name too, so the name has to come through both
        // as a member and as a path in the JSON.
        vx::files::writeFile(src + "/playlists/4.json", "[{\"Id\":1,\"path\":\"" + longName + "\"}]", 0644);
        vx::files::writeFile(src + "/" + longName, "LONG", 0644);
        vx::Error made = vx::proc::run({"tar", "-czf", archivePath("long.vx"), format, "-C", src, "playlists/", "effects/"});
        ASSERT_TRUE(made.ok()) << made.message();
        Device dev(data_);
        auto res = dev.upload(bytes(archivePath("long.vx")));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << res->body;
        EXPECT_EQ(read(longName), "LONG");
        EXPECT_EQ(dev.client().Get("/vx/v1/pl/4")->body.find(longName) != std::string::npos, true);
    }
}

namespace {

// What tar lists of a member header (with its data, in whole blocks) followed by
// a placeholder member that it names, and what the walk holds of it.
struct BothListings {
    std::string tar;
    vx::archive::Listing walk;
};

// Gives the same stream to tar and to the walk. A long-name or extended header applies to the
// member after it, so the placeholder's own name must be replaced in both listings. named has to
// be whole blocks, or the placeholder's header would not start where a header is read.
BothListings listedByBoth(const std::string &path, const std::string &named) {
    // One byte of data and 511 zeros make up the placeholder's single data block.
    std::string t = named + header("placeholder", '0', 1, "") + "X" + std::string(511, '\0');
    t.append(1024, '\0');
    gzipTo(path, t);
    BothListings both;
    // EXPECT and not ASSERT, since a function that returns a value cannot use ASSERT; after a
    // failure the listings are returned as far as they were filled.
    EXPECT_TRUE(vx::proc::pipeline({"gzip", "-cd", path}, {"tar", "-tf-"}, both.tar).ok());
    vx::archive::Limits limits;
    std::string why;
    EXPECT_EQ(vx::archive::walk(path, limits, both.walk, why), vx::archive::Verdict::Ok) << why;
    return both;
}

} // namespace

TEST_F(Archives, LongNameIsReadAsTarReadsItUpToItsEndInTheBlock) {
    // tar takes a long name up to its NUL in the member's whole block, also
    // past the size its header gives: the walk checks the name tar unpacks.
    std::string name = "effects/4/cue2";
    // The name has 14 characters, so 498 NULs fill the block and the first of them ends the name.
    name.append(512 - name.size(), '\0');
    // The size stops at "effects/4/cu".
    const BothListings both = listedByBoth(archivePath("long.vx"), header("././@LongLink", 'L', 12, "") + name);
    EXPECT_EQ(both.tar, "effects/4/cue2\n");
    EXPECT_EQ(both.walk.entries.count("effects/4/cue2"), 1u);
    EXPECT_EQ(both.walk.entries.count("effects/4/cu"), 0u);
}

TEST_F(Archives, PaxPathIsReadAsTarReadsItUpToItsNul) {
    // tar takes an extended header's path up to a NUL in it: the walk checks
    // the name tar unpacks.
    const std::string record = std::string("path=playlists/pax\0tail\n", 24);
    // A pax record starts with its own length in decimal, counting the digits and the space. With
    // 24 bytes of text the record is 27 long, and "27 " takes the 3 added bytes. The check below
    // holds this to records whose length has two digits.
    const std::string pax = std::to_string(record.size() + 3) + " " + record;
    ASSERT_EQ(pax.size(), record.size() + 3);
    const BothListings both = listedByBoth(
        archivePath("pax.vx"), header("PaxHeaders/x", 'x', pax.size(), "") + pax + std::string(512 - pax.size(), '\0'));
    EXPECT_EQ(both.tar, "playlists/pax\n");
    EXPECT_EQ(both.walk.entries.count("playlists/pax"), 1u);
    // The second entry is the directory that the name implies; no member of its own stands for it.
    // A third would mean that the placeholder or the text after the NUL was taken as a name.
    EXPECT_EQ(both.walk.entries.size(), 2u) << "playlists and playlists/pax";
}

TEST_F(Archives, HostileOrBrokenArchivesAreRefusedBeforeAnythingIsUnpacked) {
    const std::string absVictim = root_ + "/abs-victim";
    // The extra members follow a complete good show, so the archive is refused for them and not
    // because the show lacks something.
    auto withShow = [](std::vector<Member> extra) {
        std::vector<Member> m = goodShow();
        m.insert(m.end(), extra.begin(), extra.end());
        return m;
    };
    struct Case {
        const char *what;
        // Writes the row's archive to path. It is called after SetUp, when the row's own root
        // exists.
        std::function<void(const std::string &path)> build;
    };
    const std::vector<Case> cases = {
        {"member with ..", [&](const std::string &p) { gzipTo(p, tarOf(withShow({{"effects/../../outside/victim", '0', "evil", ""}}))); }},
        {"member under ..", [&](const std::string &p) { gzipTo(p, tarOf(withShow({{"../outside/new", '0', "evil", ""}}))); }},
        {"symbolic link", [&](const std::string &p) { gzipTo(p, tarOf(withShow({{"effects/4/link", '2', "", "../../../outside/victim"}}))); }},
        {"link then file through it",
         [&](const std::string &p) {
             // The order is what matters: unpacked one after the other, the first member would
             // make effects/ln point out of the data directory and the second would be written
             // through it.
             gzipTo(p, tarOf(withShow({{"effects/ln", '2', "", "../../outside"}, {"effects/ln/victim", '0', "evil", ""}})));
         }},
        {"hard link", [&](const std::string &p) { gzipTo(p, tarOf(withShow({{"effects/4/hard", '1', "", "outside/victim"}}))); }},
        {"device node", [&](const std::string &p) { gzipTo(p, tarOf(withShow({{"effects/4/dev", '3', "", ""}}))); }},
        {"absolute name", [&](const std::string &p) { gzipTo(p, tarOf(withShow({{absVictim, '0', "evil", ""}}))); }},
        {"member outside the four directories", [&](const std::string &p) { gzipTo(p, tarOf(withShow({{"cfg/brand.json", '0', "{}", ""}}))); }},
        {"truncated gzip",
         [&](const std::string &p) {
             // Half of the compressed file is kept, so the data breaks off and gzip's checksum and
             // length at the end are gone.
             gzipTo(p, tarOf(withShow({{"effects/4/big", '0', std::string(200000, 'r'), ""}})));
             std::string b;
             vx::files::read(p, b);
             vx::files::writeFile(p, b.substr(0, b.size() / 2), 0644);
         }},
        {"not gzip data", [&](const std::string &p) { vx::files::writeFile(p, tarOf(goodShow()), 0644); }},
        {"no playlists or effects members",
         [&](const std::string &p) { gzipTo(p, tarOf({{"zones/zones.json", '0', "[]", ""}})); }},
        {"huge zero file",
         [&](const std::string &p) {
             // 100 MiB of zeros against a 64 MiB cap.
             gzFile f = gzopen(p.c_str(), "wb1");
             // The end mark is cut off so that another member can follow; a reader would otherwise
             // stop before it.
             std::string h = tarOf({{"playlists/playlists.json", '0', "[]", ""}});
             h.resize(h.size() - 1024);
             // 100 MiB is a whole number of 512-byte blocks, so the zeros written below need no
             // padding. They go out in pieces of 1 MiB, which avoids holding them all in memory.
             h += header("effects/4/zeros", '0', 100u << 20);
             gzwrite(f, h.data(), static_cast<unsigned>(h.size()));
             std::string zeros(1 << 20, '\0');
             for (int i = 0; i < 100; ++i) gzwrite(f, zeros.data(), static_cast<unsigned>(zeros.size()));
             gzwrite(f, zeros.data(), 1024);
             gzclose(f);
         }},
        {"declared size far beyond the cap",
         [&](const std::string &p) {
             std::string t = tarOf({{"playlists/playlists.json", '0', "[]", ""}});
             t.resize(t.size() - 1024);
             // The header claims 8 GiB while just the end mark follows, so the row tests a
             // declared size without needing the space.
             t += header("effects/4/huge", '0', 8ull << 30);
             t.append(1024, '\0');
             gzipTo(p, t);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // A cuelist marked as playing makes it visible in the file that the import stopped it.
        vx::files::writeFile(data_ + "/playlists/playlists.json", R"([{"Id":1,"Status":"play"}])", 0644);
        {
            Device dev(data_);
            // A low cap keeps the zero file at 100 MiB instead of having to exceed the device's
            // ordinary limit.
            dev.store.SetImportSizeCap(64u << 20);
            c.build(archivePath("bad.vx"));
            // Taken after the device has loaded its store, so changes that loading makes to the
            // files are not blamed on the import.
            const auto before = snapshot(data_);
            const auto outsideBefore = snapshot(outside_);
            auto res = dev.upload(bytes(archivePath("bad.vx")));
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 500);
            EXPECT_EQ(res->body, envelope(500, "Can't import file"));
            // The cuelists were stopped, but nothing was unpacked or left behind.
            EXPECT_EQ(dev.peers.stops, 1);
            // Stopping the cuelists writes "idle" to the list. This one file therefore changes
            // even on a refusal, and it is checked here and taken out of both snapshots before
            // they are compared.
            EXPECT_NE(read("playlists/playlists.json").find("\"Status\":\"idle\""), std::string::npos);
            auto after = snapshot(data_);
            after.erase("playlists/playlists.json");
            auto want = before;
            want.erase("playlists/playlists.json");
            EXPECT_EQ(after, want);
            EXPECT_EQ(snapshot(outside_), outsideBefore);
            EXPECT_FALSE(vx::files::exists(absVictim));
            EXPECT_FALSE(vx::files::exists(root_ + "/outside/new"));
        }
    }
}

TEST_F(Archives, ImportRequestFailuresTable) {
    gzipTo(archivePath("good.vx"), tarOf(goodShow()));
    const std::string good = bytes(archivePath("good.vx"));
    // Turns a client reply into the form that rawRequest returns, so both ways of sending compare
    // with the same expected text.
    auto text = [](const httplib::Result &r) { return r ? std::to_string(r->status) + "|" + r->body : "no reply"; };
    auto bad = [](int code, const char *msg) { return std::to_string(code) + "|" + envelope(code, msg); };
    struct Case {
        const char *what;
        // Sets the fake peers up for the row, after the device has started and before the request
        // is sent.
        std::function<void(FakePeers &)> peers;
        std::function<std::string(const Device &)> send; // "status|body"
        std::string reply;
        // The steps run in order: the renderer is stopped, then the cuelists, then the body is
        // read. A renderer that fails to stop leaves stopped false with one call counted, while an
        // error in the body leaves stopped true.
        bool stopped; // the cuelists were stopped first
        int stops;    // calls that stopped the active renderer
    };
    const std::vector<Case> cases = {
        {"no active renderer", [](FakePeers &p) { p.active = false; },
         [&](const Device &d) { return text(d.upload(good)); }, bad(500, "Failed to get active renderer"), false, 0},
        {"renderer stop fails", [](FakePeers &p) { p.stopFails = true; },
         [&](const Device &d) { return text(d.upload(good)); }, bad(500, "Failed to stop renderer"), false, 1},
        {"not multipart", [](FakePeers &) {},
         [&](const Device &d) { return text(d.client().Post("/vx/v1/playlists/import", good, "application/gzip")); },
         bad(400, "Not a multipart HTTP request"), true, 1},
        {"content type without a subtype", [](FakePeers &) {},
         [&](const Device &d) { return text(d.client().Post("/vx/v1/playlists/import", good, "multipart")); },
         bad(400, "Failed to read multipart data from HTTP request"), true, 1},
        {"field other than file", [](FakePeers &) {}, [&](const Device &d) { return text(d.upload(good, "archive")); },
         bad(400, "Invalid HTTP request format"), true, 1},
        {"text field beside the file", [](FakePeers &) {},
         [&](const Device &d) {
             // The text field comes first, and its presence alone gets the request refused
             // although a good file follows.
             httplib::MultipartFormDataItems items = {{"note", "x", "", ""}, {"file", good, "a.vx", "application/gzip"}};
             return text(d.client().Post("/vx/v1/playlists/import", items));
         },
         bad(400, "Invalid HTTP request format"), true, 1},
        {"no file part", [](FakePeers &) {},
         [&](const Device &d) {
             httplib::MultipartFormDataItems items = {{"note", "x", "", ""}};
             return text(d.client().Post("/vx/v1/playlists/import", items));
         },
         bad(400, "Invalid HTTP request format"), true, 1},
        {"upload that stalls", [](FakePeers &) {},
         [&](const Device &d) {
             // Half of the archive is sent, and the head declares 1000 bytes more than are ever
             // written. The server waits for them until its 2-second limit passes and then
             // answers.
             const std::string part = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.vx\"\r\n"
                                      "Content-Type: application/gzip\r\n\r\n" +
                                      good.substr(0, good.size() / 2);
             return rawRequest(
                 d.server->port(),
                 "POST /vx/v1/playlists/import HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\n"
                 "Content-Length: " + std::to_string(part.size() + 1000) + "\r\n\r\n",
                 part);
         },
         bad(400, "Invalid HTTP request format"), true, 1},
        {"declared body beyond the cap", [](FakePeers &) {},
         [&](const Device &d) {
             // The head declares one byte more than 200 MiB and 5 bytes are sent, so the refusal
             // must come from the declared length, without waiting for a body.
             return rawRequest(
                 d.server->port(),
                 "POST /vx/v1/playlists/import HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\n"
                 "Content-Length: 209715201\r\n\r\n",
                 "--B\r\n");
         },
         // Refused by the transport at once, before anything is stopped.
         "413|{\"Code\":413,\"Message\":\"http: request body too large\"}", false, 0},
        {"zones fail to load", [](FakePeers &p) { p.zonesFail = true; },
         [&](const Device &d) { return text(d.upload(good)); }, bad(500, "Failed to import cuelists"), true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        vx::files::writeFile(data_ + "/playlists/playlists.json", R"([{"Id":1,"Status":"play"}])", 0644);
        // An older upload is never imported in place of a missing one.
        vx::files::writeFile(data_ + "/import.tar.gz", good, 0644);
        Device dev(data_);
        c.peers(dev.peers);
        EXPECT_EQ(c.send(dev), c.reply);
        std::shared_ptr<vx::Playlist> pl;
        // This row fails after the archive has been taken in, so the checks that the old cuelist
        // is still there and the new one is not do not apply to it.
        if (std::string(c.what) != "zones fail to load") {
            ASSERT_TRUE(dev.store.Get(1, pl).ok());
            EXPECT_EQ(pl->Status, c.stopped ? "idle" : "play");
            EXPECT_FALSE(vx::files::exists(data_ + "/playlists/4.json"));
        }
        EXPECT_EQ(dev.peers.stops, c.stops);
    }
}

TEST_F(Archives, TrickledUploadHoldsUpNoLockedRoute) {
    // A show with a cue that does not compress: the upload is long enough to
    // trickle for as long as the test needs.
    std::vector<Member> show = goodShow();
    std::string noise;
    // 8192 bytes that hardly compress outlast the trickle: at one byte every 20 ms, 30 seconds
    // carry at most about 1500 bytes. The upload can therefore not end by itself while the test
    // waits.
    for (uint32_t x = 12345; noise.size() < 8192;) noise += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    show.push_back({"effects/4/noise", '0', noise, ""});
    gzipTo(archivePath("good.vx"), tarOf(show));
    const std::string partHead = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.vx\"\r\n"
                                 "Content-Type: application/gzip\r\n\r\n";
    const std::string body = partHead + bytes(archivePath("good.vx")) + "\r\n--B--\r\n";
    Device dev(data_);
    // Each flag goes one way: the test sets answered for the uploader, the uploader clears
    // trickling for the test. uploadReply is a plain string and may be read only after the join.
    std::atomic<bool> answered{false}, trickling{true};
    std::string uploadReply;
    std::thread uploader([&] {
        // One byte every 20 ms (the server gives up after 2 s without one)
        // until the locked route has answered, or for at most 30 s; then the
        // rest at once.
        const std::string head = "POST /vx/v1/playlists/import HTTP/1.1\r\nHost: x\r\n"
                                 "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n";
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(dev.server->port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size())) {
            // Ends the wait for the upload file below, which would otherwise last its full 30
            // seconds.
            trickling = false;
            ::close(fd);
            return;
        }
        // The archive's bytes trickle, behind the part's head.
        std::size_t sent = partHead.size();
        if (::write(fd, body.data(), sent) != static_cast<ssize_t>(sent)) sent = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The last byte is held back until the locked route has answered, so the body is never
        // complete while trickling is true.
        while (!answered && sent + 1 < body.size() && std::chrono::steady_clock::now() < end) {
            if (::write(fd, body.data() + sent, 1) != 1) break;
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Cleared before the rest is sent. A reader that still sees true knows that the upload was
        // incomplete at that moment.
        trickling = false;
        for (std::size_t n = 0; sent < body.size(); sent += static_cast<std::size_t>(n))
            if ((n = ::write(fd, body.data() + sent, body.size() - sent)) <= 0) break;
        uploadReply = readReply(fd);
    });
    // The import runs once its upload file is there; then a locked route.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waiting for the file makes sure that the import is already reading its body when the locked
    // route is called; a call made earlier would not show whether the upload holds the lock.
    while (!vx::files::exists(data_ + "/import.tar.gz") && trickling && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(vx::files::exists(data_ + "/import.tar.gz")) << "the import did not start";
    auto c = dev.client();
    auto locked = c.Put("/vx/v1/playlists/usb-import/true");
    // Read before answered is set. The other way round, the uploader could finish its trickle in
    // between, and a good run would look as if the route had waited.
    const bool whileTrickling = trickling;
    answered = true;
    // Joined before the first ASSERT: a return with the thread still running would end the whole
    // test process.
    uploader.join();
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->status, 200);
    EXPECT_TRUE(whileTrickling) << "the locked route waited for the upload";
    // The import itself still runs, under the lock, once its upload is in.
    EXPECT_EQ(uploadReply, "200|");
    EXPECT_TRUE(read("effects/4/noise") == noise) << "the cue was not unpacked whole";
    EXPECT_EQ(dev.peers.stops, 1);
}

TEST_F(Archives, ExtractionFailuresMoveNothingThroughLinksOrFromAFailedTar) {
    // effects/ of the data directory is a link out of it: nothing goes through it.
    ASSERT_EQ(::symlink(outside_.c_str(), (data_ + "/effects").c_str()), 0);
    {
        // The scope ends the device, and with it the server, before TearDown removes its directory
        // for the second half.
        Device dev(data_);
        const auto outsideBefore = snapshot(outside_);
        gzipTo(archivePath("good.vx"), tarOf(goodShow()));
        auto res = dev.upload(bytes(archivePath("good.vx")));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 500);
        EXPECT_EQ(res->body, envelope(500, "Can't extract import file"));
        EXPECT_EQ(snapshot(outside_), outsideBefore);
        // The upload is removed after a failed extraction too, so a later import cannot come upon
        // it.
        EXPECT_FALSE(vx::files::exists(data_ + "/import.tar.gz"));
    }
    // An archive without effects/: tar fails on the missing member and nothing is moved.
    TearDown();
    SetUp();
    {
        Device dev(data_);
        // The list alone is enough for the walk, which refuses an archive with neither playlists
        // nor effects. The failure comes a step later and so has the extraction's message.
        gzipTo(archivePath("list-only.vx"), tarOf({{"playlists/playlists.json", '0', R"([{"Id":6}])", ""}}));
        const auto before = snapshot(data_);
        auto res = dev.upload(bytes(archivePath("list-only.vx")));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 500);
        EXPECT_EQ(res->body, envelope(500, "Can't extract import file"));
        EXPECT_EQ(snapshot(data_), before);
    }
}

TEST_F(Archives, UploadedFileNameCannotForgeLogLines) {
    ASSERT_TRUE(vx::log::openSyslog("archive_test"));
    Device dev(data_);
    gzipTo(archivePath("good.vx"), tarOf(goodShow()));
    // The literal is split after \x07 because "f" is a hexadecimal digit and would be read as part
    // of the escape. The request is written by hand so that these bytes reach the server as they
    // are.
    const std::string part = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"show\x1b[2J\x07" "forged\"\r\n"
                             "Content-Type: application/gzip\r\n\r\n" + bytes(archivePath("good.vx")) + "\r\n--B--\r\n";
    const std::string reply = rawRequest(
        dev.server->port(),
        "POST /vx/v1/playlists/import HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\n"
        "Content-Length: " + std::to_string(part.size()) + "\r\n\r\n",
        part);
    EXPECT_EQ(reply, "200|");
    // The syslog line may reach the file after the reply has reached the client, so the test waits
    // for it before reading the log.
    ASSERT_TRUE(vxwait([] { return bytesOf("/sandbox/syslog.log").find("Uploading File") != std::string::npos; }));
    const std::string log = bytesOf("/sandbox/syslog.log");
    // A terminal escape and a bell, as the transport lets them through.
    EXPECT_NE(log.find("[Playlists::Import] Uploading File: show\\x1b[2J\\x07forged"), std::string::npos) << log;
    // The escaped text was found above; the raw byte must not be in the log at all.
    EXPECT_EQ(log.find("\x1b"), std::string::npos);
}

TEST_F(Archives, UploadFileIsNeverFollowedThroughALink) {
    // The name under which the import stores its upload is already a link to a file outside.
    // Opening it in the usual way would overwrite the victim.
    ASSERT_EQ(::symlink((outside_ + "/victim").c_str(), (data_ + "/import.tar.gz").c_str()), 0);
    Device dev(data_);
    gzipTo(archivePath("good.vx"), tarOf(goodShow()));
    auto res = dev.upload(bytes(archivePath("good.vx")));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, envelope(404, "Unable to create file for writing. Check your write access privilege"));
    EXPECT_EQ(bytes(outside_ + "/victim"), "keep");
}

TEST_F(Archives, ShowMadeThroughTheApiSurvivesTheRoundTrip) {
    const std::string second = root_ + "/second";
    vx::files::mkdirAll(second, 0755);
    std::map<std::string, std::string> exported;
    std::string archive, listBody;
    std::map<int, std::string> effectsBodies;
    {
        Device dev(data_);
        auto c = dev.client();
        ASSERT_EQ(c.Post("/vx/v1/playlists",
                         R"([{"Id":1,"Name":"Opening","Icon":"a.png"},{"Id":2,"Name":"Finale","Loop":false,"Unique":false}])",
                         "application/json")->status,
                  200);
        // Cue files as the recorder writes them, and a duplicated cue.
        vx::files::mkdirAll(data_ + "/effects/1", 0755);
        vx::files::mkdirAll(data_ + "/effects/2", 0755);
        vx::files::mkdirAll(data_ + "/cues", 0755);
        std::string cue;
        // The pattern is the same on each run. The product stays below 2^31 for 70000 steps, so it
        // does not overflow, and the cuts at 100 and 5000 below give three files that differ in
        // length and in their first bytes.
        for (int i = 0; i < 70000; ++i) cue += static_cast<char>((i * 7919) % 251);
        vx::files::writeFile(data_ + "/effects/1/take1", cue, 0644);
        vx::files::writeFile(data_ + "/effects/1/take2", cue.substr(100), 0644);
        vx::files::writeFile(data_ + "/effects/2/take1", cue.substr(5000), 0644);
        vx::files::writeFile(data_ + "/cues/dup", "dup", 0644);
        vx::files::mkdirAll(data_ + "/zones", 0755);
        vx::files::writeFile(data_ + "/zones/zones.json", R"([{"id":3,"name":"Stage"}])", 0644);
        // Zone 3 is added by hand because the fake LoadZones reads no file; the zone assignment
        // further down refers to it.
        dev.store.AddZone(3);
        ASSERT_EQ(c.Post("/vx/v1/pl/1",
                         R"([{"Id":1,"path":"effects/1/take1","fps":-1,"outputs":[],"universes":[{"id":0,"zone":-1},{"id":1,"zone":-1}]},)"
                         R"({"Id":2,"path":"effects/1/take2","fps":30,"outputs":["0:10.0.0.9:6454"],"universes":[{"id":0,"zone":-1}]}])",
                         "application/json")->status,
                  200);
        ASSERT_EQ(c.Post("/vx/v1/pl/2", R"([{"Id":1,"path":"effects/2/take1","fps":-1,"outputs":[]}])", "application/json")->status,
                  200);
        ASSERT_EQ(c.Put("/vx/v1/pl/assign-zone/1,1,1,3")->status, 200);
        ASSERT_EQ(c.Put("/vx/v1/pl/skip-universe/1,2,0")->status, 200);
        // Posting the list again loads it, which writes every file canonically.
        ASSERT_EQ(c.Post("/vx/v1/playlists", c.Get("/vx/v1/playlists")->body, "application/json")->status, 200);
        auto res = c.Get("/vx/v1/playlists/export");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
        archive = res->body;
        // The texts and the snapshot are taken after the last change and before the device goes,
        // so they describe the same state as the archive.
        listBody = c.Get("/vx/v1/playlists")->body;
        for (int id : {1, 2}) effectsBodies[id] = c.Get("/vx/v1/pl/" + std::to_string(id))->body;
        exported = snapshot(data_);
    }
    {
        Device dev(second);
        auto res = dev.upload(archive);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        auto c = dev.client();
        for (int id : {1, 2}) EXPECT_EQ(c.Get("/vx/v1/pl/" + std::to_string(id))->body, effectsBodies[id]);
        // The same records (the list's order may differ).
        std::vector<vx::Playlist> a, b;
        ASSERT_TRUE(vx::cuelist::decodeList(listBody, a).ok());
        ASSERT_TRUE(vx::cuelist::decodeList(c.Get("/vx/v1/playlists")->body, b).ok());
        // Each record is encoded as a list of its own and the texts are put in a set, which makes
        // the comparison independent of the order.
        auto texts = [](const std::vector<vx::Playlist> &l) {
            std::set<std::string> s;
            for (const auto &p : l) s.insert(vx::cuelist::encodeList({&p}));
            return s;
        };
        EXPECT_EQ(texts(a), texts(b));
    }
    // Every file byte for byte, but the duplicated cues, which are not unpacked.
    auto imported = snapshot(second);
    // What the import leaves out is removed from the expected side alone, so a cues directory on
    // the second device would still fail the test. The list file is removed from both, since its
    // order may differ and its records were compared above.
    exported.erase("cues");
    exported.erase("cues/dup");
    exported.erase("playlists/playlists.json");
    imported.erase("playlists/playlists.json");
    EXPECT_EQ(imported, exported);
}

TEST_F(Archives, UsbImportMarker) {
    Device dev(data_);
    auto c = dev.client();
    // Checks the content type on each call and returns the body, so the expectations below compare
    // text only.
    auto get = [&] {
        auto r = c.Get("/vx/v1/playlists/usb-import");
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
        return r->body;
    };
    EXPECT_EQ(get(), R"({"usb_import":false})");
    EXPECT_EQ(c.Put("/vx/v1/playlists/usb-import/true")->status, 200);
    EXPECT_TRUE(vx::files::exists(data_ + "/usb-import"));
    // The marker is the file's existence: it is empty, and "false" removes it instead of writing
    // another value.
    EXPECT_EQ(bytes(data_ + "/usb-import"), "");
    EXPECT_EQ(get(), R"({"usb_import":true})");
    EXPECT_EQ(c.Put("/vx/v1/playlists/usb-import/false")->status, 200);
    EXPECT_FALSE(vx::files::exists(data_ + "/usb-import"));
    EXPECT_EQ(get(), R"({"usb_import":false})");
    // A word other than true or false is answered with 404.
    EXPECT_EQ(c.Put("/vx/v1/playlists/usb-import/maybe")->status, 404);
}

} // namespace
