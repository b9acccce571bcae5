/*
 * Checks three state-file loaders against a small model of the reading rules, built here on
 * nlohmann::json. checkStateFiles parses the text once, then for each loader writes it to a
 * scratch file, lets the bind helpers work out the expected verdict and values, runs the real Load
 * and compares the two. The first disagreement comes back as a message and ends the check; an
 * empty string means none was found. The scratch directory, the app directories and the time zone
 * are process-wide state that one input hands on to the next.
 */
#include "state_files_fuzz_target.h"

#include "capture/nodes.h"
#include "config.h"
#include "playback/zones.h"
#include "util/app.h"
#include "util/timezone.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>

namespace vx::fuzz {

using vxfuzz::escaped;
namespace {

using nlohmann::json;

// Thrown by member and caught in checkStateFiles, where it ends the whole check with an empty
// result: loaders whose turn had not come are not run on that input.
struct Ambiguous {};

// Folds ASCII letters only and ignores the locale, so the bytes of a UTF-8 key outside A-Z must
// match exactly.
std::string lower(const std::string &s) {
    std::string out;
    for (char c : s) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// The member for a field: its exact key, else the one key that differs only in
// letter case (several such keys are left undecided).
const json *member(const json &obj, const std::string &key) {
    // The exact key wins before other cases are looked at: {"ID":2,"id":1} gives 1 and is not
    // ambiguous.
    auto it = obj.find(key);
    if (it != obj.end()) return &*it;
    const json *found = nullptr;
    for (auto m = obj.begin(); m != obj.end(); ++m) {
        if (lower(m.key()) != lower(key)) continue;
        if (found) throw Ambiguous{};
        found = &m.value();
    }
    return found;
}

// Each bind answers false when the value refuses the file.
bool bind(const json &j, std::string &out) {
    // Null counts as success and leaves out alone, so the caller's default survives.
    if (j.is_null()) return true;
    if (!j.is_string()) return false;
    out = j.get<std::string>();
    return true;
}

bool bind(const json &j, bool &out) {
    if (j.is_null()) return true;
    if (!j.is_boolean()) return false;
    out = j.get<bool>();
    return true;
}

bool bind(const json &j, int32_t &out) {
    if (j.is_null()) return true;
    // The parser stores non-negative integers as unsigned. Reading them as uint64_t keeps a value
    // above the int64_t range from turning negative and slipping past the limit; 2147483648 is
    // refused here, 2147483647 passes.
    if (j.is_number_unsigned()) {
        const uint64_t v = j.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
        out = static_cast<int32_t>(v);
        return true;
    }
    // Floating-point values end here, so 1.5 is refused and so is 1e3, although it is a whole
    // number.
    if (!j.is_number_integer()) return false;
    const int64_t v = j.get<int64_t>();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
    out = static_cast<int32_t>(v);
    return true;
}

// A refusal can leave out partly filled, because fields stops at the first bad member. Callers
// must not use out after false.
template <class Record, class Fields>
bool bindObject(const json &j, Record &out, Fields fields) {
    if (j.is_null()) return true;
    if (!j.is_object()) return false;
    return fields(j, out);
}

template <class T, class Bind>
bool bindList(const json &j, std::vector<T> &out, Bind bindOne) {
    if (j.is_null()) {
        out.clear();
        return true;
    }
    if (!j.is_array()) return false;
    // Built aside and assigned only once each element has bound, so a refused list leaves out as
    // it was and an accepted one replaces its contents instead of adding to them.
    std::vector<T> list;
    for (const json &el : j) {
        // A fresh item per element: a null element binds without change and is still appended, so
        // [null] gives a list of one default item.
        T item{};
        if (!bindOne(el, item)) return false;
        list.push_back(item);
    }
    out = list;
    return true;
}

// An absent member is a success. The type of out picks the bind overload, and with it the JSON
// type that is accepted.
template <class T>
bool field(const json &obj, const char *key, T &out) {
    const json *m = member(obj, key);
    return !m || bind(*m, out);
}

bool zoneFields(const json &o, Zone &z) {
    // Looked up ahead of the other fields, so an ambiguous channels key throws even where a bad id
    // would have refused the zone.
    const json *ch = member(o, "channels");
    return field(o, "id", z.id) && field(o, "name", z.name) && field(o, "priority", z.priority) &&
           (!ch || bindList(*ch, z.channels, [](const json &e, int32_t &v) { return bind(e, v); }));
}

bool nodeFields(const json &o, Node &n) {
    // bind takes an int32_t reference, so the integers pass through locals. They start from the
    // node's current values, which makes the write-back below harmless for absent or null members.
    // Only the int32_t range is checked: a port of 70000 is accepted by these rules.
    int32_t id = n.Id, universe = n.Universe, port = n.Port;
    const bool ok = field(o, "id", id) && field(o, "shortName", n.ShortName) && field(o, "longName", n.LongName) &&
                    field(o, "universe", universe) && field(o, "ip", n.Ip) && field(o, "port", port);
    n.Id = id;
    n.Universe = universe;
    n.Port = port;
    return ok;
}

bool nodeSettingsFields(const json &o, NodeSettings &s) {
    const json *list = member(o, "manualNodes");
    return field(o, "unicast_enabled", s.UnicastEnabled) && field(o, "auto_node_detection", s.AutoNodeDetection) &&
           (!list || bindList(*list, s.ManualNodes,
                              [](const json &e, Node &n) { return bindObject(e, n, nodeFields); }));
}

// Order counts: zones are compared index by index, and the size check first keeps b[i] in range.
bool sameZones(const std::vector<Zone> &a, const std::vector<Zone> &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].id != b[i].id || a[i].name != b[i].name || a[i].priority != b[i].priority ||
            a[i].channels != b[i].channels)
            return false;
    return true;
}

bool sameNodes(const NodeSettings &a, const NodeSettings &b) {
    if (a.UnicastEnabled != b.UnicastEnabled || a.AutoNodeDetection != b.AutoNodeDetection ||
        a.ManualNodes.size() != b.ManualNodes.size())
        return false;
    for (std::size_t i = 0; i < a.ManualNodes.size(); ++i) {
        const Node &x = a.ManualNodes[i], &y = b.ManualNodes[i];
        if (x.Id != y.Id || x.ShortName != y.ShortName || x.LongName != y.LongName || x.Universe != y.Universe ||
            x.Ip != y.Ip || x.Port != y.Port)
            return false;
    }
    return true;
}

struct Scratch {
    std::string dir;
    Scratch() {
        // mkdtemp fills in the X's in place, so this must be a writable array; the result points
        // into it and is copied to dir before the array goes away.
        char tmpl[] = "/tmp/vx-state-fuzz-XXXXXX";
        const char *d = ::mkdtemp(tmpl);
        dir = d ? d : "/tmp";
        // An ofstream does not create directories, so both must exist before the first write.
        std::system(("mkdir -p '" + dir + "/cfg' '" + dir + "/zones'").c_str());
        // The data directory of the node settings; no session bus, so they go
        // nowhere once read.
        app::setDirs(dir, dir, dir);
        app::setBus(nullptr);
    }
    // The temporary stream closes at the end of the statement, so the text is flushed before a
    // loader opens the file. Truncation keeps the tail of a longer earlier input out of a shorter
    // one.
    void write(const std::string &rel, const std::string &text) const {
        std::ofstream(dir + "/" + rel, std::ios::binary | std::ios::trunc) << text;
    }
};

} // namespace

