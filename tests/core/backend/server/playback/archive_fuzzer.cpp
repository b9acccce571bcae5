// Coverage-guided fuzzer of the archive walk (-DVOMIRA_FUZZ=ON).
#include "archive_fuzz_target.h"

vxfuzz::Target vxfuzz::makeTarget() { return {vx::fuzz::checkArchive, vx::fuzz::archiveSeeds()}; }
