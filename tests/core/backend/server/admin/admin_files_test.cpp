// Marker files, atomic replacement, package settings and the icon upload, on a
// temporary data directory.

#include "image_fixtures.h"
#include "admin/network.h"
#include "admin/package_manager.h"
#include "simple_uuid.h"
#include "admin/stor.h"
#include "admin/system.h"
#include "response.h"
#include "util/app.h"
#include "util/json.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace vx;

namespace {

// A path that cannot be opened reads as an empty string, the same as an empty file. Where the
// difference matters, the tests ask present() as well.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// lstat looks at the entry itself and does not follow a link, so a symbolic link whose target is
// gone still counts as present.
bool present(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in upper-case hex.
bool isIdentifier(const std::string &id)
{
    // 8+4+4+4+12 digits and four dashes make 36 characters. With the length settled, the dash
    // positions below are fixed.
    if (id.size() != 36)
        return false;
    for (size_t i = 0; i < id.size(); ++i) {
        // The dashes follow the groups: 8, then 8+1+4 = 13, 18 and 23. At these places a dash is
        // required, elsewhere a digit or a capital A to F, so a lower-case identifier is refused.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        char c = id[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

// The CRC-32 that PNG stores behind its chunks, worked out bit by bit. The register starts with
// all bits set and is inverted at the end. DecodeImage needs it to give an edited header a
// matching checksum again.
uint32_t crc32(const std::string &data)
{
    uint32_t c = 0xffffffffu;
    for (unsigned char b : data) {
        c ^= b;
        // 0u - (c & 1u) is a mask: all ones when the lowest bit is set, otherwise zero. The
        // polynomial is therefore mixed in just for a one bit, without a branch.
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// Gives a test its own directory with an empty cfg inside and deletes both afterwards. The suites
// below are aliases of it, so they share this code but no files: googletest builds a new fixture
// object for each test.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/server-admin-test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ::mkdir((dir + "/cfg").c_str(), 0755);
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string dir;
};

using TriggerFileTest = TempDir;

// TriggerFile returns a value that is true on failure, hence ASSERT_FALSE for the calls that must
// work. Both directions can be repeated: switching off without a marker and switching on with one
// are successes.
TEST_F(TriggerFileTest, CreatesOnceAndRemoves)
{
    std::string marker = dir + "/auto-update";
    ASSERT_FALSE(TriggerFile(marker, false)) << "off without a marker succeeds";
    ASSERT_FALSE(TriggerFile(marker, true));
    EXPECT_TRUE(present(marker));
    { std::ofstream(marker) << "kept"; }
    // The marker now has content, so a second creation that truncated the file would show up as an
    // empty text on the next line.
    ASSERT_FALSE(TriggerFile(marker, true));
    EXPECT_EQ(readFile(marker), "kept") << "an existing marker is left alone";
    ASSERT_FALSE(TriggerFile(marker, false));
    EXPECT_FALSE(present(marker));
    EXPECT_TRUE(TriggerFile(dir + "/no/such/dir/marker", true)) << "a creation failure is reported";
}

using AtomicMoveTest = TempDir;

TEST_F(AtomicMoveTest, ReplacesAndAlwaysRemovesTheTemporaryFile)
{
    std::string target = dir + "/target", tmp = dir + "/target.tmp";
    { std::ofstream(target) << "old"; }
    { std::ofstream(tmp) << "new"; }
    // As with TriggerFile, a true result means failure. Both names lie in one directory and so on
    // one file system, which rename needs to replace the target in a single step.
    ASSERT_FALSE(Network::atomic_move(tmp, target));
    EXPECT_EQ(readFile(target), "new");
    EXPECT_FALSE(present(tmp));

    // A rename that cannot work (target is a non-empty directory) keeps the old
    // target and still removes the temporary file.
    std::string dirTarget = dir + "/busy";
    ::mkdir(dirTarget.c_str(), 0755);
    { std::ofstream(dirTarget + "/x") << "x"; }
    { std::ofstream(tmp) << "newer"; }
    EXPECT_TRUE(Network::atomic_move(tmp, dirTarget));
    EXPECT_FALSE(present(tmp));
    EXPECT_TRUE(Network::atomic_move(dir + "/missing.tmp", target)) << "the temporary file must exist";
    EXPECT_EQ(readFile(target), "new");
}

using PackageSettingsTest = TempDir;

TEST_F(PackageSettingsTest, LoadAlignsMarkersAndSettersPersist)
{
    {
        // The first manager starts with no packages.json: Load succeeds and auto_update keeps its
        // default, false.
        PackageManager pm(dir);
        EXPECT_FALSE(pm.Load()) << "a missing file is not an error";
        EXPECT_FALSE(pm.config().auto_update);
    }
    { std::ofstream(dir + "/cfg/packages.json") << R"({"Auto_Update":true,"usb_update":false})"; }
    { std::ofstream(dir + "/usb-update"); }
    // The file says automatic update on and USB update off, while the disk holds just the USB
    // marker. Load has to create one marker and remove the other. The key "Auto_Update" also shows
    // that member names are matched in another letter case.
    PackageManager pm(dir);
    ASSERT_FALSE(pm.Load());
    EXPECT_TRUE(present(dir + "/auto-update"));
    EXPECT_FALSE(present(dir + "/usb-update"));

    // The handler runs without a server: the writer fills a plain httplib response, and req.vars
    // holds what the route would have supplied.
    httplib::Response raw;
    http::ResponseWriter w(raw);
    http::Request req;
    req.vars["usb_update"] = "true";
    pm.SetUsbUpdate(w, req);
    EXPECT_EQ(w.status(), 200);
    // Saving writes both members under their lower-case names. The true of auto_update came from
    // Load, since this request set just usb_update.
    EXPECT_EQ(readFile(dir + "/cfg/packages.json"), R"({"auto_update":true,"usb_update":true})");
    EXPECT_TRUE(present(dir + "/usb-update"));

    { std::ofstream(dir + "/cfg/packages.json") << R"({"auto_update":"yes"})"; }
    PackageManager bad(dir);
    EXPECT_TRUE(bad.Load()) << "a member of the wrong type is an error";
}

TEST(SimpleUuid, UpperHexGroupsAndUnique)
{
    // A set drops duplicates, so a size of 100 after 100 insertions proves that no identifier came
    // twice.
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string id, err;
        ASSERT_TRUE(simple_uuid(id, err)) << err;
        EXPECT_TRUE(isIdentifier(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

// An extension that fits the detected format is kept in lower case, so "photo.JPEG" gives ".jpeg".
// Otherwise the format's own is used: "anim.jpg" with GIF content gives ".gif", and "dir/x.png/y"
// gives ".jpg" because its last path part has no extension.
TEST(IconExtension, KeptOnlyWhenItMatchesTheContent)
{
    struct Case {
        const char *name;
        stor::ImageFormat format;
        const char *want;
    } cases[] = {
        {"icon.png", stor::ImageFormat::Png, ".png"},
        {"ICON.PNG", stor::ImageFormat::Png, ".png"},
        {"photo.JPEG", stor::ImageFormat::Jpeg, ".jpeg"},
        {"photo.jpg", stor::ImageFormat::Jpeg, ".jpg"},
        {"anim.gif", stor::ImageFormat::Gif, ".gif"},
        {"anim.jpg", stor::ImageFormat::Gif, ".gif"},
        {"noext", stor::ImageFormat::Png, ".png"},
        {"../../evil.sh", stor::ImageFormat::Png, ".png"},
        {"dir/x.png/y", stor::ImageFormat::Jpeg, ".jpg"},
        {"a.tar.PNG", stor::ImageFormat::Png, ".png"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(stor::iconExtension(c.name, c.format), c.want) << c.name;
}

TEST(DecodeImage, ByContentWithinBounds)
{
    // Zero bytes after the end of the picture bring the data to 100000 bytes. The table expects
    // them to be ignored and the picture to decode.
    std::string paddedPng = fixtures::png(128, 128);
    paddedPng.resize(100000, '\0');
    std::string cutPng = fixtures::png(64, 64);
    cutPng.resize(cutPng.size() / 2);
    std::string cutGif = fixtures::gif(16, 16);
    cutGif.resize(cutGif.size() - 6);
    // A 20-byte PNG header claiming a 60000 x 60000 picture must not be decoded.
    std::string hugeClaim = fixtures::png(1, 1);
    // Bytes 16 to 19 of a PNG hold the width and 20 to 23 the height, highest byte first: 0xea60
    // is 234 * 256 + 96 = 60000.
    hugeClaim[16] = 0; hugeClaim[17] = 0; hugeClaim[18] = static_cast<char>(0xea); hugeClaim[19] = 0x60;
    hugeClaim[20] = 0; hugeClaim[21] = 0; hugeClaim[22] = static_cast<char>(0xea); hugeClaim[23] = 0x60;
    // The checksum covers the chunk type and its 13 data bytes, 17 in all, starting after the
    // 8-byte signature and the 4-byte length. It is stored right behind them, at 12 + 17 = 29,
    // highest byte first. With a stale checksum the header could be refused as damaged before its
    // size counts.
    uint32_t crc = crc32(hugeClaim.substr(12, 17));
    for (int i = 0; i < 4; ++i)
        hugeClaim[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xff);

    // The format is reported for pictures that are too large as well; it is None just for the
    // Incompatible rows.
    struct Case {
        const char *what;
        std::string data;
        stor::DecodeResult want;
        stor::ImageFormat format;
    } cases[] = {
        {"png 128", fixtures::png(128, 128), stor::DecodeResult::Ok, stor::ImageFormat::Png},
        {"png padded to 100000", paddedPng, stor::DecodeResult::Ok, stor::ImageFormat::Png},
        {"png 129 wide", fixtures::png(129, 10), stor::DecodeResult::TooLarge, stor::ImageFormat::Png},
        {"png 129 high", fixtures::png(10, 129), stor::DecodeResult::TooLarge, stor::ImageFormat::Png},
        {"png cut", cutPng, stor::DecodeResult::Incompatible, stor::ImageFormat::None},
        {"jpeg 64", fixtures::jpeg(64, 64), stor::DecodeResult::Ok, stor::ImageFormat::Jpeg},
        {"jpeg 200", fixtures::jpeg(200, 20), stor::DecodeResult::TooLarge, stor::ImageFormat::Jpeg},
        {"gif 16", fixtures::gif(16, 16), stor::DecodeResult::Ok, stor::ImageFormat::Gif},
        {"gif 128", fixtures::gif(128, 128), stor::DecodeResult::Ok, stor::ImageFormat::Gif},
        {"gif frame beyond 128", fixtures::gif(130, 130, 100, 100, 30, 30), stor::DecodeResult::TooLarge,
         stor::ImageFormat::Gif},
        {"gif cut", cutGif, stor::DecodeResult::Incompatible, stor::ImageFormat::None},
        {"bmp", fixtures::bmp(8, 8), stor::DecodeResult::Incompatible, stor::ImageFormat::None},
        {"text", "just some text, not an image", stor::DecodeResult::Incompatible, stor::ImageFormat::None},
        {"huge claim", hugeClaim, stor::DecodeResult::TooLarge, stor::ImageFormat::Png},
    };
    for (const auto &c : cases) {
        stor::ImageInfo info;
        std::string err;
        EXPECT_EQ(stor::decodeImage(c.data, info, err), c.want) << c.what << ": " << err;
        EXPECT_EQ(info.format, c.format) << c.what;
    }
}

using UploadIconTest = TempDir;

TEST_F(UploadIconTest, UploadTable)
{
    // The handler finds the data directory through this global setting, so it must point at the
    // temporary directory before the first upload.
    app::setDirs(dir, "/tmp", "/tmp");
    std::string png128 = fixtures::png(128, 128);
    // 100000 and 100001 bytes lie on both sides of the size limit: the first is stored, the second
    // refused. An empty upload gets the same message as one that is too big.
    std::string png100k = png128;
    png100k.resize(100000, '\0');
    std::string png100k1 = png128;
    png100k1.resize(100001, '\0');
    struct Case {
        const char *name;
        std::string data;
        int status;
        const char *message; // envelope message, or the stored extension on success
    } cases[] = {
        {"icon.png", png128, 200, ".png"},
        {"ICON.PNG", png100k, 200, ".png"},
        {"noext", fixtures::gif(16, 16), 200, ".gif"},
        {"pretend.png", fixtures::jpeg(32, 32), 200, ".jpg"},
        {"photo.jpeg", fixtures::jpeg(32, 32), 200, ".jpeg"},
        {"big.png", png100k1, 400, "Image size should not exceed 100K"},
        {"empty.png", "", 400, "Image size should not exceed 100K"},
        {"wide.png", fixtures::png(129, 128), 400, "image resolution more then 128x128"},
        {"high.gif", fixtures::gif(16, 129), 400, "image resolution more then 128x128"},
        {"bitmap.png", fixtures::bmp(16, 16), 400, "Incompatible image format"},
        {"notes.gif", "GIF89a but not really", 400, "Incompatible image format"},
    };
    std::set<std::string> paths;
    for (const auto &c : cases) {
        httplib::Response raw;
        http::ResponseWriter w(raw);
        http::Request req;
        // The rows share one neutral content type, so the outcome can depend on the file name and
        // the bytes alone.
        req.files.emplace("icon", http::FormFile{"icon", c.name, "application/octet-stream", c.data});
        UploadGroupIcon(w, req);
        EXPECT_EQ(w.status(), c.status) << c.name;
        if (c.status != 200) {
            EXPECT_EQ(raw.body, Response::envelope(c.status, c.message)) << c.name;
            continue;
        }
        auto reply = json::Json::parse(raw.body);
        std::string path = reply.at("path").get<std::string>();
        const std::string iconDir = "/stor/group/icons/";
        // rfind with position 0 tests for a prefix. It is an ASSERT because the substr calls below
        // count from the length of that prefix: 36 characters of identifier, then the extension.
        ASSERT_EQ(path.rfind(iconDir, 0), 0u) << path;
        EXPECT_TRUE(isIdentifier(path.substr(iconDir.size(), 36))) << path;
        EXPECT_EQ(path.substr(iconDir.size() + 36), c.message) << c.name;
        // Compared inside EXPECT_TRUE, so a mismatch prints the row's name and not the binary
        // data.
        EXPECT_TRUE(readFile(dir + "/static" + path) == c.data) << c.name << ": stored bytes differ";
        paths.insert(path);
    }
    // Five rows of the table expect status 200, and each must have added a different path.
    EXPECT_EQ(paths.size(), 5u) << "every upload gets its own file";

    httplib::Response raw;
    http::ResponseWriter w(raw);
    http::Request req;
    UploadGroupIcon(w, req);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(raw.body, Response::envelope(400, "Incorrect FORM request, no 'icon' field"));
}

} // namespace
