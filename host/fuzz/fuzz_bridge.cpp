// libFuzzer target: bridge calls as a page could send them. The input is the
// command name, the arguments text and the call options text, separated by
// NUL bytes. Whatever arrives, the dispatcher answers exactly once (a restart
// aside), refuses what is not granted, and never crashes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "bridge/dispatcher.hpp"

namespace {

using namespace ostrel::bridge;

[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "fuzz_bridge: %s\n", why);
  __builtin_trap();
}

struct Notifications : Notifier {
  void notify(const QString&, const QString&,
              std::function<void(ostrel::Result<bool>)> done) override {
    done(true);
  }
};

std::string_view nextPart(std::string_view& input) {
  const auto end = input.find('\0');
  const auto part = input.substr(0, end);
  input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
  return part;
}

QString text(std::string_view bytes) {
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto command = text(nextPart(input));
  const auto args = text(nextPart(input));
  const auto options = text(nextPart(input));

  if (auto call = parseCall(command, args, options)) {
    for (const auto& value : call.value().args) {
      if (const auto id = channelReference(value); id && *id < 0) fail("a negative channel id");
    }
  }

  Notifications notifier;
  ResourceTable resources;
  int restarts = 0;
  Dispatcher dispatcher(Permissions::mainWindow(), {notifier, resources, [&] { ++restarts; }});
  for (const Caller& caller :
       {Caller{"main", true}, Caller{"main", false}, Caller{"other", true}}) {
    int answers = 0;
    bool refused = false;
    dispatcher.invoke(caller, command, args, options, [&](Answer answer) {
      ++answers;
      refused = !answer.ok();
    });
    const bool restarted = restarts > 0;
    restarts = 0;
    if (restarted && answers != 0) fail("a restart that also answered");
    if (!restarted && answers != 1) fail("a call not answered exactly once");
    if (caller.windowLabel != "main" || !caller.packagedOrigin) {
      if (restarted || !refused) fail("a call granted to a caller without permissions");
    }
  }
  return 0;
}
