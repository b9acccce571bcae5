#pragma once
// Wireshark's capture program (dumpcap) capturing on the peer's interface into a
// file, for the tests that let Wireshark's dissector (tshark -r) judge what went over
// the wire. dumpcap loads no dissectors: it starts in well under a second where
// tshark, which runs dumpcap itself, first spends half a minute on a busy machine.
// Needs sandbox_test.h on the include path (tools/sandbox).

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
        dumpcap_ = sandbox_test::start_peer({"dumpcap", "-q", "-i", "peer0", "-f", filter, "-w", file});
    }

    // Waits until the capture keeps every packet: dumpcap makes the file only once
    // its capture socket is bound with the filter in place.
    bool started(std::chrono::milliseconds deadline = std::chrono::seconds(120)) {
        return sandbox_test::wait_until(
                   [&] {
                       struct stat st;
                       return ::stat(file_.c_str(), &st) == 0 || !dumpcap_.running();
                   },
                   deadline) &&
               dumpcap_.running();
    }

    // Ends the capture: on SIGTERM dumpcap writes the packets it still holds, closes
    // the file and exits. False when it was not running or did not exit in time.
    bool stop(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
        if (!dumpcap_.running()) return false;
        dumpcap_.signal(SIGTERM);
        return dumpcap_.wait(deadline) >= 0;
    }

private:
    std::string file_;
    sandbox_test::Child dumpcap_;
};

}  // namespace testsupport
