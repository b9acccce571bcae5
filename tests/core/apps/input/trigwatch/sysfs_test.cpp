// The board backend of the GPIO layer against a fake sysfs tree in a temporary
// directory, and the factory-restore marker writer.
#include "GpioReader.h"
#include "GpioTrigger.h"
#include "gpio.h"
#include "not_a_file.h"
#include "system.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened also gives an empty string, so a comparison with "" proves an empty
// file only where the test has created that file first.
std::string slurp(const fs::path& p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The parent directories are made first because ofstream creates only the file itself. Old content
// is truncated, and the temporary stream closes at the end of its statement, so the text is on
// disk before the next call looks at it.
void put(const fs::path& p, const std::string& text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// Overwrites the first byte in place, as the kernel's value file behaves.
void set_level(const fs::path& value, char c)
{
    // Opened without O_CREAT or O_TRUNC: a missing value file fails the assertion, and the newline
    // after the level stays in place.
    int fd = ::open(value.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &c, 1, 0), 1);
    ::close(fd);
}

class TempDir : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/trigwatch-test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    // A chip with its base, label and size.
    void chip(const std::string& name, int base, const std::string& label, int ngpio)
    {
        put(dir / name / "base", std::to_string(base) + "\n");
        put(dir / name / "label", label + "\n");
        put(dir / name / "ngpio", std::to_string(ngpio) + "\n");
    }
    // The line starts as an output, so a later "in" can only come from the backend under test.
    void line(int number, char level)
    {
        put(dir / ("gpio" + std::to_string(number)) / "direction", "out\n");
        put(dir / ("gpio" + std::to_string(number)) / "value", std::string(1, level) + "\n");
    }

    fs::path dir;
};

using Sysfs = TempDir;

