#pragma once

// The three trigger tasks: Art-Net play/stop, MIDI note-on toggle and GPIO
// toggle through the trigger map.

#include "capture/event_trigger.h"
#include "util/error.h"

#include <functional>

namespace vx {

class TriggeringMap;

// The playback actions that triggers use (the player component).
class PlaybackControl {
public:
    virtual ~PlaybackControl() = default;
    virtual Error PlayPlaylistId(int id) = 0;
    virtual Error StopPlaylistId(int id) = 0;
    // Plays the cuelist when it is idle, stops it otherwise.
    virtual Error TogglePlaylistId(int id) = 0;
};

// Each task asks `player` for the playback component every time it runs
// (nullptr: none loaded, the event fails with "Player not loaded").
using PlaybackSource = std::function<PlaybackControl *()>;
using TriggerMapSource = std::function<TriggeringMap *()>;

TaskFunc artnetTask(PlaybackSource player);
TaskFunc midiTask(PlaybackSource player);
TaskFunc gpioTask(PlaybackSource player, TriggerMapSource map);

// Registers the three tasks (Art-Net, MIDI, GPIO, in this order).
void registerTriggerTasks(EventTrigger &trigger, PlaybackSource player, TriggerMapSource map);

} // namespace vx
