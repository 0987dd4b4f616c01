/*
 * Shared refusals and input checks for route handlers. Each fail_ helper throws an ApiError with a
 * fixed status and code. The checked_ helpers delegate to the named validation rule through
 * require_valid.
 */
#include "api/request_checks.hpp"

#include "api/rules.hpp"
#include "core/text.hpp"

namespace ostrel::api {

void fail_not_found(std::string_view what) {
  throw ApiError{404, std::string(what) + " not found", "NOT_FOUND"};
}
void fail_forbidden(std::string_view message) {
  throw ApiError{403, std::string(message), "FORBIDDEN"};
}
void fail_invalid(std::string_view message) {
  throw ApiError{400, std::string(message), "VALIDATION_ERROR"};
}
void fail_conflict(std::string_view message, std::string_view code) {
  throw ApiError{409, std::string(message), std::string(code)};
}

json checked_body(App&, Call& call, std::string_view rule) {
  return require_valid(rule, call.body());
}

json checked_query(App&, Call& call, std::string_view rule) {
  json input = json::object();
  // Every query value is a string, so integer fields in query rules need from_text.
  for (const auto& [key, value] : call.query) input[key] = value;
  return require_valid(rule, input);
}

std::string id_param(Call& call, const std::string& name, std::string_view what) {
  const std::string& value = call.param(name);
  // A malformed identifier answers 404 like a missing record. The result is lowercased so later
  // comparisons ignore the case the client sent.
  if (!is_uuid(value)) fail_not_found(what);
  return lower(value);
}

}  // namespace ostrel::api
