// The argv process runner: no shell, /dev/null standard streams, capture,
// two-stage pipelines, working directory, no inherited descriptors, default
// signal dispositions.

#include "util/process.h"
#include "util/timezone.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <csignal>
#include <thread>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

TEST(Process, ResultsAndErrors) {
    struct Case {
        std::vector<std::string> argv;
        std::string error; // empty: success
    };
    const Case cases[] = {
        {{"true"}, ""},
        {{"false"}, "exit status 1"},
        {{"sh", "-c", "exit 3"}, "exit status 3"},
        {{"no-such-program-vx"}, "exec: \"no-such-program-vx\": executable file not found in $PATH"},
        {{"/no/such/path"}, "fork/exec /no/such/path: No such file or directory"},
    };
    for (const auto &c : cases) {
        vx::Error e = vx::proc::run(c.argv);
        EXPECT_EQ(e ? e.message() : "", c.error) << c.argv[0];
    }
}

TEST(Process, ArgumentsAreNeverShellText) {
    std::string out;
    ASSERT_TRUE(vx::proc::output({"echo", "a;b", "$(id)", "`x`", "'q'"}, out).ok());
    EXPECT_EQ(out, "a;b $(id) `x` 'q'\n");
}

TEST(Process, StandardInputIsDevNull) {
    std::string out;
    // cat would wait forever on an inherited terminal or pipe.
    ASSERT_TRUE(vx::proc::output({"cat"}, out).ok());
    EXPECT_EQ(out, "");
    vx::proc::Options o;
    std::string err;
    o.err = &err;
    ASSERT_TRUE(vx::proc::run({"sh", "-c", "readlink /proc/self/fd/0 >&2"}, o).ok());
    EXPECT_EQ(err, "/dev/null\n");
}

TEST(Process, NoDescriptorIsInherited) {
    // Deliberately without O_CLOEXEC, well above what ls opens itself.
    int leaky = ::dup2(::open("/dev/null", O_RDONLY), 57);
    ASSERT_EQ(leaky, 57);
    std::string out;
    ASSERT_TRUE(vx::proc::output({"ls", "/proc/self/fd"}, out).ok());
    // ls sees 0, 1, 2 and its own directory descriptor only.
    EXPECT_EQ(out.find(std::to_string(leaky) + "\n"), std::string::npos) << out;
    ::close(leaky);
}

TEST(Process, PipelineCapturesTheSecondStage) {
    std::string out;
    ASSERT_TRUE(vx::proc::pipeline({"printf", "b\\na\\n"}, {"sort"}, out).ok());
    EXPECT_EQ(out, "a\nb\n");
    vx::Error e = vx::proc::pipeline({"false"}, {"cat"}, out);
    EXPECT_EQ(e.message(), "exit status 1");
    // A writer that outlives its reader is ended by SIGPIPE even though the
    // server ignores SIGPIPE itself.
    std::signal(SIGPIPE, SIG_IGN);
    e = vx::proc::pipeline({"yes"}, {"head", "-n", "1"}, out);
    EXPECT_EQ(out, "y\n");
    EXPECT_EQ(e.message(), "signal: Broken pipe");
}

TEST(Process, WorkingDirectoryAndInput) {
    vx::proc::Options o;
    std::string out;
    o.cwd = "/usr";
    o.out = &out;
    ASSERT_TRUE(vx::proc::run({"pwd"}, o).ok());
    EXPECT_EQ(out, "/usr\n");
    o.cwd = "/no/such/dir";
    EXPECT_TRUE(vx::proc::run({"pwd"}, o));

    vx::proc::Options in;
    const std::string text(200000, 'x');
    std::string got;
    in.in = &text;
    in.out = &got;
    ASSERT_TRUE(vx::proc::run({"cat"}, in).ok());
    EXPECT_EQ(got.size(), text.size());
}

TEST(Process, ChildrenSeeTheCurrentTimeZone) {
    vx::tz::set("Asia/Tokyo");
    std::string out;
    ASSERT_TRUE(vx::proc::output({"sh", "-c", "echo $TZ"}, out).ok());
    EXPECT_EQ(out, "Asia/Tokyo\n");
}


