// libFuzzer target: the parts of a request an API route reads itself, the
// Cookie headers and the body. The input is header lines ("Name: value")
// up to an empty line, then the body. Reading cookies never crashes and only
// ever answers with text from inside one cookie pair; reading the body
// answers JSON or refuses with a 400, nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "accounts/sessions.hpp"
#include "api/call.hpp"

namespace {

using ostrel::api::ApiError;
using ostrel::api::Call;
using ostrel::http::Request;

void fail(const char* why) {
  std::fputs(why, stderr);
  std::fputc('\n', stderr);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Request request{ostrel::http::bhttp::verb::post, "/v1/auth/refresh", 11};
  std::string cookies;  // every Cookie value given, for the check below
  for (;;) {
    const auto end = input.find('\n');
    const auto line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
    if (line.empty() || end == std::string_view::npos) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    const auto name = line.substr(0, colon);
    auto value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // Beast refuses header texts with control characters; so does the server's parser.
    try {
      request.insert(boost::beast::string_view(name.data(), name.size()),
                     boost::beast::string_view(value.data(), value.size()));
    } catch (const std::exception&) {
      continue;
    }
    if (ostrel::http::bhttp::string_to_field(boost::beast::string_view(name.data(), name.size())) ==
        ostrel::http::bhttp::field::cookie) {
      cookies.append(value).push_back('\n');
    }
  }
  request.body() = std::string(input);
  request.prepare_payload();

  const ostrel::http::RequestContext context{"127.0.0.1"};
  Call call(request, context, {}, {});
  for (std::string_view name :
       {ostrel::api::kRefreshCookie, ostrel::api::kDeviceCookie, std::string_view("x")}) {
    const auto value = call.cookie(name);
    if (!value) continue;
    if (value->find(';') != std::string::npos) fail("a cookie value runs into the next pair");
    if (cookies.find(std::string(name) + "=" + *value) == std::string::npos) {
      fail("a cookie value that no Cookie header holds");
    }
  }
  (void)call.header("content-type");
  (void)call.user_agent();
  try {
    const auto& body = call.body();
    if (body.is_discarded()) fail("a discarded body was accepted");
  } catch (const ApiError& error) {
    if (error.status != 400) fail("a body refused with a status other than 400");
  }
  return 0;
}
