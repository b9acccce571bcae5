#pragma once

// Checks and template filling for the network configuration files. Everything a
// request puts into a file that the system runs as root goes through here first.

#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace vx::netconf {

// Why a value may not go into a configuration file; empty when it may.
// The member name decides the rule: addresses, interface names, the SSID, the
// pass phrase, and a conservative character set for everything else.
std::string checkValue(const std::string &name, const std::string &value);

// Whether a text holds a control character (below 0x20, or 0x7f).
bool hasControl(const std::string &value);

// Text of a number as filled into a template: shortest form, exponent from 1e6 on.
std::string formatNumber(double v);

// Text of a scalar JSON value (string, boolean, number); false for null, objects
// and arrays, which are never filled in.
bool scalarText(const nlohmann::ordered_json &v, std::string &out);

// Fills every %name% placeholder from the object's scalar members in one pass
// from left to right; inserted text is never scanned again, placeholders without
// a member stay. Every scalar member is refused when it holds a control
// character, every inserted one when it fails checkValue (by the placeholder's
// name); nothing is produced then and err says why.
bool matchReplace(const nlohmann::ordered_json &object, const std::string &tmpl,
                  std::string &out, std::string &err);

// How a configuration file is filled (fillConfig).
struct FillRules {
    // Placeholders whose line is left out when they have no value.
    std::set<std::string> optional;
    // A member that differs from the placeholder's name only in letter case
    // fills it when no member matches exactly (the last such member), as the
    // record binder reads members.
    bool foldCase = false;
    // A placeholder whose value may be a raw key of 64 hex digits: such a
    // value replaces the template's double quotes around the placeholder too,
    // since the reader takes a quoted value as a pass phrase.
    std::string rawKey;
};

// Whether a pass phrase value is a raw key: 64 hex digits.
bool isRawKey(const std::string &value);

// The text of the scalar member that fills %name% under these rules' letter
// case; false when there is none (or a member holds a control character).
bool memberText(const nlohmann::ordered_json &object, const std::string &name, bool foldCase, std::string &out);

// Fills a template as matchReplace does, but no placeholder (a %name% whose
// name is letters, digits and '_', not starting with a digit) stays: one
// without a value (no member, null or an empty text) leaves its whole line
// out when it is optional, and refuses the fill otherwise ("'name' is missing").
bool fillConfig(const nlohmann::ordered_json &object, const std::string &tmpl, const FillRules &rules,
                std::string &out, std::string &err);

} // namespace vx::netconf
