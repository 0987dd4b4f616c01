// Writes to the database on a thread of its own, so that a transaction and
// its commit never hold up the event loop. Work queued while a transaction
// runs commits together in the next one (each piece in a savepoint of its
// own, so that a failing piece undoes only itself), and every piece's
// completion is posted back to the event loop in commit order.
//
// The connections are opened without SQLite's own mutex, so each must only
// ever be used by one thread. The writer's connection is opened, used and
// closed on the writer thread alone: open() waits for the thread to open it
// and the destructor joins the thread. The event loop keeps the service's
// other connection; under WAL its reads see every commit of the writer.
#pragma once

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/result.hpp"
#include "core/database.hpp"

namespace ostrel {

class DatabaseWriter {
 public:
  // Runs on the writer thread inside its transaction; throws to undo its own writes.
  using Work = std::function<void(Database&)>;
  // Runs on the event loop once the transaction has ended: Done{} when the
  // work's writes are committed, the error when they were undone.
  using Then = std::function<void(Status)>;

  // A second connection to a database that Database::open has already migrated.
  static Result<std::unique_ptr<DatabaseWriter>> open(const std::filesystem::path& file,
                                                      boost::asio::io_context& io);
  DatabaseWriter(const DatabaseWriter&) = delete;
  DatabaseWriter& operator=(const DatabaseWriter&) = delete;
  // Commits what is queued, then closes the connection. Completions not yet
  // run stay queued on the event loop: it must not outlive what they use.
  ~DatabaseWriter();

  void submit(Work work, Then then);
  // As submit, and waits until the work is committed or undone; its
  // completion still runs later on the event loop, in commit order.
  Status submit_and_wait(Work work, Then then);
  // Asks for a passive checkpoint of the WAL on the writer thread (it syncs
  // the disk, which the event loop must not wait for).
  void request_checkpoint();

 private:
  struct Job {
    Work work;
    Then then;
    std::function<void(const Status&)> committed;  // on the writer thread, for submit_and_wait
  };
  explicit DatabaseWriter(boost::asio::io_context& io) : io_(io) {}
  void run(const std::filesystem::path& file, std::function<void(Status)> opened);
  void commit_batch(Database& db, std::deque<Job>& batch);

  boost::asio::io_context& io_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool checkpoint_wanted_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: started once everything it uses exists
};

}  // namespace ostrel
