/*
 * Guards the SQLite queue's files on disk, before they are opened and while they are in use.
 * open() passes the database and its side files through SecureFile(), then ends with noteFiles(),
 * which records identity and size as a baseline. Verify() later compares the names on disk with
 * that baseline. A changed database file is set aside for an empty one, while a changed log is
 * handled by closing and reopening the store. Either way the outcome is left in damage_ for
 * TakeDamage().
 */
#include "internal/queue/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "internal/common/fd.h"
#include "internal/queue/queue.h"

namespace zavel::queue {

namespace {

constexpr mode_t kFileMode = 0600;

// The bits for reading by others do not fail here, because SecureFile() removes them afterwards:
// 0644 passes and ends as 0600, while 0664 is refused.
Status judge(const std::string& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode))
    return Fail(fmt::format("{} is a symbolic link; the queue does not follow one", path), ErrorCode::Permission);
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{} is not a regular file", path), ErrorCode::Permission);
  if (st.st_uid != ::geteuid()) {
    return Fail(fmt::format("{} belongs to user {}, not to the agent's user {}", path, st.st_uid, ::geteuid()),
                ErrorCode::Permission);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(fmt::format("{} may be written by group or others (mode {:04o})", path, st.st_mode & 07777),
                ErrorCode::Permission);
  }
  return {};
}

}  // namespace

// Folders made here get 0700; existing ones keep their mode. The search starts at 1 to skip a
// leading slash, so /a/b/c makes /a, /a/b and, once no slash is left, the whole path.
Status PrepareDirectory(const std::string& dir) {
  if (dir.empty()) return Fail("the queue directory is not set", ErrorCode::InvalidInput);
  // Each missing folder from the top down; one made by someone else in
  // between is as good.
  for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    const std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return Fail(ErrnoError("create directory", part, errno));
    if (at == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(ErrnoError("stat", dir, errno));
  // mkdir also reports EEXIST for a plain file at the name, so the type is checked separately.
  if (!S_ISDIR(st.st_mode)) return Fail(ErrnoError("create directory", dir, ENOTDIR));
  return {};
}

std::optional<FileId> IdentityOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

Status SecureFile(const std::string& path, bool create) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (auto ok = judge(path, st); !ok) return ok;
  } else if (errno != ENOENT) {
    return Fail(ErrnoError("stat", path, errno));
  } else if (!create) {
    return {};
  }
  // O_NOFOLLOW: a link put there since the look above is refused, not
  // followed.
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  Fd fd(::open(path.c_str(), flags, kFileMode));
  if (!fd.valid()) {
    // The file vanished between the two looks, which counts as missing just as it does above.
    if (errno == ENOENT && !create) return {};
    if (errno == ELOOP) {
      return Fail(fmt::format("{} is a symbolic link; the queue does not follow one", path), ErrorCode::Permission);
    }
    return Fail(ErrnoError("open", path, errno));
  }
  // The name may have changed hands since lstat, so the file actually opened is judged again.
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  if (auto ok = judge(path, st); !ok) return ok;
  // Works on the descriptor, so the mode changes on the file just judged, whatever the name now
  // points to.
  if ((st.st_mode & 07777) != kFileMode && ::fchmod(fd.get(), kFileMode) != 0) {
    return Fail(ErrnoError("chmod", path, errno));
  }
  return {};
}

std::optional<std::string> HeaderProblem(const std::string& path, int64_t pageSize) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return fmt::format("cannot be read ({})", ErrnoText(errno));
  std::array<unsigned char, 100> h{};
  const ssize_t n = ::pread(fd.get(), h.data(), h.size(), 0);
  if (n < 0) return fmt::format("cannot be read ({})", ErrnoText(errno));
  // A short read is not an error: a new database may still have its content in the log.
  if (static_cast<size_t>(n) < h.size()) return std::nullopt;
  static constexpr char kMagic[] = "SQLite format 3";  // and its NUL
  if (std::memcmp(h.data(), kMagic, sizeof kMagic) != 0) return "is no longer a database";
  // The page size is big-endian: bytes 0x10 0x00 give 4096. 65536 does not fit in two bytes and is
  // stored as 1.
  const int64_t size = (int64_t{h[16]} << 8) | h[17];
  // Byte 18 and 19: 2 for a database in write-ahead-log mode.
  if ((size == 1 ? 65536 : size) != pageSize || h[18] != 2 || h[19] != 2) return "holds another database";
  return std::nullopt;
}

