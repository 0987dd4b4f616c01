/*
 * Tests engineProxy. It reads the web engine's flag string and gives a host and port only for the
 * last --proxy-server flag. Quotes, a trailing slash and extra spaces are tolerated.
 */
#include "updater/engine_proxy.hpp"

#include <gtest/gtest.h>

namespace ostrel::updater {
namespace {

TEST(EngineProxy, FollowsTheWebEnginesHttpProxyFlagOnly) {
  const struct {
    const char* flags;
    const char* host;  // nullptr: no proxy
    int port;
  } cases[] = {
      {"", nullptr, 0},
      {"--disable-gpu", nullptr, 0},
      {"--proxy-server=http://127.0.0.1:8123", "127.0.0.1", 8123},
      {"--proxy-server=http://127.0.0.1:8123 --proxy-bypass-list=<-loopback>", "127.0.0.1", 8123},
      {"--no-sandbox  --proxy-server=localhost:3128 ", "localhost", 3128},
      {"--proxy-server=\"http://127.0.0.1:9000/\"", "127.0.0.1", 9000},
      {"--proxy-server=http://a:1 --proxy-server=http://b:2", "b", 2},
      {"--proxy-server=socks5://127.0.0.1:1080", nullptr, 0},
      {"--proxy-server=https://127.0.0.1:8443", nullptr, 0},
      {"--proxy-server=http=127.0.0.1:80;https=127.0.0.1:81", nullptr, 0},
      {"--proxy-server=http://127.0.0.1", nullptr, 0},
      {"--proxy-server=http://127.0.0.1:0", nullptr, 0},
      {"--proxy-server=http://127.0.0.1:65536", nullptr, 0},
      {"--proxy-server=http://127.0.0.1:80x", nullptr, 0},
      {"--proxy-server=http://user@127.0.0.1:80", nullptr, 0},
      {"--proxy-server=", nullptr, 0},
      {"--my-proxy-server=http://127.0.0.1:8123", nullptr, 0},
  };
  // For a rejected case only the absence of a proxy is checked; the port field is not compared.
  for (const auto& item : cases) {
    const auto proxy = engineProxy(item.flags);
    if (!item.host) {
      EXPECT_FALSE(proxy) << item.flags;
      continue;
    }
    ASSERT_TRUE(proxy) << item.flags;
    EXPECT_EQ(proxy->host, item.host) << item.flags;
    EXPECT_EQ(proxy->port, item.port) << item.flags;
  }
}

}  // namespace
}  // namespace ostrel::updater
