// libFuzzer target: uploads to the object store over its real listener. The
// store is started once, in this process, on a free loopback port.
//
// Inputs starting with "R" are sent as they are (the rest of the input is the
// raw HTTP request). Any other input is a form the harness assembles and
// signs the way the API signs upload policies, so that the checks behind the
// signature are reached: lines of policy JSON, form key, file type, file
// name, then the file's bytes. No asset exists in the store's database, so
// no upload may be accepted, and no answer may be an internal error.
#include <sodium.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "api/app.hpp"
#include "api/schema.hpp"
#include "core/crypto.hpp"
#include "core/database.hpp"
#include "loopback.hpp"
#include "uploads/uploads.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kBoundary = "ostrel-fuzz-boundary";

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "upload_policy: %s\n", why.c_str());
  __builtin_trap();
}

std::string base64url(std::string_view text) {
  std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                    text.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

struct Store {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::unique_ptr<ostrel::Database> database;
  std::unique_ptr<ostrel::api::App> app;
  std::unique_ptr<ostrel::api::ObjectStore> store;
  ostrel::crypto::Key key{};  // the store's signing key
  std::uint16_t port = 0;
  std::thread loop;

  // The policy signature as the API makes it: hex HMAC-SHA256 of the encoded policy.
  std::string sign(std::string_view text) const {
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256(mac, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                           key.data());
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : mac) {
      out += digits[byte >> 4];
      out += digits[byte & 15];
    }
    return out;
  }
};

std::string send(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket socket(io);
  ostrel::fuzz::connect_loopback(socket, {asio::ip::make_address("127.0.0.1"), port});
  ostrel::fuzz::write_all(socket, request);
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::string answer;
  char chunk[4096];
  while (const auto n = ostrel::fuzz::read_some(socket, chunk, sizeof chunk))
    answer.append(chunk, n);
  return answer;
}

std::string uploadRequest(const Store& store, std::string_view policy, std::string_view key,
                          std::string_view type, std::string_view name, std::string_view bytes) {
  const auto encoded = base64url(policy);
  std::string body;
  auto field = [&](std::string_view field, std::string_view value) {
    body.append("--").append(kBoundary).append("\r\n");
    body.append("Content-Disposition: form-data; name=\"").append(field).append("\"\r\n\r\n");
    body.append(value).append("\r\n");
  };
  field("policy", encoded);
  field("signature", store.sign(encoded));
  field("key", key);
  body.append("--").append(kBoundary).append("\r\n");
  body.append("Content-Disposition: form-data; name=\"file\"; filename=\"")
      .append(name)
      .append("\"\r\nContent-Type: ")
      .append(type)
      .append("\r\n\r\n")
      .append(bytes)
      .append("\r\n--")
      .append(kBoundary)
      .append("--\r\n");
  return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
         "Content-Type: multipart/form-data; boundary=" +
         std::string(kBoundary) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// "HTTP/1.1 409 ..." -> 409; 0 when the store closed without an answer.
int statusOf(const std::string& answer) {
  if (answer.size() < 12 || answer.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
  return std::atoi(answer.c_str() + 9);
}

Store& store() {
  static Store* instance = [] {
    if (!ostrel::crypto::initialise()) fail("libsodium could not be initialised");
    auto* s = new Store;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("ostrel-fuzz-store-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ostrel::Config config;
    config.data_dir = dir;
    config.store_port = 0;
    auto database = ostrel::Database::open(dir / "ostrel.db", ostrel::api::migrations());
    if (!database) fail("database: " + database.error());
    s->database = std::move(*database);
    ostrel::crypto::Key master;
    master.fill(7);
    s->app =
        std::make_unique<ostrel::api::App>(config, *s->database, ostrel::api::Keys::derive(master));
    s->store = std::make_unique<ostrel::api::ObjectStore>(s->io, *s->app, config);
    auto port = s->store->listen();
    if (!port) fail("store: " + port.error());
    s->port = *port;
    s->key = ostrel::crypto::derive_key(master, 20, "objstore");
    s->loop = std::thread([s] { s->io.run(); });

    // A correctly signed upload for an asset that does not exist passes every
    // policy check and is refused only there; otherwise the harness no longer
    // signs as the store checks, and the fuzzing would stop at the signature.
    const std::string policy =
        R"({"assetId":"2f1d6a52-6f7e-4bb4-9a63-0d3c6b1f2a10","key":"k","maxSize":100,)"
        R"("contentType":"image/png","expiresAt":4102444800000})";
    const auto status =
        statusOf(send(s->port, uploadRequest(*s, policy, "k", "image/png", "a.png", "png-bytes")));
    if (status != 409) {
      fail("a correctly signed upload was answered " + std::to_string(status) +
           ", not 409: the harness must sign policies as the store checks them");
    }
    return s;
  }();
  return *instance;
}

std::string_view nextLine(std::string_view& input) {
  const auto end = input.find('\n');
  const auto line = input.substr(0, end);
  input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Store& s = store();
  if (!input.empty() && input.front() == 'R') {
    const auto status = statusOf(send(s.port, std::string(input.substr(1))));
    if (status >= 500) fail("an internal error for a raw request");
    return 0;
  }
  const auto policy = nextLine(input);
  const auto key = nextLine(input);
  const auto type = nextLine(input);
  const auto name = nextLine(input);
  const auto request = uploadRequest(s, policy, key, type, name, input);
  const auto status = statusOf(send(s.port, request));
  if (status == 0 || status >= 500 || (status >= 200 && status < 300)) {
    fail("a signed upload was answered " + std::to_string(status));
  }
  return 0;
}
