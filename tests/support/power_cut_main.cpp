// main of the power-cut tests: the program makes its own mount namespace before
// anything else (no thread runs yet), so that none of its mounts reaches the host.

#include "support/power_cut.h"

#include <gtest/gtest.h>

int main(int argc, char **argv) {
    powercut::enterOwnMountNamespace();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
