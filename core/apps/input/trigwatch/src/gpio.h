#pragma once

#include <memory>
#include <string>

// A small GPIO layer with the calls the button reader makes: set-up, pin mode,
// digital write and read, delay and a millisecond clock. Pin numbers are in the
// classic wiringPi numbering of the board's 40-pin header. The board backend drives
// the kernel's sysfs GPIO interface; tests install a backend of their own.
namespace gpio {

constexpr int INPUT = 0;
constexpr int OUTPUT = 1;
constexpr int LOW = 0;
constexpr int HIGH = 1;

class Backend
{
public:
    virtual ~Backend() = default;
    virtual int setup() = 0; // 0 on success, below 0 when the GPIO interface is absent
    virtual void pin_mode(int pin, int mode) = 0;
    virtual void digital_write(int pin, int value) = 0;
    virtual int digital_read(int pin) = 0;
    virtual void delay(unsigned int ms) = 0;
    virtual unsigned int millis() = 0;
};

// The BCM line of a wiringPi pin, -1 for a pin that the header does not carry.
int bcm_line(int pin);

// Board backend over /sys/class/gpio: line = base of the SoC's gpiochip + BCM line.
class SysfsBackend : public Backend
{
public:
    explicit SysfsBackend(std::string root = "/sys/class/gpio");
    ~SysfsBackend() override;

    int setup() override;
    void pin_mode(int pin, int mode) override;
    void digital_write(int pin, int value) override;
    int digital_read(int pin) override;
    void delay(unsigned int ms) override;
    unsigned int millis() override;

    int base() const { return base_; }

private:
    struct Line
    {
        int fd = -1;        // value file, kept open
        int mode = INPUT;
        int level = LOW;    // last level read, or the pull level asked for
        bool ready = false; // exported and direction set
    };
    static constexpr int kPins = 32;

    bool open_line(int pin, int mode);

    std::string root_;
    int base_ = -1;
    long long start_ms_ = 0;
    Line lines_[kPins];
};

// Replaces the process-wide backend (tests); nullptr restores the board backend.
void set_backend(std::unique_ptr<Backend> backend);

int wiringPiSetup();
void pinMode(int pin, int mode);
void digitalWrite(int pin, int value);
int digitalRead(int pin);
void delay(unsigned int ms);
unsigned int millis();

} // namespace gpio
