#include "internal/queue/queue.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>

#include "internal/queue/files.h"

namespace zavel::queue {

namespace {

// A document larger than this is no document the agent wrote.
constexpr size_t kMaxDocumentBytes = size_t{16} << 20;

// The log left after a checkpoint is cut back to this size, so an idle
// queue keeps no more than this next to its database.
constexpr int64_t kJournalSizeLimit = int64_t{4} << 20;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS documents ("
    "seq INTEGER PRIMARY KEY, stamp INTEGER NOT NULL, crc INTEGER NOT NULL, doc BLOB NOT NULL)";

ErrorCode codeFor(int rc, int sysErrno) {
  switch (rc & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ErrorCode::InvalidInput;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorCode::Unavailable;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return ErrorCode::Permission;
    case SQLITE_CANTOPEN:
      return sysErrno != 0 ? CodeForErrno(sysErrno) : ErrorCode::Permission;
    case SQLITE_TOOBIG:
      return ErrorCode::TooLarge;
    default:
      return ErrorCode::Io;
  }
}

// Resets a statement on every way out, so that it holds no read lock and no
// bound text that points into a caller's buffer.
class StmtScope {
 public:
  explicit StmtScope(sqlite3_stmt* s) : s_(s) {}
  ~StmtScope() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  StmtScope(const StmtScope&) = delete;
  StmtScope& operator=(const StmtScope&) = delete;

 private:
  sqlite3_stmt* s_;
};

}  // namespace

uint32_t Checksum(int64_t stampSeconds, std::string_view document) {
  unsigned char stamp[8];
  auto u = static_cast<uint64_t>(stampSeconds);
  for (unsigned char& b : stamp) {
    b = static_cast<unsigned char>(u & 0xff);
    u >>= 8;
  }
  uLong crc = crc32(0L, stamp, sizeof stamp);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(document.data()), document.size());
  return static_cast<uint32_t>(crc);
}

Queue::Queue(std::string path, uint64_t maxBytes) : path_(std::move(path)), maxBytes_(maxBytes) {}

Queue::~Queue() { close(); }

Result<std::unique_ptr<Queue>> Queue::Open(const std::string& path, uint64_t maxBytes) {
  std::unique_ptr<Queue> q(new Queue(path, maxBytes));
  if (auto st = q->open(); !st) {
    if (!st.error().Is(ErrorCode::InvalidInput)) return Fail(st.error());
    const Error e = q->startAfresh(st.error());
    if (q->db_ == nullptr) return Fail(e);
  }
  return q;
}

Error Queue::fail(std::string_view what, int rc) const {
  const int sysErrno = db_ != nullptr ? sqlite3_system_errno(db_) : 0;
  std::string text = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  // The store's text for a failed open or write does not say why.
  if (sysErrno != 0 && (rc & 0xff) != SQLITE_FULL) text += " (" + ErrnoText(sysErrno) + ")";
  return Error(fmt::format("{} {}: {}", what, path_, text), codeFor(rc, sysErrno),
               (rc & 0xff) == SQLITE_FULL ? ENOSPC : sysErrno);
}

bool Queue::damaging(int rc) const { return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB; }

Status Queue::exec(const char* sql) {
  if (const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    return Fail(fail("queue", rc));
  }
  return {};
}

void Queue::rollback() {
  if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0)
    (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Status Queue::open() {
  // The files exist, private to the agent's user, before the store opens
  // them; the store's own log takes the database file's mode.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (auto st = SecureFile(path_ + suffix, *suffix == '\0'); !st) return st;
  }
  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  if (const int rc = sqlite3_open_v2(path_.c_str(), &db_, kFlags, nullptr); rc != SQLITE_OK) {
    const Error e = fail("open", rc);
    close();
    return Fail(e);
  }
  (void)sqlite3_extended_result_codes(db_, 1);
  auto step = [&](const char* sql) -> Status {
    if (auto st = exec(sql); !st) {
      const Error& e = st.error();
      close();
      return Fail(e);
    }
    return {};
  };
  // The lock is taken at the first write below and held until close: a
  // second agent on the same directory fails to start instead of sharing
  // the queue. Exclusive mode also keeps the log's index in memory, so there
  // is no shared-memory file beside the database.
  if (auto st = step("PRAGMA locking_mode=EXCLUSIVE"); !st) return st;
  {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db_, "PRAGMA journal_mode=WAL", -1, &s, nullptr);
    std::string mode;
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(s);
      if (rc == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(s, 0);
        mode = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        rc = SQLITE_OK;
      }
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_OK) {
      const Error e = fail("open", rc);
      close();
      return Fail(e);
    }
    if (mode != "wal") {
      close();
      return Fail(fmt::format("open {}: the store cannot keep a write-ahead log here (journal mode {})", path_, mode),
                  ErrorCode::Io);
    }
  }
  // A full sync at every commit: a pass's documents survive a power loss
  // once it has ended.
  if (auto st = step("PRAGMA synchronous=FULL"); !st) return st;
  if (auto st = step(fmt::format("PRAGMA journal_size_limit={}", kJournalSizeLimit).c_str()); !st) return st;
  // Debian's build zeroes every deleted row: rewriting each delivered page
  // doubles what a replay writes. Freed content is overwritten only where
  // the page is written anyway.
  if (auto st = step("PRAGMA secure_delete=FAST"); !st) return st;
  // A write at once: a directory or file that cannot be written fails here,
  // at start, and not at the first failed delivery.
  if (auto st = step("BEGIN EXCLUSIVE"); !st) return st;
  for (const char* sql : {kSchema, "PRAGMA user_version=1", "COMMIT"}) {
    if (auto st = exec(sql); !st) {
      const Error& e = st.error();
      rollback();
      close();
      return Fail(e);
    }
  }

  const std::pair<sqlite3_stmt**, const char*> statements[] = {
      {&insert_, "INSERT INTO documents (stamp, crc, doc) VALUES (?1, ?2, ?3)"},
      {&select_, "SELECT seq, stamp, crc, doc FROM documents ORDER BY seq LIMIT ?1"},
      {&deleteRange_, "DELETE FROM documents WHERE seq BETWEEN ?1 AND ?2"},
      {&deleteOldest_, "DELETE FROM documents WHERE seq IN (SELECT seq FROM documents ORDER BY seq LIMIT ?1)"},
      {&pageCount_, "PRAGMA page_count"},
      {&freeCount_, "PRAGMA freelist_count"},
  };
  for (const auto& [stmt, sql] : statements) {
    if (const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr); rc != SQLITE_OK) {
      const Error e = fail("open", rc);
      close();
      return Fail(e);
    }
  }

  // Two single numbers read once: the page size and the documents already
  // waiting.
  auto pageSize = queryInt("PRAGMA page_size");
  auto count = pageSize ? queryInt("SELECT COUNT(*) FROM documents") : pageSize;
  if (!count) {
    const Error& e = count.error();
    close();
    return Fail(e);
  }
  pageSize_ = *pageSize > 0 ? *pageSize : 4096;
  documents_.store(static_cast<uint64_t>(std::max<int64_t>(*count, 0)), std::memory_order_relaxed);
  noteFiles();
  return {};
}

