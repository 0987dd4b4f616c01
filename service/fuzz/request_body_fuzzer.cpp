// libFuzzer target: request bodies and targets as the API reads them. The
// bytes are split into a target and a body; the body goes through the JSON
// reader and every validation rule, the target through the path and query
// parsers. Nothing may crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/rules.hpp"
#include "http/router.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  auto newline = input.find('\n');
  std::string target = newline == std::string::npos ? std::string() : input.substr(0, newline);
  std::string body = newline == std::string::npos ? input : input.substr(newline + 1);

  auto question = target.find('?');
  (void)ostrel::http::split_path(target.substr(0, question));
  if (question != std::string::npos) (void)ostrel::http::parse_query(target.substr(question + 1));

  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded()) return 0;
  for (auto name : ostrel::api::rule_names()) {
    (void)ostrel::api::find_rule(name)->validate(json);
  }
  return 0;
}
