/*
 * Writes each HTTP reply with the content type first, then the status, then the body, since the
 * headers must be complete before the body starts.
 */
#include "response.h"

#include "util/json.h"
#include "util/syslog.h"

namespace vx {

std::string Response::envelope(int code, const std::string &message) {
    json::Json j = json::Json::object();
    j["Code"] = code;
    j["Message"] = message;
    return json::dump(j);
}

void Response::Send(int code, const std::string &message) {
    // Kept on the object, so the handler's caller can still read what was sent.
    Code = code;
    Message = message;
    w_.setHeader("Content-Type", "application/json");
    w_.writeHeader(code);
    w_.write(envelope(code, message));
    log::line(log::clientText(message));
}

void Response::Finish() { w_.writeHeader(Code); }

void Response::SendJSON(const std::string &json) {
    w_.setHeader("Content-Type", "application/json");
    w_.writeHeader(200);
    w_.write(json);
}

} // namespace vx
