// The SQLite database: WAL journal, foreign keys, and schema migrations kept
// in code. Each migration runs once, in its own transaction, and raises
// PRAGMA user_version to its number.
#pragma once

#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ostrel {

struct Migration {
  int version;  // 1, 2, 3, ... in order, never renumbered once released
  std::string_view description;
  std::string_view sql;  // one or more statements
};

class Database {
 public:
  static Result<std::unique_ptr<Database>> open(const std::filesystem::path& file,
                                                const std::vector<Migration>& migrations);
  ~Database();

  SQLite::Database& sql() { return db_; }
  int schema_version();

 private:
  explicit Database(const std::filesystem::path& file);
  Status migrate(const std::vector<Migration>& migrations);

  SQLite::Database db_;
};

}  // namespace ostrel
