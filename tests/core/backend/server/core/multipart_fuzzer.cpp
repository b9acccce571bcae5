// Coverage-guided fuzzer of the multipart parser (-DVOMIRA_FUZZ=ON).
#include "multipart_fuzz_target.h"

#include "fuzz/fuzz_driver.h"

vxfuzz::Target vxfuzz::makeTarget() { return {vx::fuzz::checkMultipart, vx::fuzz::multipartBodySeeds()}; }
