/*
 * Serves desktop update checks and release files straight from a directory that is read again on
 * every request. answer checks the path shape and the method, then hands off to latest or file.
 * latest scans the version folders for the newest one above the client's version that holds both
 * the package and its .minisig, and answers a JSON record: notes, a download URL pointing back at
 * the files route, the signature in base64 and a publish date. file serves only notes and Linux
 * package files from a version folder. Every answer carries no-store, and an upgrade request is
 * refused by closing the socket.
 */
#include "releases/releases.hpp"

#include <sodium.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/version.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace ostrel::releases {
namespace {

namespace fs = std::filesystem;
namespace bhttp = http::bhttp;
using updater::Version;

// Third path segment that selects the update check; kFiles selects a download.
constexpr std::string_view kVelkan = "velkan";
constexpr std::string_view kFiles = "files";

// Reads the whole file as bytes. It answers nullopt when the file cannot be opened or a read
// fails, while an empty file gives an empty string.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// sodium_base64_ENCODED_LEN counts a terminating zero, so the buffer is one byte longer than the
// text. For 3 input bytes it is 4 characters plus the zero, 5 bytes, and pop_back leaves the 4.
std::string base64(std::string_view bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating zero
  return text;
}

// The file's modification time as an RFC 3339 date-time in UTC.
std::optional<std::string> modified_at(const fs::path& path) {
  // The file_clock time is converted to system_clock before to_time_t. gmtime_r fills a local tm,
  // so concurrent requests do not share a buffer. The result such as YYYY-MM-DDTHH:MM:SSZ is 20
  // characters, well inside the 32-byte buffer; strftime returning 0 would mean it did not fit.
  std::error_code error;
  const auto written = fs::last_write_time(path, error);
  if (error) return std::nullopt;
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(written));
  std::tm utc{};
  if (!gmtime_r(&seconds, &utc)) return std::nullopt;
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) return std::nullopt;
  return std::string(text);
}

// "https" behind a TLS proxy is not known here: the stand-in speaks http.
std::string origin_of(const http::Request& request) {
  // The Host header is used as given, port included; without one the URL points at the loopback
  // address.
  const auto host = request[bhttp::field::host];
  return "http://" +
         (host.empty() ? std::string("127.0.0.1") : std::string(host.data(), host.size()));
}

http::Response with_body(const http::Request& request, bhttp::status status,
                         std::string_view content_type, std::string body) {
  // prepare_payload sets Content-Length from the body, so the body must be in place before it
  // runs.
  http::Response response{status, request.version()};
  response.set(bhttp::field::content_type, std::string(content_type));
  response.set(bhttp::field::cache_control, "no-store");
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

http::Response no_release(const http::Request& request) {
  // 204 tells the client there is no update for it; this is not an error.
  http::Response response{bhttp::status::no_content, request.version()};
  response.set(bhttp::field::cache_control, "no-store");
  response.prepare_payload();
  return response;
}

http::Response not_found(const http::Request& request) {
  auto response = http::json_error(404, "Not found", "NOT_FOUND", request.version());
  response.prepare_payload();
  return response;
}

}  // namespace

std::optional<std::string> package_name(std::string_view target, std::string_view arch) {
  if (target != "linux") return std::nullopt;
  if (arch != "x86" && arch != "x86_64" && arch != "arm" && arch != "aarch64") return std::nullopt;
  return "Ostrel-Linux-" + std::string(arch) + ".tar.gz";
}

void ReleaseEndpoint::handle(http::Request&& request, const http::RequestContext&,
                             http::Respond respond) {
  respond(answer(request));
}

