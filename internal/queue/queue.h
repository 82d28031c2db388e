#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/queue/files.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zavel::queue {

// One document to keep: its encoded text and its own time stamp, which
// picks the daily index it goes to when it is delivered later.
struct Record {
  int64_t stampSeconds = 0;  // since the Unix epoch
  std::string_view document;
};

// One document read back.
struct Stored {
  int64_t seq = 0;  // its place in the queue: larger is newer
  int64_t stampSeconds = 0;
  std::string document;
};

// The oldest documents, in the order they were queued.
struct Batch {
  std::vector<Stored> records;
  // Records whose checksum did not match (a flipped bit, a torn page): they
  // were removed, and are not among records.
  uint64_t damaged = 0;
};

// A durable first-in first-out store of documents that an output could not
// deliver, one SQLite database per output. Every write is one transaction
// in write-ahead-log mode with a full sync at commit: once Push returned, a
// crash, kill -9 or a power loss keeps every document it took. The
// database is held under an exclusive lock for the queue's life, so two
// agents can never share one.
//
// Used from the main loop only; Documents and Dropped may be read from any
// thread.
class Queue {
 public:
  // Opens the database at path, creating it mode 0600. maxBytes bounds the
  // pages the documents take; past it Push drops the oldest. A file that is
  // not a database, or one the store finds damaged, is moved aside (path
  // plus ".damaged") and a new, empty queue started: damage() says so. A
  // symbolic link at the name, or a file another user owns or may write, is
  // refused (ErrorCode::Permission); a second agent holding the store is
  // ErrorCode::Unavailable.
  [[nodiscard]] static Result<std::unique_ptr<Queue>> Open(const std::string& path, uint64_t maxBytes);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends the records, in order, in one transaction. Returns how many of
  // the oldest documents were dropped to keep within the bound (the new
  // ones among them when they alone pass it). An error (disk full, say)
  // keeps none of them; they count as dropped.
  [[nodiscard]] Result<uint64_t> Push(std::span<const Record> records);

  // Up to maxRecords of the oldest documents, fewer when their documents
  // pass maxBytes (at least one is returned). Damaged records met on the way
  // are removed and counted as dropped.
  [[nodiscard]] Result<Batch> Peek(size_t maxRecords, size_t maxBytes);

  // Removes the documents with these places (delivered), in one
  // transaction. seqs in ascending order. When the store cannot remove them
  // (a full disk), they are still never read again while the queue is
  // open, and a later Remove takes them out with its own: a delivered
  // document is sent again only after a restart.
  [[nodiscard]] Status Remove(std::span<const int64_t> seqs);

  // Documents waiting.
  [[nodiscard]] uint64_t Documents() const { return documents_.load(std::memory_order_relaxed); }
  // Documents lost since the queue was opened: dropped at the bound, not
  // written for a store error, damaged, or in a file moved aside.
  [[nodiscard]] uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // The bytes the documents' pages take.
  [[nodiscard]] Result<uint64_t> BytesInUse();

  [[nodiscard]] const std::string& path() const { return path_; }

  // Checks that the files at the queue's names are still the ones the store
  // opened; cheap enough for every pass. The store keeps writing to what it
  // opened, so a change would go unseen until a restart finds the documents
  // gone:
  // - the database deleted, replaced, cut short or overwritten: it is moved
  //   aside and an empty queue started (TakeDamage says how many documents
  //   were lost);
  // - the write-ahead log deleted or replaced: the store, which still holds
  //   the old log open, copies it into the database and starts a new one
  //   (TakeDamage says so, and what could not be saved).
  // A queue whose reopening failed is opened again here. An error only when
  // the queue cannot be used now.
  [[nodiscard]] Status Verify();

  // Set when the queue had to start afresh (at Open or since the last call):
  // why, and where the damaged file went. Reading it clears it.
  [[nodiscard]] std::optional<Error> TakeDamage();

 private:
  Queue(std::string path, uint64_t maxBytes);

  // Opens the file and prepares the statements; the queue is usable after.
  [[nodiscard]] Status open();
  void close();
  // Notes the files' identity and the database's size after an open.
  void noteFiles();
  // On a damaged database: moves the file aside, opens an empty one, counts
  // what was in it as dropped, and notes why. Returns the error to report
  // (or the one that stopped the new start).
  [[nodiscard]] Error startAfresh(const Error& why);
  [[nodiscard]] Status exec(const char* sql);
  // The first column of the first row of a one-number query.
  [[nodiscard]] Result<int64_t> queryInt(const char* sql);
  [[nodiscard]] Error fail(std::string_view what, int rc) const;
  [[nodiscard]] bool damaging(int rc) const;
  [[nodiscard]] Result<uint64_t> pushOnce(std::span<const Record> records);
  [[nodiscard]] Result<uint64_t> dropOldest(uint64_t toFree, uint64_t bytesInUse);
  void rollback();
  // Inserts one record (inside the open transaction); the store's result
  // code, SQLITE_DONE on success.
  [[nodiscard]] int insertOne(const Record& r);
  // Deletes the places given (ascending) inside the open transaction,
  // adding the rows removed; the store's result code.
  [[nodiscard]] int deleteRuns(std::span<const int64_t> seqs, uint64_t* removed);

  std::string path_;
  uint64_t maxBytes_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* deleteRange_ = nullptr;
  sqlite3_stmt* deleteOldest_ = nullptr;
  sqlite3_stmt* pageCount_ = nullptr;
  sqlite3_stmt* freeCount_ = nullptr;
  int64_t pageSize_ = 4096;
  std::atomic<uint64_t> documents_{0};
  std::atomic<uint64_t> dropped_{0};
  std::optional<Error> damage_;
  FileId dbId_;
  std::optional<FileId> walId_;
  int64_t dbSize_ = 0;
  // Delivered, but still in the file: their removal failed. Ascending.
  std::vector<int64_t> owed_;
};

// Creates the directory with its missing parents (mode 0700 before the
// umask); fails when the path exists but is no directory.
[[nodiscard]] Status PrepareDirectory(const std::string& dir);

// The checksum kept with each record.
[[nodiscard]] uint32_t Checksum(int64_t stampSeconds, std::string_view document);

}  // namespace zavel::queue
