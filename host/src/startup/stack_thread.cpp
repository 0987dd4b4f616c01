/*
 * Runs work on a pthread created with a requested stack size and joins it before returning, so the
 * caller blocks until work has ended.
 */
#include "startup/stack_thread.hpp"

#include <pthread.h>

#include <string>

namespace ostrel::startup {
namespace {

class ThreadAttributes {
 public:
  // Remembers whether init succeeded, so destroy runs only on initialised attributes and
  // setStackSize fails instead of touching them.
  ThreadAttributes() : ok_(pthread_attr_init(&attr_) == 0) {}
  ~ThreadAttributes() {
    if (ok_) pthread_attr_destroy(&attr_);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;

  bool setStackSize(std::size_t bytes) {
    return ok_ && pthread_attr_setstacksize(&attr_, bytes) == 0;
  }
  const pthread_attr_t* get() const { return &attr_; }

 private:
  pthread_attr_t attr_{};
  bool ok_;
};

// arg points at runOnStackThread's own `work` parameter, which stays alive because that function
// joins the thread before returning.
void* runWork(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}

// 8388608 gives "8MiB"; 1000000 gives "1000000 bytes" because it is not a whole number of MiB.
std::string sizeText(std::size_t bytes) {
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + "MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

Result<std::monostate> runOnStackThread(std::size_t stackBytes, std::function<void()> work) {
  const Error failure{"unable to create thread with " + sizeText(stackBytes) + " stack"};
  ThreadAttributes attributes;
  if (!attributes.setStackSize(stackBytes)) return failure;
  pthread_t thread{};
  if (pthread_create(&thread, attributes.get(), runWork, &work) != 0) return failure;
  pthread_join(thread, nullptr);
  return std::monostate{};
}

}  // namespace ostrel::startup
