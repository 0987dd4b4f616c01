#include "api/app.hpp"

namespace ostrel::api {

void add_people_routes(App&) {}

}  // namespace ostrel::api
