// The compressed-copies cache holds no more than its bound: replies of a large
// list that changes on every fetch, compressed as a browser asks, leave the
// process's resident memory within its bound of what it was (plus the working
// buffers of one reply), and the copies still answer a repeated body.

#include "http/compression.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::size_t residentBytes() {
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A cuelist list of 3,000 records, as GET /playlists answers it, different for
// every version.
void listText(int version, std::string &out) {
    out = "[";
    for (int i = 1; i <= 3000; ++i) {
        if (i > 1) out += ',';
        out += "{\"Id\":" + std::to_string(i) + ",\"Name\":\"show " + std::to_string(i * 7919 % 3001) + " take " +
               std::to_string(version) + "\",\"Items\":" + std::to_string(i % 9) +
               ",\"Icon\":\"undefined.png\",\"Loop\":true,\"Status\":\"idle\",\"Brightness\":" +
               std::to_string((i + version) % 101) +
               ",\"SpeedBoost\":0,\"Unique\":true,\"startTime\":\"\",\"stopTime\":\"\",\"repeat\":0,\"repeatMonth\":\"\"}";
    }
    out += "]";
}

// One reply of the body, compressed for a browser; the encoding it got.
std::string reply(const std::string &body, std::string &sent) {
    vx::http::Request req;
    req.headers.emplace("Accept-Encoding", "gzip, deflate, br");
    httplib::Response res;
    res.set_header("Content-Type", "application/json");
    res.body = body;
    vx::http::compressReply(req, res);
    sent = res.body;
    return res.get_header_value("Content-Encoding");
}

TEST(CompressedCopies, EightyVersionsOfALargeListStayWithinTheBound) {
    if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory in quarantine";
    std::string body, sent;
    listText(0, body);
    ASSERT_GE(body.size(), vx::http::kMinCachedBytes);
    ASSERT_LE(body.size(), vx::http::kMaxCachedBytes);
    // The working buffers of a reply reach their size first.
    for (int v = 1000; v < 1004; ++v) {
        listText(v, body);
        ASSERT_EQ(reply(body, sent), "br");
    }
    const std::size_t before = residentBytes();
    ASSERT_GT(before, 0u);
    for (int v = 0; v < 80; ++v) {
        SCOPED_TRACE(v);
        listText(v, body);
        ASSERT_EQ(reply(body, sent), "br");
        ASSERT_LT(sent.size(), body.size() / 4);
    }
    const std::size_t grown = residentBytes() - std::min(before, residentBytes());
    EXPECT_LE(vx::http::compressedCopiesHeld(), vx::http::kCacheBytes);
    // The copies of 80 versions of 800 KiB fill the bound; what more grows is
    // the slack of the working buffers, far less than a second bound.
    EXPECT_LE(grown, vx::http::kCacheBytes + 8u * 1024u * 1024u)
        << "grown " << grown / 1024 << " KiB for a bound of " << vx::http::kCacheBytes / 1024 << " KiB";

    // The last version is kept: the same bytes again get the same reply.
    std::string again;
    ASSERT_EQ(reply(body, again), "br");
    EXPECT_EQ(again, sent);
}

} // namespace
