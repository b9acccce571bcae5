// Path cleaning, zone names, state-file writes and the syslog writer.

#include "util/files.h"
#include "util/path.h"
#include "util/syslog.h"
#include "util/timezone.h"

#include "not_a_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Gives a test a directory of its own and deletes the whole tree when the test's scope ends,
// including when an ASSERT returns early.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp overwrites the six X's in place, so the template has to be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/vx-util-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    // Counts directory entries without "." and "..". A hidden name such as ".tmp1" is counted, so
    // a leftover temporary shows up in the total.
    int entries() const {
        int n = 0;
        DIR *d = ::opendir(path.c_str());
        while (dirent *e = ::readdir(d)) n += e->d_name[0] != '.' || (e->d_name[1] && e->d_name[1] != '.') ? 1 : 0;
        ::closedir(d);
        return n;
    }
};

// Expected results need no such paths on disk. A ".." at the root is dropped, as in "/../a" to
// "/a", while a relative path keeps the ones it cannot cancel: "a/../../b" gives "../b".
TEST(PathClean, Table) {
    const std::pair<const char *, const char *> cases[] = {
        {"/opt/vomira/data", "/opt/vomira/data"},
        {"/opt/vomira/data/", "/opt/vomira/data"},
        {"/opt//vomira///data", "/opt/vomira/data"},
        {"/opt/./vomira/./data/.", "/opt/vomira/data"},
        {"/opt/vomira/../vomira/data", "/opt/vomira/data"},
        {"/..", "/"},
        {"/../a", "/a"},
        {"a/../../b", "../b"},
        {"", "."},
        {".", "."},
        {"./", "."},
        {"/", "/"},
        {"data/", "data"},
    };
    for (const auto &c : cases) EXPECT_EQ(vx::path::clean(c.first), c.second) << c.first;
    EXPECT_EQ(vx::path::base("/usr/bin/server"), "server");
    EXPECT_EQ(vx::path::base("server"), "server");
}

// Checks the form of the name alone; whether the zone exists is zoneLoadable's question. Dot
// segments, a leading slash, spaces, shell characters and a 65-letter name are all refused.
TEST(TimeZone, WellFormedNames) {
    const std::pair<std::string, bool> cases[] = {
        {"Europe/Riga", true},  {"UTC", true},          {"Etc/GMT+2", true},  {"America/Port-au-Prince", true},
        {"", false},            {"/etc/passwd", false}, {"../etc", false},    {"Europe/../../x", false},
        {"Europe/./Riga", false}, {"a b", false},       {"Riga;reboot", false}, {std::string(65, 'a'), false},
    };
    for (const auto &c : cases) EXPECT_EQ(vx::tz::wellFormedZoneName(c.first), c.second) << c.first;
}

TEST(TimeZone, ChangesReachLocalTimeAndTheEnvironment) {
    vx::tz::set("UTC");
    EXPECT_EQ(vx::tz::get(), "UTC");
    const std::time_t t = 1700000000; // 2023-11-14 22:13:20 UTC
    EXPECT_EQ(vx::tz::localTime(t).tm_hour, 22);
    // A host without this zone's data skips the check. Where it is present, 22:13 UTC plus two
    // hours is 00:13 the next day, hence hour 0.
    if (vx::tz::zoneLoadable("Europe/Riga")) {
        EXPECT_EQ(vx::tz::localTimeIn("Europe/Riga", t).tm_hour, 0); // UTC+2 in November
        EXPECT_EQ(vx::tz::get(), "UTC");                             // restored
    }
    bool found = false;
    // The setting must also appear in the environment list as a whole "TZ=UTC" entry.
    for (const auto &e : vx::tz::environment()) found = found || e == "TZ=UTC";
    EXPECT_TRUE(found);
    EXPECT_TRUE(vx::tz::zoneLoadable(""));
    EXPECT_FALSE(vx::tz::zoneLoadable("No/Such_Zone"));
    EXPECT_FALSE(vx::tz::zoneLoadable("../../etc/passwd"));
}