TEST_F(Sysfs, SetupFindsTheSocChip)
{
    struct Chip { const char* name; int base; const char* label; int ngpio; };
    // A base of -1 stands for a setup that must fail. In the mixed case a matching label beats the
    // lower base 0. In the last case no label matches: base 0 has only 4 lines and is passed over,
    // and 100 wins over 200 although it is listed later.
    struct Case { const char* name; std::vector<Chip> chips; bool with_export; int base; };
    const Case cases[] = {
        {"no interface", {}, false, -1},
        {"no chip", {}, true, -1},
        {"SoC chip among others",
         {{"gpiochip0", 0, "i2c-expander", 8}, {"gpiochip512", 512, "pinctrl-bcm2835", 54},
          {"gpiochip570", 570, "raspberrypi-exp-gpio", 8}},
         true, 512},
        {"Pi 4 label", {{"gpiochip504", 504, "pinctrl-bcm2711", 58}}, true, 504},
        {"unknown labels: the lowest large chip",
         {{"gpiochip0", 0, "tiny", 4}, {"gpiochip200", 200, "b", 32}, {"gpiochip100", 100, "a", 32}},
         true, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share the fixture's directory, so chips left from the case before would change
        // which one setup picks.
        fs::remove_all(dir);
        fs::create_directories(dir);
        if (c.with_export)
            put(dir / "export", "");
        for (const Chip& k : c.chips)
            chip(k.name, k.base, k.label, k.ngpio);
        gpio::SysfsBackend b(dir.string());
        EXPECT_EQ(b.setup(), c.base < 0 ? -1 : 0);
        if (c.base >= 0) {
            EXPECT_EQ(b.base(), c.base);
        }
    }
}

// The buttons' wiringPi pins sit on these header positions (BCM lines):
// 8 -> pin 3 (BCM 2), 9 -> pin 5 (BCM 3), 7 -> pin 7 (BCM 4), 30 -> pin 27 (BCM 0),
// 21 -> pin 29 (BCM 5), 22 -> pin 31 (BCM 6), 10 -> pin 24 (BCM 8), 11 -> pin 26 (BCM 7),
// 31 -> pin 28 (BCM 1), 16 -> pin 10 (BCM 15), 0 -> pin 11 (BCM 17).
TEST_F(Sysfs, ButtonsMapToTheirHeaderLines)
{
    const std::pair<int, int> bcm[] = {{8, 2},  {9, 3},  {7, 4},   {30, 0}, {21, 5}, {22, 6},
                                       {10, 8}, {11, 7}, {31, 1}, {16, 15}, {0, 17}};
    put(dir / "export", "");
    chip("gpiochip512", 512, "pinctrl-bcm2835", 54);
    // A line's number is the chip base plus the BCM line, so wiringPi pin 8 is gpio514 here. Pin 0
    // starts low and the others high.
    for (const auto& p : bcm)
        line(512 + p.second, p.first == 0 ? '0' : '1');
    // The backend is global to the gpio functions, so the test puts it back to nullptr before the
    // fixture deletes the tree. The inner block ends the reader's life while this backend is still
    // installed.
    gpio::set_backend(std::make_unique<gpio::SysfsBackend>(dir.string()));
    {
        GpioReader reader;
        ASSERT_TRUE(reader.configure(GpioTrigger::buttons()));
        for (const auto& p : bcm) {
            const fs::path d = dir / ("gpio" + std::to_string(512 + p.second));
            // The exact match also shows that the old text was replaced as a whole: "in" written
            // over "out\n" without truncation would leave "int\n".
            EXPECT_EQ(slurp(d / "direction"), "in") << "wiringPi pin " << p.first;
            EXPECT_EQ(gpio::digitalRead(p.first), p.first == 0 ? 0 : 1);
            // The level is flipped after a first read, so the second read passes only if the value
            // file is read again and not remembered.
            set_level(d / "value", p.first == 0 ? '1' : '0');
            EXPECT_EQ(gpio::digitalRead(p.first), p.first == 0 ? 1 : 0) << "wiringPi pin " << p.first;
        }
        EXPECT_EQ(slurp(dir / "export"), "") << "existing lines are not exported again";
    }
    gpio::set_backend(nullptr);
}

TEST_F(Sysfs, MissingLineIsExportedAndReadsItsRestingLevel)
{
    put(dir / "export", "");
    chip("gpiochip0", 0, "pinctrl-bcm2835", 54);
    gpio::SysfsBackend b(dir.string());
    ASSERT_EQ(b.setup(), 0);
    b.pin_mode(8, gpio::INPUT); // BCM 2: no gpio2 directory in this tree
    // With base 0 the number written is the BCM line itself, without a newline. The export file
    // here is a plain file that nobody acts on, so gpio2 still does not appear and the reads below
    // have no value file to use.
    EXPECT_EQ(slurp(dir / "export"), "2");
    // For a line that is not available, the written level becomes its resting level, which
    // digital_read then returns. Both levels are tried so that a fixed answer cannot pass.
    b.digital_write(8, gpio::HIGH);
    EXPECT_EQ(b.digital_read(8), gpio::HIGH);
    b.digital_write(8, gpio::LOW);
    EXPECT_EQ(b.digital_read(8), gpio::LOW);
    EXPECT_EQ(b.digital_read(17), gpio::LOW) << "a pin the header does not carry";
}

// An attribute that is not a regular file is one that cannot be read or
// written: the chip is passed over, the line reads its resting level, and
// nothing waits on a FIFO.
TEST_F(Sysfs, AttributeThatIsNotAFileIsUnavailable)
{
    struct Case
    {
        const char* attribute;
        bool line_dir;   // gpio2's directory is there
        bool chip_found;
        bool link_is_absence; // a dangling link stands for no interface at all
    } cases[] = {
        {"gpiochip0/base", true, false, false},
        {"gpio2/value", true, true, false},
        {"export", false, true, true},
    };
    for (const Case& c : cases) {
        for (const not_a_file::Case& k : not_a_file::kinds()) {
            SCOPED_TRACE(std::string(c.attribute) + " as " + k.name);
            // The tree is rebuilt for each pair of attribute and kind, so that only one attribute
            // at a time is not a regular file.
            fs::remove_all(dir);
            put(dir / "export", "");
            chip("gpiochip0", 0, "pinctrl-bcm2835", 54);
            if (c.line_dir)
                line(2, '1');
            const std::string path = (dir / c.attribute).string();
            ASSERT_TRUE(not_a_file::plant(path, k.kind));
            gpio::SysfsBackend b(dir.string());
            int setup = 0;
            int high = -1;
            int low = -1;
            EXPECT_TRUE(not_a_file::returns_in_time(
                [&] {
                    setup = b.setup();
                    // Without a chip there is no line to address, so the pin calls are skipped,
                    // and high and low are not checked below.
                    if (setup != 0)
                        return;
                    b.pin_mode(8, gpio::INPUT); // BCM 2
                    b.digital_write(8, gpio::HIGH);
                    high = b.digital_read(8);
                    b.digital_write(8, gpio::LOW);
                    low = b.digital_read(8);
                },
                {path}));
            // For example, export as a dangling link gives found = false and setup must return -1,
            // while export as any other kind still gives 0 and the line falls back to its resting
            // level.
            const bool found = c.chip_found && !(c.link_is_absence && k.kind == not_a_file::Kind::DanglingLink);
            EXPECT_EQ(setup, found ? 0 : -1);
            if (found) {
                EXPECT_EQ(high, gpio::HIGH);
                EXPECT_EQ(low, gpio::LOW);
            }
        }
    }
}

TEST(GpioMap, HeaderTable)
{
    // Spot checks against the board's header: the pins off the header and a few others.
    EXPECT_EQ(gpio::bcm_line(2), 27);
    EXPECT_EQ(gpio::bcm_line(12), 10);
    EXPECT_EQ(gpio::bcm_line(29), 21);
    // The values -1 and 32 lie outside the pin range, and 17 to 20 are a gap within it. Each must
    // give -1, not a neighbour's line.
    for (int pin : {-1, 17, 18, 19, 20, 32})
        EXPECT_EQ(gpio::bcm_line(pin), -1) << pin;
}

using Marker = TempDir;

TEST_F(Marker, WritesRebootAndANewline)
{
    const fs::path m = dir / "restore_default_settings";
    ASSERT_TRUE(corvid::detail::write_restore_marker(m.c_str()));
    EXPECT_EQ(slurp(m), "Reboot\n");
    EXPECT_EQ(fs::status(m).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    // The older text is longer than the marker, so a writer that did not truncate would leave its
    // tail behind "Reboot\n".
    put(m, "an older and longer content\n");
    ASSERT_TRUE(corvid::detail::write_restore_marker(m.c_str()));
    EXPECT_EQ(slurp(m), "Reboot\n");
}

TEST_F(Marker, RefusesWhatIsNotARegularFile)
{
    const fs::path target = dir / "target";
    put(target, "keep\n");
    const fs::path link = dir / "link";
    fs::create_symlink(target, link);
    const fs::path fifo = dir / "fifo";
    // The FIFO has no reader, so a plain blocking open for writing would hang the test here
    // instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const fs::path sub = dir / "sub";
    fs::create_directories(sub);

    // The link is refused although its target is a regular file, and the last path shows that a
    // missing parent directory is not created.
    for (const fs::path& p : {link, fifo, sub, dir / "missing" / "marker"})
        EXPECT_FALSE(corvid::detail::write_restore_marker(p.c_str())) << p;
    // The unchanged target shows that the link was not written through before the refusal.
    EXPECT_EQ(slurp(target), "keep\n");
}

} // namespace
