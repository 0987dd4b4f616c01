// Fuzzes the multipart/form-data parser of the object store: the first line
// of the input is the Content-Type header value, the rest the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "uploads/multipart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  auto boundary = ostrel::multipart::boundary_of(input.substr(0, newline));
  if (!boundary) return 0;
  std::string_view body = input.substr(newline + 1);
  auto parts = ostrel::multipart::parse(body, *boundary, {4, 256});
  if (parts) {
    for (const auto& part : *parts) {
      // Every part lies inside the body.
      if (part.content.data() < body.data() ||
          part.content.data() + part.content.size() > body.data() + body.size()) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
