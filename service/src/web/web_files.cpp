/*
 * Reads files of one canonical directory on request and caches each under its canonical path,
 * together with a stamp of device, inode, size and modification time taken by fstat. An unchanged
 * file comes back without being read again, and a changed one is reloaded. find resolves and
 * confines a path, load opens, checks, reads and hashes the file, and script_hashes walks the
 * whole tree and gathers script hashes through find, so all three share the one cache and its byte
 * count.
 */
#include "web/web_files.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/content_type.hpp"
#include "common/inline_scripts.hpp"

namespace ostrel::web {
namespace {

namespace fs = std::filesystem;

// The whole cache is dropped beyond this, so that files of old builds do not
// pile up in a long-running service.
constexpr std::size_t kCacheLimitBytes = 64 * 1024 * 1024;
// The served files are a built interface; anything larger is a mistake.
constexpr std::int64_t kFileLimitBytes = 32 * 1024 * 1024;

// Closes the descriptor when it leaves scope, so every early return in load releases it; the
// negative value from a failed open is not closed.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A 16-byte BLAKE2b digest written as 32 hex characters, plus one byte for the NUL that
// sodium_bin2hex writes.
std::string hex_hash(std::string_view bytes) {
  std::array<unsigned char, 16> digest{};
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr,
                     0);
  std::array<char, digest.size() * 2 + 1> text{};
  sodium_bin2hex(text.data(), text.size(), digest.data(), digest.size());
  return std::string(text.data());
}

// A component-wise prefix test that accepts the root itself; a path naming the root then turns
// into nullptr in load, because it is not a regular file.
bool is_within(const fs::path& root, const fs::path& path) {
  auto [root_end, path_end] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

std::string error_text(int error) { return std::strerror(error); }

}  // namespace

// Canonicalizing once here lets find compare canonical file paths against root_ component by
// component.
Result<WebFiles> WebFiles::open(const fs::path& dir) {
  std::error_code ec;
  auto root = fs::canonical(dir, ec);
  if (ec) return Error{"cannot open the web directory " + dir.string() + ": " + ec.message()};
  if (!fs::is_directory(root, ec)) {
    return Error{"the web directory " + dir.string() + " is not a directory"};
  }
  return WebFiles(std::move(root));
}

Result<std::shared_ptr<const WebFile>> WebFiles::find(const std::string& relative) {
  std::error_code ec;
  // Any failure to resolve, including a missing file, yields nullptr rather than an error.
  const auto canonical = fs::canonical(root_ / relative, ec);
  if (ec || !is_within(root_, canonical)) return std::shared_ptr<const WebFile>{};
  return load(canonical, relative);
}

Result<std::shared_ptr<const WebFile>> WebFiles::load(const fs::path& canonical,
                                                      std::string relative) {
  // The canonical path has no symlink left, so O_NOFOLLOW only guards
  // against one swapped in since.
  FileDescriptor fd(::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    // ELOOP means a symlink was swapped in after canonicalizing. That case, a vanished file and a
    // component that is no longer a directory all count as no file.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR)
      return std::shared_ptr<const WebFile>{};
    return Error{"cannot open " + relative + ": " + error_text(errno)};
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return Error{"cannot read " + relative + ": " + error_text(errno)};
  if (!S_ISREG(info.st_mode)) return std::shared_ptr<const WebFile>{};
  if (info.st_size > kFileLimitBytes) return Error{relative + " is too large to serve"};

  // The modification time is kept in nanoseconds: 2 s and 5 ns give 2000000005, so two writes
  // within the same second still differ.
  const Stamp stamp{
      static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
      static_cast<std::int64_t>(info.st_size),
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
  const std::string key = canonical.string();
  if (auto hit = cache_.find(key); hit != cache_.end() && hit->second.stamp == stamp) {
    return hit->second.file;
  }

  // EINTR retries the read, a file that shrank ends the loop early, and the buffer is then cut to
  // the bytes actually read.
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{"cannot read " + relative + ": " + error_text(errno)};
    if (n == 0) break;  // shrunk while reading: serve what is there, re-read next time
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);

  auto file = std::make_shared<WebFile>();
  file->relative = std::move(relative);
  file->content_hash = hex_hash(bytes);
  if (packaged::isScriptFile(file->relative)) file->script_hash = packaged::scriptHashSource(bytes);
  if (packaged::isHtmlFile(file->relative)) {
    for (const auto& script : packaged::inlineScripts(bytes)) {
      file->inline_hashes.push_back(packaged::scriptHashSource(script));
    }
  }
  file->bytes = std::move(bytes);

  // Removing the old entry first keeps cached_bytes_ equal to the sum of the cached sizes. With 60
  // MiB cached, a new 8 MiB file would pass 64 MiB, so everything is dropped and only the new file
  // is counted.
  if (auto old = cache_.find(key); old != cache_.end()) {
    cached_bytes_ -= old->second.file->bytes.size();
    cache_.erase(old);
  }
  if (cached_bytes_ + file->bytes.size() > kCacheLimitBytes) {
    cache_.clear();
    cached_bytes_ = 0;
  }
  // A file that changed while being read is not kept: its stamp may not match its bytes.
  if (done == static_cast<std::size_t>(info.st_size)) {
    cache_.emplace(key, Cached{stamp, file});
    cached_bytes_ += file->bytes.size();
  }
  return std::shared_ptr<const WebFile>(std::move(file));
}

Result<std::vector<std::string>> WebFiles::script_hashes() {
  std::vector<std::string> scripts;
  std::error_code ec;
  // An error ends the walk through ec, while unreadable directories are skipped instead of failing
  // it. Directory symlinks are not entered, because follow_directory_symlink is not set.
  for (fs::recursive_directory_iterator
           it(root_, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    const auto relative = it->path().lexically_relative(root_).generic_string();
    if (packaged::isScriptFile(relative)) scripts.push_back(relative);
  }
  if (ec) return Error{"cannot list the web directory: " + ec.message()};
  // Sorting makes the result independent of directory iteration order, so a tag built from it
  // stays the same while the files do.
  std::sort(scripts.begin(), scripts.end());

  std::vector<std::string> hashes;
  for (const auto& relative : scripts) {
    // Goes through find, so each script is confined to the root and comes from the cache while its
    // stamp holds. An entry that yields nullptr is skipped, but a read error fails the whole list.
    auto file = find(relative);
    if (!file) return Error{file.error()};
    if (*file && !(*file)->script_hash.empty()) hashes.push_back((*file)->script_hash);
  }
  return hashes;
}

}  // namespace ostrel::web
