// Calls in direct and group conversations. The service owns each call's
// state: RINGING until a recipient accepts (ACTIVE), everybody declines
// (DECLINED), the caller cancels (CANCELED) or ringing runs out (MISSED);
// an ACTIVE call ENDS when the caller ends it, the last one in its room
// leaves, or its media room stays empty (everybody's connection dropped). Participants learn every
// change through call:incoming and call:changed, and the conversation gets a system line for each
// outcome.
#pragma once

#include <optional>
#include <string>

#include "api/app.hpp"

namespace ostrel::api {

void add_call_routes(App& app);

// Moves every call whose ringing time has passed on the service's clock:
// RINGING becomes MISSED, and recipients still PENDING become EXPIRED; an
// ACTIVE call whose media room has been empty for the grace time ENDS. Runs
// at start (calls that ran out while the service was down), on a timer, and
// whenever the development clock moves.
void expire_calls(App& app);

// The conversation of an open call the user may be in the room of (the
// caller, or a recipient who accepted), for the call's media grant and screen
// share; 404 for anybody who is no participant, 409 when the call is over or
// not answered by the user.
// What the media server said of a call's room: empty (the last participant
// left, or the room finished) or occupied again (somebody joined). Emptiness
// ends an ACTIVE call after kEmptyRoomGraceMs unless somebody comes back, so
// that a client reconnecting does not end its call.
inline constexpr std::int64_t kEmptyRoomGraceMs = 3000;
void note_call_room(App& app, const std::string& call_id, bool empty);

struct CallRoom {
  std::string call_id;
  std::string channel_id;
};
CallRoom require_call_room(App& app, const std::string& call_id, const std::string& user_id);

}  // namespace ostrel::api
