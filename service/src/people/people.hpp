// Friends and friend requests: the route group (other domains learn of
// friendships through Hooks::presence_audience).
#pragma once

#include "api/app.hpp"

namespace ostrel::api {

void add_people_routes(App& app);

}  // namespace ostrel::api
