#pragma once

// What the units of the network component share among themselves.

#include "admin/network.h"
#include "util/error.h"

#include <string>
#include <utility>

namespace vx::netconf {

inline const char *const kWireless = "wireless";
inline const char *const kEthernet = "ethernet";

// An option of a record; empty when the record has no such option.
std::string optionOf(const IfaceInfo &rec, const char *key);

// A parse or type error of an interface record without the record's own text:
// the JSON parser quotes the last token it read and the binder the offending
// number, either of which may be the pass phrase.
Error withoutQuotedText(const Error &e);

// A configuration file's text: `head` unchanged, then `tmpl` filled from
// `values` under `rules`; `refused` is set when the values are refused.
Error fillFile(const std::string &head, const nlohmann::ordered_json &values, const std::string &tmpl,
               const FillRules &rules, std::string &out, bool &refused);

// A system file replaced through a temporary file of a fixed name, whose old
// content can be put back.
struct Replacement {
    Replacement(const char *tmpPath, const char *targetPath, std::string newText)
        : tmp(tmpPath), target(targetPath), text(std::move(newText)) {}

    const char *tmp;
    const char *target;
    std::string text;
    bool existed = false;
    std::string old;

    // Reads what the target holds now (no file is no error).
    Error readOld();
    // Writes and flushes the temporary file; it is gone again on failure.
    Error stage();
    // Renames the temporary file over the target; it is gone again on failure.
    Error commit();
    // The old content again (or no file, when there was none).
    Error putBack();
    // Removes the temporary file when it is still there.
    void discard() const;
};

} // namespace vx::netconf
