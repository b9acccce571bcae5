#pragma once

#include <string>
#include <utility>

namespace vx {

// The error value every server operation returns. A default-constructed Error
// means success; `if (err)` is true when an error is held.
class Error {
public:
    Error() = default;
    explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

    explicit operator bool() const { return failed_; }
    bool ok() const { return !failed_; }
    // The message text; "<nil>" for success, as the %v format prints it.
    const std::string &message() const {
        static const std::string nil = "<nil>";
        return failed_ ? message_ : nil;
    }

private:
    bool failed_ = false;
    std::string message_;
};

} // namespace vx
