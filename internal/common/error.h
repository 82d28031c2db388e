#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace zavel {

// What kind of failure an error is. Decisions are made on the code (and the
// errno where there is one), never on the text, which is for people.
enum class ErrorCode : std::uint8_t {
  Unknown,       // no finer kind known
  NotFound,      // a file, process or name that does not exist (ENOENT, ESRCH)
  Permission,    // EACCES, EPERM
  TimedOut,      // a deadline passed
  InvalidInput,  // text or a value that cannot be read as what it should be
  Refused,       // a peer refused or dropped the connection
  Unavailable,   // a peer answered that it cannot serve now (429, 502, 503, 504)
  TooLarge,      // input past a size bound
  Closed,        // the connection or channel is closed
  Io,            // any other failed system call (errno tells which)
  Cancelled,     // the caller called the wait off (the process is stopping)
};

// An error is the text the system prints, with a code for decisions and the
// errno that caused it (0 when none). Wrapping keeps the "outer: inner" form
// so a chain reads as one line, and keeps the inner code and errno.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorCode code = ErrorCode::Unknown, int sysErrno = 0)
      : message_(std::move(message)), code_(code), errno_(sysErrno) {}

  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] ErrorCode code() const { return code_; }
  // The errno behind the failure, 0 when it did not come from a system call.
  [[nodiscard]] int sysErrno() const { return errno_; }
  [[nodiscard]] bool Is(ErrorCode c) const { return code_ == c; }

  // "phrase: inner text"
  [[nodiscard]] Error wrap(std::string_view phrase) const {
    std::string s;
    s.reserve(phrase.size() + 2 + message_.size());
    s.append(phrase).append(": ").append(message_);
    return Error(std::move(s), code_, errno_);
  }

  // Same text, another code (for a caller that knows better what it means).
  [[nodiscard]] Error withCode(ErrorCode c) const { return Error(message_, c, errno_); }

  // Errors compare by their text: that is what the system promises to print.
  friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

 private:
  std::string message_;
  ErrorCode code_ = ErrorCode::Unknown;
  int errno_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;

// Status of an operation with no value: an empty optional-like result.
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

[[nodiscard]] inline std::unexpected<Error> Fail(std::string message, ErrorCode code, int sysErrno = 0) {
  return std::unexpected<Error>(Error(std::move(message), code, sysErrno));
}

[[nodiscard]] inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The code an errno value stands for.
[[nodiscard]] ErrorCode CodeForErrno(int err);

// The system's lower-case reason for an errno value ("no such file or
// directory"), as the configuration and peer errors print it.
[[nodiscard]] std::string ErrnoText(int err);

// "<op> <path>: <reason>", the form of a failed file operation, with the
// errno's code.
[[nodiscard]] Error ErrnoError(std::string_view op, std::string_view path, int err);

}  // namespace zavel
