/*
 * Checks the logger by sending file descriptor 2 to a temporary file and comparing the exact text
 * that arrives there. The logger is one process-wide object, so the fixture puts its settings back
 * to a known state around each test, and a test changes only what it needs before it opens a
 * capture. Two further tests log from several threads, one while the settings change and one while
 * the process exits. The rate limiter is tested apart from the logger, with times passed in as
 * plain numbers, so no test of it waits for a clock.
 */
#include <corvid/delay.h>
#include <corvid/logger.h>

#include <gtest/gtest.h>

#include <QtGlobal>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using corvid::Logger;

namespace {

// Captures what the logger writes to standard error.
class StderrCapture
{
public:
    // Redirects the descriptor itself, so output is caught whether it comes through stdio or a
    // direct write. The flush comes first so that text already buffered still goes to the old
    // target. mkstemp fills in the X characters in place, which is why the path is a writable
    // array and is copied only afterwards.
    StderrCapture()
    {
        std::fflush(stderr);
        char path[] = "/tmp/corvid-logger-XXXXXX";
        fd_ = mkstemp(path);
        path_ = path;
        saved_ = dup(2);
        dup2(fd_, 2);
    }
    ~StderrCapture()
    {
        restore();
        close(fd_);
        unlink(path_.c_str());
    }
    // Ends the capture before reading, so anything logged after this call goes to the real
    // standard error. After dup2 both descriptors share one file offset, which stands at the end
    // of the written text; without the seek to 0 the read would return nothing.
    std::string text()
    {
        restore();
        std::string s;
        lseek(fd_, 0, SEEK_SET);
        char buf[4096];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0)
            s.append(buf, static_cast<size_t>(n));
        return s;
    }

private:
    // Runs from both text() and the destructor. Setting saved_ to -1 makes the second run do
    // nothing, so the saved descriptor is not closed twice. The flush must precede dup2, or
    // buffered text would miss the file.
    void restore()
    {
        if (saved_ >= 0) {
            std::fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
    }
    int fd_ = -1;
    int saved_ = -1;
    std::string path_;
};

// The starting point for each test is console output, threshold 3 and context on. TearDown applies
// the same values, so a changed threshold or output does not leak into tests that run later in the
// process.
class LoggerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Logger& log = Logger::instance();
        log.setOutput(Logger::Console);
        log.setLevel(3);
        log.useContext(true);
    }
    void TearDown() override { SetUp(); }
};

void log_all_levels()
{
    for (int level : {-2, -1, 1, 3, 4, 5, 6})
        Logger::instance().log(level, "/build/src/dir/unit.cpp", 42, "void Unit::run(int)",
                               "[Unit::run] level %d", level);
}

} // namespace

// A message is written when its level is not above the threshold. Threshold -1 lets -2 and -1
// through, and -3 lies below every level logged here, so nothing appears.
TEST_F(LoggerTest, LevelThreshold)
{
    struct Case
    {
        int level;
        std::vector<int> written;
    } cases[] = {
        {3, {-2, -1, 1, 3}},
        {6, {-2, -1, 1, 3, 4, 5, 6}},
        {-1, {-2, -1}},
        {-3, {}},
    };
    for (const Case& tc : cases) {
        Logger::instance().setLevel(tc.level);
        EXPECT_EQ(Logger::instance().getLevel(), tc.level);
        // Without this the two negative levels would carry the context prefix and the expected
        // text would not match.
        Logger::instance().useContext(false);
        // Created inside the loop, so each case gets an empty file and its destructor puts
        // standard error back before the next case.
        StderrCapture cap;
        log_all_levels();
        std::string expected;
        for (int l : tc.written)
            expected += "[Unit::run] level " + std::to_string(l) + "\n";
        EXPECT_EQ(cap.text(), expected) << "logger level " << tc.level;
    }
}

// Relies on threshold 3 from SetUp, which drops levels 4 to 6. Only the negative levels get the
// prefix, and the path /build/src/dir/unit.cpp is cut to its last part, unit.cpp.
TEST_F(LoggerTest, ContextPrefixOnlyOnWarningsAndErrors)
{
    StderrCapture cap;
    log_all_levels();
    EXPECT_EQ(cap.text(),
              "(unit.cpp:42 void Unit::run(int)) [Unit::run] level -2\n"
              "(unit.cpp:42 void Unit::run(int)) [Unit::run] level -1\n"
              "[Unit::run] level 1\n"
              "[Unit::run] level 3\n");
}

TEST_F(LoggerTest, MissingFileAndFunctionCountAsEmpty)
{
    StderrCapture cap;
    // Level -1 asks for the prefix, so null pointers reach the code that builds it: "(", no file,
    // ":7 ", no function, ") ".
    Logger::instance().log(-1, nullptr, 7, nullptr, "%s", "text");
    CORVID_LOG(1, "[Here::there] %d", 5);
    EXPECT_EQ(cap.text(), "(:7 ) text\n[Here::there] 5\n");
}

