// Coverage-guided fuzzer of date and zone parsing (-DVOMIRA_FUZZ=ON).
#include "datetime_fuzz_target.h"

vxfuzz::Target vxfuzz::makeTarget() { return {vx::fuzz::checkDate, vx::fuzz::dateSeeds()}; }
