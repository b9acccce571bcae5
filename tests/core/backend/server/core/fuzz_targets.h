#pragma once

// What the server does with one untrusted input, and the invariants that must
// hold afterwards. Shared by the bounded seeded test (request_fuzz_test.cpp)
// and the coverage-guided fuzzers (request_fuzzer.cpp). Each check returns an
// empty text when the input was handled soundly, else what went wrong.

#include "fuzz/fuzz_driver.h"

#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace vx::fuzz {

// Binds a JSON text onto every record type the server reads (files and request
// bodies) and through the readers built on the binder.
std::string checkJsonRecords(const std::string &text);

// Matches a path against the server's route templates under every method.
std::string checkRouter(const std::string &path);

// Cleans a request path and serves it through the dispatcher and the static
// trees in-process: never a file outside the trees, never a header with a line
// break, redirects only to clean paths.
std::string checkPath(const std::string &path);

// A server on 127.0.0.1 (port 0) in this process, with API routes that read
// bodies whole, as multipart forms, and streamed into files, plus the static
// trees. send() writes raw request bytes on a fresh connection, closes the
// sending side and reads the replies to the end.
class LoopbackServer {
public:
    LoopbackServer();
    ~LoopbackServer();
    std::string send(const std::string &raw);
    // After a run: a plain request is answered, no body memory is held and no
    // descriptor is left open.
    std::string finalCheck();

    struct State;

private:
    std::unique_ptr<State> s_;
};

// Realistic inputs to start mutating from.
std::vector<std::string> jsonSeeds();
std::vector<std::string> routeSeeds();
std::vector<std::string> pathSeeds();
std::vector<std::string> requestSeeds();
std::vector<std::string> multipartSeeds();

// Tokens the mutator plants for each kind of input.
std::vector<std::string> jsonTokens();
std::vector<std::string> pathTokens();
std::vector<std::string> requestTokens();

// The shared mutator and printer (tests/support/fuzz).
using vxfuzz::escaped;
using vxfuzz::mutate;

} // namespace vx::fuzz
