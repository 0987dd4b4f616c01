/*
 * Builds the single routing table by calling each domain's registration in turn and adding a
 * health check; dev routes join only when the configuration enables dev.
 */
#include "routes.hpp"

#include "accounts/accounts.hpp"
#include "admin/admin.hpp"
#include "api/dev.hpp"
#include "calls/calls.hpp"
#include "calls/voice.hpp"
#include "messaging/messaging.hpp"
#include "people/people.hpp"
#include "spaces/communities.hpp"

namespace ostrel {

void add_routes(api::App& app) {
  using namespace api;
  // The health check needs no login.
  app.route("GET", "/v1/health", [](Call&) { return Reply::ok({{"status", "ok"}}); });
  add_auth_routes(app);
  add_account_routes(app);
  add_people_routes(app);
  add_community_routes(app);
  add_role_routes(app);
  add_invite_routes(app);
  add_message_routes(app);
  add_conversation_routes(app);
  add_call_routes(app);
  add_voice_routes(app);
  register_space_hooks(app);
  add_admin_routes(app);
  if (app.config().dev) add_dev_routes(app);
}

}  // namespace ostrel
