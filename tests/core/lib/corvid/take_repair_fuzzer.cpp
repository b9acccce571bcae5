// Coverage-guided fuzzer of the start-up repair of takes (-DVOMIRA_FUZZ=ON).
#include "take_repair_fuzz_target.h"

vxfuzz::Target vxfuzz::makeTarget() { return {take_repair_fuzz::check, take_repair_fuzz::seeds()}; }
