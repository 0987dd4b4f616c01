/*
 * Runs the API application. It routes each HTTP request to a registered handler, turns replies and
 * thrown ApiErrors into JSON responses, and logs each request's method, path, status and duration.
 * Writes go to an attached DatabaseWriter on its thread or, without one, into an IMMEDIATE
 * transaction on this connection. A reply with `later` is finished asynchronously through the
 * callback answer() hands it. Once a writer is attached, this connection hands its WAL checkpoints
 * to the writer, and the destructor takes them back.
 */
#include "api/app.hpp"

#include <SQLiteCpp/Exception.h>

#include <chrono>

#include "core/log.hpp"

namespace ostrel::api {

// The master is kept, and the tokens and seal keys are derived from it with different ids and
// contexts, so each use gets its own key.
Keys Keys::derive(const crypto::Key& master) {
  return Keys{master, crypto::derive_key(master, 1, "tokens__"),
              crypto::derive_key(master, 2, "sealed__")};
}

// realtime_ starts at the null gateway so that realtime() works before attach_realtime. mailbox_
// and limits_ read config_ and clock_, which are declared, and so built, before them.
App::App(Config config, Database& database, Keys keys)
    : config_(std::move(config)),
      database_(database),
      keys_(keys),
      mailbox_(config_.dev),
      limits_(clock_),
      realtime_(&null_realtime_) {}

App::~App() {
  // The writer goes before this connection: it may no longer be asked to checkpoint.
  if (writer_) database_.hand_off_checkpoints(1000, nullptr);
}

void App::attach_writer(std::unique_ptr<DatabaseWriter> writer) {
  writer_ = std::move(writer);
  // SQLite's own threshold: checkpoint once the WAL holds 1000 pages.
  database_.hand_off_checkpoints(1000, [writer = writer_.get()] { writer->request_checkpoint(); });
}

// Any exception leaves the transaction uncommitted, so the work is rolled back. The result is an
// Error with the message; a non-standard exception gets a fixed text.
Status App::write_here(const DatabaseWriter::Work& work) {
  try {
    auto transaction = write_transaction();
    work(database_);
    transaction.commit();
    return Done{};
  } catch (const std::exception& e) {
    return Error{e.what()};
  } catch (...) {
    return Error{"the write was refused"};
  }
}

// Without a writer, `then` runs synchronously here, before the status is returned.
Status App::write_and_wait(DatabaseWriter::Work work, DatabaseWriter::Then then) {
  if (writer_) return writer_->submit_and_wait(std::move(work), std::move(then));
  Status status = write_here(work);
  then(status);
  return status;
}

// finish_with logs a failed status and answers 500; otherwise it returns the reply of `then`, with
// its errors guarded. With no writer, the reply is built at once.
Reply App::after_write(DatabaseWriter::Work work, std::function<Reply()> then) {
  auto finish_with = [then = std::move(then)](Status status) {
    return guarded([&] {
      if (!status) {
        log::error("write failed", {{"error", status.error()}});
        throw ApiError{500, "Internal error", "INTERNAL"};
      }
      return then();
    });
  };
  if (!writer_) return finish_with(write_here(work));
  Reply reply;
  // The write is submitted only when answer() calls `later`, and the reply is finished from the
  // writer's callback after commit.
  reply.later = [this, work = std::move(work),
                 finish_with = std::move(finish_with)](std::function<void(Reply)> finish) {
    writer_->submit(std::move(work), [finish_with, finish](Status status) {
      finish(finish_with(std::move(status)));
    });
  };
  return reply;
}

void App::route(std::string method, std::string_view pattern, RouteHandler handler) {
  router_.add(std::move(method), pattern, std::move(handler));
}

// Wraps a plain function so that it receives this App alongside the call.
void App::route(std::string method, std::string_view pattern, Reply (*handler)(App&, Call&)) {
  route(std::move(method), pattern, [this, handler](Call& call) { return handler(*this, call); });
}

// The result is cached on call.user, so later calls in the same request skip the token check.
// "Bearer " with nothing after it is 7 characters, not more, so it gets 401.
AuthUser App::require_user(Call& call) {
  if (call.user) return *call.user;
  std::string_view header = call.header("authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (header.size() > kBearer.size() && header.substr(0, kBearer.size()) == kBearer) {
    const auto user = hooks_.access_token_user
                          ? hooks_.access_token_user(header.substr(kBearer.size()))
                          : std::nullopt;
    if (user) {
      call.user = *user;
      return *call.user;
    }
  }
  throw ApiError{401, "Authentication required", "UNAUTHORIZED"};
}

void App::attach_event_loop(boost::asio::io_context& io) {
  io_ = &io;
  // Hashing takes a core for a few hundred milliseconds; two at a time keep
  // the machine responsive while sign-ins queue.
  workers_ = std::make_unique<boost::asio::thread_pool>(2);
}

void App::handle(http::Request&& request, const http::RequestContext& context,
                 http::Respond respond) {
  answer(request, context, [respond](http::Response&& response) { respond(std::move(response)); });
}

namespace {

// Every response gets no-store. A JSON body is dumped with invalid UTF-8 replaced, json_text is
// sent as given, and a reply with neither has an empty body.
http::Response to_response(unsigned version, const Reply& reply) {
  http::Response response{static_cast<http::bhttp::status>(reply.status), version};
  response.set(http::bhttp::field::cache_control, "no-store");
  for (const auto& cookie : reply.set_cookies) {
    response.insert(http::bhttp::field::set_cookie, cookie);
  }
  if (reply.body) {
    response.set(http::bhttp::field::content_type, "application/json; charset=utf-8");
    response.body() = reply.body->dump(-1, ' ', false, json::error_handler_t::replace);
  } else if (reply.json_text) {
    response.set(http::bhttp::field::content_type, "application/json; charset=utf-8");
    response.body() = *reply.json_text;
  }
  return response;
}

// Fields of `extra` are kept, but message and code always overwrite any of the same name.
Reply error_reply(const ApiError& error) {
  json body = error.extra.is_object() ? error.extra : json::object();
  body["message"] = error.message;
  body["code"] = error.code;
  return Reply{error.status, std::move(body), {}, {}, {}};
}

}  // namespace

// Errors that are not std::exception are not caught here.
Reply App::guarded(const std::function<Reply()>& make) {
  try {
    return make();
  } catch (const ApiError& error) {
    return error_reply(error);
  } catch (const std::exception& e) {
    log::error("request failed", {{"error", e.what()}});
    return error_reply({500, "Internal error", "INTERNAL"});
  }
}

// Expects the answer to arrive before answer() returns. A reply whose `later` has not finished by
// then leaves `answered` empty, and the result is 500.
http::Response App::dispatch(const http::Request& request, const http::RequestContext& context) {
  std::optional<http::Response> answered;
  answer(request, context,
         [&answered](http::Response&& response) { answered = std::move(response); });
  if (!answered)
    return to_response(request.version(), error_reply({500, "Internal error", "INTERNAL"}));
  return std::move(*answered);
}

void App::answer(const http::Request& request, const http::RequestContext& context,
                 std::function<void(http::Response&&)> done) {
  auto started = std::chrono::steady_clock::now();
  // Routing and logging use the path without its query string.
  std::string_view target(request.target().data(), request.target().size());
  auto question = target.find('?');
  std::string path(target.substr(0, question));
  std::string method(request.method_string());
  unsigned version = request.version();
  // Captures copies, because with a deferred reply finish runs after answer() has returned.
  auto finish = [started, path, method, version, done](const Reply& reply) {
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count();
    log::info("request", {{"method", method},
                          {"path", path},
                          {"status", reply.status},
                          {"ms", static_cast<double>(elapsed) / 1000.0}});
    done(to_response(version, reply));
  };

  Reply reply;
  auto match = router_.match(method, path);
  if (std::holds_alternative<http::Router<RouteHandler>::NotFound>(match)) {
    reply = error_reply({404, "Not found", "NOT_FOUND"});
  } else if (auto* wrong = std::get_if<http::Router<RouteHandler>::MethodNotAllowed>(&match)) {
    reply = error_reply({405, "Method not allowed", "METHOD_NOT_ALLOWED"});
    std::string allow;
    for (const auto& m : wrong->allowed) allow += (allow.empty() ? "" : ", ") + m;
    http::Response response = to_response(version, reply);
    response.set(http::bhttp::field::allow, allow);
    done(std::move(response));
    return;
  } else {
    auto& found = std::get<http::Router<RouteHandler>::Found>(match);
    // The query is parsed only when a '?' is present; otherwise the query map is empty.
    Call call{request, context, std::move(found.params),
              question == std::string_view::npos ? std::map<std::string, std::string>{}
                                                 : http::parse_query(target.substr(question + 1))};
    reply = guarded([&] { return (*found.handler)(call); });
  }
  // A deferred reply gets `finish` and answers through it later; the empty reply here is never
  // sent.
  if (reply.later) {
    auto later = std::move(reply.later);
    later(finish);
    return;
  }
  finish(reply);
}

}  // namespace ostrel::api