std::optional<std::string> DirectoryExposure(const std::string& dir) {
  struct stat st {};
  // Only the read bits matter for listing: 0750 gives a warning, 0711 does not. A failed stat
  // gives none.
  if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return std::nullopt;
  return fmt::format(
      "Queue directory {} may be listed by group or others (mode {:04o}); its files are private to the agent's "
      "user, but 0700 keeps their names private too",
      dir, st.st_mode & 07777);
}

// Runs at each successful open(), since Verify() would otherwise hold a new file against the old
// one's identity.
void Queue::noteFiles() {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    dbId_ = FileId{st.st_dev, st.st_ino};
    dbSize_ = st.st_size;
  }
  walId_ = IdentityOf(path_ + "-wal");
}

Status Queue::Verify() {
  // An earlier failure left the queue closed, so this call tries again; open() takes a new
  // baseline, leaving nothing to compare.
  if (db_ == nullptr) {
    if (auto st = open(); !st) return st;
    return {};
  }
  std::string why;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) {
    why = errno == ENOENT ? "was deleted" : fmt::format("cannot be looked at ({})", ErrnoText(errno));
  } else if (FileId{st.st_dev, st.st_ino} != dbId_) {
    why = "was replaced by another file";
  } else if (st.st_size < dbSize_) {
    why = fmt::format("was cut from {} to {} bytes", dbSize_, st.st_size);
  } else if (auto problem = HeaderProblem(path_, pageSize_)) {
    why = *problem;
  }
  if (!why.empty()) {
    // What the store still holds belongs to a file that is gone: nothing
    // written from now on would survive a restart.
    const Error e =
        startAfresh(Error(fmt::format("{} {} while the queue was open", path_, why), ErrorCode::InvalidInput));
    // startAfresh() returns an Error even when it succeeds, so db_ tells whether an empty queue is
    // now open.
    if (db_ == nullptr) return Fail(e);
    return {};
  }
  // The baseline follows growth: a file that went from 40 to 80 pages is caught when cut to 60.
  dbSize_ = st.st_size;

  const std::string wal = path_ + "-wal";
  const auto walNow = IdentityOf(wal);
  // No log was there at the last look, so whatever is there now becomes the baseline.
  if (!walId_) {
    walId_ = walNow;
    return {};
  }
  if (walNow == walId_) return {};
  // The store still writes to the log it opened, which a kill would lose
  // with every pass since the last copy into the database. Closing copies
  // it in; opening again starts a log at the name.
  auto before = queryInt("SELECT COUNT(*) FROM documents");
  // The count above came through the old connection, which still sees the log it opened; the one
  // below sees only what reached the file at path_.
  close();
  if (auto opened = open(); !opened) {
    damage_ = opened.error().wrap(fmt::format("the log {} was deleted or replaced while the queue was open", wal));
    return Fail(*damage_);
  }
  auto after = queryInt("SELECT COUNT(*) FROM documents");
  // With 120 documents before and 100 after, 20 are added to dropped_. If either count failed, the
  // loss is taken as 0.
  const int64_t lost = before && after ? std::max<int64_t>(*before - *after, 0) : 0;
  if (lost > 0) dropped_.fetch_add(static_cast<uint64_t>(lost), std::memory_order_relaxed);
  damage_ =
      Error(fmt::format("the log {} was deleted or replaced while the queue was open; {}", wal,
                        lost > 0 ? fmt::format("{} documents in it were lost", lost)
                                 : fmt::format("the {} documents waiting were saved into {} and a new log started",
                                               after ? *after : 0, path_)),
            ErrorCode::InvalidInput);
  return {};
}

}  // namespace zavel::queue
