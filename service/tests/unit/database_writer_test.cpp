// The database writer on a real file: pieces queued together commit together
// in order, a failing piece undoes only itself, completions reach the event
// loop in commit order, and closing with work queued commits all of it.
#include "core/database_writer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/database.hpp"
#include "temp_dir.hpp"

using namespace ostrel;

namespace {

using unit_test::TempDir;

const std::vector<Migration> kTable = {
    {1, "rows", "CREATE TABLE rows (n INTEGER PRIMARY KEY, text TEXT NOT NULL)"}};

DatabaseWriter::Work insert(int n, std::string text = "row") {
  return [n, text](Database& db) {
    auto q = db.prepare("INSERT INTO rows (n, text) VALUES (?, ?)");
    q.bind(1, n);
    q.bind(2, text);
    q.exec();
  };
}

std::vector<int> stored_rows(Database& db) {
  std::vector<int> rows;
  auto q = db.prepare("SELECT n FROM rows ORDER BY n");
  while (q.executeStep()) rows.push_back(q.getColumn(0).getInt());
  return rows;
}

}  // namespace

TEST(DatabaseWriter, CommitsInOrderAndUndoesOnlyTheFailingPiece) {
  TempDir dir;
  auto file = dir.path / "ostrel.db";
  auto db = Database::open(file, kTable);
  ASSERT_TRUE(db.ok()) << db.error();
  boost::asio::io_context io;
  auto writer = DatabaseWriter::open(file, io);
  ASSERT_TRUE(writer.ok()) << writer.error();

  // Completions are recorded as the event loop runs them.
  std::vector<std::string> outcomes;
  auto record = [&outcomes](std::string name) {
    return [&outcomes, name](Status status) {
      outcomes.push_back(name + (status ? ":ok" : ":failed"));
    };
  };
  (*writer)->submit(insert(1), record("1"));
  // A piece that writes, then fails: its row must not stay.
  (*writer)->submit(
      [](Database& db) {
        insert(2)(db);
        throw std::runtime_error("refused");
      },
      record("2"));
  (*writer)->submit(insert(1, "again"), record("duplicate"));  // the key exists: fails alone
  // Waits for its own commit; everything queued before it committed first.
  Status last = (*writer)->submit_and_wait(insert(3), record("3"));
  EXPECT_TRUE(last.ok());

  // Reads on the event loop's own connection see the writer's commits.
  EXPECT_EQ(stored_rows(**db), (std::vector<int>{1, 3}));
  EXPECT_TRUE(outcomes.empty());  // nothing runs off the event loop
  io.run();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"1:ok", "2:failed", "duplicate:failed", "3:ok"}));
}

TEST(DatabaseWriter, ClosingCommitsWhatIsQueuedAndCheckpointsOnRequest) {
  TempDir dir;
  auto file = dir.path / "ostrel.db";
  auto db = Database::open(file, kTable);
  ASSERT_TRUE(db.ok()) << db.error();
  boost::asio::io_context io;
  int answered = 0;
  {
    auto writer = DatabaseWriter::open(file, io);
    ASSERT_TRUE(writer.ok()) << writer.error();
    for (int n = 1; n <= 500; ++n) {
      (*writer)->submit(insert(n), [&answered](Status status) { answered += status ? 1 : 0; });
    }
    (*writer)->request_checkpoint();
  }  // closed with most of the queue still waiting
  EXPECT_EQ(stored_rows(**db).size(), 500u);
  io.run();  // every completion still comes, in commit order
  EXPECT_EQ(answered, 500);
}

TEST(DatabaseWriter, RefusesADatabaseItCannotOpen) {
  TempDir dir;
  boost::asio::io_context io;
  auto writer = DatabaseWriter::open(dir.path / "missing" / "ostrel.db", io);
  EXPECT_FALSE(writer.ok());
}