TEST_F(LoggerTest, OutputNoneWritesNothing)
{
    Logger::instance().setOutput(Logger::None);
    StderrCapture cap;
    log_all_levels();
    // An Output value cast from 7 must stay silent too, so both rounds of logging share one
    // capture that has to end up empty.
    Logger::instance().setOutput(static_cast<Logger::Output>(7));
    log_all_levels();
    EXPECT_EQ(cap.text(), "");
}

// Percent signs in arguments stay text, on the console as in the message handler.
TEST_F(LoggerTest, PercentSignsInArgumentsAreText)
{
    Logger::instance().useContext(false);
    StderrCapture cap;
    Logger::instance().log(3, __FILE__, __LINE__, __PRETTY_FUNCTION__, "[Dump::grab] file %s",
                           "cue%s%n%d.bin");
    // Qt expands the format once, so the handler receives text that still holds %s and %n. Using
    // that text as a format again would read arguments that do not exist.
    qWarning("%s", "qt says %s %n");
    EXPECT_EQ(cap.text(), "[Dump::grab] file cue%s%n%d.bin\nqt says %s %n\n");
}

TEST_F(LoggerTest, FrameworkMessageLevels)
{
    Logger::instance().useContext(false);
    // The thresholds pin the level of each Qt message type: a warning passes at -1 but not at -2,
    // while a critical message still passes at -2.
    struct Case
    {
        int threshold;
        std::string expected;
    } cases[] = {
        {3, "debug\ninfo\nwarning\ncritical\n"},
        {0, "warning\ncritical\n"},
        {-2, "critical\n"},
        {-1, "warning\ncritical\n"},
    };
    for (const Case& tc : cases) {
        Logger::instance().setLevel(tc.threshold);
        StderrCapture cap;
        qDebug("debug");
        qInfo("info");
        qWarning("warning");
        qCritical("critical");
        EXPECT_EQ(cap.text(), tc.expected) << "threshold " << tc.threshold;
    }
    // Level 1 for debug, 3 for info: only debug passes at threshold 1.
    Logger::instance().setLevel(1);
    StderrCapture cap;
    qDebug("debug");
    qInfo("info");
    EXPECT_EQ(cap.text(), "debug\n");
}

// A failed conversion does not drop the line: with context off, an empty message leaves just the
// newline.
TEST_F(LoggerTest, FailedFormattingGivesEmptyMessage)
{
    Logger::instance().useContext(false);
    StderrCapture cap;
    // A wide character that the C locale cannot convert makes the formatting fail.
    const wchar_t bad[] = {static_cast<wchar_t>(0xD800), 0};
    Logger::instance().log(3, __FILE__, __LINE__, __PRETTY_FUNCTION__, "%ls", bad);
    EXPECT_EQ(cap.text(), "\n");
}

// 100000 characters show that no fixed buffer cuts the message; the capture must hold 100001 bytes
// with the newline.
TEST_F(LoggerTest, LongMessagesAreWhole)
{
    Logger::instance().useContext(false);
    const std::string big(100000, 'z');
    StderrCapture cap;
    Logger::instance().log(1, __FILE__, __LINE__, __PRETTY_FUNCTION__, "%s", big.c_str());
    EXPECT_EQ(cap.text(), big + "\n");
}

// Threads log while the main thread changes the settings (run under ThreadSanitizer):
// the output switches between none and the console, and every line that reaches the
// console is whole and of the form its level gives.
TEST_F(LoggerTest, ConcurrentLoggingAndSettings)
{
    // Silences the logger before any thread starts, so nothing is written until the loop below
    // switches the console on.
    Logger::instance().setOutput(Logger::None);
    std::atomic<bool> stop{false};
    std::atomic<long> calls[4] = {};
    std::vector<std::thread> threads;
    StderrCapture cap;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            while (!stop.load()) {
                // Odd threads log at -1, which can carry the prefix, and even threads at 4, which
                // cannot. The counter goes up only after the call has returned.
                CORVID_LOG(t % 2 ? -1 : 4, "[T::run] %d", t);
                calls[t].fetch_add(1);
            }
        });
    // The level cycles through -2 to 4, the context flag alternates, and every third pass selects
    // the console, so the settings change in many combinations.
    for (int i = 0; i < 2000; ++i) {
        Logger::instance().setLevel(i % 7 - 2);
        Logger::instance().useContext(i % 2 == 0);
        Logger::instance().setOutput(i % 3 ? Logger::None : Logger::Console);
    }
    // At the end every thread writes to the console at least once more.
    Logger::instance().setLevel(4);
    Logger::instance().setOutput(Logger::Console);
    long seen[4];
    for (int t = 0; t < 4; ++t)
        seen[t] = calls[t].load();
    // Two more calls are needed because the first may have begun under the old settings. With 5
    // seen, call 6 may already have been running, but call 7 started after the snapshot and so
    // writes to the console.
    for (int t = 0; t < 4; ++t)
        EXPECT_TRUE(corvid::wait_while([&] { return calls[t].load() < seen[t] + 2; }, std::chrono::seconds(10)));
    stop = true;
    for (auto& t : threads)
        t.join();
    Logger::instance().setOutput(Logger::None);

    const std::string out = cap.text();
    int lines[4] = {};
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "unterminated line at " << start;
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        const std::size_t tag = line.rfind("[T::run] ");
        ASSERT_NE(tag, std::string::npos) << line;
        // The tag is 9 characters long, so tag + 10 equal to the line length means exactly one
        // digit follows it. Two lines run together would fail here or at the prefix checks.
        ASSERT_EQ(tag + 10, line.size()) << line;
        const int t = line.back() - '0';
        ASSERT_TRUE(t >= 0 && t < 4) << line;
        ++lines[t];
        if (tag == 0)
            continue;
        // Only the warnings (odd threads) carry the context prefix.
        EXPECT_EQ(t % 2, 1) << line;
        EXPECT_EQ(line.compare(0, 17, "(logger_test.cpp:"), 0) << line;
        EXPECT_EQ(line.compare(tag - 2, 2, ") "), 0) << line;
    }
    for (int t = 0; t < 4; ++t)
        EXPECT_GE(lines[t], 1) << "thread " << t;
}

