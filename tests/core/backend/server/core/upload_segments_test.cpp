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
        const std::string reply = vxtest::sendInPieces(server.port(), pieces);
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
