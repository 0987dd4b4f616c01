// Voice rooms of community channels, served by the media server.
#pragma once

#include <string>

#include "api/app.hpp"
#include "spaces/spaces.hpp"

namespace ostrel::api {

// POST /v1/channels/{id}/media-token and /v1/channels/{id}/screen-share.
void add_voice_routes(App& app);

// The answer of GET /v1/communities/{id}/voice-occupants for a member: every
// voice channel the member may see, with who is in its room right now.
// It asks the media server off the event loop, so the answer comes later.
Reply voice_occupancy(App& app, const Membership& m);

// The media side of a moderation action on a member: MUTE mutes the
// published microphone, KICK and BAN remove the member from the community's
// voice rooms, DEAFEN and UNDEAFEN stop and resume forwarding the rooms'
// audio to the member (tracks published later are held back as the media
// server's webhooks report them). The service's own record is kept by the
// caller; the reply comes once the media server was told (or failed to be).
Reply moderate_voice(App& app, const std::string& community_id, const std::string& user_id,
                     const std::string& action);

}  // namespace ostrel::api
