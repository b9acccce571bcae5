// The power-cut disk itself, before the device runs on it: what a program made
// durable before the cut (the file and its directory synced) is there after it,
// what it only wrote is lost, the flush that a cut meets fails, and a test killed
// outright leaves neither its loop device nor its disk program behind.

#include "support/power_cut.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace powercut;

#define SKIP_WITHOUT_POWER_CUTS()                                                                                     \
    if (!unavailable().empty()) GTEST_SKIP() << "power cuts cannot run here: " << unavailable()

std::string pattern(std::size_t bytes, int seed) {
    std::string s(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed)) % 251 + 1);
    return s;
}

// Writes text at the end of path (made when missing); true when it all went in.
bool append(const std::string &path, const std::string &text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// fsync of a file or directory: 0, or the errno it failed with.
int syncPath(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

// The file's bytes go to the disk, without a flush: they wait in its cache.
bool writeOut(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::sync_file_range(fd, 0, 0,
                                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                          SYNC_FILE_RANGE_WAIT_AFTER) == 0;
    ::close(fd);
    return ok;
}

// The process runs and is no zombie.
bool alive(pid_t pid) {
    const std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

bool exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

class PowerCutDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_POWER_CUTS();
        ASSERT_TRUE(disk.format()) << disk.error();
        show = disk.mountDir() + "/show";
        ASSERT_EQ(::mkdir(show.c_str(), 0755), 0);
        ASSERT_EQ(syncPath(disk.mountDir()), 0);
    }
    // Powers the disk off after the cut and on again on what it kept.
    void restart() {
        ASSERT_TRUE(disk.powerOff()) << disk.error();
        ASSERT_TRUE(disk.powerOn()) << disk.error();
    }

    PowerCutDisk disk{POWER_CUT_DISK};
    std::string show;
};

TEST_F(PowerCutDiskTest, FileSyncedWithItsDirectoryOutlivesTheCutAndFileOnlyWrittenDoesNot) {
    const std::string kept = pattern(200000, 1), lost = pattern(200000, 2), grown = pattern(100000, 3),
                      more = pattern(100000, 4);
    ASSERT_TRUE(append(show + "/kept", kept));
    const long before = disk.status("flushes");
    ASSERT_EQ(syncPath(show + "/kept"), 0);
    ASSERT_EQ(syncPath(show), 0);
    // The file system's flushes reach the disk as flushes of its file.
    EXPECT_GT(disk.status("flushes"), before);

    ASSERT_TRUE(append(show + "/grown", grown));
    ASSERT_EQ(syncPath(show + "/grown"), 0);
    ASSERT_EQ(syncPath(show), 0);
    ASSERT_TRUE(append(show + "/grown", more));

    ASSERT_TRUE(append(show + "/lost", lost));
    const long flushes = disk.status("flushes");
    ASSERT_TRUE(writeOut(show + "/lost"));
    ASSERT_TRUE(writeOut(show + "/grown"));
    // Written to the disk but not flushed: in its cache only.
    EXPECT_GE(disk.status("cached"), static_cast<long>(lost.size()));
    EXPECT_EQ(disk.status("flushes"), flushes);

    ASSERT_TRUE(disk.cut()) << disk.error();
    // Nothing reaches the disk any more.
    ASSERT_TRUE(append(show + "/late", "x"));
    EXPECT_NE(syncPath(show + "/late"), 0);

    restart();
    EXPECT_EQ(fileText(show + "/kept"), kept);
    EXPECT_EQ(fileText(show + "/grown"), grown) << "what was appended after the sync is there";
    EXPECT_FALSE(exists(show + "/lost") && fileText(show + "/lost") == lost) << "the file written without a sync is whole";
    EXPECT_FALSE(exists(show + "/late"));
}

TEST_F(PowerCutDiskTest, FlushThatTheCutMeetsFailsAndWhatItWouldHaveKeptIsLost) {
    const std::string first = pattern(50000, 5), second = pattern(50000, 6);
    ASSERT_TRUE(append(show + "/first", first));
    ASSERT_EQ(syncPath(show + "/first"), 0);
    ASSERT_EQ(syncPath(show), 0);

    ASSERT_TRUE(disk.command("cut-at-flush 1"));
    ASSERT_TRUE(append(show + "/second", second));
    EXPECT_EQ(syncPath(show + "/second"), EIO);
    EXPECT_EQ(disk.status("cut"), 1);

    restart();
    EXPECT_EQ(fileText(show + "/first"), first);
    EXPECT_FALSE(exists(show + "/second") && fileText(show + "/second") == second);
}

TEST_F(PowerCutDiskTest, SlowFlushThatACutOvertakesFails) {
    const std::string text = pattern(50000, 7);
    ASSERT_TRUE(disk.command("flush-delay 3000"));
    ASSERT_TRUE(append(show + "/slow", text));
    const long before = disk.status("flushes");
    int rc = -1;
    std::thread syncer([&] { rc = syncPath(show + "/slow"); });
    // The sync waits in the disk; the cut comes first.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (disk.status("flushes") <= before && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(disk.cut());
    syncer.join();
    EXPECT_EQ(rc, EIO);

    restart();
    EXPECT_FALSE(exists(show + "/slow") && fileText(show + "/slow") == text);
}

// A test program killed with SIGKILL while its disk is on: the disk program ends
// with it, and the loop device clears itself once the program's mount namespace,
// and with it the mount, is gone.
TEST(PowerCutDiskKill, KilledTestLeavesNoLoopDeviceAndNoDiskProgram) {
    SKIP_WITHOUT_POWER_CUTS();
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        enterOwnMountNamespace();
        PowerCutDisk disk(POWER_CUT_DISK);
        std::string line = "failed " + disk.error() + unavailable() + "\n";
        if (unavailable().empty() && disk.format())
            line = disk.loopNode() + " " + disk.dir() + " " + std::to_string(disk.programPid()) + "\n";
        (void)!::write(report[1], line.data(), line.size());
        for (;;) ::pause();
    }
    ::close(report[1]);
    std::string line;
    char c = 0;
    while (::read(report[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(report[0]);
    char loop[512] = {}, dir[512] = {};
    int program = 0;
    const bool started = std::sscanf(line.c_str(), "%511s %511s %d", loop, dir, &program) == 3 &&
                         std::string(loop).find("loop") != std::string::npos;
    ::kill(child, SIGKILL);
    ASSERT_EQ(waitExit(child, 30s), 128 + SIGKILL);
    ASSERT_TRUE(started) << line;

    const std::string label = "power-cut " + std::string(dir).substr(std::string(dir).rfind('/') + 1);
    const auto holds = [&] { return PowerCutDisk::holds(loop, label); };
    const auto end = std::chrono::steady_clock::now() + 60s;
    while ((holds() || alive(program)) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(holds()) << loop << " still holds the killed test's disk";
    EXPECT_FALSE(alive(program)) << "the killed test's disk program still runs";
    // Its files stay in its temporary directory, with nothing mounted there.
    if (!PowerCutDisk::mounted(std::string(dir) + "/ext4")) std::filesystem::remove_all(dir);
}

} // namespace
