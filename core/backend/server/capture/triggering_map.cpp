/*
 * Keeps the trigger map in memory and in its JSON file. CreateConfigFileIfEmpty comes first at
 * start-up, then Load fills maps_; GPIO events look pins up with FindGpio, and the HTTP routes
 * list or change the GPIO part. maps_ is shared between these threads, so it is read and written
 * under m_, while parsing and file writes happen outside the lock.
 */
#include "capture/triggering_map.h"

#include "response.h"
#include "util/app.h"
#include "util/files.h"
#include "util/json.h"
#include "util/strconv.h"
#include "util/syslog.h"

#include <iterator>
#include <sys/stat.h>

namespace vx {

std::string TriggeringMap::path() { return app::dataDir() + "/cfg/triggering.json"; }

std::string TriggeringMap::defaultText() {
    struct Group {
        const char *name;
        std::initializer_list<const char *> keys;
    };
    const Group groups[] = {
        {"gpio", {"8", "9", "0", "30", "21", "22", "10", "11", "31", "16"}},
        {"midi", {"3", "4", "40"}},
        {"artnet", {"1", "2"}},
    };
    std::string out = "{\n";
    for (std::size_t g = 0; g < std::size(groups); ++g) {
        out += std::string("\t\t\t\"") + groups[g].name + "\": {\n";
        std::size_t i = 0;
        for (const char *k : groups[g].keys) {
            out += std::string("\t\t\t\t\"") + k + "\": 0";
            // ++i counts the key just written: of the three midi keys the first two get a comma,
            // and the third, where 3 < 3 fails, just a newline.
            out += ++i < groups[g].keys.size() ? ",\n" : "\n";
        }
        out += g + 1 < std::size(groups) ? "\t\t\t},\n" : "\t\t\t}\n";
    }
    out += "\t}";
    return out;
}

Error TriggeringMap::CreateConfigFileIfEmpty() {
    // Start-up: what a killed write left goes first.
    files::removeTempsOf(path());
    if (files::exists(path())) return {};
    log::line("Triggering mapping not found, creating");
    return files::writeAtomic(path(), defaultText(), 0666);
}

Error TriggeringMap::Load(std::istream &in) {
    log::line("Loading triggering mapping");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Error("read error");
    // Decoded into a local first, so a broken file leaves the map in use untouched.
    TriggerMaps m;
    if (Error e = json::decode(text, m)) return e;
    std::lock_guard<std::mutex> g(m_);
    maps_ = m;
    return {};
}

Error TriggeringMap::Save(const std::string &file) {
    log::line("Saving triggering mapping");
    mode_t mode = 0644;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) mode = st.st_mode & 07777;
    // maps() returns a copy and drops the lock, so GPIO events don't wait for the disk.
    return files::writeAtomic(file, json::encode(maps()), mode);
}

TriggerMaps TriggeringMap::maps() const {
    std::lock_guard<std::mutex> g(m_);
    return maps_;
}

Error TriggeringMap::Find(int number, const TriggerNumberMap &map, int &cuelist) {
    for (const auto &kv : map) {
        int32_t key = 0;
        // A key that is no number is passed over rather than ending the search.
        if (strconv::atoi(kv.first, key)) continue;
        if (key == number) {
            cuelist = kv.second;
            return {};
        }
    }
    return Error("Key not found");
}

Error TriggeringMap::FindGpio(int pin, int &cuelist) const {
    std::lock_guard<std::mutex> g(m_);
    // The lock spans the whole search because Find walks maps_ by reference.
    return Find(pin, maps_.Gpio, cuelist);
}

void TriggeringMap::List(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    log::line("Getting triggering mapping ");
    const std::string &type = r.var("type");
    if (type != "gpio") return res.Sendf(500, "Incorrect type '%s' (should be '%s')", type, "gpio");
    res.SendJSON(json::encode(maps().Gpio));
}

void TriggeringMap::Update(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    log::line("Triggering updating");
    if (r.readError()) {
        log::printf("Gpio update error, %v", r.readError());
        return res.Send(400, "Can't read input data");
    }
    const std::string &type = r.var("type");
    if (type != "gpio") return res.Sendf(500, "Incorrect type '%s' (should be '%s')", type, "gpio");
    TriggerNumberMap update;
    json::Json parsed;
    Error e = json::parse(r.body, parsed);
    // Refuses valid JSON of another kind, such as a list or null, before it is decoded as a map.
    if (!e && !parsed.is_object()) e = Error("json: cannot unmarshal into a map of integers");
    if (!e) e = json::decodeValue(parsed, update);
    if (e) {
        log::printf("Gpio json update error, %v", log::clientText(e.message()));
        return res.Send(400, e.message());
    }
    {
        std::lock_guard<std::mutex> g(m_);
        // Merges instead of replacing: a body with just key 8 changes that pin and leaves the
        // other pins alone.
        for (const auto &kv : update) maps_.Gpio[kv.first] = kv.second;
    }
    if (Error s = Save(path())) {
        log::printf("Trigger mapping save failed: %v", s);
        return res.Send(500, "Can't save to triggering file");
    }
    res.Finish();
}

} // namespace vx
