#pragma once

// The trigger map: which cuelist a GPIO button (by wiringPi pin), a MIDI note
// or an Art-Net trigger number selects. Only the GPIO map is consulted and
// changed through HTTP; the other two travel through the file unchanged.

#include "http/request.h"
#include "util/error.h"

#include <istream>
#include <map>
#include <mutex>
#include <string>

namespace vx {

using TriggerNumberMap = std::map<std::string, int>;

struct TriggerMaps {
    TriggerNumberMap Gpio;
    TriggerNumberMap Midi;
    TriggerNumberMap Artnet;
};

template <class V>
void fields(V &v, TriggerMaps &m) {
    v("gpio", m.Gpio);
    v("midi", m.Midi);
    v("artnet", m.Artnet);
}

class TriggeringMap {
public:
    // The text written when cfg/triggering.json is missing.
    static std::string defaultText();
    static std::string path();

    Error CreateConfigFileIfEmpty();
    Error Load(std::istream &in);
    // Writes the whole record as compact JSON to `path`, replacing the file
    // whole and keeping an existing file's mode (0644 for a new one).
    Error Save(const std::string &path);

    // The cuelist of a trigger number in one of the maps; "Key not found" when
    // no key reads as that number (keys that are no decimal integer never match).
    static Error Find(int number, const TriggerNumberMap &map, int &cuelist);
    // Find in the GPIO map.
    Error FindGpio(int pin, int &cuelist) const;

    void List(http::ResponseWriter &w, http::Request &r);
    void Update(http::ResponseWriter &w, http::Request &r);

    TriggerMaps maps() const;

private:
    mutable std::mutex m_; // maps_: GPIO events and GET run beside POST
    TriggerMaps maps_;
};

} // namespace vx
