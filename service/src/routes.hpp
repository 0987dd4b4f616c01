// Every domain's route group in one routing table.
#pragma once

#include "api/app.hpp"

namespace ostrel {

void add_routes(api::App& app);

}  // namespace ostrel
