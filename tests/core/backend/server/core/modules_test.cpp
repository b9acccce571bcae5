// Modules (brand file and module choice), Config and Status files.

#include "config.h"
#include "modules.h"
#include "status.h"
#include "util/app.h"
#include "util/files.h"
#include "util/timezone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The brand file the server writes when none exists, byte for byte.
const char *const kDefaultBrand =
    "\n\t{\n"
    "\t\t\"short_name\": \"Recorder\",\n"
    "\t\t\"long_name\": \"Vomira Show Recorder\",\n"
    "\t\t\"manufacturer\": \"Vomira\",\n"
    "\t\t\"model\": \"Q-500\",\n"
    "\t\t\"oem_id\": 255,\n"
    "\t\t\"manufacturer_id\": 32752,\n"
    "\t\t\"modules\": [\n"
    "\t\t\t\"recorder\"\n"
    "\t\t]\n"
    "\t}";

// Gives each test its own directory under /tmp with an empty cfg inside, and removes it
// afterwards. The helpers take paths relative to that directory, so "cfg/brand.json" in a test
// names the file the code under test reads and writes.
class DataDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vx-modules-XXXXXX";
        // mkdtemp fills in the X's in place, so the template must be a writable array and not a
        // string literal.
        dir_ = ::mkdtemp(tmpl);
        ::mkdir((dir_ + "/cfg").c_str(), 0755);
        // Modules is given no path in these tests. It finds cfg/brand.json through this setting,
        // so this must run before any Load.
        vx::app::setDirs(dir_, "/tmp", "/tmp");
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string read(const std::string &rel) {
        std::string s;
        vx::files::read(dir_ + "/" + rel, s);
        return s;
    }
    // The stream is a temporary: it truncates the old file, and is flushed and closed when the
    // statement ends, so the code under test can read the text at once.
    void write(const std::string &rel, const std::string &text) { std::ofstream(dir_ + "/" + rel) << text; }
    mode_t mode(const std::string &rel) {
        // Zeroed, so that a stat that fails and leaves it untouched reads as mode 0, which no test
        // here expects.
        struct stat st {};
        ::stat((dir_ + "/" + rel).c_str(), &st);
        // Drops the file type bits: a regular file's 0100644 becomes 0644.
        return st.st_mode & 0777;
    }
    std::string dir_;
};

TEST_F(DataDir, MissingBrandFileIsWrittenWithDefaultsAndSelectsTheRecorder) {
    vx::http::Router api;
    vx::Modules m(api, nullptr, nullptr);
    ASSERT_TRUE(m.Load().ok());
    EXPECT_EQ(read("cfg/brand.json"), kDefaultBrand);
    EXPECT_TRUE(m.isRecorder());
    EXPECT_FALSE(m.isConverter());
    EXPECT_EQ(m.ShortName(), "Recorder");
    EXPECT_NE(m.GetPlayer(), nullptr); // the recorder module brings the player control
    ASSERT_NE(m.status(), nullptr);
}

// The brand file's 0666 and the cfg directory's 0755 are creation modes: the
// process's file-creation mask applies to them.
TEST_F(DataDir, BrandFileAndDirectoryModesFollowTheUmask) {
    // Each expected mode is the creation mode with the mask's bits cleared. For mask 027, 0666
    // gives 0640 and 0755 gives 0750. With mask 0 the directory is still 0755, as that is what is
    // asked for.
    const struct {
        mode_t umask, file, dir;
    } cases[] = {{022, 0644, 0755}, {027, 0640, 0750}, {077, 0600, 0700}, {0, 0666, 0755}};
    // umask can only be read by setting it, so this call both fixes a known mask and fetches the
    // old one for the end of the test.
    const mode_t saved = ::umask(022);
    for (const auto &c : cases) {
        // The trace prints the mask in decimal: 027 appears as 23.
        SCOPED_TRACE(c.umask);
        // SetUp has already made cfg. Unless it is removed here, Load would find it and the
        // directory's mode would say nothing about the mask.
        std::system(("rm -rf '" + dir_ + "/cfg'").c_str());
        ::umask(c.umask);
        vx::http::Router api;
        vx::Modules m(api, nullptr, nullptr);
        // Load does the creating, so it must run while the case's mask is in force. The usual mask
        // returns before the checks.
        const vx::Error e = m.Load();
        ::umask(022);
        ASSERT_TRUE(e.ok()) << e.message();
        EXPECT_EQ(read("cfg/brand.json"), kDefaultBrand);
        EXPECT_EQ(mode("cfg/brand.json"), c.file);
        EXPECT_EQ(mode("cfg"), c.dir);
        // The first start loads the recorder module like every later one.
        EXPECT_TRUE(m.isRecorder());
    }
    ::umask(saved);
}

TEST_F(DataDir, ModuleChoice) {
    struct Case {
        const char *brand;
        bool ok, recorder, converter;
    };
    // Keys match in any case ("MODULES"), but module names do not: "Recorder" loads neither
    // module, yet Load succeeds. An empty or absent list selects the recorder. A value of the
    // wrong type or broken JSON makes Load fail with no module chosen.
    const Case cases[] = {
        {R"({"modules":["converter"]})", true, false, true},
        {R"({"modules":["recorder","converter"]})", true, true, true},
        {R"({"modules":["Recorder"]})", true, false, false},
        {R"({"modules":[]})", true, true, false},
        {R"({"short_name":"X"})", true, true, false},
        {R"({"MODULES":["converter"],"Short_Name":"Y"})", true, false, true},
        {R"({"modules":"recorder"})", false, false, false},
        {R"({not json)", false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.brand);
        write("cfg/brand.json", c.brand);
        vx::http::Router api;
        // A new object for each brand file, so no choice carries over from the case before.
        vx::Modules m(api, nullptr, nullptr);
        EXPECT_EQ(m.Load().ok(), c.ok);
        EXPECT_EQ(m.isRecorder(), c.recorder);
        EXPECT_EQ(m.isConverter(), c.converter);
        EXPECT_EQ(read("cfg/brand.json"), c.brand); // never rewritten
    }
}

