// The power goes while the device records, or right after a take ended. The device
// runs in the sandbox on ext4 over a disk whose write cache the cut loses
// (support/power_cut.h); after the cut it starts again on what the disk kept, and
// the take is judged as a user meets it: the file, read by the format's own rules,
// against the frames the console sent, the latest recording, and what the player
// plays of it.

#include "support/power_cut_run.h"
#include "support/timestamped_node.h"
#include "take_show.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace powercut;
using namespace taketest;
using json = nlohmann::json;

#define SKIP_WITHOUT_POWER_CUTS()                                                                                     \
    if (!unavailable().empty()) GTEST_SKIP() << "power cuts cannot run here: " << unavailable()

// The take as a user's copy of the card shows it.
struct Take {
    bool exists = false;
    testsupport::CueRecords cue;
    std::size_t leading = 0; // records that are the console's frames 0, 1, ... in order

    std::size_t records() const { return cue.packets.size(); }
    // A cue file to its end: whole records only, each after the first behind its timing record.
    bool whole() const { return cue.wellFormed && cue.rest.empty(); }
    std::string describe() const {
        if (!exists) return "no take file";
        return std::to_string(records()) + " whole records (" + std::to_string(leading) +
               " of them the console's first frames in order), then " + std::to_string(cue.rest.size()) +
               " bytes that make no record" + (cue.wellFormed ? "" : " and are no cut record either");
    }
};

Take readTake(const std::string &path) {
    Take take;
    struct stat st {};
    take.exists = ::stat(path.c_str(), &st) == 0;
    if (!take.exists) return take;
    take.cue = testsupport::splitCue(fileText(path));
    while (take.leading < take.cue.packets.size() &&
           take.cue.packets[take.leading] == frame(static_cast<int>(take.leading)))
        ++take.leading;
    return take;
}

// Where the node's frames part from frames 0..kept-1 of the show; "" when they do not.
std::string framesAgainst(const std::vector<int> &got, std::size_t kept) {
    std::size_t k = 0;
    while (k < got.size() && k < kept && got[k] == static_cast<int>(k)) ++k;
    if (k == kept && got.size() == kept) return "";
    std::string text = std::to_string(got.size()) + " frames for " + std::to_string(kept) + " records: the first " +
                       std::to_string(k) + " match, then ";
    if (k < got.size()) return text + "comes frame " + std::to_string(got[k]);
    return text + (k < kept ? "they end" : "more come");
}

// A timing record of 25 ms, as the recorder writes it.
Bytes timingRecord() {
    Bytes b = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0xFE, 0x00};
    const std::uint64_t delay = 25000000;
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(delay >> (8 * i)));
    return b;
}

class TakeCut : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_POWER_CUTS();
        ASSERT_TRUE(disk.format()) << disk.error();
    }

    // Runs the device program with args in the sandbox on the disk: its report
    // (an object with "error" when it failed, the sandbox's output among it).
    json device(const std::vector<std::string> &args, const std::string &role) {
        std::vector<std::string> command = {TAKE_DEVICE};
        command.insert(command.end(), args.begin(), args.end());
        const DeviceRun run = runDevice(disk, VOMIRA_SANDBOX_SCRIPT, VOMIRA_BUILD_DIR, command, 300s);
        json report = json::parse(run.report(role), nullptr, false);
        if (!report.is_object()) report = json{{"error", "no report"}};
        if (report.contains("error"))
            report["error"] = report["error"].get<std::string>() + "; sandbox exit " + std::to_string(run.exit) +
                              ", its output:\n" + run.log;
        return report;
    }
    // The power comes back: the device's disk starts on what the cut left.
    void powerBack() {
        ASSERT_TRUE(disk.powerOff()) << disk.error();
        ASSERT_TRUE(disk.powerOn()) << disk.error();
    }
    std::string takeFile() const { return disk.mountDir() + "/device/data/effects/1/" + kTake; }

    // GET /grabber/latest after the start names no recording, or the take with what
    // its whole records hold.
    static void expectLatestShows(const std::string &text, const Take &take) {
        const json latest = json::parse(text, nullptr, false);
        ASSERT_TRUE(latest.is_object()) << text;
        const std::string file = latest.value("filename", "");
        if (file != kTakePath) {
            EXPECT_EQ(file, "") << text;
            return;
        }
        std::set<int> universes;
        for (const Bytes &p : take.cue.packets) universes.insert(p[14] | (p[15] & 0x7F) << 8);
        EXPECT_EQ(latest.value("empty", true), take.records() == 0) << text;
        EXPECT_EQ(latest.value("uniceil", -2), universes.empty() ? -1 : *universes.rbegin()) << text;
        const auto listed = latest.value("universes", std::vector<int>{});
        EXPECT_EQ(std::set<int>(listed.begin(), listed.end()), universes) << text;
    }

    PowerCutDisk disk{POWER_CUT_DISK};
};

