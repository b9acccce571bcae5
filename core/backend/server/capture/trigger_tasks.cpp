/*
 * Turns Art-Net, MIDI and GPIO events into playback actions. Each task is a closure that gets a
 * key and a subkey, fetches the player at that moment and calls it, so a player loaded after
 * registration is still found. Art-Net and MIDI take the cuelist id straight from the subkey,
 * while GPIO translates it through the trigger map.
 */
#include "capture/trigger_tasks.h"

#include "capture/triggering_map.h"
#include "util/syslog.h"

namespace vx {

namespace {
Error noPlayer() { return Error("Player not loaded"); }
} // namespace

TaskFunc artnetTask(PlaybackSource player) {
    return [player](int32_t key, int32_t subkey) -> Error {
        // Key 1 plays and key 2 stops; other keys succeed without effect, even with no player
        // loaded.
        if (key != 1 && key != 2) return {};
        PlaybackControl *p = player ? player() : nullptr;
        if (!p) return noPlayer();
        return key == 1 ? p->PlayPlaylistId(subkey) : p->StopPlaylistId(subkey);
    };
}

TaskFunc midiTask(PlaybackSource player) {
    return [player](int32_t key, int32_t subkey) -> Error {
        if (key != 3) {
            log::printf("Undefined MIDI event key %d, %d", key, subkey);
            return {};
        }
        PlaybackControl *p = player ? player() : nullptr;
        if (!p) return noPlayer();
        return p->TogglePlaylistId(subkey);
    };
}

TaskFunc gpioTask(PlaybackSource player, TriggerMapSource map) {
    return [player, map](int32_t key, int32_t subkey) -> Error {
        log::printf("GPIO event: %d, %d", key, subkey);
        TriggeringMap *m = map ? map() : nullptr;
        int cuelist = 0;
        // A missing map and an unmapped pin give the same error, before the player is asked for.
        Error e = m ? m->FindGpio(subkey, cuelist) : Error("Key not found");
        if (e) {
            log::printf("Gpio match failed with error %v", e);
            return e;
        }
        PlaybackControl *p = player ? player() : nullptr;
        e = p ? p->TogglePlaylistId(cuelist) : noPlayer();
        if (e) {
            log::printf("Gpio toggle play failed with error %v", e);
            return e;
        }
        return {};
    };
}

void registerTriggerTasks(EventTrigger &trigger, PlaybackSource player, TriggerMapSource map) {
    trigger.OnArtnet(artnetTask(player), "artnetTask");
    trigger.OnMidi(midiTask(player), "midiTask");
    trigger.OnGpio(gpioTask(player, map), "gpioTask");
}

} // namespace vx
