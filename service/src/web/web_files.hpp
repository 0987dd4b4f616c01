// The files of the served directory, read when asked for and kept in memory
// until they change on disk, so that a rebuild of the interface is picked up
// by the next request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"

namespace ostrel::web {

struct WebFile {
  std::string relative;  // path inside the served directory, without a leading "/"
  std::string bytes;
  std::string content_hash;                // hex BLAKE2b of the bytes
  std::string script_hash;                 // "'sha256-…'" for script files, else empty
  std::vector<std::string> inline_hashes;  // "'sha256-…'" of each inline script, for HTML
};

class WebFiles {
 public:
  // Fails when `dir` is not a readable directory.
  static Result<WebFiles> open(const std::filesystem::path& dir);

  // The regular file at `relative`, or nullptr when there is none inside the
  // directory (missing, a directory, or a symlink leading out of it). Fails
  // only when a file exists but cannot be read.
  Result<std::shared_ptr<const WebFile>> find(const std::string& relative);

  // The hash sources of every script file in the directory, ordered by path.
  Result<std::vector<std::string>> script_hashes();

  const std::filesystem::path& root() const { return root_; }

 private:
  explicit WebFiles(std::filesystem::path root) : root_(std::move(root)) {}

  // What identifies one version of a file on disk.
  struct Stamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Cached {
    Stamp stamp;
    std::shared_ptr<const WebFile> file;
  };

  Result<std::shared_ptr<const WebFile>> load(const std::filesystem::path& canonical,
                                              std::string relative);

  std::filesystem::path root_;  // canonical
  std::unordered_map<std::string, Cached> cache_;
  std::size_t cached_bytes_ = 0;
};

}  // namespace ostrel::web
