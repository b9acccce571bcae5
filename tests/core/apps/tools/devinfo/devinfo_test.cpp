// devinfo on the device sandbox, against the real brand file and /serial.id.
#include "device_files.h"
#include "not_a_file.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Must match the program's output byte for byte, as the tests compare the whole text.
const std::string usage_body =
    "Valid arguments:\n"
    "--help (Prints help)\n"
    "--short-name (Prints short name)\n"
    "--long-name (Prints long name)\n"
    "--manufacturer (Prints manufacturer)\n"
    "--model (Prints model)\n"
    "--oem-id (Prints oem id)\n"
    "--manufacturer-id (Prints manufacturer id)\n"
    "--serial-number (Prints serial number)\n"
    "--modules (Prints modules)\n";

// The name is the argv[0] the program is expected to see, so the first line changes with the way
// it was started.
std::string usage(const std::string& name) { return "Usage: " + name + " <argument>\n" + usage_body; }

using testutil::set_brand;
using testutil::write_file;

testutil::Result devinfo(const std::vector<std::string>& args)
{
    return testutil::run(DEVINFO, args);
}

} // namespace

TEST(Devinfo, MisuseShowsUsage)
{
    set_brand(nullptr);
    // Just one argument that matches an option exactly is accepted. The rows cover none, two valid
    // ones, wrong case, an attached value, missing dashes, an empty string and a short form.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"--model", "--oem-id"}, {"--Model"}, {"--model=x"}, {"model"}, {""}, {"-h"},
    };
    for (const auto& args : cases) {
        const testutil::Result r = devinfo(args);
        // The quotes keep an empty argument visible in the failure message.
        std::string shown;
        for (const auto& a : args)
            shown += "'" + a + "' ";
        EXPECT_EQ(r.code, 1) << shown;
        EXPECT_EQ(r.out, usage(DEVINFO)) << shown;
    }
}

TEST(Devinfo, UsageNamesTheProgramAsInvoked)
{
    // The third parameter replaces argv[0], while DEVINFO still selects the binary that runs.
    testutil::Result r = testutil::run(DEVINFO, {}, "/usr/bin/identity");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, usage("/usr/bin/identity"));
    r = testutil::run(DEVINFO, {"--help"}, "devinfo");
    // An explicit --help prints the same text as misuse but counts as success, so only the exit
    // code tells them apart.
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, usage("devinfo"));
    // An empty argument vector falls back to the name devinfo.
    r = testutil::run(DEVINFO, {}, nullptr, true);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, usage("devinfo"));
}

TEST(Devinfo, PrintsBrandValues)
{
    // Ids print as at least four hex digits, and 12 gives 0x000c. Larger numbers keep their low 16
    // bits: 70000 - 65536 = 4464, which is 0x1170. A number given as a string is accepted too. A
    // key missing from a readable brand file gives an empty line, whereas a file that is not JSON
    // gives the built-in defaults.
    struct Case
    {
        // Content of the brand file; null means that there is none.
        const char* brand;
        const char* option;
        const char* out;
    } cases[] = {
        {nullptr, "--short-name", "Recorder\n"},
        {nullptr, "--long-name", "Vomira Show Recorder\n"},
        {nullptr, "--manufacturer", "Vomira\n"},
        {nullptr, "--model", "Q-500\n"},
        {nullptr, "--modules", "recorder\n"},
        {nullptr, "--oem-id", "0x00ff\n"},
        {nullptr, "--manufacturer-id", "0x7ff0\n"},
        {R"({"oem_id": 4660})", "--oem-id", "0x1234\n"},
        {R"({"oem_id": 0})", "--oem-id", "0x0000\n"},
        {R"({"oem_id": 12})", "--oem-id", "0x000c\n"},
        {R"({"manufacturer_id": "65535"})", "--manufacturer-id", "0xffff\n"},
        {R"({"manufacturer_id": 70000})", "--manufacturer-id", "0x1170\n"},
        {R"({"modules": ["recorder", "converter"]})", "--modules", "recorder|converter\n"},
        {R"({"short_name": "Hall A"})", "--model", "\n"},
        {R"({"short_name": "Hall A"})", "--short-name", "Hall A\n"},
        {R"({"long_name": "100% %s %n"})", "--long-name", "100% %s %n\n"},
        {R"({"manufacturer": "Lumi\u00e8re"})", "--manufacturer", "Lumi\xc3\xa8re\n"},
        {"not json", "--model", "Q-500\n"},
    };
    for (const Case& c : cases) {
        set_brand(c.brand);
        const testutil::Result r = devinfo({c.option});
        EXPECT_EQ(r.code, 0) << c.option << " with " << (c.brand ? c.brand : "no brand file");
        EXPECT_EQ(r.out, c.out) << c.option << " with " << (c.brand ? c.brand : "no brand file");
    }
    // Leaves no brand file behind for the tests that follow.
    set_brand(nullptr);
}

TEST(Devinfo, SerialNumber)
{
    // Just the first line counts, and the output ends in one newline whether or not the file has
    // one. An empty file gives an empty line, unlike a missing file, which gives "0".
    struct Case
    {
        const char* content;
        const char* out;
    } cases[] = {
        {"A1B2\nsecond\n", "A1B2\n"},
        {"A1B2", "A1B2\n"},
        {"", "\n"},
    };
    for (const Case& c : cases) {
        write_file("/serial.id", c.content);
        const testutil::Result r = devinfo({"--serial-number"});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, c.out) << c.content;
    }

    // Without /serial.id: take the sandbox's bind mount away (this is the last use).
    const testutil::Result gone = testutil::shell("umount /serial.id && rm -f /serial.id && test ! -e /serial.id");
    // Where the mount cannot be removed, the missing-file case cannot be set up, so the test is
    // skipped at this point; the cases above have already been checked.
    if (gone.code != 0)
        GTEST_SKIP() << "cannot remove /serial.id here";
    const testutil::Result r = devinfo({"--serial-number"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "0\n");
}

// A brand file or serial file that is not a regular file reads as one that cannot
// be opened: the built-in defaults and "0", at once also for a FIFO. Runs last,
// as /serial.id loses the sandbox's bind mount.
TEST(Devinfo, SourceThatIsNotAFileGivesTheDefaults)
{
    // The result is ignored because an earlier test may already have removed the mount and the
    // file.
    testutil::shell("umount /serial.id 2>/dev/null; rm -f /serial.id");
    // Both kinds of source are covered: the brand file with a text and a numeric option, and the
    // serial file.
    struct Source
    {
        const char* path;
        const char* option;
        const char* out;
    } sources[] = {
        {"/opt/vomira/data/cfg/brand.json", "--model", "Q-500\n"},
        {"/opt/vomira/data/cfg/brand.json", "--oem-id", "0x00ff\n"},
        {"/serial.id", "--serial-number", "0\n"},
    };
    for (const Source& s : sources) {
        for (const not_a_file::Case& k : not_a_file::kinds()) {
            SCOPED_TRACE(std::string(s.path) + " " + s.option + " as " + k.name);
            if (!not_a_file::plant(s.path, k.kind)) {
                ADD_FAILURE() << "cannot plant";
                continue;
            }
            // A reader that waits on the FIFO is ended by timeout (exit code 124).
            const testutil::Result r = testutil::run("/usr/bin/timeout", {"30", DEVINFO, s.option});
            // timeout passes on the exit code of devinfo when it ends in time, so 0 also proves
            // that the program did not hang.
            EXPECT_EQ(r.code, 0);
            EXPECT_EQ(r.out, s.out);
            // Clears the path before the next kind is planted there.
            not_a_file::remove(s.path);
        }
    }
}
