/*
 * Parses multipart/form-data bodies held in memory. boundary_of takes the boundary parameter out
 * of a Content-Type value. parse and parse_until walk the body delimiter by delimiter through the
 * shared parse_parts, reading each part's headers and slicing its content out of the body. The
 * header-parameter reader below serves the Content-Type header and each part's Content-Disposition
 * and Content-Type. Part contents are views into the body passed in, so that body must outlive the
 * parts.
 */
#include "uploads/multipart.hpp"

#include <algorithm>
#include <cctype>

#include "core/text.hpp"

namespace ostrel::multipart {

namespace {

// Strips only spaces and tabs from both ends; other whitespace stays.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parameters of a header value: `type; a=1; b="x y"`. Names lower-cased.
// nullopt when a quoted string is not closed.
struct Parameter {
  std::string name;
  std::string value;
};

// `first` receives the lower-cased text before the first ';' even when the parameters then fail,
// so callers must check both the result and `first`. A quoted value may hold backslash escapes,
// each keeping the next byte as is; e.g. `form-data; name="a\"b"` yields first `form-data` and a
// parameter name with value a"b.
std::optional<std::vector<Parameter>> parameters(std::string_view value, std::string& first) {
  std::vector<Parameter> out;
  auto semi = value.find(';');
  first = lower(trim(value.substr(0, semi)));
  if (semi == std::string_view::npos) return out;
  std::size_t i = semi + 1;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ';')) ++i;
    if (i >= value.size()) break;
    auto eq = value.find('=', i);
    // A parameter without '=' makes the whole header malformed.
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = lower(trim(value.substr(i, eq - i)));
    i = eq + 1;
    std::string v;
    if (i < value.size() && value[i] == '"') {
      ++i;
      bool closed = false;
      while (i < value.size()) {
        char c = value[i++];
        // A backslash as the very last byte falls to the else branch, and the loop then ends
        // without a closing quote.
        if (c == '\\' && i < value.size()) {
          v += value[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          v += c;
        }
      }
      if (!closed) return std::nullopt;
    } else {
      auto end = value.find(';', i);
      v = std::string(trim(value.substr(i, end == std::string_view::npos ? value.npos : end - i)));
      // Leaves i on the ';' (or at the end) so the skip loop above steps over it.
      i = end == std::string_view::npos ? value.size() : end;
    }
    out.push_back({std::move(name), std::move(v)});
  }
  return out;
}

// Allows letters, digits and the listed punctuation, including space; boundary_of refuses a
// trailing space separately.
bool boundary_char(char c) {
  static constexpr std::string_view kExtra = "'()+_,-./:=? ";
  return std::isalnum(static_cast<unsigned char>(c)) || kExtra.find(c) != std::string_view::npos;
}

}  // namespace

// The media type is checked before the parameters, so a wrong type is reported even when its
// parameters are malformed. The first parameter named boundary decides and later duplicates are
// never read. It must be 1 to 70 allowed characters and must not end in a space.
Result<std::string> boundary_of(std::string_view content_type) {
  std::string type;
  auto params = parameters(content_type, type);
  if (type != "multipart/form-data") return Error{"Expected a multipart/form-data body"};
  if (!params) return Error{"Malformed Content-Type header"};
  for (const auto& p : *params) {
    if (p.name != "boundary") continue;
    if (p.value.empty() || p.value.size() > 70 || p.value.back() == ' ' ||
        !std::all_of(p.value.begin(), p.value.end(), boundary_char)) {
      return Error{"Invalid multipart boundary"};
    }
    return p.value;
  }
  return Error{"The multipart boundary is missing"};
}

