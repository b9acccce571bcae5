#pragma once

// Date and zone parsing under mutated input. The input is read as a date text
// (the layout "Mon Jan 2 2006 15:04:05 MST-0700"): what the reader takes must
// be of that layout with values in range, and every text of the layout with a
// three-letter abbreviation and values in range must be taken. The input also
// picks a zone of the system's zone database and an instant: the date text the
// server writes for it must read back. And it is read as a zone name: well
// formed and loadable exactly as the zone name rules and the database say.

#include "fuzz/fuzz_driver.h"

#include <string>
#include <vector>

namespace vx::fuzz {

std::vector<std::string> dateSeeds();
std::vector<std::string> dateTokens();
std::string checkDate(const std::string &input);

} // namespace vx::fuzz