// ---- a cut while the take records ------------------------------------------------

struct During {
    const char *name;
    int pollMs; // when the poll marks the frames the recorder has handled
    friend void PrintTo(const During &d, std::ostream *os) { *os << d.name; }
};

class TakeCutWhileRecording : public TakeCut, public ::testing::WithParamInterface<During> {};

// The power goes a second and a sync's room after a poll's answer: every frame the
// recorder had handled by then is in the take, and nothing but the console's frames.
TEST_P(TakeCutWhileRecording, TakeHoldsEveryFrameHandledASecondBeforeTheCutAndNothingElse) {
    const json rec = device({"record", std::to_string(GetParam().pollMs)}, "record");
    ASSERT_FALSE(rec.contains("error")) << rec["error"].get<std::string>();
    ASSERT_TRUE(rec.value("cutDone", false));
    const auto handled = rec["poll"]["frames"].get<std::size_t>();
    const auto sent = rec["sent"].size();
    const double takeAge = (rec["cut"][0].get<double>() - rec["start"].get<double>()) / 1e9;
    const double sinceAnswer = (rec["cut"][0].get<double>() - rec["poll"]["answered"].get<double>()) / 1e9;
    ASSERT_GE(sinceAnswer, 1.0);

    powerBack();
    const json after = device({"after"}, "after");
    ASSERT_FALSE(after.contains("error")) << after["error"].get<std::string>();
    const Take take = readTake(takeFile());
    SCOPED_TRACE("cut " + std::to_string(takeAge) + " s into the take, " + std::to_string(sinceAnswer) +
                 " s after the poll's answer; " + std::to_string(sent) + " frames sent, " +
                 std::to_string(handled) + " handled before the poll, " + std::to_string(rec.value("drops", -1L)) +
                 " datagrams dropped by the kernel");
    ASSERT_TRUE(take.exists) << "a take started more than a second before the cut is gone";
    EXPECT_TRUE(take.whole()) << take.describe();
    EXPECT_EQ(take.leading, take.records()) << take.describe();
    EXPECT_GE(take.records(), handled) << take.describe();
    EXPECT_LE(take.records(), sent) << take.describe();
    expectLatestShows(after.value("latest", ""), take);
}

