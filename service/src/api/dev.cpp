// Development conveniences, routed only with --dev: the mailbox of every
// e-mail the service sent, and a clock that tests can move forward.
#include "api/dev.hpp"

#include <chrono>

#include "api/app.hpp"

namespace ostrel::api {

namespace {

[[noreturn]] void fail_local() {
  throw ApiError{403, "Development endpoints answer only local requests to localhost", "FORBIDDEN"};
}

// The mailbox holds sign-in codes and the clock moves every expiry, so they
// answer only programs on this machine that name it: a web page that rebinds
// its own host name to 127.0.0.1 still sends that host name.
void require_local(Call& call) {
  if (!call.context.remote_loopback) fail_local();
  std::string_view host = call.header("host");
  const std::string port = ":" + std::to_string(call.context.local_port);
  for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"}) {
    if (host.size() == name.size() + port.size() && host.starts_with(name) &&
        host.ends_with(port)) {
      return;
    }
  }
  fail_local();
}

}  // namespace

void add_dev_routes(App& app) {
  app.route("GET", "/dev/mail", [&app](Call& call) {
    require_local(call);
    auto to = call.query.find("to");
    if (to == call.query.end() || to->second.empty()) {
      throw ApiError{400, "The query parameter to is required", "VALIDATION_ERROR"};
    }
    std::string address = to->second;
    for (auto& c : address) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    json list = json::array();
    for (const auto& mail : app.mailbox().to(address)) {
      list.push_back({{"to", mail.to},
                      {"subject", mail.subject},
                      {"text", mail.text},
                      {"data", mail.data},
                      {"sentAt", iso8601(mail.sent_at_ms)}});
    }
    return Reply::ok(list);
  });
  app.route("GET", "/dev/clock", [&app](Call& call) {
    require_local(call);
    return Reply::ok({{"now", iso8601(app.clock().now())}, {"nowMs", app.clock().now_ms()}});
  });
  app.route("POST", "/dev/clock", [&app](Call& call) {
    require_local(call);
    const json& body = call.body();
    if (!body.is_object() || !body.contains("advanceSeconds") ||
        !body["advanceSeconds"].is_number_integer() ||
        body["advanceSeconds"].get<long long>() < 0 ||
        body["advanceSeconds"].get<long long>() > 10LL * 365 * 24 * 3600) {
      throw ApiError{400, "advanceSeconds must be a non-negative integer", "VALIDATION_ERROR"};
    }
    app.clock().advance(std::chrono::seconds(body["advanceSeconds"].get<long long>()));
    for (const auto& moved : app.hooks().clock_moved) moved();
    return Reply::ok({{"now", iso8601(app.clock().now())}, {"nowMs", app.clock().now_ms()}});
  });
}

}  // namespace ostrel::api
