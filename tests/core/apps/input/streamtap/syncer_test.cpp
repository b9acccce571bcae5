// The recorder's syncer on its own: which syncs a take costs at its start, while it
// records and at its end, seen through the sync call it is given (a card that notes
// every sync and holds them from a chosen one on).

#include "FileSyncer.h"
#include "support.h"

#include <corvid/cue_takes.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <climits>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

struct Sync
{
    std::string path;
    bool directory = false;
    off_t size = 0;
    bool operator==(const Sync& o) const
    {
        return path == o.path && directory == o.directory && size == o.size;
    }
};

void PrintTo(const Sync& s, std::ostream* os)
{
    *os << (s.directory ? "directory " : "file ") << s.path << " (" << s.size << " bytes)";
}

Sync seen_as(const st::SyncCard::Sync& s)
{
    return {s.path, s.directory, s.size};
}

class Syncer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/syncer-test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        takes = dir + "/effects";
        ASSERT_EQ(::mkdir(takes.c_str(), 0755), 0);
        marker = corvid::takes::marker_in(dir);
        take = takes + "/take";
        size = 0;
    }
    void TearDown() override
    {
        if (card)
            card->set_open(true);
        syncer.reset();
        if (fd >= 0)
            ::close(fd);
        std::filesystem::remove_all(dir);
    }

    // The syncer with the card, syncing every `period`; the take opened and `bytes`
    // written into it, not yet handed over.
    void start(int hold_from, std::chrono::milliseconds period, std::size_t bytes = 0)
    {
        card = std::make_shared<st::SyncCard>();
        card->hold_from = hold_from;
        FileSyncer::Options options;
        std::shared_ptr<st::SyncCard> c = card;
        options.sync = [c](int f) { return c->call(f, true); };
        options.period = period;
        options.marker = marker;
        syncer.reset(new FileSyncer(options));
        fd = ::open(take.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        append(bytes);
    }
    void append(std::size_t bytes)
    {
        const std::string data(bytes, 'x');
        ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        size += static_cast<off_t>(bytes);
    }
    // Hands the take's end over and waits until it is reported.
    bool end()
    {
        auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
        auto ended = std::make_shared<bool>(false);
        syncer->end_take([done, ended] {
            std::lock_guard<std::mutex> g(done->first);
            *ended = true;
            done->second.notify_all();
        });
        fd = -1; // the syncer closes it
        card->set_open(true);
        std::unique_lock<std::mutex> lk(done->first);
        return done->second.wait_for(lk, 60s, [&] { return *ended; });
    }

    bool wait_passed(const Sync& s)
    {
        return card->wait_passed([&](const st::SyncCard::Sync& p) { return seen_as(p) == s; }, 30000);
    }
    std::vector<Sync> syncs()
    {
        std::vector<Sync> out;
        for (const st::SyncCard::Sync& p : card->snapshot())
            out.push_back(seen_as(p));
        return out;
    }

    Sync marker_placed() const { return {dir, true, dir_size(dir)}; }
    Sync directory() const { return {takes, true, dir_size(takes)}; }
    Sync take_at(off_t s) const { return {take, false, s}; }
    static off_t dir_size(const std::string& d)
    {
        struct stat sb;
        return ::stat(d.c_str(), &sb) == 0 ? sb.st_size : -1;
    }

    std::string dir, takes, marker, take;
    std::shared_ptr<st::SyncCard> card;
    std::unique_ptr<FileSyncer> syncer;
    int fd = -1;
    off_t size = 0;
};

} // namespace

// A take's start costs one sync at a time in this order: the marker written, the marker
// placed, the take's first bytes right after (not a period later), its directory entry.
TEST_F(Syncer, FirstBytesAreSyncedRightAfterTheMarker)
{
    start(INT_MAX, std::chrono::hours(1), 530);
    syncer->begin_take(fd, take);
    ASSERT_TRUE(wait_passed(directory())) << "the take's directory entry was not synced";
    const std::vector<Sync> seen = syncs();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].path, marker + ".new");
    EXPECT_EQ(seen[1], marker_placed());
    EXPECT_EQ(seen[2], take_at(530));
    EXPECT_EQ(seen[3], directory());
    ASSERT_TRUE(end());
}

// An end waits for the one sync in flight and then the take's final sync: what the
// start still owed is dropped. A marker written and never placed goes; a placed one goes
// once the take is whole.
TEST_F(Syncer, EndWaitsForTheSyncInFlightAndTheFinalOneOnly)
{
    struct Case
    {
        const char* what;
        int held; // the start's sync in flight when the end comes
    };
    const Case cases[] = {
        {"the marker being written", 0},
        {"the marker being placed", 1},
        {"the first bytes being synced", 2},
        {"the directory entry being synced", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        start(c.held, std::chrono::hours(1), 530);
        syncer->begin_take(fd, take);
        ASSERT_TRUE(card->wait_held(30000));
        const std::size_t before = syncs().size();
        ASSERT_EQ(before, static_cast<std::size_t>(c.held));
        append(548);
        ASSERT_TRUE(end());
        const std::vector<Sync> seen = syncs();
        // Elsewhere than on ext4 the take's own sync does not make its directory entry
        // durable: the end syncs it when the start had not yet.
        struct statfs fs;
        const bool ext4 = ::statfs(takes.c_str(), &fs) == 0 && fs.f_type == EXT4_SUPER_MAGIC;
        const std::size_t entry = !ext4 && c.held < 3 ? 1 : 0;
        ASSERT_EQ(seen.size(), before + 2 + entry)
            << "the end waited for more syncs than the one in flight and its own";
        EXPECT_EQ(seen[before + 1], take_at(size)) << "the final sync is not the whole take";
        // The marker goes after the end's report, on the syncer's thread.
        syncer.reset();
        struct stat sb;
        EXPECT_NE(::stat(marker.c_str(), &sb), 0) << "the marker stayed after the take ended whole";
        EXPECT_NE(::stat((marker + ".new").c_str(), &sb), 0) << "the written marker stayed";
    }
}

// A sparse take (a packet now and then) costs one sync for each period in which it grew
// and none for the periods between.
TEST_F(Syncer, APeriodWithoutNewBytesCostsNoSync)
{
    start(INT_MAX, 20ms);
    syncer->begin_take(fd, take);
    ASSERT_TRUE(wait_passed(directory()));
    for (int packet = 1; packet <= 5; ++packet) {
        append(548);
        ASSERT_TRUE(wait_passed(take_at(size))) << "packet " << packet << " was not synced";
        // Ten periods with nothing new.
        std::this_thread::sleep_for(200ms);
    }
    std::vector<Sync> takes_synced;
    for (const Sync& s : syncs())
        if (s.path == take)
            takes_synced.push_back(s);
    std::vector<Sync> expected;
    for (int packet = 1; packet <= 5; ++packet)
        expected.push_back(take_at(548 * packet));
    EXPECT_EQ(expected, takes_synced) << "syncs of the take while it recorded, one for each packet";
    ASSERT_TRUE(end());
}
