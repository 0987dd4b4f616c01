// Notification texts for servers that read the body as markup.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::notify {

// The text with &, <, >, " and ' written as entities, so that a server that
// reads the body as markup shows exactly the text (a message from another
// user may contain anything). UTF-8 passes through unchanged.
std::string escapeMarkup(std::string_view text);

}  // namespace ostrel::notify