std::string checkStateFiles(const std::string &text) {
    // Built on the first call and kept for later ones, so the app directories are set before a
    // loader runs.
    static const Scratch s;
    // Stays empty when the text does not parse, which makes each expected verdict below a refusal.
    // The text "null" is different: it parses, and the rules accept it.
    std::optional<json> doc;
    try {
        doc = json::parse(text);
    } catch (const std::exception &) {
    }
    try {
        // Configuration: read over its defaults; TZ follows a file that reads.
        {
            s.write("cfg/frontend.json", text);
            Config c(s.dir + "/cfg/frontend.json");
            Config::Data want;
            const bool ok = doc && bindObject(*doc, want, [](const json &o, Config::Data &d) {
                                return field(o, "FrontendModuleName", d.FrontendModuleName) &&
                                       field(o, "TimeZone", d.TimeZone);
                            });
            // A marker set before Load: a refused file must leave it in place, and an accepted one
            // must replace it with the expected zone, even when that is just the default.
            tz::set("Harness/Before");
            const Error e = c.Load();
            // e is true on failure, so equality with ok is the disagreement: an error where the
            // rules accept, or success where they refuse.
            if (bool(e) == ok) return "frontend.json: " + std::string(ok ? "refused: " + e.message() : "taken");
            const Config::Data got = c.data();
            if (ok && (got.FrontendModuleName != want.FrontendModuleName || got.TimeZone != want.TimeZone))
                return "frontend.json: read as " + escaped(got.FrontendModuleName) + " " + escaped(got.TimeZone) +
                       " where the rules give " + escaped(want.FrontendModuleName) + " " + escaped(want.TimeZone);
            if (!ok && (got.FrontendModuleName != Config::Data().FrontendModuleName ||
                        got.TimeZone != Config::Data().TimeZone))
                return "frontend.json: a refused file changed the configuration";
            if (tz::get() != (ok ? want.TimeZone : std::string("Harness/Before")))
                return "frontend.json: TZ is " + escaped(tz::get());
        }
        // Zones: the list as it stands in the file.
        {
            s.write("zones/zones.json", text);
            Zones z(s.dir + "/zones/zones.json", nullptr, nullptr);
            std::vector<Zone> want;
            const bool ok = doc && bindList(*doc, want, [](const json &e, Zone &zone) {
                                return bindObject(e, zone, zoneFields);
                            });
            const Error e = z.Load();
            if (bool(e) == ok) return "zones.json: " + std::string(ok ? "refused: " + e.message() : "taken");
            if (ok && !sameZones(z.List(), want))
                return "zones.json: " + std::to_string(z.List().size()) + " zones that differ from the " +
                       std::to_string(want.size()) + " of the rules";
        }
        // Node settings: read over the defaults, then handed to a recorder that
        // is not there.
        {
            s.write("cfg/nodes.json", text);
            // Declared before Nodes, which holds a pointer to it, so that it is destroyed after
            // Nodes.
            Grabber grabber("6454", s.dir);
            Nodes n(&grabber, nullptr);
            NodeSettings want;
            const bool ok = doc && bindObject(*doc, want, nodeSettingsFields);
            const Error e = n.Load();
            // Without a bus even a good file ends in an error, so success is itself a finding.
            if (!e) return "nodes.json: loaded without a recorder";
            // A file that reads goes on to the recorder, which is not there.
            const bool pushed = e.message() == "Failed to dbus call set_automatic_node_detection";
            if (pushed != ok)
                return "nodes.json: " + std::string(ok ? "refused: " : "taken: ") + e.message();
            // Checked after a refusal too: the settings must then equal the defaults, not the
            // half-filled want.
            if (!sameNodes(n.settings(), ok ? want : NodeSettings()))
                return "nodes.json: the settings read differ from the rules (" +
                       std::to_string(n.settings().ManualNodes.size()) + " manual nodes against " +
                       std::to_string(want.ManualNodes.size()) + ")";
        }
    } catch (const Ambiguous &) {
        return {}; // several keys in other letter cases: the rules do not say which
    } catch (const std::exception &e) {
        // Other exceptions, from a loader or from the model, are reported as findings.
        return std::string("threw ") + e.what();
    }
    return {};
}

