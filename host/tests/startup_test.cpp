/*
 * Tests startup pieces. runOnStackThread runs work on a separate thread with a requested stack
 * size and reports a thread it cannot create. assembleContext builds the identity, window settings
 * and nonce from the packaged table.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include "fixture.hpp"
#include "startup/context.hpp"
#include "startup/stack_thread.hpp"

namespace ostrel::startup {
namespace {

TEST(StackThread, RunsTheWorkOnAThreadWithTheRequestedStack) {
  std::size_t stackSize = 0;
  pthread_t worker{};
  const auto result = runOnStackThread(kContextStackBytes, [&] {
    worker = pthread_self();
    pthread_attr_t attr;
    // pthread_getattr_np reads the attributes of the running thread, so the reported stack is the
    // one actually used; an ASSERT here returns only from the lambda.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stackSize);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(result);
  EXPECT_FALSE(pthread_equal(worker, pthread_self()));
  // At least the requested size, since the system may round it up.
  EXPECT_GE(stackSize, kContextStackBytes);
}

TEST(StackThread, ReportsAThreadThatCannotBeCreated) {
  bool ran = false;
  // A 1-byte stack is below any usable size, so creation fails, the work never runs and the error
  // names the requested size.
  const auto result = runOnStackThread(1, [&] { ran = true; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "unable to create thread with 1 bytes stack");
  EXPECT_FALSE(ran);
}

TEST(Context, HoldsTheIdentityAndTheWindow) {
  // Every expected value comes from the fixture table.
  auto context = assembleContext(packaged::fixtureTable());
  ASSERT_TRUE(context) << context.error();
  const auto& c = context.value();
  EXPECT_EQ(c.identity.productName, "Ostrel");
  EXPECT_EQ(c.identity.version, "0.1.0");
  EXPECT_EQ(c.identity.appId, "app.ostrel.desktop");
  EXPECT_EQ(c.identity.description, "Ostrel desktop client");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "Ostrel");
  EXPECT_EQ(c.window.initialPage, "login/index.html");
  EXPECT_EQ(std::pair(c.window.width, c.window.height), std::pair(1440, 900));
  EXPECT_EQ(std::pair(c.window.minWidth, c.window.minHeight), std::pair(900, 620));
  EXPECT_FALSE(c.nonce.empty());
}

TEST(Context, FailsWithoutALandingPage) {
  const packaged::Table empty{};
  auto context = assembleContext(empty);
  ASSERT_FALSE(context);
  // The landing page is required; without /index.html no context is built.
  EXPECT_EQ(context.error(), "the packaged interface has no /index.html");
}

}  // namespace
}  // namespace ostrel::startup
