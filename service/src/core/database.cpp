#include "core/database.hpp"

#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include "core/log.hpp"

namespace ostrel {

namespace {

// SQLite's own locking is not needed: one thread at a time uses the
// connection. Without it every call and every allocation saves a mutex.
int single_thread_flags() {
  // Only possible before SQLite starts; later (a second database in one
  // process) the call is refused and the default stays.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  return SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX;
}

}  // namespace

Database::Database(const std::filesystem::path& file) : db_(file.string(), single_thread_flags()) {}

Database::Statement::~Statement() {
  if (!statement_) return;  // moved from
  // The error of a failed step was reported by that step.
  statement_->tryReset();
  try {
    statement_->clearBindings();
  } catch (const std::exception&) {
    return;  // not reused: finalised here
  }
  owner_->give_back(std::move(sql_), std::move(statement_));
}

Database::Statement Database::prepare(std::string_view sql) {
  if (auto found = idle_.find(sql); found != idle_.end() && !found->second.empty()) {
    auto statement = std::move(found->second.back());
    found->second.pop_back();
    return Statement(*this, std::string(sql), std::move(statement));
  }
  return Statement(*this, std::string(sql),
                   std::make_unique<SQLite::Statement>(db_, std::string(sql)));
}

void Database::give_back(std::string&& sql, std::unique_ptr<SQLite::Statement> statement) {
  auto found = idle_.find(sql);
  if (found == idle_.end())
    found = idle_.emplace(std::move(sql), decltype(idle_)::mapped_type{}).first;
  found->second.push_back(std::move(statement));
}

Database::~Database() {
  idle_.clear();
  try {
    // Folds the WAL back into the main file so that a clean stop leaves one file.
    db_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const std::exception&) {
    // Nothing to do: the WAL stays and is replayed on the next start.
  }
}

Result<std::unique_ptr<Database>> Database::connect(const std::filesystem::path& file) {
  try {
    std::unique_ptr<Database> database(new Database(file));  // private constructor
    auto& db = database->db_;
    db.exec("PRAGMA journal_mode = WAL");
    // Under WAL a commit then only appends to the log; the disk is synced at checkpoints.
    db.exec("PRAGMA synchronous = NORMAL");
    db.exec("PRAGMA foreign_keys = ON");
    db.setBusyTimeout(5000);
    return database;
  } catch (const std::exception& e) {
    return Error{"cannot open the database " + file.string() + ": " + e.what()};
  }
}

Result<std::unique_ptr<Database>> Database::open(const std::filesystem::path& file,
                                                 const std::vector<Migration>& migrations) {
  auto database = connect(file);
  if (!database) return database;
  try {
    if (auto status = (*database)->migrate(migrations); !status) return Error{status.error()};
  } catch (const std::exception& e) {
    return Error{"cannot migrate the database " + file.string() + ": " + e.what()};
  }
  return database;
}

void Database::hand_off_checkpoints(int pages, std::function<void()> wanted) {
  checkpoint_pages_ = pages;
  checkpoint_wanted_ = std::move(wanted);
  if (!checkpoint_wanted_) {
    sqlite3_wal_autocheckpoint(db_.getHandle(), pages);  // back to SQLite's own
    return;
  }
  // Replaces SQLite's automatic checkpoint, which is itself such a hook.
  sqlite3_wal_hook(
      db_.getHandle(),
      [](void* self, sqlite3*, const char*, int pages_in_log) {
        auto* database = static_cast<Database*>(self);
        if (pages_in_log >= database->checkpoint_pages_) database->checkpoint_wanted_();
        return SQLITE_OK;
      },
      this);
}

int Database::schema_version() { return db_.execAndGet("PRAGMA user_version").getInt(); }

Status Database::migrate(const std::vector<Migration>& migrations) {
  int current = schema_version();
  int latest = migrations.empty() ? 0 : migrations.back().version;
  if (current > latest) {
    return Error{"the database schema (version " + std::to_string(current) +
                 ") is newer than this service (version " + std::to_string(latest) + ")"};
  }
  for (const auto& migration : migrations) {
    if (migration.version <= current) continue;
    try {
      SQLite::Transaction transaction(db_);
      db_.exec(std::string(migration.sql));
      // user_version takes no bound parameter; the number comes from this table.
      db_.exec("PRAGMA user_version = " + std::to_string(migration.version));
      transaction.commit();
    } catch (const std::exception& e) {
      return Error{"migration " + std::to_string(migration.version) + " (" +
                   std::string(migration.description) + ") failed: " + e.what()};
    }
    log::info("migrated", {{"version", migration.version}, {"description", migration.description}});
    current = migration.version;
  }
  return Done{};
}

}  // namespace ostrel
