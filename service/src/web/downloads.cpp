/*
 * Serves package files from one directory under /downloads/. download_name reduces a request path
 * to a bare file name, and serve resolves that name inside the directory, opens it, checks it
 * through the descriptor and answers with headers from download_content_type. The body is streamed
 * from that same open descriptor, so the file that was checked is the file that is sent.
 */
#include "web/downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/beast/core/file.hpp>

namespace ostrel::web {
namespace {

namespace bhttp = http::bhttp;
namespace fs = std::filesystem;

// The set has no "/", space or quote, so a name built from it names one directory entry and can
// sit unescaped inside a quoted header value.
bool safe_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-' || c == '+' || c == '~';
}

http::Response text_answer(bhttp::status status, std::string_view text, unsigned version) {
  http::Response response{status, version};
  response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.set(bhttp::field::cache_control, "no-store");
  response.body() = std::string(text);
  response.content_length(response.body().size());
  return response;
}

bool is_within(const fs::path& root, const fs::path& path) {
  auto [root_end, path_end] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end() && path_end != path.end();
}

}  // namespace

std::optional<std::string> download_name(std::string_view relative) {
  // relative_path drops one trailing "/", so "/downloads/" arrives here as "downloads". Answering
  // "" keeps it a not-found download instead of letting it fall through to the site's files.
  if (relative == kDownloadsPrefix.substr(0, kDownloadsPrefix.size() - 1)) return std::string();
  if (!relative.starts_with(kDownloadsPrefix)) return std::nullopt;
  std::string name(relative.substr(kDownloadsPrefix.size()));
  // A leading "." refuses ".", ".." and hidden entries; names longer than 255 characters are
  // refused as well.
  if (name.empty() || name.size() > 255 || name.front() == '.' ||
      !std::all_of(name.begin(), name.end(), safe_name_char)) {
    return std::string();
  }
  return name;
}

std::string_view download_content_type(std::string_view name) {
  constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypes{{
      {".deb", "application/vnd.debian.binary-package"},
      {".tar.gz", "application/gzip"},
      {".tgz", "application/gzip"},
      {".minisig", "text/plain; charset=utf-8"},
      {".exe", "application/vnd.microsoft.portable-executable"},
      {".msi", "application/x-msi"},
      {".zip", "application/zip"},
      {".AppImage", "application/vnd.appimage"},
  }};
  // The first matching suffix wins and matching is case-sensitive: "a.deb.minisig" is text, while
  // "A.DEB" falls through to octet-stream.
  for (const auto& [suffix, type] : kTypes) {
    if (name.ends_with(suffix)) return type;
  }
  return "application/octet-stream";
}

void Downloads::serve(const http::Request& request, const std::string& name,
                      const http::RequestContext& context, const http::Respond& respond) const {
  const unsigned version = request.version();
  if (request.method() != bhttp::verb::get && request.method() != bhttp::verb::head) {
    auto response = text_answer(bhttp::status::method_not_allowed, "Method not allowed", version);
    response.set(bhttp::field::allow, "GET, HEAD");
    return respond(std::move(response));
  }
  auto not_found = [&] { respond(text_answer(bhttp::status::not_found, "Not found", version)); };
  if (name.empty()) return not_found();

  // The name has no "/", so it names an entry of the directory itself; the
  // canonical check refuses a symlink there that leads out of it.
  std::error_code ec;
  // Resolved on every request, so the directory may appear or be replaced while the service runs;
  // while it is missing, every name answers 404.
  const auto root = fs::canonical(dir_, ec);
  if (ec) return not_found();
  const auto path = fs::canonical(root / name, ec);
  if (ec || !is_within(root, path)) return not_found();

  // O_NOFOLLOW: a symlink swapped in since the check is not followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return not_found();
  boost::beast::file file;
  file.native_handle(fd);  // owned (and closed) by `file` from here on
  struct stat info {};
  // A directory, fifo or device with a safe name is still refused here, and the check goes through
  // the descriptor that is already open.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return not_found();

  auto headers = [&](bhttp::fields& response) {
    response.set(bhttp::field::content_type, std::string(download_content_type(name)));
    // The name holds only safe characters, so it needs no quoting beyond this.
    response.set(bhttp::field::content_disposition, "attachment; filename=\"" + name + "\"");
    response.set("X-Content-Type-Options", "nosniff");
    response.set(bhttp::field::cache_control, "no-cache");
  };
  if (request.method() == bhttp::verb::head) {
    http::Response response{bhttp::status::ok, version};
    headers(response);
    // HEAD sends only headers, with the length taken from the same fstat.
    response.content_length(static_cast<std::uint64_t>(info.st_size));
    return respond(std::move(response));
  }
  http::FileResponse answer{bhttp::status::ok, version};
  headers(answer);
  boost::beast::error_code opened;
  // The body takes over the descriptor, and prepare_payload then sets Content-Length from the
  // file's size; an error here answers 404.
  answer.body().reset(std::move(file), opened);
  if (opened) return not_found();
  answer.prepare_payload();
  context.respond_file(std::move(answer));
}

}  // namespace ostrel::web