void ReleaseEndpoint::upgrade(http::beast::tcp_stream&& stream, http::Request&&,
                              const http::RequestContext&) {
  boost::system::error_code ignored;
  stream.socket().shutdown(http::tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

http::Response ReleaseEndpoint::answer(const http::Request& request) const {
  const std::string_view target(request.target().data(), request.target().size());
  // The query string is dropped before the path is split. Only two shapes are known:
  // v1/releases/velkan/target/arch/current (6 segments) and v1/releases/files/version/name (5).
  // Any other path gets 404 before the method is checked, so a POST to an unknown path is 404, not
  // 405.
  const auto path = target.substr(0, target.find('?'));
  const auto split = http::split_path(path);
  const auto& s = split.segments;
  if (!split.valid || s.size() < 3 || s[0] != "v1" || s[1] != "releases") {
    return not_found(request);
  }
  const bool known = (s.size() == 6 && s[2] == kVelkan) || (s.size() == 5 && s[2] == kFiles);
  if (!known) return not_found(request);
  if (request.method() != bhttp::verb::get) {
    auto response =
        http::json_error(405, "Method not allowed", "METHOD_NOT_ALLOWED", request.version());
    response.set(bhttp::field::allow, "GET");
    response.prepare_payload();
    return response;
  }
  return s[2] == kVelkan ? latest(request, s[3], s[4], s[5]) : file(request, s[3], s[4]);
}

http::Response ReleaseEndpoint::latest(const http::Request& request, std::string_view target,
                                       std::string_view arch, std::string_view current) const {
  // Only the client's own version is a request error (400). An unknown target or architecture
  // gives 204, because nothing is built for it.
  auto current_version = updater::parseVersion(current);
  if (!current_version) {
    auto response = http::json_error(400, "Invalid version \"" + std::string(current) + "\"",
                                     "INVALID_VERSION", request.version());
    response.prepare_payload();
    return response;
  }
  const auto package = package_name(target, arch);
  if (!package) return no_release(request);

  std::optional<Version> best;
  std::string best_folder;
  std::error_code error;
  // With the error_code overload, a missing or unreadable directory leaves the loop empty and the
  // answer becomes 204 instead of an exception.
  for (const auto& entry : fs::directory_iterator(dir_, error)) {
    const auto folder = entry.path().filename().string();
    auto version = updater::parseVersion(folder);
    if (!version || !entry.is_directory(error)) continue;
    // A candidate must be strictly newer than the client and than the best so far; on a tie the
    // first folder seen stays. For example, with current 1.2.0 and folders 1.1.0, 1.3.0 and 1.4.0,
    // where 1.4.0 lacks its .minisig, the answer is 1.3.0.
    if (!updater::isNewer(version.value(), current_version.value())) continue;
    if (best && !updater::isNewer(version.value(), *best)) continue;
    if (!fs::is_regular_file(entry.path() / *package, error) ||
        !fs::is_regular_file(entry.path() / (*package + ".minisig"), error)) {
      continue;
    }
    best = std::move(version).value();
    // The folder name is kept as spelled on disk and is used both as the reported version and in
    // the download URL.
    best_folder = folder;
  }
  if (!best) return no_release(request);

  const auto folder = dir_ / best_folder;
  // The signature is read again after the scan; if it is gone by now, the answer is 204 rather
  // than a record without a signature.
  const auto signature = read_file(folder / (*package + ".minisig"));
  if (!signature) return no_release(request);
  nlohmann::json record = {
      {"version", best_folder},
      {"notes", read_file(folder / "notes.md").value_or("")},
      {"url", origin_of(request) + "/v1/releases/files/" + best_folder + "/" + *package},
      {"signature", base64(*signature)},
  };
  // pub_date is left out when the modification time cannot be read or formatted.
  if (auto date = modified_at(folder / *package)) record["pub_date"] = *date;
  return with_body(request, bhttp::status::ok, "application/json; charset=utf-8", record.dump());
}

http::Response ReleaseEndpoint::file(const http::Request& request, std::string_view version,
                                     std::string_view name) const {
  // Only files of a version folder that the release record can name.
  if (!updater::parseVersion(version)) return not_found(request);
  const bool known =
      name == "notes.md" || (name.starts_with("Ostrel-Linux-") &&
                             (name.ends_with(".tar.gz") || name.ends_with(".tar.gz.minisig")));
  if (!known || name.find('/') != std::string_view::npos) return not_found(request);
  const auto path = dir_ / std::string(version) / std::string(name);
  auto bytes = read_file(path);
  if (!bytes) return not_found(request);
  // The content type follows the suffix. A .tar.gz.minisig does not end in .tar.gz or .md, so it
  // is sent as text/plain.
  const auto type = name.ends_with(".tar.gz") ? "application/gzip"
                    : name.ends_with(".md")   ? "text/markdown; charset=utf-8"
                                              : "text/plain; charset=utf-8";
  return with_body(request, bhttp::status::ok, type, std::move(*bytes));
}

}  // namespace ostrel::releases
