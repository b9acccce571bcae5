/*
 * Offers one request body to the network code under each route and checks the configuration file
 * text that comes back. fillNetworkRecord runs configFor on a single shared Device and keeps the
 * record, the text and the error. checkNetworkRecord then demands no text from a refused body; for
 * an accepted one it first compares the record with the posted JSON, then the file with the
 * record. Each check returns an empty string when content, else the first reason it found.
 */
#include "network_fuzz_target.h"

#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace vx::fuzz {

using vxfuzz::escaped;

namespace {

using Json = nlohmann::ordered_json;

const char *const kTemplates[] = {"wpa_supplicant.conf", "wpa-psk.conf", "interfaces", "eth0-static.conf"};

// A file that cannot be opened gives an empty text, the same as an empty file.
std::string fileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A data directory with the device's templates and the default list.
struct Device {
    std::string dir;
    std::unique_ptr<Network> net;
    Device() {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/vx-network-fuzz-XXXXXX";
        const char *d = ::mkdtemp(tmpl);
        dir = d ? d : "/tmp";
        std::system(("mkdir -p '" + dir + "/cfg' '" + dir + "/template'").c_str());
        for (const char *name : kTemplates)
            std::ofstream(dir + "/template/" + name, std::ios::binary) << deviceTemplate(name);
        // Made only after the templates are written, so they are in place whenever Network reads
        // its directory.
        net = std::make_unique<Network>(nullptr, dir);
        (void)net->Load(Network::defaultConfigText());
    }
    ~Device() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

// Built on the first call and kept until the process ends, so all bodies run against the same
// Network and the directory is set up once, not per input.
Device &device() {
    static Device d;
    return d;
}

std::string lower(const std::string &s) {
    std::string out;
    for (char c : s) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// Tells a raw 256-bit key from a pass phrase. A WPA pass phrase has at most 63 characters, so 64
// hex digits can only be the key.
bool isHex64(const std::string &v) {
    if (v.size() != 64) return false;
    for (char c : v)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// The body as a JSON object; false when it is none.
bool parseObject(const std::string &body, Json &out) {
    try {
        out = Json::parse(body);
    } catch (const std::exception &) {
        return false;
    }
    // Valid JSON that is an array, a number or null parses without an exception and is turned down
    // here.
    return out.is_object();
}

// The posted gateway as the Ethernet template reads it: the member "gateway",
// else the last one of that name in another letter case; a text or nothing.
std::string postedGateway(const std::string &body) {
    Json j;
    if (!parseObject(body, j)) return "";
    // The loop below overwrites `hit` on each match, and ordered_json walks the members in posted
    // order: {"Gateway":"a","GATEWAY":"b"} gives "b". A value that is not a string counts as no
    // gateway.
    const Json *hit = nullptr;
    auto exact = j.find("gateway");
    if (exact != j.end())
        hit = &*exact;
    else
        for (auto it = j.begin(); it != j.end(); ++it)
            if (lower(it.key()) == "gateway") hit = &it.value();
    return hit && hit->is_string() ? hit->get<std::string>() : "";
}

// The member the binder takes for a field: its exact key, else the one key
// that differs only in letter case; `undecided` when several do.
const Json *member(const Json &obj, const std::string &key, bool &undecided) {
    auto exact = obj.find(key);
    if (exact != obj.end()) return &*exact;
    const Json *found = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (lower(it.key()) != lower(key)) continue;
        // Set but never cleared here, so the caller has to pass in false for each field.
        if (found) undecided = true;
        found = &it.value();
    }
    return found;
}

// Whether the bound record holds the posted texts: the address members of
// the record and, for the wireless one, the options by their exact keys.
std::string checkBinding(const std::string &body, const NetworkFill &f) {
    Json j;
    if (!parseObject(body, j)) return "accepted a body that is no JSON object";
    // The `bound` members are references into `f.rec`, which outlives this table.
    const struct {
        const char *key;
        const std::string &bound;
    } fields[] = {{"ip", f.rec.ip}, {"mask", f.rec.mask}, {"bcast", f.rec.bcast}};
    for (const auto &field : fields) {
        bool undecided = false;
        const Json *m = member(j, field.key, undecided);
        // With several spellings and no exact key, the expected value is not defined here, so the
        // field is not compared.
        if (undecided) continue;
        // A missing member and one of another type both count as an empty text: an accepted body
        // with "ip":5 must leave the bound address empty.
        const std::string posted = m && m->is_string() ? m->get<std::string>() : "";
        if (posted != field.bound) return std::string("'") + field.key + "' bound as " + escaped(field.bound);
    }
    bool undecided = false;
    const Json *options = member(j, "options", undecided);
    // Nothing to compare when the body has no options object or the record holds no options, as
    // with a plain Ethernet body.
    if (undecided || !options || !options->is_object() || !f.rec.options) return "";
    // Unlike the members above, these keys must match in letter case: "SSID" posts nothing, and
    // the bound "ssid" must then be missing or empty.
    for (const char *key : {"ssid", "psk", "version", "key_mgmt"}) {
        auto it = options->find(key);
        const std::string posted = it != options->end() && it->is_string() ? it->get<std::string>() : "";
        auto bound = f.rec.options->find(key);
        if (posted != (bound == f.rec.options->end() ? "" : bound->second))
            return std::string("option '") + key + "' not bound as posted";
    }
    return "";
}

// No options, no such key and an empty value all give "", so checkSupplicant treats an empty
// version as one that was not posted.
std::string option(const IfaceInfo &rec, const char *key) {
    if (!rec.options) return "";
    auto it = rec.options->find(key);
    return it == rec.options->end() ? "" : it->second;
}

// No byte below 0x20 but tab and line feed, no DEL.
std::string controlIn(const std::string &text) {
    // The bytes are read as unsigned because those of a UTF-8 letter such as "ü" would be negative
    // in a signed char and fall below 0x20.
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return "a control character in the file";
    return "";
}

// "\tkey=value" lines of the network block, each known key once: the posted
// values, a quoted value without quote or backslash inside, no placeholder.
std::string checkSupplicant(const NetworkFill &f) {
    const std::string head = deviceTemplate("wpa_supplicant.conf");
    if (f.text.compare(0, head.size(), head) != 0) return "the file does not start with the head template";
    // The comparison above proves the text is at least as long as the head, so substr stays in
    // range.
    std::istringstream lines(f.text.substr(head.size()));
    std::string line;
    if (!std::getline(lines, line) || line != "network={") return "no network block after the head";
    const std::string ssid = option(f.rec, "ssid"), psk = option(f.rec, "psk"), version = option(f.rec, "version"),
                      keyMgmt = option(f.rec, "key_mgmt");
    std::vector<std::string> seen;
    bool closed = false;
    while (std::getline(lines, line)) {
        // Even an empty line after "}" is refused; a single line feed directly after it is fine,
        // since getline gives no further line for it.
        if (closed) return "a line after the network block";
        if (line == "}") {
            closed = true;
            continue;
        }
        if (line.size() < 2 || line[0] != '\t') return "a network line without its tab: " + escaped(line);
        const size_t eq = line.find('=');
        if (eq == std::string::npos) return "a network line without '='";
        // Only the first '=' splits the line, so a pass phrase may contain more. In "\tssid=..."
        // the sign is at 5, and the four characters from 1 are the key.
        const std::string key = line.substr(1, eq - 1);
        std::string value = line.substr(eq + 1);
        for (const std::string &k : seen)
            if (k == key) return "'" + key + "' twice";
        seen.push_back(key);
        bool quoted = !value.empty() && value[0] == '"';
        if (quoted) {
            // The size test refuses a lone quote, which would otherwise count as both the opening
            // and the closing one.
            if (value.size() < 2 || value.back() != '"') return "'" + key + "' opens a quote it does not close last";
            value = value.substr(1, value.size() - 2);
            // A posted name or pass phrase with either character therefore has to be refused
            // before a file is made.
            if (value.find_first_of("\"\\") != std::string::npos) return "a quote or backslash inside '" + key + "'";
        } else if (value.find('%') != std::string::npos) {
            // Looked for only in bare values: a quoted "50%off%deal" is a valid posted pass
            // phrase, not a placeholder.
            return "a placeholder left in '" + key + "'";
        }
        if (key == "ssid") {
            if (!quoted || value != ssid) return "ssid is not the posted network name, quoted";
        } else if (key == "psk") {
            // A raw key has to stand bare, since quotes would turn it into a pass phrase; anything
            // else has to be quoted.
            if (isHex64(psk) ? (quoted || value != psk) : (!quoted || value != psk))
                return isHex64(psk) ? "the raw key is not written bare" : "psk is not the posted pass phrase, quoted";
        } else if (key == "proto") {
            if (quoted || version.empty() || value != version) return "proto is not the posted version";
        } else if (key == "key_mgmt") {
            if (quoted || value != keyMgmt) return "key_mgmt is not the posted one";
        } else {
            return "an unknown key '" + key + "'";
        }
    }
    if (!closed) return "the network block is not closed";
    // ssid, psk and key_mgmt, and proto when a version was posted. Repeated and unknown keys have
    // already failed, as has proto without a version, so the right count proves that each expected
    // line is there.
    const size_t want = 3 + (version.empty() ? 0 : 1);
    if (seen.size() != want) return "not every posted value has its line";
    return "";
}

// The head template, then eth0's static stanza with the posted addresses.
std::string checkInterfaces(const NetworkFill &f) {
    const std::string head = deviceTemplate("interfaces");
    if (f.text.compare(0, head.size(), head) != 0) return "the file does not start with the head template";
    // The stanza is rebuilt from the record and compared byte for byte, so the order of the lines,
    // the tabs and the last line feed count too. Broadcast and gateway have a line only when they
    // are not empty.
    std::string want = "auto eth0\niface eth0 inet static\n\taddress " + f.rec.ip + "\n\tnetmask " + f.rec.mask + "\n";
    if (!f.rec.bcast.empty()) want += "\tbroadcast " + f.rec.bcast + "\n";
    if (!f.gateway.empty()) want += "\tgateway " + f.gateway + "\n";
    const std::string stanza = f.text.substr(head.size());
    if (stanza != want) return "eth0's stanza is " + escaped(stanza) + ", not " + escaped(want);
    // Needed beside the comparison: a posted address of "%ip%" would stand in both the stanza and
    // `want`, and the two would still match.
    if (f.text.find('%') != std::string::npos) return "a placeholder left";
    return "";
}

} // namespace

// Serves both to fill the Device's directory and to give the expected head, so both come from the
// same source files.
std::string deviceTemplate(const std::string &name) {
    return fileText(std::string(VOMIRA_DEVICE_TEMPLATES) + "/" + name);
}

// On a refusal the text is left in the result as configFor gave it, so that checkNetworkRecord can
// insist that it is empty.
NetworkFill fillNetworkRecord(const std::string &body, const std::string &route) {
    NetworkFill f;
    bool refused = false;
    if (Error e = device().net->configFor(body, route, f.rec, f.text, refused)) {
        // Keeps `error` from being empty on a refusal, even when the error carries no message.
        f.error = e.message().empty() ? "(no reason)" : e.message();
        return f;
    }
    f.accepted = true;
    // Read from the body once more, as the Ethernet check compares the file with the posted
    // gateway and not with a field of the record.
    if (route == "ethernet") f.gateway = postedGateway(body);
    return f;
}

std::string checkNetworkRecord(const std::string &body) {
    // The "id" in the body does not choose the route: a wireless body is offered to Ethernet too,
    // and a refusal there passes as long as it gives no text.
    for (const char *route : kNetworkRoutes) {
        NetworkFill f = fillNetworkRecord(body, route);
        if (!f.accepted) {
            if (!f.text.empty()) return std::string(route) + ": a refused record gave a file: " + escaped(f.text);
            continue;
        }
        // Comes first because the file checks take their expected values from the record; a file
        // that agrees with a wrongly bound record would prove nothing.
        std::string why = checkBinding(body, f);
        if (why.empty()) why = controlIn(f.text);
        if (why.empty()) why = std::string(route) == "wireless" ? checkSupplicant(f) : checkInterfaces(f);
        if (!why.empty()) return std::string(route) + ": " + why + "\nfile: " + escaped(f.text);
    }
    return "";
}

std::vector<std::string> networkSeeds() {
    const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    return {
        R"({"id":"wireless","iface":"wlan0","options":{"ssid":"Stage Left","psk":"s3cret-pass","version":"RSN","key_mgmt":"WPA-PSK"}})",
        R"({"id":"wireless","options":{"ssid":"Bob's $Stage","psk":"it's $5 a pass","version":"WPA","key_mgmt":"WPA-PSK"}})",
        R"({"id":"wireless","options":{"ssid":"Bühne Ost","psk":"12345678","key_mgmt":"WPA-PSK"}})",
        R"({"id":"wireless","options":{"ssid":"Stage #2","psk":")" + std::string(63, 'p') +
            R"(","version":"WPA2","key_mgmt":"WPA-PSK"}})",
        R"({"id":"wireless","options":{"ssid":"Raw","psk":")" + key + R"(","version":"RSN","key_mgmt":"WPA-PSK"}})",
        R"({"id":"wireless","options":{"ssid":"100% Stage","psk":"50%off%deal","version":"RSN","key_mgmt":"WPA-PSK"}})",
        R"({"id":"ethernet","iface":"eth0","ip":"10.66.0.1","mask":"255.255.255.0","bcast":"10.66.0.255","gateway":"10.66.0.254"})",
        R"({"id":"ethernet","ip":"10.1.2.3","mask":"255.0.0.0"})",
        R"({"id":"ethernet","ip":"192.168.7.1","mask":"255.255.255.252","gateway":"192.168.7.2"})",
        R"({"id":"ethernet","ip":"169.254.10.20","mask":"255.255.0.0","gateway":""})",
        R"({"id":"ethernet","ip":"172.16.1.0","mask":"255.255.0.0","gateway":"172.16.0.1"})",
        R"({"ID":"ethernet","IP":"10.20.3.255","Mask":"255.255.0.0","Bcast":"10.20.255.255","Gateway":"10.20.0.1"})",
    };
}

// The backslash tokens are JSON escapes, two or six characters long, so a body can stay valid JSON
// while its parsed value gains a quote, a line feed or a zero byte. controlIn lets line feeds
// pass; one that breaks a value apart is left to the line checks.
std::vector<std::string> networkTokens() {
    return {R"("id":"wireless")", R"("id":"ethernet")", R"("options":{)", R"("ssid":)", R"("psk":)",
            R"("version":)", R"("key_mgmt":"WPA-PSK")", R"("RSN")", R"("WPA")", R"("gateway":)", R"("Gateway":)",
            R"("bcast":)", R"("ip":)", R"("IP":)", R"("mask":)", R"("255.255.255.0")", R"("10.0.0.1")",
            R"("iface":"eth0")", R"("iface":"wlan0")", "\\\"", "\\\\", "\\u0000", "\\n", "\\t", "\\u00fc", "ü",
            "%psk%", "%ssid%", "%ip%", "%gateway%", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
            "null", "true", "1e6", ",", ":", "{", "}", "#", "$", "'", " ", "="};
}

} // namespace vx::fuzz
