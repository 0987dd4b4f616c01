// A strict parser of multipart/form-data bodies (RFC 7578): the boundary from
// the Content-Type header, then each part's headers and content. The parts
// refer into the body; nothing is copied.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ostrel::multipart {

struct Part {
  std::string name;
  std::optional<std::string> file_name;
  std::string content_type;  // empty when the part has none
  std::string_view content;
};

struct Limits {
  std::size_t max_parts = 32;
  std::size_t max_header_bytes = 8 * 1024;  // per part
};

// The boundary of a "multipart/form-data; boundary=..." header value.
Result<std::string> boundary_of(std::string_view content_type);
Result<std::vector<Part>> parse(std::string_view body, std::string_view boundary,
                                Limits limits = {});

// The beginning of a body too large to hold: the parts up to and including
// the one named `name`, whose content (left empty) starts at `content_start`
// of the body and runs to the next delimiter, which the caller looks for.
struct Leading {
  std::vector<Part> parts;
  std::size_t content_start = 0;
};
Result<Leading> parse_until(std::string_view head, std::string_view boundary, std::string_view name,
                            Limits limits = {});

}  // namespace ostrel::multipart