TEST(Files, AtomicWriteReplacesWholeWithModeAndLeavesNoTemporary) {
    TempDir d;
    const std::string f = d.path + "/state.json";
    // An Error converts to true when it holds a failure, so success is asked for through ok() and
    // an expected failure is tested directly.
    ASSERT_TRUE(vx::files::writeAtomic(f, "first", 0644).ok());
    ASSERT_TRUE(vx::files::writeAtomic(f, "second", 0600).ok());
    std::string text;
    ASSERT_TRUE(vx::files::read(f, text).ok());
    EXPECT_EQ(text, "second");
    struct stat st {};
    ::stat(f.c_str(), &st);
    // The second write's mode wins over the 0644 the file had from the first.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // One entry means state.json alone: a temporary left beside it would make this 2.
    EXPECT_EQ(d.entries(), 1);
    // A write into a missing directory fails and touches nothing.
    EXPECT_TRUE(vx::files::writeAtomic(d.path + "/missing/x.json", "x", 0644));
    EXPECT_EQ(d.entries(), 1);
}

TEST(Files, ModesAreCreationModesUnderTheUmask) {
    TempDir d;
    // The umask belongs to the whole process, so the old value is kept and put back at the end of
    // the test.
    const mode_t saved = ::umask(027);
    // "want" is "mode" with the umask's bits cleared: 0666 and 0644 both become 0640 under 027,
    // and 0600 loses nothing. "atomic" picks which of the two write functions is tried.
    const struct {
        const char *name;
        mode_t mode, want;
        bool atomic;
    } cases[] = {
        {"state.json", 0666, 0640, true},  {"secret.json", 0600, 0600, true},
        {"plain.conf", 0644, 0640, false}, {"secret.conf", 0600, 0600, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string f = d.path + "/" + c.name;
        // An existing, wider file gets the narrower mode too.
        ASSERT_EQ(::close(::open(f.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
        // chmod ignores the umask, unlike the mode given to open, so the file really starts at
        // 0666 and the write has something to narrow.
        ASSERT_EQ(::chmod(f.c_str(), 0666), 0);
        const vx::Error e = c.atomic ? vx::files::writeAtomic(f, "x", c.mode) : vx::files::writeFile(f, "x", c.mode);
        ASSERT_TRUE(e.ok()) << e.message();
        struct stat st {};
        ::stat(f.c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, c.want);
    }
    EXPECT_EQ(vx::files::creationMask(), 027u);
    ::umask(saved);
}

TEST(Files, MkdirAllAndExists) {
    TempDir d;
    ASSERT_TRUE(vx::files::mkdirAll(d.path + "/a/b/c", 0755).ok());
    EXPECT_TRUE(vx::files::exists(d.path + "/a/b/c"));
    // Creating a tree that is already there counts as success, so callers need not check first.
    EXPECT_TRUE(vx::files::mkdirAll(d.path + "/a/b/c", 0755).ok());
    ASSERT_EQ(::symlink("/nonexistent-target", (d.path + "/dangling").c_str()), 0);
    EXPECT_TRUE(vx::files::exists(d.path + "/dangling")); // the link itself is there
}

// What is not a regular file cannot be read, and a FIFO does not hold the reader.
TEST(Files, ReadRefusesWhatIsNotARegularFile) {
    TempDir d;
    const std::string f = d.path + "/state.json";
    // Each kind is planted at the same path in turn, and every one must end in an error.
    for (const not_a_file::Case &k : not_a_file::kinds()) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(not_a_file::plant(f, k.kind));
        std::string text;
        vx::Error e;
        EXPECT_TRUE(not_a_file::returns_in_time([&] { e = vx::files::read(f, text); }, {f}));
        EXPECT_TRUE(e);
        // The message has to name the path, so that a log line tells which file was refused.
        EXPECT_NE(e.message().find(f), std::string::npos) << e.message();
    }
    // The test does not clear the path after the loop; the atomic write has to succeed there and
    // leave a regular file that reads back.
    ASSERT_TRUE(vx::files::writeAtomic(f, "{}", 0644).ok());
    std::string text;
    ASSERT_TRUE(vx::files::read(f, text).ok());
    EXPECT_EQ(text, "{}");
    // The descriptor it reads through blocks as usual.
    vx::Error err;
    const int fd = vx::files::openRegular(f, err);
    ASSERT_GE(fd, 0) << err.message();
    // Opening a FIFO for reading waits for a writer unless O_NONBLOCK is given. The flag must not
    // remain on the descriptor that callers get.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    // Close-on-exec keeps the descriptor from passing to programs the process starts.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
}

TEST(Syslog, LineCarriesPriorityTagPidAndLocalDatePrefix) {
    TempDir d;
    const std::string sock = d.path + "/log";
    // The test plays the syslog daemon: it binds a datagram socket first, so that openSyslog finds
    // something to connect to.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // A message that never comes fails the test after ten seconds instead of hanging it.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    vx::tz::set("UTC");
    vx::log::setSocketPathForTest(sock);
    ASSERT_TRUE(vx::log::openSyslog("server"));
    // The argument itself holds percent signs. They must arrive unchanged, which shows that
    // inserted text is not formatted a second time.
    vx::log::printf("value %s and %d", std::string("50% %s"), 7);
    char buf[1024] = {};
    ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
    ASSERT_GT(n, 0);
    const std::string got(buf, static_cast<std::size_t>(n));
    // A syslog priority is facility times 8 plus severity, so 5 is facility 0 with severity 5,
    // notice.
    const std::string head = "<5>";
    EXPECT_EQ(got.compare(0, head.size(), head), 0) << got;
    const std::string tag = " server[" + std::to_string(::getpid()) + "]: ";
    // The tag is searched for because a timestamp of its own stands between the priority and the
    // tag; that part is not checked.
    const std::size_t at = got.find(tag);
    ASSERT_NE(at, std::string::npos) << got;
    const std::string line = got.substr(at + tag.size());
    // "YYYY/MM/DD HH:MM:SS value 50% %s and 7\n"
    ASSERT_GE(line.size(), 20u);
    EXPECT_EQ(line[4], '/');
    EXPECT_EQ(line[7], '/');
    EXPECT_EQ(line[13], ':');
    // The date and time take 19 characters, so the message starts at index 19 with its separating
    // space.
    EXPECT_EQ(line.substr(19), " value 50% %s and 7\n");

    // With the socket gone the writer falls back to standard error.
    ::close(fd);
    ::unlink(sock.c_str());
    // Capture has to begin before the line is written, or the fallback output would be missed.
    testing::internal::CaptureStderr();
    vx::log::line("to stderr");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" to stderr\n"), std::string::npos);
}

// The limit of 2048 bytes applies to the escaped text, while the number in the cut mark is the
// length of the original input.
TEST(Syslog, ClientTextIsEscapedAndCut) {
    const std::string a2046(2046, 'a'), a2047(2047, 'a'), a2048(2048, 'a');
    const std::string e = "\xc3\xa9"; // two-byte UTF-8 letter
    const std::pair<std::string, std::string> cases[] = {
        {"plain text", "plain text"},
        {"", ""},
        {"line\nforged line", "line\\nforged line"},
        {std::string("\r\t\x01\x1f\x7f", 5), "\\r\\t\\x01\\x1f\\x7f"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"quote \" backslash \\ percent %s kept", "quote \" backslash \\ percent %s kept"},
        {"caf" + e, "caf" + e},
        {a2048, a2048},
        {a2048 + "b", a2048 + "...[cut, 2049 bytes]"},
        {std::string(3000, '\n'), [] {
             // Each newline grows to two bytes, so 1024 of the 3000 fill the 2048 bytes exactly.
             std::string s;
             for (int i = 0; i < 1024; ++i) s += "\\n";
             return s + "...[cut, 3000 bytes]";
         }()},
        // An escape is never split: 2047 letters leave no room for "\n".
        {a2047 + "\n", a2047 + "...[cut, 2048 bytes]"},
        // A letter that does not fit whole is left out; one that fits stays.
        {a2047 + e, a2047 + "...[cut, 2049 bytes]"},
        {a2046 + e + "b", a2046 + e + "...[cut, 2049 bytes]"},
    };
    // The first 40 bytes identify a failing case without printing thousands of letters.
    for (const auto &c : cases) EXPECT_EQ(vx::log::clientText(c.first), c.second) << c.first.substr(0, 40);
}

} // namespace
