#pragma once

// Running the administration handlers in the test process, inside the device
// sandbox: the server's directories and log, and a data directory emptied
// (with the fake commands' answers) before each test.

#include "../server_fixture.h"
#include "util/app.h"
#include "util/syslog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace vxtest {

inline const std::string kHandlerData = "/opt/vomira/data";

class InProcessHandlers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vx::app::setDirs(kHandlerData, "/opt/vomira/storage", "/tmp");
        vx::log::openSyslog("server");
    }
    void SetUp() override {
        ASSERT_EQ(std::system(("rm -rf " + kHandlerData + "/* /sandbox/fakes/*").c_str()), 0);
    }
};

} // namespace vxtest
