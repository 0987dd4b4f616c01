/*
 * Builds the content security policy text from build-time origins and script hashes, and writes it
 * into a page as a meta element. buildOrigins assembles the image and connect origins from build
 * constants. pagePolicy joins them with fixed sources into directives through appendDirective.
 * preparePage first replaces the nonce placeholders, then inserts the escaped policy where
 * metaPosition points, using findTagNoCase, which skips comments, and tagEnd, which skips quoted
 * values.
 */
#include "common/policy.hpp"

#include <sodium.h>

#include <array>
#include <cctype>

#include "ostrel_build_config.hpp"

namespace ostrel::policy {
namespace {

std::string localOrigin(std::string_view scheme, int port) {
  return std::string(scheme) + "://" + std::string(build::kDevHost) + ":" + std::to_string(port);
}

// "https://host" -> "wss://host" for the gateway on the API origin.
std::string websocketOrigin(std::string_view httpOrigin) {
  // Origins with any other scheme are returned unchanged.
  if (httpOrigin.starts_with("https://")) return "wss://" + std::string(httpOrigin.substr(8));
  if (httpOrigin.starts_with("http://")) return "ws://" + std::string(httpOrigin.substr(7));
  return std::string(httpOrigin);
}

void appendDirective(std::string& out, std::string_view name,
                     std::span<const std::string> sources) {
  // Directives are joined by "; " except before the first, and each source gets one leading space,
  // so a directive with no sources is its name alone.
  if (!out.empty()) out += "; ";
  out += name;
  for (const auto& s : sources) {
    out += ' ';
    out += s;
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The first tag `name` outside comments (a tag inside a comment is no tag).
std::size_t findTagNoCase(std::string_view html, std::string_view name, std::size_t from) {
  // The bound leaves room for "<", the name and one more character, so the read of the character
  // after the name stays in range; a bare "<head" at the very end is therefore not found.
  for (std::size_t i = from; i + name.size() + 1 < html.size(); ++i) {
    if (html[i] != '<') continue;
    if (html.substr(i, 4) == "<!--") {
      const auto end = html.find("-->", i + 4);
      if (end == std::string_view::npos) return std::string_view::npos;
      // Setting i to the last "-" lets the loop's increment land just past "-->". A comment with
      // no end hides everything after it.
      i = end + 2;
      continue;
    }
    bool match = true;
    for (std::size_t j = 0; j < name.size() && match; ++j) {
      // name must be lower case, since only the page side is folded; "!doctype" works because
      // tolower leaves "!" as it is.
      match = std::tolower(static_cast<unsigned char>(html[i + 1 + j])) == name[j];
    }
    if (!match) continue;
    const char after = html[i + 1 + name.size()];
    // Requiring a delimiter after the name keeps "<header" from matching "head".
    if (after == '>' || after == '/' || isSpace(after)) return i;
  }
  return std::string_view::npos;
}

// Position just past the ">" of the tag starting at `tag`, honouring quotes.
std::size_t tagEnd(std::string_view html, std::size_t tag) {
  // Quotes are tracked so a ">" inside an attribute value does not end the tag; npos means the tag
  // never closes.
  char quote = 0;
  for (std::size_t i = tag; i < html.size(); ++i) {
    if (quote) {
      if (html[i] == quote) quote = 0;
    } else if (html[i] == '"' || html[i] == '\'') {
      quote = html[i];
    } else if (html[i] == '>') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Escapes what could end the double-quoted content attribute or start markup; single quotes stay,
// as the attribute is double-quoted.
std::string escapeAttribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Where the meta element goes: right after <head ...>; without a head tag,
// after the doctype (the parser then opens head itself and the meta is its
// first child).
std::size_t metaPosition(std::string_view html) {
  // Falls back in turn: after the head tag, else after the doctype, else at the very start. A head
  // or doctype that never closes counts as absent.
  if (const auto head = findTagNoCase(html, "head", 0); head != std::string_view::npos) {
    if (const auto end = tagEnd(html, head); end != std::string_view::npos) return end;
  }
  if (const auto doctype = findTagNoCase(html, "!doctype", 0); doctype != std::string_view::npos) {
    if (const auto end = tagEnd(html, doctype); end != std::string_view::npos) return end;
  }
  return 0;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

Origins buildOrigins() {
  // The store origin is shared by the image and connect lists.
  const std::string store = localOrigin("http", build::kDevPortStore);
  // Each local service appears for both http and ws. The production API gets its own origin and
  // its websocket form; the media origin is taken as configured.
  return Origins{
      .images = {store, std::string(build::kProdAssetOrigin)},
      .connect =
          {
              localOrigin("http", build::kDevPortApi),
              localOrigin("ws", build::kDevPortApi),
              localOrigin("http", build::kDevPortMedia),
              localOrigin("ws", build::kDevPortMedia),
              store,
              std::string(build::kProdApiOrigin),
              websocketOrigin(build::kProdApiOrigin),
              std::string(build::kProdMediaOrigin),
              std::string(build::kProdAssetOrigin),
          },
  };
}

std::string pagePolicy(const Origins& origins, std::span<const std::string_view> scriptHashes,
                       std::span<const std::string_view> pageHashes, std::string_view nonce) {
  // Every directive starts with 'self'. script-src then lists the file hashes, the page hashes and
  // finally this run's nonce.
  std::vector<std::string> images{"'self'", "data:", "blob:"};
  images.insert(images.end(), origins.images.begin(), origins.images.end());
  std::vector<std::string> scripts{"'self'"};
  scripts.insert(scripts.end(), scriptHashes.begin(), scriptHashes.end());
  scripts.insert(scripts.end(), pageHashes.begin(), pageHashes.end());
  scripts.push_back("'nonce-" + std::string(nonce) + "'");
  std::vector<std::string> connect{"'self'"};
  connect.insert(connect.end(), origins.connect.begin(), origins.connect.end());

  const std::array<std::string, 1> self{"'self'"};
  const std::array<std::string, 2> media{"'self'", "blob:"};
  const std::array<std::string, 2> styles{"'self'", "'unsafe-inline'"};
  std::string out;
  appendDirective(out, "default-src", self);
  appendDirective(out, "img-src", images);
  appendDirective(out, "media-src", media);
  appendDirective(out, "style-src", styles);
  appendDirective(out, "script-src", scripts);
  appendDirective(out, "connect-src", connect);
  return out;
}

std::string makeNonce() {
  // 16 random bytes give 22 base64 characters followed by "==".
  std::array<unsigned char, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::array<char, sodium_base64_ENCODED_LEN(16, sodium_base64_VARIANT_ORIGINAL)> text{};
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  return std::string(text.data());
}

std::string preparePage(std::string_view html, std::string_view policyText,
                        std::string_view nonce) {
  std::string page(html);
  // Both quote styles are replaced, each keeping its quote. Only an exact nonce= attribute match
  // changes, so the placeholder in script text or with spaces around "=" stays.
  for (const char quote : {'"', '\''}) {
    const std::string placeholder =
        std::string("nonce=") + quote + std::string(kNoncePlaceholder) + quote;
    const std::string value = std::string("nonce=") + quote + std::string(nonce) + quote;
    replaceAll(page, placeholder, value);
  }
  const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                           escapeAttribute(policyText) + "\">";
  // Placeholders are filled before the meta is inserted, so the policy text itself is never
  // searched for them.
  page.insert(metaPosition(page), meta);
  return page;
}

}  // namespace ostrel::policy
