// The content security policy of the packaged pages and how it is put into
// the HTML the host serves.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::policy {

// The addresses outside the packaged files that pages may use.
struct Origins {
  std::vector<std::string> images;   // after 'self' data: blob:
  std::vector<std::string> connect;  // after 'self'
};

// Development services on the local machine and the production origins,
// from the build settings.
Origins buildOrigins();

// The policy text for one page: default-src, img-src, media-src, style-src,
// script-src, connect-src in that order. script-src holds 'self', the hashes
// of the packaged script files, the page's own inline-script hashes and the
// nonce of this run. style-src carries no nonce: a nonce there would switch
// off 'unsafe-inline', which style attributes rely on.
std::string pagePolicy(const Origins& origins, std::span<const std::string_view> scriptHashes,
                       std::span<const std::string_view> pageHashes, std::string_view nonce);

// A random nonce (base64 of 16 random bytes).
std::string makeNonce();

// The page with the policy as a <meta http-equiv="Content-Security-Policy">
// inserted as the first child of <head>, and every nonce="__OSTREL_NONCE__"
// attribute given the nonce.
std::string preparePage(std::string_view html, std::string_view policyText, std::string_view nonce);

inline constexpr std::string_view kNoncePlaceholder = "__OSTREL_NONCE__";

}  // namespace ostrel::policy
