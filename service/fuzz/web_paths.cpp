// libFuzzer target: request targets for the web listener, which serves the
// built interface from a directory. The input is the target. A target is
// refused or mapped to a relative path inside the directory, and the site
// answers only with files inside it: the secret beside the directory and
// the one behind a link out of it never reach an answer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "web/request_path.hpp"
#include "web/web_site.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSecret = "OSTREL-FUZZ-SECRET";

void fail(const char* why) {
  std::fputs(why, stderr);
  std::fputc('\n', stderr);
  __builtin_trap();
}

void write(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A served directory "site" with a few pages, beside a directory holding the secret.
ostrel::web::WebSite& site() {
  static ostrel::web::WebSite* instance = [] {
    const auto root = fs::temp_directory_path() / ("ostrel-fuzz-web-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const auto served = root / "site";
    write(served / "index.html", "<!doctype html><html><head></head><body>landing</body></html>");
    write(served / "app" / "index.html",
          "<!doctype html><html><head></head><body>app</body></html>");
    write(served / "assets" / "main.js", "console.log('main');");
    write(served / "404.html", "<!doctype html><html><head></head><body>404</body></html>");
    write(root / "secret.txt", kSecret);
    write(root / "private" / "index.html", kSecret);
    fs::create_directory_symlink(root / "private", served / "out");
    auto opened = ostrel::web::WebSite::open(served);
    if (!opened) fail("the served directory could not be opened");
    return new ostrel::web::WebSite(std::move(*opened));
  }();
  return *instance;
}

bool hasParentSegment(std::string_view path) {
  for (std::size_t start = 0; start <= path.size();) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  if (auto relative = ostrel::web::relative_path(target)) {
    if (relative->empty() || relative->front() == '/') fail("a path that is not relative");
    if (relative->find('\0') != std::string::npos) fail("a NUL in a path");
    if (hasParentSegment(*relative)) fail("a \"..\" segment in a path");
    for (const auto& candidate : ostrel::web::candidate_files(*relative)) {
      if (candidate.compare(0, relative->size(), *relative) != 0) fail("a candidate elsewhere");
    }
  }
  // The HTTP parser hands over targets without spaces or control characters.
  for (const char c : target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return 0;
  }
  ostrel::http::Request request{ostrel::http::bhttp::verb::get,
                                boost::beast::string_view(target.data(), target.size()), 11};
  const auto response = site().respond(request);
  if (response.body().find(kSecret) != std::string::npos) fail("a file outside the directory");
  return 0;
}