Result<int64_t> Queue::queryInt(const char* sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
  int64_t value = 0;
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      value = sqlite3_column_int64(s, 0);
      rc = SQLITE_OK;
    }
  }
  sqlite3_finalize(s);
  if (rc != SQLITE_OK) return Fail(fail("open", rc));
  return value;
}

void Queue::close() {
  for (sqlite3_stmt** s : {&insert_, &select_, &deleteRange_, &deleteOldest_, &pageCount_, &freeCount_}) {
    sqlite3_finalize(*s);
    *s = nullptr;
  }
  if (db_ != nullptr) {
    // Every statement is finalized, so the close cannot be refused; it
    // checkpoints the log into the database and removes it.
    (void)sqlite3_close(db_);
    db_ = nullptr;
  }
}

Error Queue::startAfresh(const Error& why) {
  close();
  const uint64_t lost = documents_.exchange(0, std::memory_order_relaxed);
  dropped_.fetch_add(lost, std::memory_order_relaxed);
  // Places owed to the old file mean other documents in a new one.
  owed_.clear();
  const std::string aside = path_ + ".damaged";
  // The log belongs to the damaged file: it goes with it, or it would be
  // replayed into the new one.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string from = path_ + suffix;
    const std::string to = aside + suffix;
    if (std::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      const Error e = ErrnoError("rename", from, errno).wrap(why.message());
      damage_ = e;
      return e;
    }
  }
  Error e(fmt::format("{}; moved it to {} and started an empty queue ({} document{} lost)", why.message(), aside, lost,
                      lost == 1 ? "" : "s"),
          why.code());
  if (auto st = open(); !st) e = st.error().wrap(e.message());
  damage_ = e;
  return e;
}

std::optional<Error> Queue::TakeDamage() {
  std::optional<Error> d = std::move(damage_);
  damage_.reset();
  return d;
}

