/*
 * Fills %name% placeholders in configuration templates with the scalar members of a JSON object.
 * The members are first flattened to text; each placeholder is then looked up and its value
 * checked by name before it goes into the output. matchReplace treats the template as one text and
 * keeps what it cannot fill, while fillConfig goes line by line and drops the line or fails, as
 * its rules say. Both write the output only on success and give a reason otherwise.
 */
#include "admin/net_template.h"

#include <corvid/ipv4.h>

#include "admin/net_address.h"
#include "util/json.h"

#include <charconv>
#include <cstdlib>
#include <vector>

namespace vx::netconf {
namespace {

// True for an empty text, so callers test the length themselves.
bool allOf(const std::string &v, bool (*ok)(unsigned char))
{
    for (unsigned char c : v)
        if (!ok(c))
            return false;
    return true;
}

bool ifaceChar(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool hexChar(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// A pass phrase is printable ASCII, as WPA has it; the quote and the backslash
// would end or escape the quoted value.
bool pskChar(unsigned char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; }
bool plainChar(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == ':' || c == '/' || c == '-';
}

const std::set<std::string> &addressMembers()
{
    static const std::set<std::string> names = {"ip",      "mask",      "bcast",   "gateway",
                                                "address", "netmask",   "broadcast", "network",
                                                "dns",     "dns1",      "dns2",    "nameserver"};
    return names;
}

// A placeholder's name: letters, digits and '_', not starting with a digit.
bool isName(const std::string &s)
{
    if (s.empty() || (s[0] >= '0' && s[0] <= '9'))
        return false;
    for (unsigned char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

struct Value {
    std::string name;
    std::string text;
};
using Values = std::vector<Value>;

// The scalar members in object order; false when one holds a control character.
bool collect(const nlohmann::ordered_json &object, Values &out, std::string &err)
{
    // Anything but an object yields no members and no error, so every placeholder is then without
    // a value.
    if (!object.is_object())
        return true;
    for (auto it = object.begin(); it != object.end(); ++it) {
        std::string text;
        // Arrays, objects and null are passed over, as if the member were absent.
        if (!scalarText(it.value(), text))
            continue;
        if (hasControl(text)) {
            err = "'" + it.key() + "' holds a control character";
            return false;
        }
        out.push_back({it.key(), std::move(text)});
    }
    return true;
}

// An exact name wins wherever it stands. Only without one, and with foldCase, does the folded
// comparison decide, and then the last member that matches is taken.
const Value *lookup(const Values &values, const std::string &name, bool foldCase)
{
    for (const Value &v : values)
        if (v.name == name)
            return &v;
    const Value *hit = nullptr;
    if (foldCase)
        for (const Value &v : values)
            if (json::keyFold(v.name, name))
                hit = &v;
    return hit;
}

// Fills `tmpl` in one pass from left to right. A placeholder without a value
// is kept; its name goes to `missing`. With `emptyIsNone` an empty text counts
// as no value.
bool fillText(const Values &values, bool foldCase, bool emptyIsNone, const std::string &rawKey,
              const std::string &tmpl, std::string &out, std::vector<std::string> &missing, std::string &err)
{
    std::string result;
    size_t pos = 0;
    while (pos < tmpl.size()) {
        size_t open = tmpl.find('%', pos);
        if (open == std::string::npos)
            break;
        result.append(tmpl, pos, open - pos);
        size_t close = tmpl.find('%', open + 1);
        if (close == std::string::npos) {
            pos = open;
            break;
        }
        const std::string name = tmpl.substr(open + 1, close - open - 1);
        const Value *hit = lookup(values, name, foldCase);
        if (hit && emptyIsNone && hit->text.empty())
            hit = nullptr;
        if (!hit) {
            if (isName(name))
                missing.push_back(name);
            // Not filled: keep the '%' and look again from the next one.
            result += '%';
            // Resuming after this '%' and not after its partner lets the partner open a
            // placeholder: in "5% %ssid%" the pair around the blank finds nothing, then ssid is
            // filled.
            pos = open + 1;
            continue;
        }
        std::string why = checkValue(name, hit->text);
        if (!why.empty()) {
            err = why;
            return false;
        }
        // open > pos means the quote was copied from the template in this round, so it is the last
        // character of result and can be popped. The name is compared exactly here, even when the
        // lookup folds case.
        if (!rawKey.empty() && name == rawKey && isRawKey(hit->text) && open > pos && tmpl[open - 1] == '"' &&
            close + 1 < tmpl.size() && tmpl[close + 1] == '"') {
            // "%psk%" with a raw key: the key goes in bare, without the quotes.
            result.pop_back();
            result += hit->text;
            pos = close + 2;
            continue;
        }
        // Once appended, a value is not scanned again, so a '%' inside a pass phrase cannot start
        // a placeholder.
        result += hit->text;
        pos = close + 1;
    }
    result.append(tmpl, pos, std::string::npos);
    out = std::move(result);
    return true;
}

} // namespace

// A pass phrase ends at 63 characters, so the length of 64 keeps the two forms apart.
bool isRawKey(const std::string &value) { return value.size() == 64 && allOf(value, hexChar); }

bool hasControl(const std::string &v)
{
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// Picks the rule by the placeholder's name as the template spells it, which may differ in case
// from the member's key. A name without its own rule gets the general character rule at the end.
// An empty answer means accepted.
std::string checkValue(const std::string &name, const std::string &value)
{
    if (addressMembers().count(name))
        return corvid::net::is_dotted_ipv4(value) ? "" : "'" + name + "' is not a dotted IPv4 address";
    if (name == "iface")
        return (!value.empty() && value.size() <= 15 && allOf(value, ifaceChar))
                   ? ""
                   : "'iface' is not an interface name";
    if (name == "ssid") {
        // size() counts bytes, so a letter that takes two in UTF-8 uses up two of the 32.
        bool ok = !value.empty() && value.size() <= 32 && !hasControl(value) &&
                  value.find_first_of("\"\\") == std::string::npos;
        return ok ? "" : "'ssid' must be 1 to 32 bytes without quote, backslash or control character";
    }
    if (name == "psk") {
        bool ok = (value.size() >= 8 && value.size() <= 63 && allOf(value, pskChar)) || isRawKey(value);
        return ok ? "" : "'psk' must be 8 to 63 printable characters without quote or backslash, or 64 hex digits";
    }
    if (name == "version") {
        // The protocols the supplicant's proto= takes; it refuses the whole
        // file for any other word.
        bool ok = value == "RSN" || value == "WPA" || value == "WPA2";
        return ok ? "" : "'version' must be RSN, WPA or WPA2";
    }
    bool ok = !value.empty() && value.size() <= 64 && allOf(value, plainChar);
    return ok ? "" : "'" + name + "' holds characters that are not allowed";
}

// Gives the shortest digits that read back as the same double. Exponents from -4 to 5 print in
// plain form, others in scientific: 999999 stays 999999, 1000000 becomes 1e+06 and 0.00001 becomes
// 1e-05.
std::string formatNumber(double v)
{
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    size_t e = sci.find('e');
    int exp = e == std::string::npos ? 0 : std::atoi(sci.c_str() + e + 1);
    if (v != 0 && (exp < -4 || exp >= 6))
        return sci;
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

bool scalarText(const nlohmann::ordered_json &v, std::string &out)
{
    if (v.is_string())
        out = v.get<std::string>();
    else if (v.is_boolean())
        out = v.get<bool>() ? "true" : "false";
    else if (v.is_number())
        out = formatNumber(v.get<double>());
    else
        return false;
    return true;
}

bool matchReplace(const nlohmann::ordered_json &object, const std::string &tmpl, std::string &out,
                  std::string &err)
{
    Values values;
    if (!collect(object, values, err))
        return false;
    std::vector<std::string> missing;
    // The missing names are dropped: unfilled placeholders stay in the text and are no error.
    // False comes only from a control character or a refused value.
    return fillText(values, false, false, "", tmpl, out, missing, err);
}

// All scalar members are collected first, so a control character in any of them gives false, just
// as an absent member does; out is then left as it was.
bool memberText(const nlohmann::ordered_json &object, const std::string &name, bool foldCase, std::string &out)
{
    Values values;
    std::string err;
    if (!collect(object, values, err))
        return false;
    const Value *v = lookup(values, name, foldCase);
    if (v)
        out = v->text;
    return v != nullptr;
}

bool fillConfig(const nlohmann::ordered_json &object, const std::string &tmpl, const FillRules &rules,
                std::string &out, std::string &err)
{
    Values values;
    if (!collect(object, values, err))
        return false;
    std::string result;
    size_t pos = 0;
    while (pos < tmpl.size()) {
        size_t end = tmpl.find('\n', pos);
        // The newline stays with its line, and the last line may lack one. fillText sees one line
        // at a time, so a placeholder cannot span two.
        end = end == std::string::npos ? tmpl.size() : end + 1;
        std::string line;
        std::vector<std::string> missing;
        if (!fillText(values, rules.foldCase, true, rules.rawKey, tmpl.substr(pos, end - pos), line, missing, err))
            return false;
        for (const std::string &name : missing) {
            if (!rules.optional.count(name)) {
                err = "'" + name + "' is missing";
                return false;
            }
        }
        // A line with an absent optional value is left out whole, newline included: psk="%psk%"
        // vanishes when psk is optional and empty or not given.
        if (missing.empty())
            result += line;
        pos = end;
    }
    out = std::move(result);
    return true;
}

} // namespace vx::netconf
