// Text helpers of the service: ASCII case folding (identifiers, e-mail
// addresses, header names and tokens are compared in ASCII lower case; other
// bytes stay as they are) and the identifier form.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

std::string lower(std::string_view text);
// A UUID in its 36-character text form (hex digits of either case).
bool is_uuid(std::string_view text);

}  // namespace ostrel
