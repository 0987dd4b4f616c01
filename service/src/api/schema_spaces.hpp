// The tables of communities, conversations, messages and uploads (one migration).
#pragma once

#include <string_view>

namespace ostrel::api {

extern const std::string_view kSpacesSchema;

}  // namespace ostrel::api
