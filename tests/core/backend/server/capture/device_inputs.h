#pragma once

// The input service's devices in the sandbox: the fake /sys/class/gpio built before
// the service starts, and button presses written into it.

#include "support/fake_gpio.h"

#include <gtest/gtest.h>

namespace capturetest {

inline void buildGpio() { testsupport::buildFakeGpio(); }

inline void setButton(int pin, bool pressed) { ASSERT_TRUE(testsupport::setFakeButton(pin, pressed)) << pin; }

} // namespace capturetest