INSTANTIATE_TEST_SUITE_P(During, TakeCutWhileRecording,
                         ::testing::Values(During{"SoonAfterTheStart", 0}, During{"FourSecondsIn", 2500},
                                           During{"EightSecondsIn", 6500}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- what else a cut can leave behind the take's last whole record ----------------

struct Torn {
    const char *name;
    // The bytes behind the take's `kept` whole records.
    Bytes (*tail)(std::size_t kept);
    friend void PrintTo(const Torn &t, std::ostream *os) { *os << t.name; }
};

class TakeWithTornTail : public TakeCut, public ::testing::WithParamInterface<Torn> {};

// The card took the take's size before its last bytes, or its last record only in
// part: when the device starts again the take is cut back to its last whole record
// before anything reads it, so the file, the latest recording and the player show
// whole records only, and every one of them. (The kernel wrote the take back just
// before the cut, so that its whole records are there whatever the recorder synced.)
TEST_P(TakeWithTornTail, DeviceStartsWithTheTakeCutBackToItsLastWholeRecord) {
    const json rec = device({"record", "1500", "written-back"}, "record");
    ASSERT_FALSE(rec.contains("error")) << rec["error"].get<std::string>();
    ASSERT_TRUE(rec.value("cutDone", false));
    const auto handled = rec["poll"]["frames"].get<std::size_t>();

    powerBack();
    const Take left = readTake(takeFile());
    ASSERT_TRUE(left.exists) << "the take did not outlive the cut";
    ASSERT_GE(left.leading, handled) << left.describe();
    const std::size_t kept = left.leading;
    const Bytes tail = GetParam().tail(kept);
    {
        const int fd = ::open(takeFile().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
        ASSERT_EQ(::fsync(fd), 0);
        ::close(fd);
    }

    const json after = device({"after", "play"}, "after");
    ASSERT_FALSE(after.contains("error")) << after["error"].get<std::string>();
    const Take take = readTake(takeFile());
    EXPECT_TRUE(take.whole()) << take.describe();
    EXPECT_EQ(take.records(), kept) << take.describe();
    EXPECT_EQ(take.leading, take.records()) << take.describe();
    expectLatestShows(after.value("latest", ""), take);

    ASSERT_TRUE(after.value("forwarding", false)) << "the recorder did not answer the node's poll before the play";
    ASSERT_EQ(after.value("play", -1), 200) << after.dump();
    EXPECT_TRUE(after.value("ended", false)) << "the take did not play to its end";
    EXPECT_TRUE(after.value("fenced", false)) << "the recorder did not answer the poll after the show";
    EXPECT_EQ(framesAgainst(after.value("frames", std::vector<int>{}), kept), "")
        << "the node's frames against the take's records";
}

INSTANTIATE_TEST_SUITE_P(
    Tails, TakeWithTornTail,
    ::testing::Values(Torn{"SizeAheadOfItsBytes", [](std::size_t) { return Bytes(1800, 0); }},
                      Torn{"LastDatagramCut",
                           [](std::size_t kept) {
                               Bytes b = timingRecord();
                               const Bytes next = frame(static_cast<int>(kept));
                               b.insert(b.end(), next.begin(), next.begin() + 300);
                               return b;
                           }},
                      Torn{"TimingRecordWithoutItsDatagram", [](std::size_t) { return timingRecord(); }}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- a marker that a damaged card left naming no take ----------------------------

struct Named {
    const char *name;
    const char *named; // what the marker names, on the device; nullptr: the take, as the cut left it
    const char *kept;  // the file of the data directory whose bytes it must leave as they are
    friend void PrintTo(const Named &n, std::ostream *os) { *os << n.name; }
};

class TakeMarkerOnADamagedCard : public TakeCut, public ::testing::WithParamInterface<Named> {};

// A cut leaves the marker naming the torn take; the card may have damaged the marker so
// that it names another file. At the next start the server and then the recorder cut
// the take it names back to its last whole record, and touch nothing when it names
// anything but a take: each says so in one line, and the recorder drops the marker.
TEST_P(TakeMarkerOnADamagedCard, BothStartsCutOnlyATake) {
    const json rec = device({"record", "0"}, "record");
    ASSERT_FALSE(rec.contains("error")) << rec["error"].get<std::string>();
    ASSERT_TRUE(rec.value("cutDone", false));
    powerBack();

    const std::string data = disk.mountDir() + "/device/data";
    const std::string marker = data + "/.recording";
    const std::string markerText = fileText(marker);
    ASSERT_NE(markerText.find(" " + kTakePath + "\n"), std::string::npos) << markerText;
    // The take with a torn record behind its whole ones, and the files a damaged marker
    // may name: a state file, a link in the take's cuelist directory to it, a directory
    // with a take's name, a copy of the take among the copied cues.
    const Take left = readTake(takeFile());
    ASSERT_TRUE(left.exists) << "the take did not outlive the cut";
    const std::string whole = fileText(takeFile()).substr(0, [&] {
        std::size_t n = 0;
        for (std::size_t k = 0; k < left.leading; ++k) n += (k ? 18 : 0) + left.cue.packets[k].size();
        return n;
    }());
    Bytes tail = timingRecord();
    tail.resize(12);
    const std::string torn = whole + std::string(tail.begin(), tail.end());
    const auto put = [](const std::string &path, const std::string &bytes) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                        ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        return ok;
    };
    ASSERT_TRUE(put(takeFile(), torn));
    ASSERT_TRUE(put(data + "/cfg/frontend.json", R"({"FrontendModuleName":"zavereve"})"));
    ASSERT_EQ(::symlink("../../cfg/frontend.json", (data + "/effects/1/link").c_str()), 0);
    ASSERT_EQ(::mkdir((data + "/effects/1/old").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((data + "/cues/1").c_str(), 0755), 0);
    ASSERT_TRUE(put(data + "/cues/1/take", torn));
    const char *named = GetParam().named;
    if (named) {
        ASSERT_TRUE(put(marker, markerText.substr(0, markerText.find(' ')) + " " + named + "\n"));
    }
    ASSERT_TRUE(disk.syncAll());
    const std::string keptFile = data + "/" + GetParam().kept;
    const std::string keptBytes = fileText(keptFile);
    ASSERT_FALSE(keptBytes.empty()) << keptFile;
    const std::string syslog = disk.mountDir() + "/device/syslog.log";
    const std::size_t logFrom = fileText(syslog).size();

    const json after = device({"after"}, "after");
    ASSERT_FALSE(after.contains("error")) << after["error"].get<std::string>();
    EXPECT_EQ(::access(marker.c_str(), F_OK), -1) << "the recorder left the marker";
    std::vector<std::string> lines;
    {
        std::istringstream in(fileText(syslog).substr(logFrom));
        for (std::string l; std::getline(in, l);)
            if (l.find("[Grabber::RepairTakes]") != std::string::npos || l.find("[Dump::repair_takes]") != std::string::npos)
                lines.push_back(l);
    }
    std::string said;
    for (const auto &l : lines) said += "\n" + l;
    if (!named) {
        EXPECT_TRUE(fileText(takeFile()) == whole) << readTake(takeFile()).describe();
        EXPECT_TRUE(fileText(keptFile) == keptBytes) << keptFile << " was touched";
        ASSERT_EQ(lines.size(), 2u) << said;
        EXPECT_NE(lines[0].find("[Grabber::RepairTakes] Take " + kTakePath +
                                " left unfinished, cut back to its last whole record (" + std::to_string(whole.size()) +
                                " of " + std::to_string(torn.size()) + " bytes kept)"),
                  std::string::npos)
            << said;
        EXPECT_NE(lines[1].find("[Dump::repair_takes] Take " + kTakePath + " left unfinished is whole (" +
                                std::to_string(whole.size()) + " bytes)"),
                  std::string::npos)
            << said;
        return;
    }
    EXPECT_TRUE(fileText(keptFile) == keptBytes) << keptFile << " was touched: " << fileText(keptFile).size() << " of "
                                                 << keptBytes.size() << " bytes left";
    EXPECT_TRUE(fileText(takeFile()) == torn) << "the take the marker no longer names was touched";
    EXPECT_TRUE(fileText(data + "/cues/1/take") == torn) << "the copied cue was touched";
    struct stat st {};
    EXPECT_TRUE(::lstat((data + "/effects/1/link").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    EXPECT_TRUE(::stat((data + "/effects/1/old").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    ASSERT_EQ(lines.size(), 2u) << said;
    EXPECT_NE(lines[0].find("[Grabber::RepairTakes] The marker names " + std::string(named) +
                            ", which is no take: nothing touched"),
              std::string::npos)
        << said;
    EXPECT_NE(lines[1].find("[Dump::repair_takes] The marker names " + std::string(named) +
                            ", which is no take: dropped, nothing touched"),
              std::string::npos)
        << said;
}

INSTANTIATE_TEST_SUITE_P(
    Markers, TakeMarkerOnADamagedCard,
    ::testing::Values(Named{"TheTornTake", nullptr, "cfg/frontend.json"},
                      Named{"AStateFile", "/opt/vomira/data/cfg/frontend.json", "cfg/frontend.json"},
                      Named{"DotDotOutOfTheTakes", "/opt/vomira/data/effects/1/../../cfg/frontend.json",
                            "cfg/frontend.json"},
                      Named{"ALinkAmongTheTakes", "/opt/vomira/data/effects/1/link", "cfg/frontend.json"},
                      Named{"ADirectory", "/opt/vomira/data/effects/1/old", "cfg/frontend.json"},
                      Named{"ACueOutsideTheTakes", "/opt/vomira/data/cues/1/take", "cues/1/take"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- a cut right after an answer that reports the take ended ----------------------

struct Ended {
    const char *name;
    const char *by;      // the device program's way of ending the take
    const char *answer;  // what that answer must be
    int flushMs = 1000;  // how long each flush of the card takes
    // The flushes a stop may begin to wait for: the rest of the sync in flight when
    // it comes and the take's final sync, each one journal commit of ext4 (two flushes
    // of the disk), and one more that ext4 may add to a sync whose commit another made;
    // where a commit takes longer than ext4's 5 s commit interval, one commit of the
    // file system's own comes between them. (Before, a stop waited for every sync of
    // the take's start as well: 6 flushes at 1 s a flush, 8 at 1.5 s.)
    long stopFlushes = 5;
    friend void PrintTo(const Ended &e, std::ostream *os) { *os << e.name; }
};

class TakeEndedBeforeTheCut : public TakeCut, public ::testing::WithParamInterface<Ended> {};

// On a slow card (a second a flush, or more), the power goes right after the answer
// that reports the take ended: the take holds every frame the console sent, and no
// status or latest recording meanwhile answered as failed. The stop waits for no more
// than the sync in flight and the take's own.
TEST_P(TakeEndedBeforeTheCut, AnsweredEndLosesNothingOfTheTake) {
    const json end = device({"end", GetParam().by, std::to_string(GetParam().flushMs)}, "end");
    ASSERT_FALSE(end.contains("error")) << end["error"].get<std::string>();
    ASSERT_TRUE(end.value("cutDone", false));
    const std::string answer = end.value("answer", "");
    if (std::string(GetParam().answer) == "names the take")
        ASSERT_NE(answer.find("\"filename\": \"" + kTakePath + "\""), std::string::npos) << answer;
    else
        ASSERT_EQ(answer, GetParam().answer);
    const auto sent = end["sent"].size();
    EXPECT_EQ(end.value("failedGets", -1), 0) << "a status or latest recording answered as failed while the take ended";
    if (end.contains("stop")) {
        const json &stop = end["stop"];
        const long flushes = stop.value("flushesAfter", -1L) - stop.value("flushesBefore", 0L);
        std::printf("stop answered in %.1f s, %ld flushes of %d ms begun meanwhile\n",
                    stop.value("seconds", -1.0), flushes, GetParam().flushMs);
        EXPECT_GE(stop.value("flushesBefore", -1L), 0L) << stop.dump();
        EXPECT_LE(flushes, GetParam().stopFlushes) << "the stop waited for syncs its own made redundant: " << stop.dump();
    }

    powerBack();
    const json after = device({"after"}, "after");
    ASSERT_FALSE(after.contains("error")) << after["error"].get<std::string>();
    const Take take = readTake(takeFile());
    SCOPED_TRACE(std::to_string(end.value("drops", -1L)) + " datagrams dropped by the kernel");
    ASSERT_TRUE(take.exists) << "the ended take is gone";
    EXPECT_TRUE(take.whole()) << take.describe();
    EXPECT_EQ(take.leading, take.records()) << take.describe();
    EXPECT_EQ(take.records(), sent) << take.describe();
    expectLatestShows(after.value("latest", ""), take);
}

INSTANTIATE_TEST_SUITE_P(Ends, TakeEndedBeforeTheCut,
                         ::testing::Values(Ended{"StopRoute", "stop", "200"},
                                           Ended{"StartOfTheNextTake", "start", "200"},
                                           Ended{"RecordChannelThenStatusOff", "status", "off"},
                                           Ended{"RecordChannelThenLatestRecording", "latest", "names the take"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A one-second take stopped on cards whose flushes take 1.5 s and 4 s: the stop route
// answers 200 (the server's call to the recorder outlasts the card), and no later; at
// 4 s a flush the status and the latest recording answer while the take ends too.
INSTANTIATE_TEST_SUITE_P(SlowCard, TakeEndedBeforeTheCut,
                         ::testing::Values(Ended{"StopAtOneAndAHalfSecondsAFlush", "stop", "200", 1500},
                                           Ended{"StopAtFourSecondsAFlush", "stop", "200", 4000, 7},
                                           Ended{"StatusOffAtFourSecondsAFlush", "status", "off", 4000},
                                           Ended{"LatestRecordingAtFourSecondsAFlush", "latest", "names the take",
                                                 4000}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- a cut soon after the start on a slow card ------------------------------------

class TakeCutEarly : public TakeCut {};

// At 300 ms a flush the power goes 2.3 s into the take: the take's first bytes went to
// the card right after its marker, so it holds them.
TEST_F(TakeCutEarly, FirstBytesReachTheCardRightAfterTheMarker) {
    const json rec = device({"early", "300", "2300"}, "early");
    ASSERT_FALSE(rec.contains("error")) << rec["error"].get<std::string>();
    ASSERT_TRUE(rec.value("cutDone", false));
    const auto sent = rec["sent"].size();
    const double takeAge = (rec["cut"].get<double>() - rec["start"].get<double>()) / 1e9;

    powerBack();
    const json after = device({"after"}, "after");
    ASSERT_FALSE(after.contains("error")) << after["error"].get<std::string>();
    const Take take = readTake(takeFile());
    SCOPED_TRACE("cut " + std::to_string(takeAge) + " s into the take, " + std::to_string(sent) + " frames sent");
    ASSERT_TRUE(take.exists) << "the take is gone";
    EXPECT_TRUE(take.whole()) << take.describe();
    EXPECT_EQ(take.leading, take.records()) << take.describe();
    EXPECT_GE(take.records(), 1u) << "the take's first bytes did not reach the card: " << take.describe();
    expectLatestShows(after.value("latest", ""), take);
}

} // namespace