// The process ends cleanly while threads still log and Qt still emits messages.
// Exit comes once every thread has logged through both paths: Qt's first
// message sets up Qt's own logging statics, and that set-up racing with their
// destruction at exit is Qt's, not the logger's.
TEST(LoggerDeathTest, ExitWhileOtherThreadsLog)
{
    // This style runs the test binary again for the child process instead of only forking, so the
    // child does not inherit a half-copied state from threads of the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Logger::instance().setOutput(Logger::None);
            Logger::instance().setLevel(6);
            static std::atomic<int> logging{0};
            for (int t = 0; t < 4; ++t)
                std::thread([t] {
                    // The flag lets a thread add itself to the count only once, after its first
                    // pass; otherwise one fast thread could reach 4 alone.
                    for (bool first = true;; first = false) {
                        CORVID_LOG(t - 2, "[T::run] %d", t);
                        qWarning("still here");
                        if (first)
                            ++logging;
                    }
                }).detach();
            while (logging.load() < 4)
                usleep(1000);
            usleep(20000);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// Three events per period of 1000 pass; the rest are counted once the period ends.
TEST(RateLimit, BurstPerPeriodAndCountOfTheRest)
{
    corvid::RateLimit limit(3, 1000);
    struct Event
    {
        std::int64_t now;
        bool allowed;
        int left_out;
    };
    // 0, 10 and 20 use up the burst, so 30 and 999 are refused. The event at 1000 opens a new
    // period and reports those 2; the one at 5000 reports the single refusal at 1003.
    const Event events[] = {
        {0, true, 0},     {10, true, 0},    {20, true, 0},   {30, false, 0},
        {999, false, 0},  {1000, true, 2},  {1001, true, 0}, {1002, true, 0},
        {1003, false, 0}, {5000, true, 1},  {5001, true, 0}, {5002, true, 0},
        {5003, false, 0}, {5004, false, 0},
    };
    for (const Event& e : events) {
        // Starting from -1 shows that allow() writes the count on each call, also when it refuses
        // the event.
        int left_out = -1;
        EXPECT_EQ(e.allowed, limit.allow(e.now, &left_out)) << "at " << e.now;
        EXPECT_EQ(e.left_out, left_out) << "at " << e.now;
    }
    // Counted once, and only after the period is over.
    EXPECT_EQ(0, limit.take_left_out(5999));
    // The last period began at 5000, so its 2 refusals become available at 6000. Taking them
    // clears the count, which is why the event at 7000 reports 0.
    EXPECT_EQ(2, limit.take_left_out(6000));
    EXPECT_EQ(0, limit.take_left_out(6001));
    int left_out = -1;
    EXPECT_TRUE(limit.allow(7000, &left_out));
    EXPECT_EQ(0, left_out);
}

TEST(RateLimit, NothingLeftOutBeforeTheFirstEvent)
{
    corvid::RateLimit limit(10, 1000000000);
    // Asking at a late time before any event must not start a period there: the events that follow
    // at 0 to 9 are still allowed. The value needs more than 32 bits.
    EXPECT_EQ(0, limit.take_left_out(5000000000));
    int left_out = -1;
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(limit.allow(i, &left_out)) << i;
    EXPECT_FALSE(limit.allow(11, &left_out));
    EXPECT_TRUE(limit.allow(1000000000, &left_out));
    EXPECT_EQ(1, left_out);
}
