#include "api/app.hpp"

namespace ostrel::api {

void add_account_routes(App&) {}

}  // namespace ostrel::api
