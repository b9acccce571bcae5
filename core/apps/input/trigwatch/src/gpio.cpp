#include "gpio.h"

#include <corvid/logger.h>
#include <corvid/regular_file.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace gpio {

namespace {

// wiringPi pin -> BCM line on the 40-pin header of board revision 2 and later
// (pins 17 to 20 sat on the P5 pad of the old boards and are not carried).
constexpr int kBcm[32] = {
    17, 18, 27, 22, 23, 24, 25, 4,  // 0..7
    2,  3,  8,  7,  10, 9,  11, 14, // 8..15
    15, -1, -1, -1, -1, 5,  6,  13, // 16..23
    19, 26, 12, 16, 20, 21, 0,  1,  // 24..31
};

long long monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(unsigned int ms)
{
    timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR)
        req = rem;
}

bool exists(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

bool read_text(const std::string& path, std::string& text)
{
    return corvid::read_line(path, text);
}

bool read_int(const std::string& path, int& value)
{
    std::string text;
    if (!read_text(path, text) || text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || v < 0 || v > 1000000)
        return false;
    value = static_cast<int>(v);
    return true;
}

// sysfs attribute writes go in one write() call, as the kernel expects (the
// truncation, harmless on sysfs, keeps plain files right).
bool write_text(const std::string& path, const std::string& text)
{
    int fd = corvid::open_regular(path, O_WRONLY | O_TRUNC);
    if (fd < 0)
        return false;
    ssize_t n = ::write(fd, text.data(), text.size());
    bool ok = n == static_cast<ssize_t>(text.size());
    if (::close(fd) != 0)
        ok = false;
    return ok;
}

bool is_soc_label(const std::string& label)
{
    static const char* const known[] = {"pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-bcm2712",
                                        "pinctrl-rp1", "bcm2835_gpio", "raspberrypi-gpio"};
    for (const char* k : known)
        if (label == k)
            return true;
    return false;
}

std::unique_ptr<Backend>& backend_slot()
{
    static std::unique_ptr<Backend> backend;
    return backend;
}

Backend& backend()
{
    auto& b = backend_slot();
    if (!b)
        b = std::make_unique<SysfsBackend>();
    return *b;
}

} // namespace

int bcm_line(int pin)
{
    if (pin < 0 || pin >= 32)
        return -1;
    return kBcm[pin];
}

SysfsBackend::SysfsBackend(std::string root) : root_(std::move(root)) {}

SysfsBackend::~SysfsBackend()
{
    for (Line& l : lines_)
        if (l.fd >= 0)
            ::close(l.fd);
}

int SysfsBackend::setup()
{
    if (!exists(root_ + "/export"))
        return -1;

    // The header's lines belong to the SoC's controller; pick it by its label and,
    // failing that, take the lowest-based chip large enough for the header.
    struct Chip { int base; int ngpio; bool soc; };
    std::vector<Chip> chips;
    if (DIR* d = ::opendir(root_.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (std::strncmp(e->d_name, "gpiochip", 8) != 0)
                continue;
            std::string dir = root_ + "/" + e->d_name;
            Chip c{};
            if (!read_int(dir + "/base", c.base))
                continue;
            if (!read_int(dir + "/ngpio", c.ngpio))
                c.ngpio = 54;
            std::string label;
            read_text(dir + "/label", label);
            c.soc = is_soc_label(label);
            chips.push_back(c);
        }
        ::closedir(d);
    }
    const Chip* best = nullptr;
    for (const Chip& c : chips) {
        if (c.ngpio < 28)
            continue;
        if (!best || (c.soc && !best->soc) || (c.soc == best->soc && c.base < best->base))
            best = &c;
    }
    if (!best)
        return -1;
    base_ = best->base;
    start_ms_ = monotonic_ms();
    return 0;
}

bool SysfsBackend::open_line(int pin, int mode)
{
    Line& l = lines_[pin];
    if (l.fd >= 0) {
        ::close(l.fd);
        l.fd = -1;
    }
    l.ready = false;
    const int number = base_ + bcm_line(pin);
    const std::string dir = root_ + "/gpio" + std::to_string(number);
    // The kernel makes the directory at once; udev may still be adjusting it. A
    // refused export (a line claimed by a driver) is not waited for, or each such
    // line would hold up the start-up for a second.
    if (!exists(dir) && write_text(root_ + "/export", std::to_string(number))) {
        for (int i = 0; i < 100 && !exists(dir + "/value"); ++i)
            sleep_ms(10);
    }
    write_text(dir + "/direction", mode == OUTPUT ? "out" : "in");
    l.fd = corvid::open_regular(dir + "/value", mode == OUTPUT ? O_RDWR : O_RDONLY);
    l.ready = l.fd >= 0;
    return l.ready;
}

void SysfsBackend::pin_mode(int pin, int mode)
{
    if (base_ < 0 || bcm_line(pin) < 0)
        return;
    lines_[pin].mode = mode;
    if (!open_line(pin, mode))
        CORVID_LOG(-1, "[gpio::pinMode] GPIO pin %d (line %d) not available", pin,
                   base_ + bcm_line(pin));
}

void SysfsBackend::digital_write(int pin, int value)
{
    if (bcm_line(pin) < 0)
        return;
    Line& l = lines_[pin];
    l.level = value ? HIGH : LOW;
    // On an input line the write only names its resting level, which a line that
    // cannot be read then reports; the hardware latch has no effect in input mode.
    if (l.mode == OUTPUT && l.fd >= 0) {
        const char c = value ? '1' : '0';
        if (::pwrite(l.fd, &c, 1, 0) != 1)
            CORVID_LOG(-1, "[gpio::digitalWrite] write of pin %d failed: %s", pin,
                       std::strerror(errno));
    }
}

int SysfsBackend::digital_read(int pin)
{
    if (bcm_line(pin) < 0)
        return LOW;
    Line& l = lines_[pin];
    if (l.fd >= 0) {
        char buf[4];
        ssize_t n = ::pread(l.fd, buf, sizeof buf, 0);
        if (n > 0 && (buf[0] == '0' || buf[0] == '1'))
            l.level = buf[0] == '1' ? HIGH : LOW;
    }
    return l.level;
}

void SysfsBackend::delay(unsigned int ms)
{
    sleep_ms(ms);
}

unsigned int SysfsBackend::millis()
{
    return static_cast<unsigned int>(monotonic_ms() - start_ms_);
}

void set_backend(std::unique_ptr<Backend> b)
{
    backend_slot() = std::move(b);
}

int wiringPiSetup() { return backend().setup(); }
void pinMode(int pin, int mode) { backend().pin_mode(pin, mode); }
void digitalWrite(int pin, int value) { backend().digital_write(pin, value); }
int digitalRead(int pin) { return backend().digital_read(pin); }
void delay(unsigned int ms) { backend().delay(ms); }
unsigned int millis() { return backend().millis(); }

} // namespace gpio
