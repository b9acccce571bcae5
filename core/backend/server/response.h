#pragma once

// The reply object of every HTTP handler. A handler answers success with
// Finish() (status only) or its own JSON, and failure with the envelope
// {"Code":<status>,"Message":"<text>"} sent with that status.

#include "http/request.h"
#include "util/format.h"

#include <string>

namespace vx {

class Response {
public:
    explicit Response(http::ResponseWriter &w) : w_(w) {}

    int Code = 200;
    std::string Message;

    // Stores code and message, sets "Content-Type: application/json", writes
    // the status and the envelope, then logs the message unchanged.
    void Send(int code, const std::string &message);

    // As Send, with the message built from a format of the program.
    template <class... A>
    void Sendf(int code, Format fmt, const A &...args) {
        Send(code, vx::format(fmt, args...));
    }

    // Writes only the status line with Code (200 unless changed): no body and
    // no content type.
    void Finish();

    // Writes a JSON body with status 200 and "Content-Type: application/json".
    void SendJSON(const std::string &json);

    http::ResponseWriter &writer() { return w_; }

    // The envelope text for a code and message.
    static std::string envelope(int code, const std::string &message);

private:
    http::ResponseWriter &w_;
};

} // namespace vx
