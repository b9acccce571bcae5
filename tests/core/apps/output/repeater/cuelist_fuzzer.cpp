// Coverage-guided fuzzer of the player's cuelist files (-DVOMIRA_FUZZ=ON).
#include "cuelist_fuzz_target.h"

#include <fuzz/fuzz_driver.h>

vxfuzz::Target vxfuzz::makeTarget()
{
    framecast_fuzz::quietLogger();
    return {framecast_fuzz::checkCuelist, framecast_fuzz::cuelistSeeds()};
}
