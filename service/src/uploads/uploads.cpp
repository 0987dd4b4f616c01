// Uploads and assets. The API hands out an upload intent with a signed,
// expiring policy (asset, key, size limit, type); the object store accepts a
// multipart post only under a valid policy; completion runs the security scan
// (the EICAR test signature is refused); the file becomes READY after a short
// delay. Files are then served from the store origin through signed,
// short-lived addresses given only to users allowed to see the asset.
#include "uploads/uploads.hpp"

#include <SQLiteCpp/Statement.h>
#include <sodium.h>

#include <charconv>
#include <cstdlib>
#include <fstream>

#include "api/request_checks.hpp"
#include "common/encoding.hpp"
#include "core/log.hpp"
#include "ostrel_build_config.hpp"
#include "spaces/communities.hpp"
#include "spaces/spaces.hpp"
#include "uploads/multipart.hpp"

namespace ostrel::api {

namespace {

// Upload policies stay valid 15 minutes after the intent is created.
constexpr std::int64_t kPolicyLifetimeMs = 15 * 60 * 1000;
// Signed file addresses stay valid five minutes.
constexpr std::int64_t kAddressLifetimeMs = 5 * 60 * 1000;
// Cap on any stored file whatever size the policy announces; copying stops past the smaller of the
// two.
constexpr std::int64_t kMaxUploadBytes = 524288000;
// The completion scan refuses a file that holds this text anywhere.
constexpr std::string_view kEicar =
    R"(X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*)";

// Lower-case hex, two digits per byte, high nibble first; e.g. byte 0x3c gives "3c".
std::string hex(const unsigned char* data, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Taken from the environment only when the value is a whole number from 0 to 600000; any other
// value, including trailing text such as "500ms", falls back to 1000. It is read once when the
// store is built and again on each asset_ready_and_owned call.
std::int64_t scan_delay_ms() {
  if (const char* v = std::getenv("OSTREL_SCAN_DELAY_MS")) {
    char* end = nullptr;
    long long ms = std::strtoll(v, &end, 10);
    if (end && *end == '\0' && ms >= 0 && ms <= 600000) return ms;
  }
  return 1000;
}

// Files are read and written in pieces of this size.
constexpr std::size_t kChunkBytes = 64 * 1024;

// Whether the file holds `needle`, read piece by piece.
bool file_contains(const std::filesystem::path& path, std::string_view needle) {
  std::ifstream in(path, std::ios::binary);
  std::string carry;
  std::string piece(kChunkBytes, '\0');
  // The loop ends after the read that reaches end of file, but that read's partial bytes are still
  // searched first.
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    std::string window = carry + piece.substr(0, static_cast<std::size_t>(in.gcount()));
    if (window.find(needle) != std::string::npos) return true;
    // The last needle.size()-1 bytes are carried into the next window, so a needle split across
    // two pieces is still found, while a whole match is never counted twice.
    carry = window.substr(window.size() - std::min(window.size(), needle.size() - 1));
  }
  return false;
}

// Promotes lazily: a SCANNING asset becomes READY, and is stored so, on the first status read at
// or after completed_at + delay_ms. E.g. completed_at 10000 with delay 1000 still reads SCANNING
// at 10999 and turns READY at 11000. An unknown id gives an empty string.
std::string status_now(App& app, const std::string& asset_id, std::int64_t delay_ms) {
  SQLite::Statement q(app.db(), "SELECT status, completed_at FROM assets WHERE id = ?");
  q.bind(1, asset_id);
  if (!q.executeStep()) return {};
  std::string status = q.getColumn(0).getString();
  if (status == "SCANNING" && q.getColumn(1).getInt64() + delay_ms <= app.clock().now_ms()) {
    SQLite::Statement u(app.db(), "UPDATE assets SET status = 'READY' WHERE id = ?");
    u.bind(1, asset_id);
    u.exec();
    status = "READY";
  }
  return status;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace

// Shared through a shared_ptr by the store listener and the API routes, so both use the same key
// and see the origin that listen() may update after binding.
struct ObjectStore::State {
  App& app;
  std::filesystem::path directory;
  crypto::Key key;
  std::int64_t delay_ms;
  std::string origin;

  // HMAC-SHA-256 of the text under the store key, hex-encoded; signs both upload policies and file
  // addresses, which differ in their text.
  std::string sign(std::string_view text) const {
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256(mac, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                           key.data());
    return hex(mac, sizeof mac);
  }
  // Recomputes the hex signature, so the given signature only matches in the same lower-case hex
  // form.
  bool verify(std::string_view text, std::string_view signature) const {
    return crypto::equal_constant_time(sign(text), signature);
  }
  std::filesystem::path file_of(const std::string& asset_id) const {
    return directory / asset_id;  // asset ids are checked UUIDs
  }
};

// Ownership is checked first, so another user's asset is refused without touching its status.
// status_now here uses the delay read from the environment and may itself promote the asset to
// READY.
bool asset_ready_and_owned(App& app, const std::string& user_id, const std::string& asset_id) {
  SQLite::Statement q(app.db(), "SELECT owner_id FROM assets WHERE id = ?");
  q.bind(1, asset_id);
  if (!q.executeStep() || q.getColumn(0).getString() != user_id) return false;
  return status_now(app, asset_id, scan_delay_ms()) == "READY";
}

// The type checked is the one announced in the intent; the store requires the uploaded file part
// to carry that same type.
bool asset_usable_as_picture(App& app, const std::string& user_id, const std::string& asset_id) {
  if (!asset_ready_and_owned(app, user_id, asset_id)) return false;
  SQLite::Statement q(app.db(), "SELECT mime_type FROM assets WHERE id = ?");
  q.bind(1, asset_id);
  if (!q.executeStep()) return false;
  std::string type = q.getColumn(0).getString();
  return type == "image/jpeg" || type == "image/png" || type == "image/webp";
}

namespace {

// Whether the user may see the asset: it must be referenced somewhere the user
// can see (a profile picture, an icon of their community or group, an
// attachment in a channel they can read).
bool may_see_asset(App& app, const std::string& user_id, const std::string& asset_id) {
  {
    // A profile picture counts as visible to every user, so this query does not bind the user.
    SQLite::Statement q(app.db(), "SELECT 1 FROM users WHERE avatar_asset_id = ? LIMIT 1");
    q.bind(1, asset_id);
    if (q.executeStep()) return true;
  }
  {
    SQLite::Statement q(app.db(),
                        "SELECT 1 FROM communities c JOIN members m ON m.community_id = c.id "
                        "WHERE c.icon_asset_id = ? AND m.user_id = ? LIMIT 1");
    q.bind(1, asset_id);
    q.bind(2, user_id);
    if (q.executeStep()) return true;
  }
  {
    SQLite::Statement q(app.db(),
                        "SELECT 1 FROM conversations c JOIN conversation_participants p "
                        "ON p.conversation_id = c.id WHERE c.icon_asset_id = ? AND p.user_id = ? "
                        "LIMIT 1");
    q.bind(1, asset_id);
    q.bind(2, user_id);
    if (q.executeStep()) return true;
  }
  // Attachments of deleted messages do not count. Channel ids are collected first and then checked
  // one by one; any readable channel is enough.
  SQLite::Statement q(app.db(),
                      "SELECT DISTINCT m.channel_id FROM message_attachments a "
                      "JOIN messages m ON m.id = a.message_id "
                      "WHERE a.asset_id = ? AND m.deleted_at IS NULL");
  q.bind(1, asset_id);
  std::vector<std::string> channels;
  while (q.executeStep()) channels.push_back(q.getColumn(0).getString());
  for (const auto& id : channels) {
    auto channel = find_channel(app, id);
    if (channel && can_view(app, *channel, user_id)) return true;
  }
  return false;
}

struct AssetRow {
  std::string owner_id;
  std::string file_name;
  std::string mime_type;
  std::int64_t size;
  std::string status;
};

// nullopt when no row has this id; ids are matched as given, so callers pass checked ones.
std::optional<AssetRow> load_asset(App& app, const std::string& asset_id) {
  SQLite::Statement q(
      app.db(), "SELECT owner_id, file_name, mime_type, size, status FROM assets WHERE id = ?");
  q.bind(1, asset_id);
  if (!q.executeStep()) return std::nullopt;
  return AssetRow{q.getColumn(0).getString(), q.getColumn(1).getString(),
                  q.getColumn(2).getString(), q.getColumn(3).getInt64(),
                  q.getColumn(4).getString()};
}

// Fills asset_id for the caller. A missing upload and one owned by another user both fail as not
// found, so the two cases look the same.
AssetRow require_own_upload(App& app, Call& call, const std::string& user_id,
                            std::string& asset_id) {
  asset_id = id_param(call, "assetId", "Upload");
  auto asset = load_asset(app, asset_id);
  if (!asset || asset->owner_id != user_id) fail_not_found("Upload");
  return *asset;
}

void add_upload_routes(App& app, const std::shared_ptr<ObjectStore::State>& state) {
  // Creates the AWAITING_UPLOAD row and returns the form fields the client must post to the store.
  // The announced size becomes both the row's size and the policy's maxSize, and the store later
  // demands a file of exactly that size.
  app.route("POST", "/v1/uploads", [&app, state](Call& call) {
    AuthUser user = app.require_user(call);
    json body = checked_body(app, call, "uploadIntentSchema");
    std::string id = crypto::random_uuid();
    std::int64_t now = app.clock().now_ms();
    std::int64_t expires = now + kPolicyLifetimeMs;
    SQLite::Statement q(
        app.db(),
        "INSERT INTO assets (id, owner_id, file_name, mime_type, size, status, "
        "policy_expires_at, created_at) VALUES (?, ?, ?, ?, ?, 'AWAITING_UPLOAD', ?, ?)");
    q.bind(1, id);
    q.bind(2, user.user_id);
    q.bind(3, body["fileName"].get<std::string>());
    q.bind(4, body["mimeType"].get<std::string>());
    q.bind(5, body["size"].get<std::int64_t>());
    q.bind(6, expires);
    q.bind(7, now);
    q.exec();
    // The key appears both in the policy and as a form field of its own; the store requires the
    // two to be equal.
    std::string key = "uploads/" + id;
    json policy{{"assetId", id},
                {"key", key},
                {"maxSize", body["size"]},
                {"contentType", body["mimeType"]},
                {"expiresAt", expires}};
    // The signature covers the encoded text, so the store can check it before decoding anything.
    std::string encoded = encoding::base64url_encode(policy.dump());
    return Reply::ok({{"assetId", id},
                      {"upload",
                       {{"url", state->origin + "/upload"},
                        {"fields",
                         {{"key", key},
                          {"Content-Type", body["mimeType"]},
                          {"policy", encoded},
                          {"signature", state->sign(encoded)}}}}},
                      {"expiresAt", iso8601(expires)}},
                     201);
  });

  // Only an UPLOADED asset is scanned. In SCANNING, READY or REJECTED the call just reports the
  // current status, so repeating it changes nothing.
  app.route("POST", "/v1/uploads/{assetId}/complete", [&app, state](Call& call) {
    AuthUser user = app.require_user(call);
    std::string id;
    AssetRow asset = require_own_upload(app, call, user.user_id, id);
    if (asset.status == "AWAITING_UPLOAD") {
      fail_conflict("The file has not been uploaded yet", "NOT_UPLOADED");
    }
    if (asset.status == "UPLOADED") {
      bool infected = file_contains(state->file_of(id), kEicar);
      SQLite::Statement q(app.db(), "UPDATE assets SET status = ?, completed_at = ? WHERE id = ?");
      // completed_at is written for both outcomes; for SCANNING it starts the delay that
      // status_now measures.
      q.bind(1, infected ? "REJECTED" : "SCANNING");
      q.bind(2, app.clock().now_ms());
      q.bind(3, id);
      q.exec();
      if (infected) {
        std::error_code ec;
        // Errors from deleting the file go to ec and are not reported; the row stays REJECTED
        // either way.
        std::filesystem::remove(state->file_of(id), ec);
        log::warn("upload rejected", {{"assetId", id}, {"reason", "test signature"}});
      }
    }
    // With a zero delay the reply may already say READY.
    return Reply::ok({{"assetId", id}, {"status", status_now(app, id, state->delay_ms)}});
  });

  app.route("GET", "/v1/uploads/{assetId}", [&app, state](Call& call) {
    AuthUser user = app.require_user(call);
    std::string id;
    AssetRow asset = require_own_upload(app, call, user.user_id, id);
    // Reading the status may promote the asset, so polling this route is what moves it to READY.
    return Reply::ok({{"assetId", id},
                      {"status", status_now(app, id, state->delay_ms)},
                      {"fileName", asset.file_name},
                      {"mimeType", asset.mime_type},
                      {"size", asset.size}});
  });

  // Shared by the display and download routes, which differ only in the disposition signed into
  // the payload. A missing asset, one not ready and one the user cannot see all answer not found
  // alike.
  auto address = [&app, state](Call& call, const char* disposition) {
    AuthUser user = app.require_user(call);
    std::string id = id_param(call, "assetId", "Asset");
    auto asset = load_asset(app, id);
    if (!asset || status_now(app, id, state->delay_ms) != "READY" ||
        !may_see_asset(app, user.user_id, id)) {
      fail_not_found("Asset");
    }
    std::int64_t expires = app.clock().now_ms() + kAddressLifetimeMs;
    // serve_file rebuilds this exact id:expires:disposition text from the query, so both sides
    // must keep the same format; e.g. expiry 300000 with inline signs `<id>:300000:inline`.
    std::string payload = id + ":" + std::to_string(expires) + ":" + disposition;
    return Reply::ok(
        {{"url", state->origin + "/files/" + id + "?expires=" + std::to_string(expires) +
                     "&disposition=" + disposition + "&signature=" + state->sign(payload)},
         {"expiresAt", iso8601(expires)}});
  };
  app.route("GET", "/v1/assets/{assetId}/display",
            [address](Call& call) { return address(call, "inline"); });
  app.route("GET", "/v1/assets/{assetId}/download",
            [address](Call& call) { return address(call, "attachment"); });
}

// ---- the store listener ----

http::Response store_error(unsigned version, unsigned status, std::string_view message,
                           std::string_view code) {
  return http::json_error(status, message, code, version);
}

// The fields of an upload form come before its file, within this many bytes.
constexpr std::size_t kFormHeadBytes = 64 * 1024;

// Uploads are refused from their head when they cannot fit the largest policy,
// and are otherwise written to disk as they arrive.
http::HeadDecision upload_head_check(const http::RequestHead& head) {
  std::string_view target(head.target().data(), head.target().size());
  // Requests other than POST /upload get the default decision and no early answer.
  if (target.substr(0, target.find('?')) != "/upload" || head.method() != http::bhttp::verb::post) {
    return {};
  }
  unsigned version = head.version();
  auto type = head[http::bhttp::field::content_type];
  // Refused before any body is read when the Content-Type has no usable boundary.
  if (auto boundary = multipart::boundary_of(std::string_view(type.data(), type.size()));
      !boundary) {
    return {store_error(version, 400, boundary.error(), "MALFORMED_FORM"), false};
  }
  auto length = head.find(http::bhttp::field::content_length);
  if (length == head.end()) {
    return {store_error(version, 411, "The upload needs a Content-Length", "LENGTH_REQUIRED"),
            false};
  }
  std::uint64_t declared = 0;
  auto text = length->value();
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), declared);
  // The declared length may exceed the largest file by the form-head allowance for the fields and
  // part headers; e.g. exactly kMaxUploadBytes + kFormHeadBytes passes and one byte more gets 413.
  // Lengths that are not wholly digits get the same answer.
  if (ec != std::errc() || end != text.data() + text.size() ||
      declared > static_cast<std::uint64_t>(kMaxUploadBytes) + kFormHeadBytes) {
    return {store_error(version, 413, "The file size does not match the policy", "WRONG_SIZE"),
            false};
  }
  return {std::nullopt, true};
}

// Reads up to `size` bytes at `offset`.
std::string read_at(std::ifstream& in, std::uint64_t offset, std::size_t size) {
  std::string bytes(size, '\0');
  // clear() drops end-of-file and failure flags from an earlier read so the seek takes effect. A
  // short read is trimmed to gcount, so an offset past the end gives an empty string.
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// Copies the body from `start` up to the first `delimiter` into `out`, piece
// by piece; answers the bytes copied, or nullopt when no delimiter comes or
// more than `limit` bytes would be copied.
std::optional<std::uint64_t> copy_until(std::ifstream& in, std::uint64_t start,
                                        std::string_view delimiter, std::uint64_t limit,
                                        std::ofstream& out) {
  // copied is checked against the limit before each write, so no byte beyond the limit reaches
  // `out`.
  std::uint64_t copied = 0;
  std::string carry;  // bytes that may begin a delimiter split between pieces
  std::uint64_t offset = start;
  while (true) {
    std::string piece = read_at(in, offset, kChunkBytes);
    // Reaching the end of the file without a delimiter fails.
    if (piece.empty()) return std::nullopt;
    offset += piece.size();
    std::string window = carry + piece;
    // Searching carry plus the new piece finds a delimiter split between two pieces.
    if (auto found = window.find(delimiter); found != std::string::npos) {
      copied += found;
      // A file of exactly `limit` bytes passes; one byte more fails.
      if (copied > limit) return std::nullopt;
      out.write(window.data(), static_cast<std::streamsize>(found));
      return copied;
    }
    // Holds back delimiter.size()-1 bytes, the longest unfinished start a delimiter can have; e.g.
    // delimiter "\r\n--b" (5 bytes) and a 10-byte window without a match write 6 bytes and carry
    // 4.
    std::size_t keep = std::min(window.size(), delimiter.size() - 1);
    std::size_t ready = window.size() - keep;
    copied += ready;
    if (copied > limit) return std::nullopt;
    out.write(window.data(), static_cast<std::streamsize>(ready));
    carry = window.substr(ready);
  }
}

http::Response receive_upload(ObjectStore::State& state, const http::Request& request,
                              const std::filesystem::path& body_file) {
  unsigned version = request.version();
  auto content_type = request[http::bhttp::field::content_type];
  auto boundary =
      multipart::boundary_of(std::string_view(content_type.data(), content_type.size()));
  if (!boundary) return store_error(version, 400, boundary.error(), "MALFORMED_FORM");
  std::ifstream body(body_file, std::ios::binary);
  if (!body) return store_error(version, 500, "The file could not be stored", "STORAGE_FAILED");
  // Only this prefix of the spooled body is held in memory. The fields and the file part's headers
  // must fit in it; the file content is copied from disk later.
  std::string head = read_at(body, 0, kFormHeadBytes);
  // The part named "file" ends the field parse. Its content_start is an offset into the spooled
  // body, since head is that body's prefix.
  auto leading = multipart::parse_until(head, *boundary, "file");
  std::vector<multipart::Part> parts;
  if (leading) {
    parts = std::move(leading->parts);
  } else {
    // A form without a file still has to be a well-formed one.
    auto whole = multipart::parse(head, *boundary);
    if (!whole) return store_error(version, 400, whole.error(), "MALFORMED_FORM");
    // A head that fills the buffer exactly is refused, since the form may continue past it.
    if (head.size() == kFormHeadBytes) {
      return store_error(version, 400, "The form fields are too large", "MALFORMED_FORM");
    }
    parts = std::move(*whole);
  }

  std::map<std::string, std::string> fields;
  std::optional<multipart::Part> file;
  for (auto& part : parts) {
    // Only when parse_until succeeded is the last part the file; every other part becomes a field.
    // For duplicate field names emplace keeps the first.
    if (leading && &part == &parts.back()) {
      file = std::move(part);
    } else {
      fields.emplace(part.name, std::string(part.content));
    }
  }
  // A missing field reads as an empty view.
  auto field = [&](const char* name) -> std::string_view {
    auto it = fields.find(name);
    return it == fields.end() ? std::string_view{} : std::string_view(it->second);
  };
  std::string_view encoded = field("policy");
  // The signature is checked on the encoded text before anything is decoded; an empty policy fails
  // at once.
  if (encoded.empty() || !state.verify(encoded, field("signature"))) {
    return store_error(version, 403, "The upload policy is not valid", "INVALID_POLICY");
  }
  auto decoded = encoding::base64url_decode(encoded);
  // Undecodable text, or JSON that fails to parse (exceptions are off), becomes a non-object and
  // fails the shape check below.
  json policy = decoded ? json::parse(*decoded, nullptr, false) : json();
  if (!policy.is_object() || !policy["assetId"].is_string() || !policy["key"].is_string() ||
      !policy["maxSize"].is_number_integer() || !policy["contentType"].is_string() ||
      !policy["expiresAt"].is_number_integer()) {
    return store_error(version, 403, "The upload policy is not valid", "INVALID_POLICY");
  }
  // An expiresAt equal to the current millisecond already counts as expired.
  if (policy["expiresAt"].get<std::int64_t>() <= state.app.clock().now_ms()) {
    return store_error(version, 403, "The upload policy has expired", "POLICY_EXPIRED");
  }
  if (field("key") != policy["key"].get<std::string>()) {
    return store_error(version, 403, "The key does not match the policy", "INVALID_POLICY");
  }
  if (!file) return store_error(version, 400, "The form has no file", "MALFORMED_FORM");
  // The file part's own media type, without parameters, must equal the intent's; a file part with
  // no Content-Type has an empty one and fails.
  if (file->content_type != policy["contentType"].get<std::string>()) {
    return store_error(version, 415, "The file type does not match the policy", "WRONG_TYPE");
  }
  std::string asset_id = policy["assetId"].get<std::string>();
  // The id becomes a file name under the store directory, so anything but a UUID is refused.
  if (!is_uuid(asset_id)) {
    return store_error(version, 403, "The upload policy is not valid", "INVALID_POLICY");
  }
  auto asset = load_asset(state.app, asset_id);
  // Posting again while the asset is UPLOADED replaces the stored file; once scanned or rejected,
  // no further upload is taken.
  if (!asset || (asset->status != "AWAITING_UPLOAD" && asset->status != "UPLOADED")) {
    return store_error(version, 409, "This upload is already complete", "UPLOAD_CLOSED");
  }

  std::error_code ec;
  // Errors here are not reported; a missing directory shows up when the partial file cannot be
  // written.
  std::filesystem::create_directories(state.directory, ec);
  auto target = state.file_of(asset_id);
  auto partial = target;
  // Writing to a ".partial" sibling and renaming it keeps half-written data off the target path.
  partial += ".partial";
  // The asset keeps the size it was announced with, so the file must have it.
  const auto declared = policy["maxSize"].get<std::int64_t>();
  std::optional<std::uint64_t> size;
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    // leading is set here, because `file` only exists when parse_until succeeded. The copy stops
    // past the smaller of the policy size and the global cap, so an oversized file is never
    // written in full.
    size = copy_until(body, leading->content_start, "\r\n--" + *boundary,
                      static_cast<std::uint64_t>(std::min(declared, kMaxUploadBytes)), out);
    // Checked while `out` is still open, so failed writes are caught; leaving the scope closes the
    // file before the rename.
    if (!out) {
      std::filesystem::remove(partial, ec);
      return store_error(version, 500, "The file could not be stored", "STORAGE_FAILED");
    }
  }
  // The file must have exactly the announced size: too many bytes fail inside copy_until, too few
  // or none here; e.g. policy 1000 with a 999-byte file answers 413.
  if (!size || *size == 0 || static_cast<std::int64_t>(*size) != declared) {
    std::filesystem::remove(partial, ec);
    return store_error(version, 413, "The file size does not match the policy", "WRONG_SIZE");
  }
  // The rename replaces any file stored earlier for the same asset.
  std::filesystem::rename(partial, target, ec);
  if (ec) return store_error(version, 500, "The file could not be stored", "STORAGE_FAILED");
  // UPLOADED is the state the complete route scans; stored_at records the arrival.
  SQLite::Statement q(state.app.db(),
                      "UPDATE assets SET status = 'UPLOADED', stored_at = ? WHERE id = ?");
  q.bind(1, state.app.clock().now_ms());
  q.bind(2, asset_id);
  q.exec();
  http::Response response{http::bhttp::status::no_content, version};
  return response;
}

// Answers through `respond_file` when the file is sent, else with the answer returned.
std::optional<http::Response> serve_file(ObjectStore::State& state, const http::Request& request,
                                         const http::RequestContext& context, std::string_view path,
                                         const std::map<std::string, std::string>& query) {
  unsigned version = request.version();
  // The router only sends paths starting with "/files/"; the rest is the asset id, checked as a
  // UUID below.
  std::string asset_id(path.substr(std::string_view("/files/").size()));
  auto get = [&](const char* name) {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  };
  std::string expires = get("expires"), disposition = get("disposition");
  // Every part of the address is checked and the signature recomputed over id:expires:disposition
  // before the expiry is used; at most 18 digits keeps stoll within range.
  if (!is_uuid(asset_id) || (disposition != "inline" && disposition != "attachment") ||
      expires.empty() || expires.size() > 18 ||
      !std::all_of(expires.begin(), expires.end(), [](char c) { return std::isdigit(c); }) ||
      !state.verify(asset_id + ":" + expires + ":" + disposition, get("signature"))) {
    return store_error(version, 403, "The address is not valid", "INVALID_SIGNATURE");
  }
  // An address expiring at the current millisecond is already refused.
  if (std::stoll(expires) <= state.app.clock().now_ms()) {
    return store_error(version, 403, "The address has expired", "ADDRESS_EXPIRED");
  }
  auto asset = load_asset(state.app, asset_id);
  // Who may see the asset was decided when the address was signed. Here only readiness is checked,
  // so a rejected or unfinished asset answers 404.
  if (!asset || status_now(state.app, asset_id, state.delay_ms) != "READY") {
    return store_error(version, 404, "Not found", "NOT_FOUND");
  }
  // Sent from the disk piece by piece, however large the file.
  http::FileResponse file{http::bhttp::status::ok, version};
  boost::beast::error_code ec;
  file.body().open(state.file_of(asset_id).c_str(), boost::beast::file_mode::scan, ec);
  // A missing file answers 404, the same as an unknown asset.
  if (ec) return store_error(version, 404, "Not found", "NOT_FOUND");
  auto headers = [&](http::bhttp::fields& response) {
    response.set(http::bhttp::field::content_type, asset->mime_type);
    // filename* carries the stored name percent-encoded as UTF-8, so no byte of the name can end
    // or split the header value.
    response.set(http::bhttp::field::content_disposition,
                 disposition + "; filename*=UTF-8''" + percent_encode(asset->file_name));
    response.set("X-Content-Type-Options", "nosniff");
    // nosniff and the sandboxing policy keep browsers from reinterpreting the declared type or
    // running the content.
    response.set("Content-Security-Policy", "sandbox; default-src 'none'");
    response.set(http::bhttp::field::cache_control, "private, max-age=300");
    response.set("Cross-Origin-Resource-Policy", "cross-origin");
  };
  // HEAD returns the same headers and the file's length without a body; the opened file is then
  // simply dropped.
  if (request.method() == http::bhttp::verb::head) {
    http::Response response{http::bhttp::status::ok, version};
    headers(response);
    response.content_length(file.body().size());
    return response;
  }
  headers(file);
  // nullopt tells the handler that the answer already went through respond_file.
  context.respond_file(std::move(file));
  return std::nullopt;
}

}  // namespace

// The store key is derived from the master key. The origin is the configured one, or else one
// built from the asset origin and the configured port, which listen() may later replace.
ObjectStore::ObjectStore(boost::asio::io_context& io, App& app, const Config& config)
    : state_(std::make_shared<State>(
          State{app, config.data_dir / "objects",
                crypto::derive_key(app.keys().master, 20, "objstore"), scan_delay_ms(),
                config.store_origin.value_or(origin_with_port(
                    build::kAssetOrigin, static_cast<std::uint16_t>(config.store_port)))})),
      origin_given_(config.store_origin.has_value()) {
  http::ServerOptions options;
  options.host = config.host;
  options.port = static_cast<std::uint16_t>(config.store_port);
  // Uploads go to files (see upload_head_check); nothing else has a body.
  options.body_limit = kFormHeadBytes;
  options.head_check = upload_head_check;
  options.spool_dir = config.data_dir / "objects" / "incoming";
  // The same bound upload_head_check enforces on Content-Length.
  options.file_body_limit = static_cast<std::uint64_t>(kMaxUploadBytes) + kFormHeadBytes;
  options.allowed_origins = config.allowed_origins();
  options.name = "store";
  options.max_connections = static_cast<std::size_t>(config.max_connections);
  // The handler holds its own reference, so the state lives as long as the server's handler does.
  std::shared_ptr<State> state = state_;
  server_ = std::make_unique<http::Server>(
      io, options,
      [state](http::Request&& request, const http::RequestContext& context, http::Respond respond) {
        std::string_view target(request.target().data(), request.target().size());
        auto question = target.find('?');
        std::string_view path = target.substr(0, question);
        std::map<std::string, std::string> query;
        if (question != std::string_view::npos)
          query = http::parse_query(target.substr(question + 1));
        std::optional<http::Response> response;
        try {
          // An upload is handled only when the server spooled its body to a file; otherwise the
          // request falls through to the 404 answer.
          if (path == "/upload" && request.method() == http::bhttp::verb::post &&
              !context.body_file.empty()) {
            response = receive_upload(*state, request, context.body_file);
          } else if (path.starts_with("/files/") && (request.method() == http::bhttp::verb::get ||
                                                     request.method() == http::bhttp::verb::head)) {
            response = serve_file(*state, request, context, path, query);
          } else {
            response = store_error(request.version(), 404, "Not found", "NOT_FOUND");
          }
        } catch (const std::exception& e) {
          log::error("store request failed", {{"path", path}, {"error", e.what()}});
          response = store_error(request.version(), 500, "Internal error", "INTERNAL");
        }
        // nullopt means serve_file already answered through respond_file.
        if (response) respond(std::move(*response));
      });
  // The API routes get the same state, and so the same signing key and origin.
  add_upload_routes(app, state_);
  app.hooks().own_picture_asset = [&app](const std::string& user_id, const std::string& asset_id) {
    // Only a UUID-shaped id is looked up, and then in lower case.
    return is_uuid(asset_id) && asset_usable_as_picture(app, user_id, lower(asset_id));
  };
}

ObjectStore::~ObjectStore() = default;

Result<std::uint16_t> ObjectStore::listen() {
  auto port = server_->listen();
  if (port) {
    // A configured origin is kept; otherwise the origin takes the port actually bound, which can
    // differ from the configured one.
    if (!origin_given_) state_->origin = origin_with_port(build::kAssetOrigin, *port);
    log::info("store listening", {{"store", *port}, {"origin", state_->origin}});
  }
  return port;
}

void ObjectStore::shutdown(std::function<void()> done) { server_->shutdown(std::move(done)); }

// Returns a copy of the shared origin, which listen() may have updated.
std::string ObjectStore::origin() const { return state_->origin; }

}  // namespace ostrel::api
