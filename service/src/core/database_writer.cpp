#include "core/database_writer.hpp"

#include <SQLiteCpp/Transaction.h>

#include <boost/asio/post.hpp>
#include <future>
#include <vector>

#include "core/log.hpp"

namespace ostrel {

namespace {

// Pieces in one transaction at most, so that a long queue still answers its
// first posts soon.
constexpr std::size_t kBatchLimit = 256;

std::string reason(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "the write was refused";
  }
}

}  // namespace

Result<std::unique_ptr<DatabaseWriter>> DatabaseWriter::open(const std::filesystem::path& file,
                                                             boost::asio::io_context& io) {
  std::unique_ptr<DatabaseWriter> writer(new DatabaseWriter(io));  // private constructor
  std::promise<Status> opened;
  auto result = opened.get_future();
  writer->thread_ = std::thread([raw = writer.get(), file, &opened] {
    raw->run(file, [&opened](Status status) { opened.set_value(std::move(status)); });
  });
  if (auto status = result.get(); !status) {
    writer->thread_.join();
    return Error{status.error()};
  }
  return writer;
}

DatabaseWriter::~DatabaseWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void DatabaseWriter::submit(Work work, Then then) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(work), std::move(then), nullptr});
  }
  wake_.notify_one();
}

Status DatabaseWriter::submit_and_wait(Work work, Then then) {
  std::promise<Status> committed;
  auto result = committed.get_future();
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(work), std::move(then),
                      [&committed](const Status& status) { committed.set_value(status); }});
  }
  wake_.notify_one();
  return result.get();
}

void DatabaseWriter::request_checkpoint() {
  {
    std::lock_guard lock(mutex_);
    checkpoint_wanted_ = true;
  }
  wake_.notify_one();
}

void DatabaseWriter::run(const std::filesystem::path& file, std::function<void(Status)> opened) {
  // The connection lives on this thread's stack: nothing else can reach it.
  auto database = Database::connect(file);
  if (!database) {
    opened(Error{database.error()});
    return;
  }
  opened(Done{});
  Database& db = **database;
  for (;;) {
    std::deque<Job> batch;
    bool checkpoint = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || checkpoint_wanted_ || !queue_.empty(); });
      // Stops only once the queue is empty: every submitted piece is committed or refused.
      if (stopping_ && queue_.empty()) return;
      while (!queue_.empty() && batch.size() < kBatchLimit) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      checkpoint = std::exchange(checkpoint_wanted_, false);
    }
    if (!batch.empty()) commit_batch(db, batch);
    if (checkpoint) {
      try {
        db.sql().exec("PRAGMA wal_checkpoint(PASSIVE)");
      } catch (const std::exception& e) {
        log::warn("checkpoint failed", {{"error", e.what()}});
      }
    }
  }
}

void DatabaseWriter::commit_batch(Database& db, std::deque<Job>& batch) {
  std::vector<Status> outcomes(batch.size(), Status{Done{}});
  try {
    SQLite::Transaction transaction(db.sql(), SQLite::TransactionBehavior::IMMEDIATE);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      db.sql().exec("SAVEPOINT piece");
      try {
        batch[i].work(db);
        db.sql().exec("RELEASE piece");
      } catch (...) {
        db.sql().exec("ROLLBACK TO piece");
        db.sql().exec("RELEASE piece");
        outcomes[i] = Error{reason(std::current_exception())};
      }
    }
    transaction.commit();
  } catch (const std::exception& e) {
    // The whole transaction is rolled back (by the Transaction's destructor).
    log::error("database write failed", {{"error", e.what()}, {"pieces", batch.size()}});
    for (auto& outcome : outcomes) outcome = Error{e.what()};
  }
  std::vector<std::pair<Then, Status>> completions;
  completions.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (batch[i].then) completions.emplace_back(std::move(batch[i].then), outcomes[i]);
  }
  // One handler per transaction; this thread posts them in commit order and
  // the event loop runs them in the order posted.
  if (!completions.empty()) {
    boost::asio::post(io_, [completions = std::move(completions)]() mutable {
      for (auto& [then, status] : completions) then(std::move(status));
    });
  }
  // Waiters are released only after the completions are posted, so a waiter
  // on the event loop finds its own completion already queued behind it.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (batch[i].committed) batch[i].committed(outcomes[i]);
  }
}

}  // namespace ostrel
