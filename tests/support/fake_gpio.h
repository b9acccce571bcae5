#pragma once
// The input service's buttons on a fake /sys/class/gpio inside the device sandbox: the
// SoC chip at base 512 and every button line at its resting level (the buttons rest
// high, the one on wiringPi pin 0 rests low). A test presses a button by writing its
// line's value file.

#include "support/processes.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

// A press the input service cannot miss: the button is held until the service's
// GPIO reader has read its lines three times over. The reader samples the lines
// one after the other with a millisecond's pause between them, so a busy machine
// can stretch one round past any fixed hold (hundreds of milliseconds at a load
// of 45 on 8 cores). The reader is the thread of the service that reads most: it
// polls all the time, the others read only when something arrives. False when
// the button cannot be written or the reader makes no progress in 60 s.
inline bool pressFakeButton(int wpiPin, const std::string &service = "trigwatch") {
    const pid_t pid = onlyPidOf(service);
    if (pid < 0 || !setFakeButton(wpiPin, true)) return false;
    const auto busiest = [pid] {
        auto calls = readCallsByThread(pid);
        auto it = std::max_element(calls.begin(), calls.end(),
                                   [](const auto &a, const auto &b) { return a.second < b.second; });
        return it == calls.end() ? std::make_pair(pid_t(-1), 0LL) : std::make_pair(it->first, it->second);
    };
    const auto start = busiest();
    const long long rounds = 3 * static_cast<long long>(std::size(kButtonPins));
    bool seen = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !seen && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto calls = readCallsByThread(pid);
        const auto it = calls.find(start.first);
        seen = it != calls.end() && it->second - start.second >= rounds;
    }
    return setFakeButton(wpiPin, false) && seen;
}

} // namespace testsupport
