// The platform operators' side: metrics and the abuse report queue.
#pragma once

#include "api/app.hpp"

namespace ostrel::api {

void add_admin_routes(App& app);

}  // namespace ostrel::api