Result<uint64_t> Queue::BytesInUse() {
  if (db_ == nullptr) return Fail(fmt::format("queue {} is not open", path_), ErrorCode::Closed);
  int64_t counts[2] = {0, 0};
  sqlite3_stmt* stmts[2] = {pageCount_, freeCount_};
  for (int i = 0; i < 2; ++i) {
    StmtScope scope(stmts[i]);
    const int rc = sqlite3_step(stmts[i]);
    if (rc != SQLITE_ROW) return Fail(fail("measure", rc));
    counts[i] = sqlite3_column_int64(stmts[i], 0);
  }
  return static_cast<uint64_t>(std::max<int64_t>(counts[0] - counts[1], 0)) * static_cast<uint64_t>(pageSize_);
}

Result<uint64_t> Queue::dropOldest(uint64_t rows, uint64_t bytesInUse) {
  uint64_t dropped = 0;
  while (bytesInUse > maxBytes_ && dropped < rows) {
    // As many rows as the excess holds at the average row's share of the
    // pages, then measure again: emptied pages are freed at once.
    const uint64_t perRow = std::max<uint64_t>(bytesInUse / (rows - dropped), 1);
    const uint64_t k = std::min<uint64_t>((bytesInUse - maxBytes_) / perRow + 1, rows - dropped);
    {
      StmtScope scope(deleteOldest_);
      if (const int rc = sqlite3_bind_int64(deleteOldest_, 1, static_cast<int64_t>(k)); rc != SQLITE_OK) {
        return Fail(fail("drop from", rc));
      }
      if (const int rc = sqlite3_step(deleteOldest_); rc != SQLITE_DONE) return Fail(fail("drop from", rc));
    }
    const auto changed = static_cast<uint64_t>(sqlite3_changes64(db_));
    if (changed == 0) break;
    dropped += changed;
    auto inUse = BytesInUse();
    if (!inUse) return Fail(inUse.error());
    bytesInUse = *inUse;
  }
  return dropped;
}

Result<uint64_t> Queue::pushOnce(std::span<const Record> records) {
  if (db_ == nullptr) return Fail(fmt::format("queue {} is not open", path_), ErrorCode::Closed);
  int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(fail("write to", rc));
  auto abort = [&](int code) {
    const Error e = fail("write to", code);
    rollback();
    return Fail(e);
  };
  // Delivered documents whose removal failed go first, in the same
  // transaction.
  uint64_t owedRemoved = 0;
  rc = deleteRuns(owed_, &owedRemoved);
  if (rc != SQLITE_OK) return abort(rc);
  for (const Record& r : records) {
    rc = insertOne(r);
    if (rc != SQLITE_DONE) return abort(rc);
  }
  auto inUse = BytesInUse();
  if (!inUse) {
    rollback();
    return Fail(inUse.error());
  }
  const uint64_t rows = documents_.load(std::memory_order_relaxed) + records.size();
  auto dropped = dropOldest(rows, *inUse);
  if (!dropped) {
    rollback();
    return Fail(dropped.error());
  }
  rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return abort(rc);
  owed_.clear();
  documents_.store(rows - *dropped, std::memory_order_relaxed);
  dropped_.fetch_add(*dropped, std::memory_order_relaxed);
  return *dropped;
}

Result<uint64_t> Queue::Push(std::span<const Record> records) {
  if (records.empty()) return uint64_t{0};
  auto r = pushOnce(records);
  if (!r && r.error().Is(ErrorCode::InvalidInput) && db_ != nullptr) {
    // A damaged file: the documents go into a new one.
    (void)startAfresh(r.error());
    if (db_ != nullptr) r = pushOnce(records);
  }
  if (!r) dropped_.fetch_add(records.size(), std::memory_order_relaxed);
  return r;
}

