// Request bodies that cannot be read whole reach the administration handlers,
// which answer them their own way (the real server inside the device sandbox).

#include "../server_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

using vxtest::readFile;
using vxtest::writeFile;

namespace {

const std::string kData = "/opt/vomira/data";

// Sends a request whose body stops short of its Content-Length, closes the
// sending side and returns the reply.
std::string sendCutOff(int port, const std::string &path) {
    int fd = vxtest::connectLoopback(port);
    if (fd < 0) return "";
    const std::string req = "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                            "Content-Length: 200\r\n\r\n{\"id\": \"wirel";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    return vxtest::readUntilClosed(fd, 20);
}

class AdminBody : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(std::system("rm -rf /opt/vomira/data/* /sandbox/fakes/*"), 0);
        ::mkdir((kData + "/cfg").c_str(), 0755);
        ASSERT_TRUE(server.start()) << readFile("/sandbox/server.stderr");
        writeFile("/sandbox/fake.log", "");
    }
    vxtest::ServerProcess server;
};

TEST_F(AdminBody, CutOffBodyGetsTheRoutesOwnReply) {
    struct Case {
        const char *path;
        const char *status;
        const char *envelope;
        const char *logLine; // "" when only the envelope's own line is logged
    };
    const Case cases[] = {
        {"/vx/v1/network/wireless", "HTTP/1.1 500", R"({"Code":500,"Message":"Network, update failed"})",
         "http: error reading the request body"},
        {"/vx/v1/network/ethernet", "HTTP/1.1 500", R"({"Code":500,"Message":"Network, update failed"})",
         "http: error reading the request body"},
        {"/vx/v1/system/datetime", "HTTP/1.1 400", R"({"Code":400,"Message":"Can't read input data"})",
         "[Time::DateTimeUpdate] Error, http: error reading the request body"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const std::string got = sendCutOff(server.port(), c.path);
        EXPECT_EQ(got.rfind(c.status, 0), 0u) << got;
        const std::size_t end = got.find("\r\n\r\n");
        EXPECT_EQ(end == std::string::npos ? got : got.substr(end + 4), c.envelope);
        EXPECT_TRUE(vxtest::syslogHas(c.logLine)) << vxtest::syslogText();
    }
    // Nothing was changed on the way: no remount, no interface commands.
    EXPECT_EQ(readFile("/sandbox/fake.log"), "");
    EXPECT_TRUE(server.running());
}

} // namespace
