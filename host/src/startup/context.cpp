/*
 * Builds the AppContext once at start from the packaged table and the build's constants, failing
 * early when libsodium cannot start or the interface lacks its root page.
 */
#include "startup/context.hpp"

#include <sodium.h>

#include <new>

#include "ostrel_build_config.hpp"

namespace ostrel::startup {

Result<AppContext> assembleContext(const packaged::Table& table) {
  try {
    // libsodium signals failure with a negative result; it is initialised before any part of the
    // context is built.
    if (sodium_init() < 0) return Error{"the cryptography library failed to initialise"};
    // Checked up front, because resolve falls back to "/index.html" and returns nullptr only when
    // that key is missing.
    if (!packaged::find(table, "/index.html")) {
      return Error{"the packaged interface has no /index.html"};
    }
    AppContext context{
        .identity =
            {
                .productName = std::string(build::kProductName),
                .executableName = "ostrel",
                .version = std::string(build::kVersion),
                .appId = std::string(build::kAppId),
                .description = std::string(build::kDescription),
            },
        .window =
            {
                .label = "main",
                .title = std::string(build::kProductName),
                .initialPage = "login/index.html",
                .width = 1440,
                .height = 900,
                .minWidth = 900,
                .minHeight = 620,
            },
        .table = &table,
        .origins = policy::buildOrigins(),
        .nonce = policy::makeNonce(),
        .permissions = bridge::Permissions::mainWindow(),
    };
    return context;
  } catch (const std::bad_alloc&) {
    return Error{"out of memory"};
  }
}

}  // namespace ostrel::startup