TEST_F(DataDir, MissingTriggerOptionsAreLoggedByTheRecorderModule) {
    const std::string line = "[Modules::LoadRecorderComponents] Triggering options not found";
    struct Case {
        const char *brand;
        bool logged;
    };
    // An empty options list counts as missing, and the key matches in any case. The converter-only
    // case shows that the message belongs to loading the recorder, not to reading the brand file.
    const Case cases[] = {
        {R"({"modules":["recorder"]})", true},
        {R"({"modules":["recorder"],"options":[]})", true},
        {R"({"modules":["recorder"],"Options":["gpio"]})", false},
        {R"({"modules":["converter"]})", false}, // no recorder components at all
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.brand);
        write("cfg/brand.json", c.brand);
        vx::http::Router api;
        vx::Modules m(api, nullptr, nullptr);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(m.Load().ok());
        const std::string log = testing::internal::GetCapturedStderr();
        // Looks for the line anywhere in the captured text, so other log output does not matter.
        EXPECT_EQ(log.find(line) != std::string::npos, c.logged) << log;
    }
}

TEST_F(DataDir, BrandFileThatCannotBeCreatedLoadsNothing) {
    // A dangling link where the cfg directory belongs: neither can be made.
    std::system(("rm -rf '" + dir_ + "/cfg'").c_str());
    // mkdir fails because the name is taken by the link, and creating a file below it fails
    // because the link's target does not exist.
    ASSERT_EQ(::symlink((dir_ + "/missing/cfg").c_str(), (dir_ + "/cfg").c_str()), 0);
    vx::http::Router api;
    vx::Modules m(api, nullptr, nullptr);
    // An Error is true when it holds a failure, the reverse of ok().
    EXPECT_TRUE(m.Load());
    EXPECT_FALSE(m.isRecorder());
}

TEST_F(DataDir, ConfigLoadKeepsDefaultsAndExportsTheZone) {
    // A known zone that differs from the default "Europe/Riga", so an unwanted export would show.
    vx::tz::set("UTC");
    vx::Config missing(dir_ + "/cfg/frontend.json");
    EXPECT_TRUE(missing.Load());
    EXPECT_EQ(vx::tz::get(), "UTC"); // left alone without a file

    // The key is in lower case and there is no time zone: the name must still be found, and the
    // default zone must be both kept and exported.
    write("cfg/frontend.json", R"({"frontendmodulename":"other"})");
    vx::Config c(dir_ + "/cfg/frontend.json");
    ASSERT_TRUE(c.Load().ok());
    EXPECT_EQ(c.FrontendModuleName(), "other");
    EXPECT_EQ(c.TimeZone(), "Europe/Riga");
    EXPECT_EQ(vx::tz::get(), "Europe/Riga");

    // A number where a string belongs: Load fails and must not export a zone, so the UTC set next
    // has to survive.
    write("cfg/frontend.json", R"({"TimeZone":5})");
    vx::tz::set("UTC");
    EXPECT_TRUE(c.Load());
    EXPECT_EQ(vx::tz::get(), "UTC");

    // The object still holds "other" from the earlier successful load, which is why Save writes
    // that name although the last Load failed. Saved keys have their fixed spelling, whatever the
    // file used before.
    c.SetTimeZone("Asia/Tokyo");
    ASSERT_TRUE(c.Save().ok());
    EXPECT_EQ(read("cfg/frontend.json"), R"({"FrontendModuleName":"other","TimeZone":"Asia/Tokyo"})");
    EXPECT_EQ(mode("cfg/frontend.json"), 0644u);
}

TEST_F(DataDir, StatusFile) {
    vx::Status s(dir_ + "/cfg/status.json");
    ASSERT_TRUE(s.Load().ok()); // missing: defaults
    EXPECT_EQ(s.Renderer(), "");
    EXPECT_EQ(s.UpdateUID(), 0);
    // The setter writes the file itself; there is no separate save step.
    ASSERT_TRUE(s.SetRenderer("main").ok());
    EXPECT_EQ(read("cfg/status.json"), R"({"UpdateUID":0,"Renderer":"main"})");
    EXPECT_EQ(mode("cfg/status.json"), 0644u);

    write("cfg/status.json", R"({"updateuid":12,"renderer":"second"})");
    vx::Status t(dir_ + "/cfg/status.json");
    ASSERT_TRUE(t.Load().ok());
    EXPECT_EQ(t.UpdateUID(), 12);
    EXPECT_EQ(t.Renderer(), "second");

    write("cfg/status.json", "{broken");
    vx::Status u(dir_ + "/cfg/status.json");
    EXPECT_TRUE(u.Load());

    // With cfg gone the status file cannot be written, so SetRenderer has to report an error.
    std::system(("rm -rf '" + dir_ + "/cfg'").c_str());
    vx::Error e = t.SetRenderer("third");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "Can't update status");
    // The new value stays in memory although the write failed, so the object and the file can
    // differ after an error.
    EXPECT_EQ(t.Renderer(), "third");
}

} // namespace
