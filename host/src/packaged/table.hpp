// The packaged interface: every file of the built interface, compressed with
// brotli and compiled into the executable by the pack tool, plus the script
// hashes the page policy allows.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace ostrel::packaged {

struct Entry {
  std::string_view key;          // absolute path as requested, e.g. "/login/index.html"
  std::string_view contentType;  // chosen from the file's extension when packing
  std::string_view brotli;       // compressed bytes
  std::size_t size;              // uncompressed length
};

struct PageScripts {
  std::string_view key;                      // the HTML page's key
  std::span<const std::string_view> hashes;  // 'sha256-...' of its inline scripts, in order
};

struct Table {
  std::span<const Entry> entries;                  // sorted by key (byte order)
  std::span<const std::string_view> scriptHashes;  // one per packaged script file
  std::span<const PageScripts> pages;              // sorted by key (byte order)
};

// Exact-key lookups; nullptr / empty when the key is not packaged.
const Entry* find(const Table& table, std::string_view key);
std::span<const std::string_view> pageScriptHashes(const Table& table, std::string_view key);

// The table built from the interface this executable ships.
const Table& webTable();

}  // namespace ostrel::packaged
