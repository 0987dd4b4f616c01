// What every route group checks of a request and how it refuses one: the
// error answers, the body and query checked by a protocol rule, and path
// identifiers.
#pragma once

#include <string>
#include <string_view>

#include "api/app.hpp"

namespace ostrel::api {

[[noreturn]] void fail_not_found(std::string_view what);  // 404 "<what> not found"
[[noreturn]] void fail_forbidden(std::string_view message);
[[noreturn]] void fail_invalid(std::string_view message);
[[noreturn]] void fail_conflict(std::string_view message, std::string_view code = "CONFLICT");

// The body checked and normalised by the named protocol rule; 400 with the
// failures otherwise.
json checked_body(App& app, Call& call, std::string_view rule);
// The query checked by the named rule (values are strings on the wire).
json checked_query(App& app, Call& call, std::string_view rule);
// A path parameter that must be an identifier; 404 otherwise (nothing to find).
std::string id_param(Call& call, const std::string& name, std::string_view what);

}  // namespace ostrel::api
