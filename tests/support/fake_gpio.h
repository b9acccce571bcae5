#pragma once
// The input service's buttons on a fake /sys/class/gpio inside the device sandbox: the
// SoC chip at base 512 and every button line at its resting level (the buttons rest
// high, the one on wiringPi pin 0 rests low). A test presses a button by writing its
// line's value file.

#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace testsupport {

constexpr int kGpioBase = 512;
// The wiringPi pins of the eleven buttons.
constexpr int kButtonPins[] = {8, 9, 7, 30, 21, 22, 10, 11, 31, 16, 0};

// The BCM line of a button's wiringPi pin (its header position); -1 for a pin without
// a button.
inline int gpioLine(int wpiPin) {
    switch (wpiPin) {
    case 8: return 2;
    case 9: return 3;
    case 7: return 4;
    case 30: return 0;
    case 21: return 5;
    case 22: return 6;
    case 10: return 8;
    case 11: return 7;
    case 31: return 1;
    case 16: return 15;
    case 0: return 17;
    }
    return -1;
}

inline std::string gpioValueFile(int wpiPin) {
    return "/sys/class/gpio/gpio" + std::to_string(kGpioBase + gpioLine(wpiPin)) + "/value";
}

// Builds the tree over whatever /sys/class/gpio holds.
inline void buildFakeGpio() {
    namespace fs = std::filesystem;
    const std::string root = "/sys/class/gpio";
    const auto put = [](const std::string &path, const char *text) { std::ofstream(path) << text; };
    fs::create_directories(root + "/gpiochip512");
    put(root + "/export", "");
    put(root + "/unexport", "");
    put(root + "/gpiochip512/base", "512\n");
    put(root + "/gpiochip512/label", "pinctrl-bcm2835\n");
    put(root + "/gpiochip512/ngpio", "54\n");
    for (int pin : kButtonPins) {
        const std::string d = root + "/gpio" + std::to_string(kGpioBase + gpioLine(pin));
        fs::create_directories(d);
        put(d + "/direction", "in\n");
        put(d + "/value", pin == 0 ? "0\n" : "1\n");
    }
}

// Presses or releases the button; false when its value file cannot be written.
inline bool setFakeButton(int wpiPin, bool pressed) {
    const char c = (wpiPin == 0) == pressed ? '1' : '0';
    const int fd = ::open(gpioValueFile(wpiPin).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // One byte in place: the reader never sees an empty file.
    const bool written = ::pwrite(fd, &c, 1, 0) == 1;
    ::close(fd);
    return written;
}

} // namespace testsupport
