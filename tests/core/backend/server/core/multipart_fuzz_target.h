#pragma once

// The multipart/form-data parser under mutated bodies. An input is a boundary
// choice and a body. The body is parsed whole, at every split into two reads
// (a sample of them for long bodies) and a byte at a time: the parts, their
// heads and contents and the outcome never depend on the segmentation. The
// same bytes are also read as a list of fields (name, file name, content) that
// a client would send; their encoding must parse back into exactly those fields.

#include <string>
#include <vector>

#include "fuzz/fuzz_driver.h"

namespace vx::fuzz {

std::vector<std::string> multipartBodySeeds();
std::vector<std::string> multipartBodyTokens();
std::string checkMultipart(const std::string &input);

} // namespace vx::fuzz
