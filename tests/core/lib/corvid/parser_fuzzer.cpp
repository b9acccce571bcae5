// Coverage-guided fuzzer of the Art-Net parser (built with -DVOMIRA_FUZZ=ON).
#include "parser_fuzz_target.h"

#include <fuzz/fuzz_driver.h>

vxfuzz::Target vxfuzz::makeTarget()
{
    return {[](const std::string& in) {
                ArtNetParser parser;
                return parser_fuzz::check(parser, in, true);
            },
            parser_fuzz::seeds()};
}
