#pragma once

// Runs programs from an argument vector, never through a shell. The program is
// looked up in PATH when argv[0] has no "/". Standard input, output and error
// are /dev/null unless captured; the child inherits no descriptor of the server
// (close-from 3 in the child) and starts with default signal dispositions and an
// empty signal mask. The environment is the process environment at the time of
// the call (so TZ changes reach the children).
//
// Every command has a time-out: each child leads a process group of its own,
// and when the command has not ended in time the whole group is killed
// (SIGKILL), a line "[proc] <program> timed out after <time>, killed" is
// logged and the call fails with "<program>: timed out after <time>, killed".

#include "util/error.h"

#include <chrono>
#include <cstddef>
#include <sys/types.h>
#include <string>
#include <vector>

namespace vx::proc {

// The runner's time-out for calls that give none of their own.
constexpr std::chrono::milliseconds kDefaultTimeout{30000};

// Sets the runner's time-out (kDefaultTimeout unless changed; tests shorten it).
void setTimeout(std::chrono::milliseconds t);
std::chrono::milliseconds timeout();

struct Options {
    std::string cwd;          // working directory of the child; empty: the server's
    std::string *out = nullptr; // when set, standard output is captured here
    std::string *err = nullptr; // when set, standard error is captured here
    const std::string *in = nullptr; // when set, fed to standard input
    std::chrono::milliseconds timeout{0}; // above 0: this call's time-out instead of the runner's
};

// Runs and waits. Fails when the program cannot be started ("exec: \"x\":
// executable file not found in $PATH") or ends with a non-zero status ("exit
// status N") or by a signal ("signal: N").
Error run(const std::vector<std::string> &argv, const Options &opt = {});

// Runs and captures standard output.
Error output(const std::vector<std::string> &argv, std::string &out);

// Runs `first | second` and captures the standard output of `second`. Both run
// to the end (or both are killed at the time-out: `limit` when above 0, else
// the runner's); the error is that of the first stage that failed.
Error pipeline(const std::vector<std::string> &first, const std::vector<std::string> &second,
               std::string &out, const std::string &cwd = {},
               std::chrono::milliseconds limit = std::chrono::milliseconds{0});

// Runs `first | second` with the standard output of `second` written to the
// open descriptor outFd (a file, so a large output never sits in memory).
// Both run to the end or are killed at the time-out, as for pipeline.
Error pipelineToFd(const std::vector<std::string> &first, const std::vector<std::string> &second, int outFd,
                   const std::string &cwd = {}, std::chrono::milliseconds limit = std::chrono::milliseconds{0});

// `first | second` running, with the standard output of `second` read by the
// caller as it comes (a reply sent while it is made, never held whole). The
// time-out (`limit` when above 0, else the runner's) counts from the start and
// again from each read that got bytes, so a reader that takes the output
// slowly gets it all: both stages are killed when the output stalls that long,
// and when the reader goes before they have ended.
class PipelineReader {
public:
    PipelineReader() = default;
    ~PipelineReader();
    PipelineReader(const PipelineReader &) = delete;
    PipelineReader &operator=(const PipelineReader &) = delete;

    Error start(const std::vector<std::string> &first, const std::vector<std::string> &second,
                const std::string &cwd = {}, std::chrono::milliseconds limit = std::chrono::milliseconds{0});
    // Appends up to `max` bytes of the output to `out`; false at its end, past
    // the time-out, or when it cannot be read (finish() then says which).
    bool read(std::string &out, std::size_t max);
    // Waits for both stages (killed at the time-out) and gives what each
    // ended with; call it once read() is false. A reading cut short counts as
    // the second stage's failure.
    struct Ends {
        Error first, second;
    };
    Ends finish();

private:
    void stopAll();
    std::string firstName_, secondName_;
    pid_t first_ = 0, second_ = 0;
    int out_ = -1;
    Error cut_; // why the output could not be read to its end
    std::chrono::steady_clock::time_point deadline_{};
    std::chrono::milliseconds limit_{0};
};

// True when `e` is the runner's error for a program that ended with this exit
// status.
bool exitedWith(const Error &e, int status);

} // namespace vx::proc
