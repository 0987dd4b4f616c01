// The permission bits of community roles, as the protocol numbers them; the
// validation rules and the permission checks both read them from here.
#pragma once

#include <cstdint>

namespace ostrel::api {

namespace perm {
inline constexpr std::int64_t kViewChannel = 1 << 0;
inline constexpr std::int64_t kSendMessages = 1 << 1;
inline constexpr std::int64_t kManageMessages = 1 << 2;
inline constexpr std::int64_t kAttachFiles = 1 << 3;
inline constexpr std::int64_t kAddReactions = 1 << 4;
inline constexpr std::int64_t kConnectVoice = 1 << 5;
inline constexpr std::int64_t kSpeak = 1 << 6;
inline constexpr std::int64_t kShareScreen = 1 << 7;
inline constexpr std::int64_t kMuteMembers = 1 << 8;
inline constexpr std::int64_t kCreateInvites = 1 << 9;
inline constexpr std::int64_t kManageChannels = 1 << 10;
inline constexpr std::int64_t kManageRoles = 1 << 11;
inline constexpr std::int64_t kKickMembers = 1 << 12;
inline constexpr std::int64_t kBanMembers = 1 << 13;
inline constexpr std::int64_t kViewAuditLog = 1 << 14;
inline constexpr std::int64_t kManageCommunity = 1 << 15;
inline constexpr std::int64_t kAdministrator = 1 << 16;
inline constexpr std::int64_t kAll = (1 << 17) - 1;
inline constexpr std::int64_t kDefault = kViewChannel | kSendMessages | kAttachFiles |
                                         kAddReactions | kConnectVoice | kSpeak | kShareScreen |
                                         kCreateInvites;
}  // namespace perm

}  // namespace ostrel::api
