// The protocol's validation rules by name ("loginSchema", "createMessageSchema",
// ...), and the service's own small rules for bodies the protocol leaves
// without one ("emailOnlySchema", "passwordResetSchema", ...).
#pragma once

#include <string_view>
#include <vector>

#include "api/call.hpp"
#include "api/validation.hpp"

namespace ostrel::api {

// nullptr for an unknown name.
const validation::Rule* find_rule(std::string_view name);
// For names written in the code; an unknown name is a programming error.
const validation::Rule& rule(std::string_view name);
std::vector<std::string_view> rule_names();

// The normalised value, or ApiError 400 {message: the first failure,
// code: "VALIDATION_ERROR", issues: [{path, message}]}.
nlohmann::json require_valid(std::string_view rule_name, const nlohmann::json& input);

// The protocol's constants.
inline constexpr std::int64_t kMaxUploadBytes = 524288000;

}  // namespace ostrel::api
