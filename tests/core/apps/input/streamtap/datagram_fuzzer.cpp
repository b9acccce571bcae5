// Coverage-guided fuzzer of the recorder's datagram handling (-DVOMIRA_FUZZ=ON).
#include "datagram_fuzz_target.h"

#include <fuzz/fuzz_driver.h>

#include <cstdio>
#include <cstdlib>

vxfuzz::Target vxfuzz::makeTarget()
{
    // Before any thread starts: the engine and its threads live in the namespace.
    std::string why;
    if (!streamtap_fuzz::isolateNetwork(why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        std::exit(1);
    }
    return {streamtap_fuzz::checkDatagrams, streamtap_fuzz::datagramSeeds()};
}
