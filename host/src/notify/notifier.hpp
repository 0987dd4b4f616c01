// The platform's notification service behind bridge::Notifier.
#pragma once

#include <memory>

#include "bridge/dispatcher.hpp"

namespace ostrel::notify {

// Notifications attributed to `appId` with `appName` as the sender's name.
// Linux: freedesktop notifications over the session D-Bus. (A Windows
// toast backend would be chosen here.)
std::unique_ptr<bridge::Notifier> makePlatformNotifier(const QString& appName,
                                                       const QString& appId);

}  // namespace ostrel::notify
