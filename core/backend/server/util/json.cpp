#include "util/json.h"

#include "util/format.h"

#include <cctype>

namespace vx::json {

std::string dump(const Json &j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Error parse(const std::string &text, Json &out) {
    try {
        out = Json::parse(text);
        return {};
    } catch (const Json::parse_error &e) {
        std::string what = e.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
        std::size_t close = what.find("] ");
        if (close != std::string::npos) what = what.substr(close + 2);
        bool allSpace = true;
        for (unsigned char c : text)
            if (!std::isspace(c)) allSpace = false;
        if (allSpace) return Error("unexpected end of JSON input");
        return Error("json: " + what);
    }
}

bool keyFold(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

namespace detail {

const char *kindName(const Json &j) {
    switch (j.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "value";
    }
}

Error typeError(const Json &j, const std::string &field, const char *want) {
    std::string shown = kindName(j);
    if (j.is_number()) shown += " " + dump(j);
    if (field.empty()) return errorf("json: cannot unmarshal %s into value of type %s", shown, want);
    return errorf("json: cannot unmarshal %s into field %s of type %s", shown, field, want);
}

} // namespace detail
} // namespace vx::json