// The state letter of a process ('\0' once it is gone).
char processState(pid_t pid) {
    FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return '\0';
    char buf[512] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    const std::string stat(buf, n);
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '\0' : stat[close + 2];
}

TEST(Process, CommandsThatRunTooLongAreKilledWithWhatTheyStarted) {
    using std::chrono::milliseconds;
    // A per-call time-out; the output written before is kept.
    vx::proc::Options o;
    std::string out;
    o.out = &out;
    o.timeout = milliseconds(1500);
    vx::Error e = vx::proc::run({"sh", "-c", "echo started; sleep 30 & echo $!; wait"}, o);
    EXPECT_EQ(e.message(), "sh: timed out after 1500 ms, killed");
    ASSERT_EQ(out.rfind("started\n", 0), 0u) << out;
    const pid_t grandchild = static_cast<pid_t>(std::stol(out.substr(8)));
    ASSERT_GT(grandchild, 1);
    // The background sleep was in the command's process group: killed too.
    auto gone = [&] {
        for (int i = 0; i < 500; ++i) {
            const char st = processState(grandchild);
            if (st == '\0' || st == 'Z') return true;
            std::this_thread::sleep_for(milliseconds(10));
        }
        return false;
    };
    EXPECT_TRUE(gone());

    // The runner's own time-out covers every call that gives none; commands
    // that end in time are not touched (a long time-out, so that a loaded
    // machine cannot make them late).
    const struct {
        milliseconds limit;
        std::function<vx::Error()> call;
        std::string error;
    } cases[] = {
        {milliseconds(1000), [] { return vx::proc::run({"sleep", "30"}); }, "sleep: timed out after 1 s, killed"},
        {milliseconds(1000), [] { std::string o2; return vx::proc::output({"sleep", "30"}, o2); },
         "sleep: timed out after 1 s, killed"},
        {milliseconds(1000), [] { std::string o2; return vx::proc::pipeline({"sleep", "30"}, {"cat"}, o2); },
         "sleep: timed out after 1 s, killed"},
        // The first stage has ended by then (5 s: a busy machine can hold a fresh
        // process back for a second or two); the one still running is named.
        {milliseconds(5000), [] { std::string o2; return vx::proc::pipeline({"true"}, {"sleep", "30"}, o2); },
         "sleep: timed out after 5 s, killed"},
        {milliseconds(60000), [] { return vx::proc::run({"sh", "-c", "exit 3"}); }, "exit status 3"},
        {milliseconds(60000), [] { std::string o2; return vx::proc::pipeline({"echo", "x"}, {"cat"}, o2); }, ""},
    };
    for (const auto &c : cases) {
        vx::proc::setTimeout(c.limit);
        EXPECT_EQ(vx::proc::timeout(), c.limit);
        vx::Error got = c.call();
        EXPECT_EQ(got ? got.message() : "", c.error);
    }
    // Zero or less restores the default.
    vx::proc::setTimeout(milliseconds(0));
    EXPECT_EQ(vx::proc::timeout(), vx::proc::kDefaultTimeout);
    EXPECT_EQ(vx::proc::kDefaultTimeout, std::chrono::seconds(30));
}

} // namespace

namespace {

// Zone changes, local-time conversions and child starts from several threads
// at once: all go through the one guard (run under ThreadSanitizer in CI).
TEST(Process, TimeZoneChangesRaceNothing) {
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        const char *zones[] = {"UTC", "Europe/Riga", "Asia/Tokyo", ""};
        for (int i = 0; !stop; ++i) vx::tz::set(zones[i % 4]);
    });
    std::thread reader([&] {
        while (!stop) {
            (void)vx::tz::localTime(1700000000);
            (void)vx::tz::get();
        }
    });
    for (int i = 0; i < 20; ++i) {
        std::string out;
        EXPECT_TRUE(vx::proc::output({"true"}, out).ok());
    }
    stop = true;
    changer.join();
    reader.join();
}

} // namespace
