#pragma once

// The queue's files on disk: who may read and write them, and whether the
// file at a name is still the one the store opened. The documents carry
// command lines and host details, so they are kept private to the agent's
// user whatever the umask says.

#include <sys/types.h>

#include <optional>
#include <string>

#include "internal/common/error.h"

namespace zavel::queue {

// A file's identity: the same inode on the same device.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// The identity of what is at the name, none when nothing is (or it cannot
// be looked at). A symbolic link is the link itself, never its target.
[[nodiscard]] std::optional<FileId> IdentityOf(const std::string& path);

// Makes the file at path safe to keep documents in: creates it (when create
// is set and it is missing) mode 0600 whatever the umask, and tightens a
// file of the agent's own user to 0600. Refuses (ErrorCode::Permission) a
// symbolic link at the name, anything but a regular file, a file owned by
// another user and one that group or others may write: the store would
// otherwise read or write where someone else chose.
[[nodiscard]] Status SecureFile(const std::string& path, bool create);

// Why the database file's header is not one the store wrote with this page
// size in write-ahead-log mode (overwritten by something else), or none.
// A file shorter than a header has nothing to judge yet.
[[nodiscard]] std::optional<std::string> HeaderProblem(const std::string& path, int64_t pageSize);

// A warning when group or others may list the directory, none otherwise.
[[nodiscard]] std::optional<std::string> DirectoryExposure(const std::string& dir);

}  // namespace zavel::queue
