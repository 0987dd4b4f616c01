/*
 * Checks that escapeMarkup turns &, <, >, " and ' into entities, escapes an existing entity's &
 * again, and leaves other text unchanged, including Cyrillic letters and newlines.
 */
#include "notify/markup.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::notify {
namespace {

TEST(NotificationMarkup, WritesEveryMarkupCharacterAsAnEntity) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Привет", "Привет"},
      {"a & b", "a &amp; b"},
      {"<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
      {"<a href=\"https://x\">link</a>", "&lt;a href=&quot;https://x&quot;&gt;link&lt;/a&gt;"},
      {"it's", "it&#39;s"},
      {"&amp;", "&amp;amp;"},
      {"<img src='x'/>", "&lt;img src=&#39;x&#39;/&gt;"},
      {"строка\nвторая", "строка\nвторая"},
  };
  for (const auto& [text, escaped] : cases) {
    // Streaming `text` names the failing input in the test output.
    EXPECT_EQ(escapeMarkup(text), escaped) << text;
  }
}

}  // namespace
}  // namespace ostrel::notify
