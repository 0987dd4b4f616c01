// The SQLite database: WAL journal, foreign keys, and schema migrations kept
// in code. Each migration runs once, in its own transaction, and raises
// PRAGMA user_version to its number. Statements are compiled once per SQL
// text and lent out again and again: compiling costs more than most of the
// queries it serves.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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
  // A compiled statement lent for one use. When the lease ends the statement
  // is reset (releasing its read lock) and unbound, and waits for the next
  // use of the same SQL text. A statement still in use is never lent twice:
  // a nested use of the same text compiles another one.
  class Statement {
   public:
    Statement(Database& owner, std::string sql, std::unique_ptr<SQLite::Statement> statement)
        : owner_(&owner), sql_(std::move(sql)), statement_(std::move(statement)) {}
    Statement(Statement&&) = default;
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    template <typename... Args>
    void bind(Args&&... args) {
      statement_->bind(std::forward<Args>(args)...);
    }
    bool executeStep() { return statement_->executeStep(); }
    int exec() { return statement_->exec(); }
    SQLite::Column getColumn(int index) { return statement_->getColumn(index); }
    // Runs the statement again from the start, keeping its bindings.
    void reset() { statement_->reset(); }
    // For the functions that read rows of any statement.
    operator SQLite::Statement&() { return *statement_; }
    SQLite::Statement& operator*() { return *statement_; }
    SQLite::Statement* operator->() { return statement_.get(); }

   private:
    Database* owner_;
    std::string sql_;
    std::unique_ptr<SQLite::Statement> statement_;
  };

  static Result<std::unique_ptr<Database>> open(const std::filesystem::path& file,
                                                const std::vector<Migration>& migrations);
  // Another connection to a database that open() has migrated already.
  static Result<std::unique_ptr<Database>> connect(const std::filesystem::path& file);
  ~Database();

  SQLite::Database& sql() { return db_; }
  // The statement for `sql`, compiled on its first use.
  Statement prepare(std::string_view sql);
  int schema_version();
  // From now on this connection never checkpoints the WAL itself: after a
  // commit that leaves `pages` or more in it, `wanted` runs instead (on this
  // connection's thread) so that another thread can do it.
  void hand_off_checkpoints(int pages, std::function<void()> wanted);

 private:
  explicit Database(const std::filesystem::path& file);
  Status migrate(const std::vector<Migration>& migrations);
  void give_back(std::string&& sql, std::unique_ptr<SQLite::Statement> statement);

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  SQLite::Database db_;
  int checkpoint_pages_ = 0;
  std::function<void()> checkpoint_wanted_;
  // Declared after the connection: the statements are finalised before it closes.
  std::unordered_map<std::string, std::vector<std::unique_ptr<SQLite::Statement>>, TextHash,
                     std::equal_to<>>
      idle_;
};

}  // namespace ostrel
