/*
 * Serves one request from the packaged table. resolve picks the entry and decompress unpacks it on
 * every call. HTML pages also get a policy built from the origins, all packaged script hashes, the
 * page's own inline-script hashes and the per-start nonce.
 */
#include "serving/site.hpp"

#include "common/content_type.hpp"
#include "serving/brotli.hpp"
#include "serving/resolve.hpp"

namespace ostrel::serving {

PackagedSite::PackagedSite(const packaged::Table& table, policy::Origins origins, std::string nonce)
    : table_(table), origins_(std::move(origins)), nonce_(std::move(nonce)) {}

Result<Response> PackagedSite::respond(std::string_view urlPath) const {
  const auto* entry = resolve(table_, urlPath);
  if (!entry) return Error{"the packaged interface has no index.html"};
  auto bytes = decompress(*entry);
  if (!bytes) return Error{bytes.error()};
  Response response{
      std::string(entry->key), std::string(entry->contentType), std::move(bytes).value(), {}};
  if (packaged::isHtmlFile(entry->key)) {
    response.policy = policy::pagePolicy(origins_, table_.scriptHashes,
                                         packaged::pageScriptHashes(table_, entry->key), nonce_);
    // The page is rewritten with the same policy and nonce the response carries, so the returned
    // policy and the one inside the page agree.
    response.body = policy::preparePage(response.body, response.policy, nonce_);
  }
  return response;
}

}  // namespace ostrel::serving
