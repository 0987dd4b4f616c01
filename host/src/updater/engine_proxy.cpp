/*
 * Finds the last --proxy-server flag in a space-separated Chromium flag string and reads its value
 * as an http proxy host and port.
 */
#include "updater/engine_proxy.hpp"

#include <algorithm>
#include <charconv>

namespace ostrel::updater {
namespace {

constexpr std::string_view kFlag = "--proxy-server=";

std::optional<ProxyAddress> readAddress(std::string_view value) {
  // A value wrapped in a matching pair of double or single quotes is read without them.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  if (const auto scheme = value.find("://"); scheme != std::string_view::npos) {
    // Only the http scheme is accepted; a value without "://" is read directly as HOST:PORT.
    if (value.substr(0, scheme) != "http") return std::nullopt;
    value.remove_prefix(scheme + 3);
  }
  if (!value.empty() && value.back() == '/') value.remove_suffix(1);
  // The last colon splits host from port; no colon or an empty host is refused.
  const auto colon = value.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto host = value.substr(0, colon);
  const auto portText = value.substr(colon + 1);
  // These characters mark other forms: "http=h:80;https=h:443" leaves host "http=h:80;https=h",
  // which contains '=' and is refused.
  if (host.find_first_of("=;/@ ") != std::string_view::npos) return std::nullopt;
  int port = 0;
  const auto [end, error] =
      std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The port must parse completely as a number from 1 to 65535, so "8080x" and "0" are refused.
  if (error != std::errc{} || end != portText.data() + portText.size() || port < 1 ||
      port > 65535) {
    return std::nullopt;
  }
  return ProxyAddress{std::string(host), port};
}

}  // namespace

std::optional<ProxyAddress> engineProxy(std::string_view chromiumFlags) {
  std::optional<ProxyAddress> found;
  std::size_t at = 0;
  while (at < chromiumFlags.size()) {
    const auto start = chromiumFlags.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    // Each flag runs to the next space or the end; a later --proxy-server that fails to parse
    // resets the result to nothing.
    const auto end = std::min(chromiumFlags.find(' ', start), chromiumFlags.size());
    const auto flag = chromiumFlags.substr(start, end - start);
    // As in Chromium, the last occurrence of a flag counts.
    if (flag.starts_with(kFlag)) found = readAddress(flag.substr(kFlag.size()));
    at = end;
  }
  return found;
}

}  // namespace ostrel::updater
