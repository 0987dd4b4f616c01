// The demo data of --seed demo: written only into an empty database.
#pragma once

#include "api/app.hpp"
#include "common/result.hpp"

namespace ostrel::api {

Status seed_demo(App& app);

}  // namespace ostrel::api
