// Coverage-guided fuzzer of the network records (-DVOMIRA_FUZZ=ON).
#include "network_fuzz_target.h"

vxfuzz::Target vxfuzz::makeTarget() { return {vx::fuzz::checkNetworkRecord, vx::fuzz::networkSeeds()}; }
