#include "web/web_site.hpp"

#include <sodium.h>

#include <array>

#include "common/content_type.hpp"
#include "core/log.hpp"
#include "web/request_path.hpp"

namespace ostrel::web {
namespace {

namespace bhttp = http::bhttp;

constexpr std::string_view kNotFoundPage = "404.html";
// Bundles carry a content hash in their names, so a browser may keep them.
constexpr std::string_view kBundleDir = "assets/";
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
// Everything else (pages, the cache worker, the manifest) is revalidated on
// every use: the cache worker in particular must never come from the cache.
constexpr std::string_view kRevalidate = "no-cache";

http::Response text_answer(bhttp::status status, std::string_view text, unsigned version) {
  http::Response response{status, version};
  response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.set(bhttp::field::cache_control, "no-store");
  response.body() = std::string(text);
  return response;
}

// True when an If-None-Match list names the tag ("*" names every tag).
bool tag_matches(std::string_view header, std::string_view etag) {
  std::size_t pos = 0;
  while (pos < header.size()) {
    auto comma = header.find(',', pos);
    if (comma == std::string_view::npos) comma = header.size();
    auto item = header.substr(pos, comma - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.starts_with("W/")) item.remove_prefix(2);  // weak comparison, as for GET
    if (item == "*" || item == etag) return true;
    pos = comma + 1;
  }
  return false;
}

std::string quoted_hash(std::string_view text) {
  std::array<unsigned char, 16> digest{};
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, 0);
  std::array<char, digest.size() * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  return "\"" + std::string(hex.data()) + "\"";
}

// Elements marked with the nonce placeholder get this answer's nonce; only
// whole attribute values are replaced, so page text is never altered.
std::string fill_nonce(std::string_view html, std::string_view nonce) {
  std::string page(html);
  for (const std::string_view quote : {"\"", "'"}) {
    std::string placeholder("nonce=");
    placeholder.append(quote).append(policy::kNoncePlaceholder).append(quote);
    std::string value("nonce=");
    value.append(quote).append(nonce).append(quote);
    for (auto pos = page.find(placeholder); pos != std::string::npos;
         pos = page.find(placeholder, pos + value.size())) {
      page.replace(pos, placeholder.size(), value);
    }
  }
  return page;
}

}  // namespace

Result<WebSite> WebSite::open(const std::filesystem::path& dir) {
  auto files = WebFiles::open(dir);
  if (!files) return Error{files.error()};
  return WebSite(std::move(*files));
}

WebSite::WebSite(WebFiles files) : files_(std::move(files)), origins_(policy::buildOrigins()) {}

http::Response WebSite::respond(const http::Request& request) {
  const unsigned version = request.version();
  if (request.method() != bhttp::verb::get && request.method() != bhttp::verb::head) {
    auto response = text_answer(bhttp::status::method_not_allowed, "Method not allowed", version);
    response.set(bhttp::field::allow, "GET, HEAD");
    return response;
  }
  const std::string_view target(request.target().data(), request.target().size());
  auto relative = relative_path(target);
  if (!relative) return text_answer(bhttp::status::bad_request, "Bad request", version);

  for (const auto& candidate : candidate_files(*relative)) {
    auto file = files_.find(candidate);
    if (!file) {
      log::error("web", {{"path", candidate}, {"error", file.error()}});
      return text_answer(bhttp::status::internal_server_error, "Internal error", version);
    }
    if (*file) return file_answer(request, **file, bhttp::status::ok);
  }
  auto not_found = files_.find(std::string(kNotFoundPage));
  if (not_found && *not_found) return file_answer(request, **not_found, bhttp::status::not_found);
  return text_answer(bhttp::status::not_found, "Not found", version);
}

http::Response WebSite::file_answer(const http::Request& request, const WebFile& file,
                                    bhttp::status status) {
  const unsigned version = request.version();
  const bool html = packaged::isHtmlFile(file.relative);
  std::vector<std::string> script_hashes;
  std::string etag;
  if (html) {
    auto hashes = files_.script_hashes();
    if (!hashes) {
      log::error("web", {{"path", file.relative}, {"error", hashes.error()}});
      return text_answer(bhttp::status::internal_server_error, "Internal error", version);
    }
    script_hashes = std::move(*hashes);
    // The page's policy lists every script of the build, so the page's tag
    // changes whenever any script does.
    std::string identity = file.content_hash;
    for (const auto& hash : script_hashes) identity += " " + hash;
    etag = quoted_hash(identity);
  } else {
    etag = "\"" + file.content_hash + "\"";
  }

  http::Response response{status, version};
  response.set(bhttp::field::etag, etag);
  response.set(bhttp::field::cache_control,
               std::string(file.relative.starts_with(kBundleDir) ? kImmutable : kRevalidate));
  response.set("X-Content-Type-Options", "nosniff");

  // Pages are always answered in full: each answer carries its own nonce,
  // and a cached copy would keep an old one.
  const auto if_none_match = request[bhttp::field::if_none_match];
  if (!html && status == bhttp::status::ok && !if_none_match.empty() &&
      tag_matches(std::string_view(if_none_match.data(), if_none_match.size()), etag)) {
    response.result(bhttp::status::not_modified);
    return response;
  }

  response.set(bhttp::field::content_type, std::string(packaged::contentTypeFor(file.relative)));
  if (html) {
    const std::string nonce = policy::makeNonce();
    std::vector<std::string_view> global(script_hashes.begin(), script_hashes.end());
    std::vector<std::string_view> page(file.inline_hashes.begin(), file.inline_hashes.end());
    // No other site may frame the pages (clickjacking). frame-ancestors works
    // only in a header, so it is added here rather than in the shared policy,
    // which the desktop host also puts into a meta element.
    response.set("Content-Security-Policy",
                 policy::pagePolicy(origins_, global, page, nonce) + "; frame-ancestors 'none'");
    response.set("X-Frame-Options", "DENY");
    response.body() = fill_nonce(file.bytes, nonce);
  } else {
    response.body() = file.bytes;
  }
  response.content_length(response.body().size());
  if (request.method() == bhttp::verb::head) response.body().clear();
  return response;
}

}  // namespace ostrel::web
