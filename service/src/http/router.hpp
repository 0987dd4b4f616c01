// Method + path routing with named parameters: "/v1/friends/{friendId}".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrel::http {

using PathParams = std::map<std::string, std::string>;

// Splits "/a/b/c" into its segments, percent-decoding each; nullopt-like empty
// result with `valid` false when an escape is malformed.
struct SplitPath {
  std::vector<std::string> segments;
  bool valid = true;
};
SplitPath split_path(std::string_view path);
std::string percent_decode(std::string_view text, bool plus_is_space, bool* valid = nullptr);
// "a=1&b=x%20y" -> {a: "1", b: "x y"}; the first of repeated keys wins.
std::map<std::string, std::string> parse_query(std::string_view query);

template <typename Handler>
class Router {
 public:
  struct Found {
    // Points into the router's own route list, so it stays valid only while the router lives and
    // no route is added after the match.
    const Handler* handler;
    PathParams params;
  };
  struct NotFound {};
  struct MethodNotAllowed {
    std::vector<std::string> allowed;
  };
  using Match = std::variant<Found, NotFound, MethodNotAllowed>;

  // The pattern is split like a request path, so its literal segments are compared after
  // percent-decoding. Whether the pattern itself is valid is not checked.
  void add(std::string method, std::string_view pattern, Handler handler) {
    routes_.push_back({std::move(method), split_path(pattern).segments, std::move(handler)});
  }

  // Routes are tried in the order they were added, and the first whose segments and method both
  // fit wins. A path that fits only under other methods gives MethodNotAllowed listing them, such
  // as GET and DELETE for a POST. A method is listed once per fitting route, so it may repeat.
  Match match(std::string_view method, std::string_view path) const {
    SplitPath split = split_path(path);
    // A malformed escape anywhere in the path makes it match nothing.
    if (!split.valid) return NotFound{};
    std::vector<std::string> allowed;
    for (const auto& route : routes_) {
      PathParams params;
      if (!matches(route.segments, split.segments, params)) continue;
      if (route.method == method) return Found{&route.handler, std::move(params)};
      allowed.push_back(route.method);
    }
    if (allowed.empty()) return NotFound{};
    return MethodNotAllowed{std::move(allowed)};
  }

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };

  static bool matches(const std::vector<std::string>& pattern,
                      const std::vector<std::string>& segments, PathParams& params) {
    // Segment counts must agree, so a path with a trailing slash, which adds an empty segment,
    // fails a pattern without one.
    if (pattern.size() != segments.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      const std::string& p = pattern[i];
      // A segment like "{friendId}" captures any non-empty segment under the name between the
      // braces. "{}" has only two characters, so it is matched literally.
      if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
        if (segments[i].empty()) return false;
        params[p.substr(1, p.size() - 2)] = segments[i];
      } else if (p != segments[i]) {
        return false;
      }
    }
    return true;
  }

  std::vector<Route> routes_;
};

}  // namespace ostrel::http
