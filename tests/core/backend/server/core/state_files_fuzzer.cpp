// Coverage-guided fuzzer of the state-file loaders (-DVOMIRA_FUZZ=ON).
#include "state_files_fuzz_target.h"

vxfuzz::Target vxfuzz::makeTarget() { return {vx::fuzz::checkStateFiles, vx::fuzz::stateFileSeeds()}; }
