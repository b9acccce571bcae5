#include "util/json.h"

#include "util/format.h"

#include <cctype>

namespace vx::json {

std::string dump(const Json &j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Depth of the deepest array or object of a JSON text, counted without
// recursion; brackets inside strings do not count. Stops early once `limit`
// is passed.
std::size_t nestingDepth(const std::string &text, std::size_t limit) {
    std::size_t depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
            if (deepest > limit) break;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

} // namespace

Error parse(const std::string &text, Json &out) {
    // Deeper texts are refused before the library sees them: its values are
    // destroyed and written out recursively.
    if (nestingDepth(text, kMaxDepth) > kMaxDepth)
        return errorf("json: nesting deeper than %d levels", static_cast<int>(kMaxDepth));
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
    } catch (const Json::exception &e) {
        // Any other refusal of the library, e.g. a number beyond the range of a
        // double ("1e400"): "[json.exception.out_of_range.406] number overflow ...".
        std::string what = e.what();
        std::size_t close = what.find("] ");
        if (close != std::string::npos) what = what.substr(close + 2);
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
