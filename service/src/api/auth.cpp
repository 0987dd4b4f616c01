#include "api/app.hpp"

namespace ostrel::api {

void add_auth_routes(App&) {}

}  // namespace ostrel::api
