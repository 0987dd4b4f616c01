/*
 * Demo seeding adds nothing: seed_demo ignores the app and returns Done.
 */
#include "api/seed.hpp"

namespace ostrel::api {

Status seed_demo(App&) { return Done{}; }

}  // namespace ostrel::api
