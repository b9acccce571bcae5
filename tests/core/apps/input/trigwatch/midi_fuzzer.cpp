// Coverage-guided fuzzer of the MIDI reader (-DVOMIRA_FUZZ=ON).
#include "midi_fuzz_target.h"

#include <fuzz/fuzz_driver.h>

vxfuzz::Target vxfuzz::makeTarget()
{
    return {trigwatch_fuzz::checkMidi, trigwatch_fuzz::midiSeeds()};
}
