#pragma once
// tshark capturing on the peer's interface into a file, for the tests that let
// Wireshark's dissector judge what went over the wire. Needs sandbox_test.h on the
// include path (tools/sandbox).

#include "sandbox_test.h"

#include <chrono>
#include <csignal>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

class PeerCapture {
public:
    // Captures what passes the capture filter on peer0 (the peer's end of the
    // device's eth0) into file, until stop() or the end of the object.
    explicit PeerCapture(const std::string &file, const std::string &filter = "udp port 6454") : file_(file) {
        ::unlink(file.c_str());
        tshark_ = sandbox_test::start_peer({"tshark", "-i", "peer0", "-f", filter, "-w", file});
    }

    // Waits until the capture keeps every packet. tshark prints "Capturing on"
    // before it has even started dumpcap, so packets sent right after that line are
    // lost; dumpcap makes the file only once its capture socket is bound with the
    // filter in place. tshark loads every dissector first: many seconds on a busy
    // machine.
    bool started(std::chrono::milliseconds deadline = std::chrono::seconds(120)) {
        return sandbox_test::wait_until(
                   [&] {
                       struct stat st;
                       return ::stat(file_.c_str(), &st) == 0 || !tshark_.running();
                   },
                   deadline) &&
               tshark_.running();
    }

    // Ends the capture: on SIGTERM tshark has dumpcap write the packets it still
    // holds and close the file, and exits after dumpcap. False when tshark was not
    // running or did not exit in time.
    bool stop(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
        if (!tshark_.running()) return false;
        tshark_.signal(SIGTERM);
        return tshark_.wait(deadline) >= 0;
    }

private:
    std::string file_;
    sandbox_test::Child tshark_;
};

}  // namespace testsupport
