// Multipart uploads whatever the segmentation of their body: every upload
// route of the real server (group icon, cuelist archive, pixel map, node
// list) with its body split at every byte of its first two lines, and sent
// one byte per write. Each piece goes out once the server has read all that
// came before it, so the server's reads end where the pieces do.

#include "../converter/fake_pixel_mapper.h"
#include "server_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using vxtest::readFile;
using vxtest::writeFile;

namespace {

const std::string kData = "/opt/vomira/data";
const std::string kConv = "/tmp/conv";
// A boundary as browsers make them.
const std::string kBoundary = "----WebKitFormBoundaryq5J8eVZ3oTj2LhXw";

// Bytes the server has not read yet from the connection whose client end is
// `fd` (-1 once the server has closed it).
long unreadByServer(int fd, int serverPort) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return -1;
    char local[16], remote[16];
    std::snprintf(local, sizeof local, ":%04X", serverPort);
    std::snprintf(remote, sizeof remote, ":%04X", ntohs(a.sin_port));
    std::istringstream table(readFile("/proc/net/tcp"));
    std::string line;
    std::getline(table, line); // column names
    while (std::getline(table, line)) {
        std::istringstream f(line);
        std::string slot, loc, rem, state, queues;
        f >> slot >> loc >> rem >> state >> queues;
        if (loc.size() > 5 && loc.compare(loc.size() - 5, 5, local) == 0 && rem.size() > 5 &&
            rem.compare(rem.size() - 5, 5, remote) == 0 && state == "01")
            return std::strtol(queues.c_str() + queues.find(':') + 1, nullptr, 16);
    }
    return -1;
}

// Waits until the server has read everything sent on fd. Looked at every
// millisecond: a body sent a byte at a time must not take longer than the
// server gives a slow body, however busy the machine.
bool readByServer(int fd, int port) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (unreadByServer(fd, port) > 0) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Sends a request in pieces, each once the server has read everything before
// it, and returns the whole reply (the request asks for the connection to close).
std::string exchange(int port, const std::vector<std::string> &pieces) {
    const int fd = vxtest::connectLoopback(port);
    if (fd < 0) return "";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0 && !readByServer(fd, port)) break;
        if (::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) != static_cast<ssize_t>(pieces[i].size()))
            break;
    }
    return vxtest::readUntilClosed(fd, 30);
}

struct Upload {
    const char *route;
    std::string field;
    std::string filename;
    std::string content;
    // Where the stored copy is, from the reply's body ("" when not checked).
    std::function<std::string(const std::string &body)> stored;
};

class UploadSegments : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mapper.ok());
        ASSERT_EQ(std::system(("rm -rf " + kConv + " /tmp/show").c_str()), 0);
        ::mkdir(kConv.c_str(), 0755);
        for (const char *sub : {"cfg", "import", "pixelmaps", "nodes"}) ::mkdir((kConv + "/" + sub).c_str(), 0755);
        writeFile(kConv + "/cfg/pixelmaps.json", R"({"activePixelMap":-1,"pixelMaps":[{"id":3,"name":"Wall"}]})");
        writeFile(kData + "/cfg/brand.json", R"({"short_name":"Both","modules":["recorder","converter"]})");
        // A show archive that the import accepts.
        writeFile("/tmp/show/playlists/playlists.json", R"([{"Id":4,"Name":"Imported"}])");
        writeFile("/tmp/show/playlists/4.json", "[]");
        writeFile("/tmp/show/effects/4/cue1", "CUE");
        ASSERT_EQ(std::system("cd /tmp/show && tar -czf /tmp/show.vx playlists effects"), 0);
        vxtest::ServerProcess::Options o;
        o.extraArgs = {kConv};
        ASSERT_TRUE(server.start(o)) << readFile("/sandbox/server.stderr");
        auto r = server.client()->Put("/vx/v1/renderers/activate/framecast");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
    }

    // The request head and the multipart body of one upload.
    static std::string body(const Upload &u) {
        return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + u.field + "\"; filename=\"" +
               u.filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + u.content + "\r\n--" +
               kBoundary + "--\r\n";
    }
    static std::string head(const Upload &u, std::size_t length) {
        return std::string("POST ") + u.route + " HTTP/1.1\r\nHost: device\r\nConnection: close\r\n"
               "Content-Type: multipart/form-data; boundary=" + kBoundary + "\r\nContent-Length: " +
               std::to_string(length) + "\r\n\r\n";
    }

    // Sends the upload in these pieces of its body (the first with the head)
    // and checks that it was taken whole.
    void sendAndCheck(const Upload &u, const std::vector<std::string> &bodyPieces) {
        std::size_t length = 0;
        for (const auto &p : bodyPieces) length += p.size();
        std::vector<std::string> pieces = bodyPieces;
        pieces[0] = head(u, length) + pieces[0];
        const std::string reply = exchange(server.port(), pieces);
        ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
        if (u.stored) {
            const std::string at = u.stored(reply.substr(reply.find("\r\n\r\n") + 4));
            EXPECT_EQ(readFile(at), u.content) << at;
            ::unlink(at.c_str());
        }
    }

    vxtest::FakePixelMapper mapper;
    vxtest::ServerProcess server;
};

TEST_F(UploadSegments, EverySplitOfTheFirstTwoLinesAndOneBytePerWrite) {
    const std::string gif("GIF89a\x02\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff"
                          ",\x00\x00\x00\x00\x02\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                          35);
    auto fixed = [](const std::string &path) { return [path](const std::string &) { return path; }; };
    const Upload uploads[] = {
        {"/vx/v1/group/icon", "icon", "logo.gif", gif,
         [](const std::string &reply) {
             // {"path":"/stor/group/icons/<id>.gif"}
             const std::size_t at = reply.find("/stor/");
             return at == std::string::npos ? std::string() : kData + "/static" + reply.substr(at, reply.rfind('"') - at);
         }},
        {"/vx/v1/playlists/import", "file", "cuelists.vx", readFile("/tmp/show.vx"), nullptr},
        {"/vx/v1/converter/pixel-map/import/3", "file", "wall.mvx", std::string("MVX\0\r\n--map", 11),
         fixed(kConv + "/import/pixelmap.mvx")},
        {"/vx/v1/converter/artnet-nodes/import", "file", "devices.mdm", "MDM nodes\r\n", fixed(kConv + "/import/devices.mdm")},
    };
    for (const Upload &u : uploads) {
        SCOPED_TRACE(u.route);
        const std::string b = body(u);
        // Up to the end of the second line (the part's Content-Disposition).
        const std::size_t twoLines = b.find("\r\n", b.find("\r\n") + 2) + 2;
        for (std::size_t split = 1; split <= twoLines; ++split) {
            SCOPED_TRACE("split at " + std::to_string(split));
            sendAndCheck(u, {b.substr(0, split), b.substr(split)});
            if (HasFatalFailure()) return;
        }
        SCOPED_TRACE("one byte per write");
        std::vector<std::string> bytes;
        for (char c : b) bytes.emplace_back(1, c);
        sendAndCheck(u, bytes);
    }
}

} // namespace
