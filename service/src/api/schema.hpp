// The service's database schema, as an ordered list of migrations. To change
// the schema, append a migration with the next number; never edit a released one.
#pragma once

#include <vector>

#include "core/database.hpp"

namespace ostrel::api {

const std::vector<Migration>& migrations();

}  // namespace ostrel::api