// Each seed goes through all three loaders, so one that suits one loader tests refusal in another:
// the zone array is refused as a configuration and as node settings.
std::vector<std::string> stateFileSeeds() {
    return {
        R"({"FrontendModuleName":"zavereve","TimeZone":"Europe/Riga"})",
        R"({"frontendmodulename":"other","TIMEZONE":"","timezone":null})",
        R"({"TimeZone":5})",
        R"([{"id":1,"name":"Stage","priority":-3,"channels":[0,1,511]},{"ID":2,"Name":"Bar"},null])",
        R"([{"id":2147483648}])",
        R"([{"id":1.5}])",
        R"({"unicast_enabled":true,"auto_node_detection":false,"manualNodes":[{"id":4,"shortName":"a","longName":"b","universe":32767,"ip":"10.0.0.4","port":6454}]})",
        R"({"Unicast_Enabled":1,"manualNodes":null})",
        R"({"manualNodes":[{"Id":-1,"SHORTNAME":"x","universe":-5,"port":70000}],"extra":{"deep":[1,2,3]}})",
        "null",
        "[]",
        "{}",
        "",
        "{",
    };
}

std::vector<std::string> stateFileTokens() {
    return {"{", "}", "[", "]", ",", ":", "\"", "null", "true", "false", "0", "-1", "1.5", "1e3", "2147483647",
            "2147483648", "-2147483649", "18446744073709551616", "\"id\":", "\"ID\":", "\"name\":", "\"channels\":",
            "\"priority\":", "\"TimeZone\":", "\"timezone\":", "\"FrontendModuleName\":", "\"manualNodes\":",
            "\"unicast_enabled\":", "\"auto_node_detection\":", "\"shortName\":", "\"port\":", "\"ip\":",
            "\"\\u0000\"", "\"\\ud800\""};
}

} // namespace vx::fuzz
