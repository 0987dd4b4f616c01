// Development conveniences, routed only with --dev.
#pragma once

#include "api/app.hpp"

namespace ostrel::api {

void add_dev_routes(App& app);

}  // namespace ostrel::api
