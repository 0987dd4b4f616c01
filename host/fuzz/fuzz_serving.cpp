// libFuzzer target: request paths and page texts from outside never crash
// the lookup, the inline-script scanner or the policy insertion, and a
// lookup only ever answers with an entry of the table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/inline_scripts.hpp"
#include "common/policy.hpp"
#include "serving/resolve.hpp"

namespace {

using ostrel::packaged::Entry;

constexpr Entry kEntries[] = {
    {"/404.html", "text/html", "", 0},    {"/app/index.html", "text/html", "", 0},
    {"/index.html", "text/html", "", 0},  {"/login/index.html", "text/html", "", 0},
    {"/sw.js", "text/javascript", "", 0},
};
constexpr ostrel::packaged::Table kTable{kEntries, {}, {}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto* entry = ostrel::serving::resolve(kTable, input);
  if (entry < std::begin(kEntries) || entry >= std::end(kEntries)) std::abort();
  (void)ostrel::serving::percentDecode(input);
  (void)ostrel::packaged::inlineScripts(input);
  (void)ostrel::policy::preparePage(input, "default-src 'self'", "nonce");
  return 0;
}
