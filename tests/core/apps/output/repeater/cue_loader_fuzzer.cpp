// Coverage-guided fuzzer of the player's cue loader (-DVOMIRA_FUZZ=ON).
#include "cue_loader_fuzz_target.h"
#include "cuelist_fuzz_target.h"

#include <fuzz/fuzz_driver.h>

vxfuzz::Target vxfuzz::makeTarget()
{
    framecast_fuzz::quietLogger();
    return {framecast_fuzz::checkCue, framecast_fuzz::cueSeeds()};
}
