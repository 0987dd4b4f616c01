/*
 * Scans HTML text for inline script elements with a small hand-written tokenizer, and hashes
 * script texts for the policy. inlineScripts finds each case-insensitive "<script" outside a
 * comment and uses readAttributes to learn where the opening tag ends and whether it has src. It
 * then finds the matching "</script" and keeps the text between, with line breaks normalised, only
 * for tags without src. Scanning stops at an unended comment, opening tag or script element.
 * scriptHashSource hashes exactly the bytes it is given.
 */
#include "common/inline_scripts.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace ostrel::packaged {
namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// prefix must already be lower case, since only the text side is folded. The min keeps the
// subtraction from wrapping when at lies beyond the end.
bool startsWithNoCase(std::string_view text, std::size_t at, std::string_view prefix) {
  if (text.size() - std::min(at, text.size()) < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[at + i]) != prefix[i]) return false;
  }
  return true;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A tag name ends at whitespace, "/" or ">".
bool endsTagName(std::string_view text, std::size_t at) {
  return at >= text.size() || isSpace(text[at]) || text[at] == '/' || text[at] == '>';
}

// Tries a full prefix comparison at each position from from onward; returns npos when the needle
// cannot fit.
std::size_t findNoCase(std::string_view text, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (startsWithNoCase(text, i, needle)) return i;
  }
  return std::string_view::npos;
}

struct OpeningTag {
  std::size_t end = std::string_view::npos;  // just past ">"
  bool hasSrc = false;
};

// Reads the attributes of a tag starting after its name, honouring quotes.
OpeningTag readAttributes(std::string_view html, std::size_t pos) {
  // tag.end stays npos when the text ends before an unquoted ">" or inside an unclosed quoted
  // value, and the caller then stops scanning.
  OpeningTag tag;
  while (pos < html.size()) {
    while (pos < html.size() && (isSpace(html[pos]) || html[pos] == '/')) ++pos;
    if (pos >= html.size()) break;
    if (html[pos] == '>') {
      tag.end = pos + 1;
      return tag;
    }
    // A name runs to whitespace, "/", ">" or "="; it is lower-cased, so SRC or Src counts as src,
    // with or without a value.
    const auto nameStart = pos;
    while (pos < html.size() && !isSpace(html[pos]) && html[pos] != '/' && html[pos] != '>' &&
           html[pos] != '=') {
      ++pos;
    }
    std::string name(html.substr(nameStart, pos - nameStart));
    std::transform(name.begin(), name.end(), name.begin(), lower);
    if (name == "src") tag.hasSrc = true;
    while (pos < html.size() && isSpace(html[pos])) ++pos;
    if (pos < html.size() && html[pos] == '=') {
      ++pos;
      while (pos < html.size() && isSpace(html[pos])) ++pos;
      // Quoted values are skipped whole, so a ">" inside them does not end the tag; an unquoted
      // value ends at whitespace or ">".
      if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
        const auto close = html.find(html[pos], pos + 1);
        if (close == std::string_view::npos) return tag;
        pos = close + 1;
      } else {
        while (pos < html.size() && !isSpace(html[pos]) && html[pos] != '>') ++pos;
      }
    }
  }
  return tag;
}

// Example: "a\r\nb\rc" becomes "a\nb\nc"; the CR of a pair becomes LF and the pair's LF is
// skipped, so the pair yields one LF.
std::string normaliseLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> inlineScripts(std::string_view html) {
  std::vector<std::string> scripts;
  std::size_t pos = 0;
  while ((pos = findNoCase(html, "<script", pos)) != std::string_view::npos) {
    // A script tag inside a comment is no script.
    const auto comment = html.rfind("<!--", pos);
    // rfind finds the nearest "<!--" before the match. If its "-->" lies after the match, scanning
    // resumes past the comment end. A comment that never ends makes the rest of the page comment,
    // so scanning stops.
    if (comment != std::string_view::npos) {
      const auto commentEnd = html.find("-->", comment + 4);
      if (commentEnd == std::string_view::npos) break;
      if (commentEnd > pos) {
        pos = commentEnd + 3;
        continue;
      }
    }
    // Seven is the length of "<script"; a longer name such as "<scripts" is stepped over.
    if (!endsTagName(html, pos + 7)) {
      pos += 7;
      continue;
    }
    const auto tag = readAttributes(html, pos + 7);
    if (tag.end == std::string_view::npos) break;
    auto close = tag.end;
    // Eight is the length of "</script"; a closing match must also end its tag name, so
    // "</scripts" is passed over.
    while ((close = findNoCase(html, "</script", close)) != std::string_view::npos &&
           !endsTagName(html, close + 8)) {
      close += 8;
    }
    if (close == std::string_view::npos) break;
    // The text runs from just past the opening ">" to the "<" of the closing tag, so
    // "<script>x</script>" yields "x". Tags with src still move the scan past their closing tag.
    if (!tag.hasSrc) scripts.push_back(normaliseLineBreaks(html.substr(tag.end, close - tag.end)));
    pos = close + 8;
  }
  return scripts;
}

std::string scriptHashSource(std::string_view text) {
  // A 32-byte digest gives 44 padded base64 characters plus the NUL the buffer size counts, which
  // std::string stops at.
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size());
  std::array<char,
             sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)>
      b64{};
  sodium_bin2base64(b64.data(), b64.size(), digest.data(), digest.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64.data()) + "'";
}

}  // namespace ostrel::packaged
