/*
 * Binary-search lookups in the packaged table; both rely on entries and pages being sorted by key
 * in byte order, which std::string_view comparison follows.
 */
#include "packaged/table.hpp"

#include <algorithm>

namespace ostrel::packaged {

const Entry* find(const Table& table, std::string_view key) {
  auto it = std::lower_bound(table.entries.begin(), table.entries.end(), key,
                             [](const Entry& e, std::string_view k) { return e.key < k; });
  // lower_bound lands on the first key not less than the query, so a missing key lands on its
  // successor or the end and needs this exact check.
  if (it == table.entries.end() || it->key != key) return nullptr;
  return &*it;
}

std::span<const std::string_view> pageScriptHashes(const Table& table, std::string_view key) {
  auto it = std::lower_bound(table.pages.begin(), table.pages.end(), key,
                             [](const PageScripts& p, std::string_view k) { return p.key < k; });
  if (it == table.pages.end() || it->key != key) return {};
  return it->hashes;
}

}  // namespace ostrel::packaged
