// What an API route handler gets (Call) and gives back (Reply). Handlers
// report failures by throwing ApiError; the dispatcher turns it into the
// JSON answer {message, code} with the status.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http/http_types.hpp"
#include "http/router.hpp"

namespace ostrel::api {

using nlohmann::json;

struct ApiError {
  unsigned status;
  std::string message;
  std::string code;
  json extra = json::object();  // further fields of the answer (validation issues)
};

// The signed-in user of a request with a valid access token.
struct AuthUser {
  std::string user_id;
  std::string session_id;
};

struct Call {
  Call(const http::Request& request, const http::RequestContext& context, http::PathParams params,
       std::map<std::string, std::string> query)
      : request(request), context(context), params(std::move(params)), query(std::move(query)) {}

  const http::Request& request;
  const http::RequestContext& context;
  http::PathParams params;
  std::map<std::string, std::string> query;
  std::optional<AuthUser> user;  // filled by App::require_user

  // The body as JSON; an empty body is an empty object. Not JSON: 400.
  const json& body();
  std::string_view header(std::string_view name) const;
  std::optional<std::string> cookie(std::string_view name) const;
  const std::string& param(const std::string& name) const { return params.at(name); }
  std::string user_agent() const;

 private:
  std::optional<json> body_;
};

struct Reply {
  unsigned status = 200;
  std::optional<json> body;
  std::vector<std::string> set_cookies;
  // Set when the answer comes later (see App::off_loop): called once with the
  // function that takes the final reply on the event loop.
  std::function<void(std::function<void(Reply)> finish)> later;
  // A JSON body already written out, sent instead of `body`: for answers
  // whose members keep an order of their own (json sorts its keys).
  std::optional<std::string> json_text;

  static Reply ok(json body, unsigned status = 200) {
    return Reply{status, std::move(body), {}, {}, {}};
  }
  static Reply ok_ordered(const nlohmann::ordered_json& body) {
    return Reply{200, std::nullopt, {}, {}, body.dump()};
  }
  static Reply no_content() { return Reply{204, std::nullopt, {}, {}, {}}; }
};

using RouteHandler = std::function<Reply(Call&)>;

}  // namespace ostrel::api
