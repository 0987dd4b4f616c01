// Runs a function on a thread of its own with a chosen stack size and waits
// for it. (std::thread cannot set the stack size.)
#pragma once

#include <cstddef>
#include <functional>
#include <variant>

#include "common/result.hpp"

namespace ostrel::startup {

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Fails with "unable to create thread with 8MiB stack" (the size as given)
// when the thread cannot be created; otherwise returns after `work` ended.
Result<std::monostate> runOnStackThread(std::size_t stackBytes, std::function<void()> work);

}  // namespace ostrel::startup
