#pragma once

#include "packaged/table.hpp"

namespace ostrel::packaged {
// The table packed from tests/fixtures/web.
const Table& fixtureTable();
}  // namespace ostrel::packaged