Result<Batch> Queue::Peek(size_t maxRecords, size_t maxBytes) {
  if (db_ == nullptr) return Fail(fmt::format("queue {} is not open", path_), ErrorCode::Closed);
  Batch batch;
  std::vector<int64_t> damaged;
  int rc = SQLITE_OK;
  {
    StmtScope scope(select_);
    const size_t limit = std::max<size_t>(maxRecords, 1) + owed_.size();
    rc = sqlite3_bind_int64(select_, 1, static_cast<int64_t>(limit));
    if (rc != SQLITE_OK) return Fail(fail("read", rc));
    size_t bytes = 0;
    while (batch.records.size() < std::max<size_t>(maxRecords, 1)) {
      rc = sqlite3_step(select_);
      if (rc != SQLITE_ROW) break;
      const int64_t seq = sqlite3_column_int64(select_, 0);
      if (std::binary_search(owed_.begin(), owed_.end(), seq)) continue;
      const int64_t stamp = sqlite3_column_int64(select_, 1);
      const int64_t crc = sqlite3_column_int64(select_, 2);
      // A damaged row can come back as any type: only a blob is a document.
      const bool blob = sqlite3_column_type(select_, 3) == SQLITE_BLOB;
      const void* data = blob ? sqlite3_column_blob(select_, 3) : nullptr;
      const auto size = blob ? static_cast<size_t>(sqlite3_column_bytes(select_, 3)) : size_t{0};
      const std::string_view doc(static_cast<const char*>(data), data != nullptr ? size : 0);
      if (data == nullptr || size > kMaxDocumentBytes || crc != static_cast<int64_t>(Checksum(stamp, doc))) {
        damaged.push_back(seq);
        continue;
      }
      batch.records.push_back(Stored{seq, stamp, std::string(doc)});
      bytes += size;
      if (bytes >= maxBytes) break;
    }
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    const Error e = fail("read", rc);
    if (damaging(rc)) return Fail(startAfresh(e));
    return Fail(e);
  }
  if (!damaged.empty()) {
    if (auto st = Remove(damaged); !st) return Fail(st.error());
    dropped_.fetch_add(damaged.size(), std::memory_order_relaxed);
    batch.damaged = damaged.size();
  }
  return batch;
}

int Queue::insertOne(const Record& r) {
  StmtScope scope(insert_);
  int rc = sqlite3_bind_int64(insert_, 1, r.stampSeconds);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(insert_, 2, Checksum(r.stampSeconds, r.document));
  if (rc == SQLITE_OK) rc = sqlite3_bind_blob64(insert_, 3, r.document.data(), r.document.size(), SQLITE_STATIC);
  if (rc == SQLITE_OK) rc = sqlite3_step(insert_);
  return rc;
}

int Queue::deleteRuns(std::span<const int64_t> seqs, uint64_t* removed) {
  // Places are handed out one after another, so delivered documents are
  // mostly one run: one range delete per run.
  for (size_t i = 0; i < seqs.size();) {
    size_t j = i;
    while (j + 1 < seqs.size() && seqs[j + 1] == seqs[j] + 1) ++j;
    StmtScope scope(deleteRange_);
    int rc = sqlite3_bind_int64(deleteRange_, 1, seqs[i]);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(deleteRange_, 2, seqs[j]);
    if (rc == SQLITE_OK) rc = sqlite3_step(deleteRange_);
    if (rc != SQLITE_DONE) return rc;
    *removed += static_cast<uint64_t>(sqlite3_changes64(db_));
    i = j + 1;
  }
  return SQLITE_OK;
}

Status Queue::Remove(std::span<const int64_t> seqs) {
  if (seqs.empty() && owed_.empty()) return {};
  if (db_ == nullptr) return Fail(fmt::format("queue {} is not open", path_), ErrorCode::Closed);
  std::vector<int64_t> all;
  all.reserve(seqs.size() + owed_.size());
  std::merge(seqs.begin(), seqs.end(), owed_.begin(), owed_.end(), std::back_inserter(all));
  all.erase(std::unique(all.begin(), all.end()), all.end());
  // What cannot be removed now is owed: never read again, removed later.
  auto owe = [&](const Error& e) {
    rollback();
    const uint64_t before = owed_.size();
    owed_ = std::move(all);
    const uint64_t have = documents_.load(std::memory_order_relaxed);
    const uint64_t more = owed_.size() - before;
    documents_.store(have - std::min(have, more), std::memory_order_relaxed);
    return Fail(e);
  };
  int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return owe(fail("remove from", rc));
  uint64_t removed = 0;
  rc = deleteRuns(all, &removed);
  if (rc != SQLITE_OK) {
    const Error e = fail("remove from", rc);
    if (damaging(rc)) {
      rollback();
      owed_.clear();
      return Fail(startAfresh(e));
    }
    return owe(e);
  }
  rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return owe(fail("remove from", rc));
  // The owed ones were taken off the count already.
  const uint64_t counted = removed - std::min<uint64_t>(removed, owed_.size());
  owed_.clear();
  const uint64_t have = documents_.load(std::memory_order_relaxed);
  documents_.store(have - std::min(have, counted), std::memory_order_relaxed);
  return {};
}

}  // namespace zavel::queue
