#pragma once

#include <string>

#include "common/result.hpp"
#include "packaged/table.hpp"

namespace ostrel::serving {

// The uncompressed bytes of a packaged file.
Result<std::string> decompress(const packaged::Entry& entry);

}  // namespace ostrel::serving