namespace {

// Both parsers: with `stop_name`, parsing ends at the headers of the part of
// that name and `stop_offset` receives where its content starts.
Result<std::vector<Part>> parse_parts(std::string_view body, std::string_view boundary,
                                      Limits limits, std::optional<std::string_view> stop_name,
                                      std::size_t* stop_offset) {
  // An empty boundary would make every "--" a delimiter.
  if (boundary.empty()) return Error{"Invalid multipart boundary"};
  const std::string delimiter = "--" + std::string(boundary);
  // Every delimiter after the first must start a line, so the search pattern carries the preceding
  // CRLF; that CRLF belongs to the delimiter, not to the previous part's content.
  const std::string inner = "\r\n" + delimiter;

  // The first delimiter starts the body or follows a preamble line.
  std::size_t pos;
  if (body.substr(0, delimiter.size()) == delimiter) {
    pos = delimiter.size();
  } else {
    // Anything before the first CRLF-prefixed delimiter is preamble and is ignored.
    auto found = body.find(inner);
    if (found == std::string_view::npos) return Error{"No multipart delimiter found"};
    pos = found + inner.size();
  }

  std::vector<Part> parts;
  while (true) {
    // Checked right after a delimiter: "--" there marks the close delimiter, and whatever follows
    // is never read.
    if (body.substr(pos, 2) == "--") return parts;  // close delimiter
    // Transport padding, then the line break that ends the delimiter line.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return Error{"Malformed multipart delimiter line"};
    pos += 2;
    // Counted before a part is read, so max_parts parts pass and a further opening delimiter
    // fails.
    if (parts.size() >= limits.max_parts) return Error{"Too many multipart parts"};

    auto header_end = body.find("\r\n\r\n", pos);
    std::size_t header_len;
    std::string_view headers;
    // A blank line straight after the delimiter line means no headers; such a part then fails
    // below for lacking a Content-Disposition.
    if (body.substr(pos, 2) == "\r\n") {  // a part without headers
      header_len = 0;
      headers = {};
      pos += 2;
    } else {
      if (header_end == std::string_view::npos) return Error{"Unterminated multipart headers"};
      header_len = header_end - pos;
      if (header_len > limits.max_header_bytes) return Error{"Multipart headers too large"};
      headers = body.substr(pos, header_len);
      pos = header_end + 4;
    }

    Part part;
    bool has_disposition = false;
    std::size_t line_start = 0;
    while (line_start < headers.size()) {
      auto line_end = headers.find("\r\n", line_start);
      if (line_end == std::string_view::npos) line_end = headers.size();
      std::string_view line = headers.substr(line_start, line_end - line_start);
      // Steps over the CRLF; past the last line this goes beyond headers.size(), which ends the
      // loop.
      line_start = line_end + 2;
      auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return Error{"Malformed multipart header"};
      std::string name = lower(trim(line.substr(0, colon)));
      std::string_view value = trim(line.substr(colon + 1));
      // Names compare lower-cased and values as given; other headers are ignored. A second
      // Content-Disposition overwrites the name and any filename it carries.
      if (name == "content-disposition") {
        std::string type;
        auto params = parameters(value, type);
        if (!params || type != "form-data") return Error{"Malformed Content-Disposition"};
        bool named = false;
        for (const auto& p : *params) {
          if (p.name == "name") {
            part.name = p.value;
            named = true;
          } else if (p.name == "filename") {
            part.file_name = p.value;
          }
        }
        if (!named) return Error{"A multipart part has no name"};
        has_disposition = true;
      } else if (name == "content-type") {
        std::string type;
        // Only the media type is kept; its parameters are checked for form and then dropped.
        if (!parameters(value, type)) return Error{"Malformed part Content-Type"};
        part.content_type = type;
      }
    }
    if (!has_disposition) return Error{"A multipart part has no Content-Disposition"};
    // The stop part is returned with empty content; pos already points just past the blank line
    // that ends its headers.
    if (stop_name && part.name == *stop_name) {
      *stop_offset = pos;
      parts.push_back(std::move(part));
      return parts;
    }

    // The CRLF before the next delimiter is excluded; e.g. `--b\r\nContent-Disposition: form-data;
    // name="x"\r\n\r\nabc\r\n--b--` gives x the content `abc`.
    auto end = body.find(inner, pos);
    if (end == std::string_view::npos) return Error{"Unterminated multipart part"};
    part.content = body.substr(pos, end - pos);
    parts.push_back(std::move(part));
    // pos lands on the rest of the delimiter line, which the loop top reads as "--" or as padding
    // and CRLF.
    pos = end + inner.size();
  }
}

}  // namespace

// Without a stop name, every part needs a following delimiter and the body must reach the close
// delimiter.
Result<std::vector<Part>> parse(std::string_view body, std::string_view boundary, Limits limits) {
  return parse_parts(body, boundary, limits, std::nullopt, nullptr);
}

// The first part with that name stops the parse. A body that closes before any such part parses
// cleanly but yields no matching last part, which is reported as missing.
Result<Leading> parse_until(std::string_view head, std::string_view boundary, std::string_view name,
                            Limits limits) {
  Leading leading;
  auto parts = parse_parts(head, boundary, limits, name, &leading.content_start);
  if (!parts) return Error{parts.error()};
  if (parts->empty() || parts->back().name != name) {
    return Error{"The form has no part named " + std::string(name)};
  }
  leading.parts = std::move(*parts);
  return leading;
}

}  // namespace ostrel::multipart
