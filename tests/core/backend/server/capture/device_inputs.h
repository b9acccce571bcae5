#pragma once

// The input service's devices in the sandbox: a fake /sys/class/gpio (chip base
// 512; the buttons rest high, pin 0 rests low) built before the service starts,
// and button presses written into it.

#include "server_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace capturetest {

// wiringPi pin -> BCM line of the buttons.
inline int gpioLine(int pin) {
    switch (pin) {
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
    default: return 17; // pin 0
    }
}

inline void buildGpio() {
    namespace fs = std::filesystem;
    const std::string root = "/sys/class/gpio";
    fs::create_directories(root + "/gpiochip512");
    vxtest::writeFile(root + "/export", "");
    vxtest::writeFile(root + "/unexport", "");
    vxtest::writeFile(root + "/gpiochip512/base", "512\n");
    vxtest::writeFile(root + "/gpiochip512/label", "pinctrl-bcm2835\n");
    vxtest::writeFile(root + "/gpiochip512/ngpio", "54\n");
    for (int pin : {8, 9, 7, 30, 21, 22, 10, 11, 31, 16, 0}) {
        const std::string d = root + "/gpio" + std::to_string(512 + gpioLine(pin));
        fs::create_directories(d);
        vxtest::writeFile(d + "/direction", "in\n");
        vxtest::writeFile(d + "/value", pin == 0 ? "0\n" : "1\n");
    }
}

inline void setButton(int pin, bool pressed) {
    const std::string v = "/sys/class/gpio/gpio" + std::to_string(512 + gpioLine(pin)) + "/value";
    const char c = (pin == 0) == pressed ? '1' : '0';
    int fd = ::open(v.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // One byte in place: the reader never sees an empty file.
    ASSERT_EQ(::pwrite(fd, &c, 1, 0), 1);
    ::close(fd);
}

} // namespace capturetest
