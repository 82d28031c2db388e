#pragma once

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace zavel {

// An error is the text the system prints. Wrapping keeps the "outer: inner"
// form so a chain reads as one line.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  [[nodiscard]] const std::string& message() const { return message_; }

  // "phrase: inner text"
  [[nodiscard]] Error wrap(std::string_view phrase) const {
    std::string s;
    s.reserve(phrase.size() + 2 + message_.size());
    s.append(phrase).append(": ").append(message_);
    return Error(std::move(s));
  }

  friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

 private:
  std::string message_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Status of an operation with no value: an empty optional-like result.
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

[[nodiscard]] inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The system's lower-case reason for an errno value ("no such file or
// directory"), as the configuration and peer errors print it.
[[nodiscard]] std::string ErrnoText(int err);

// "<op> <path>: <reason>", the form of a failed file operation.
[[nodiscard]] Error ErrnoError(std::string_view op, std::string_view path, int err);

}  // namespace zavel
