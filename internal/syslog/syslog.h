#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/fd.h"
#include "internal/common/io.h"

namespace zavel::syslog {

enum class SocketType : uint8_t { Datagram, Stream };

struct SocketAddress {
  std::string path;
  SocketType type = SocketType::Datagram;
};

// The local sockets tried in order: the three datagram paths, then the same
// three as stream sockets. The channel never talks to a remote server.
[[nodiscard]] std::vector<SocketAddress> DefaultSockets();

// Severity values of the messages (facility bits are added by the channel).
inline constexpr int kSeverityError = 3;
inline constexpr int kSeverityWarning = 4;
inline constexpr int kSeverityInfo = 6;
inline constexpr int kSeverityDebug = 7;

// One connection to the local syslog daemon, facility daemon, with a tag.
// Each message goes out as one write: "<PRI>Mmm dd hh:mm:ss TAG[PID]: MSG\n".
//
// A daemon that stops reading (its socket's queue full) never holds the
// agent: a message waits kPatience for room at most, and less when the
// process is asked to stop; then the channel counts as stalled and drops
// messages without waiting (each send fails with ErrorCode::TimedOut) until
// one goes through. TakeRecovered then tells how many were dropped.
class Writer {
 public:
  static constexpr Clock::Duration kPatience = std::chrono::seconds(1);

  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Opens the channel on the first of the sockets that accepts a connection
  // (DefaultSockets() for the host's daemon). On failure: "failed to connect
  // to syslog: <reason>".
  [[nodiscard]] static Result<std::unique_ptr<Writer>> New(std::string_view tag, std::vector<SocketAddress> sockets);

  // Sends bytes as one message at severity informational; returns the
  // number of bytes given.
  [[nodiscard]] Result<size_t> Write(std::string_view message);
  [[nodiscard]] Status Close();

  [[nodiscard]] Status Debug(std::string_view message);
  [[nodiscard]] Status Info(std::string_view message);
  [[nodiscard]] Status Warning(std::string_view message);
  [[nodiscard]] Status Error(std::string_view message);

  // Sends one message at the given severity (taken modulo 8).
  [[nodiscard]] Status WriteWithSeverity(int severity, std::string_view message);

  [[nodiscard]] const std::string& tag() const { return tag_; }

  // Messages dropped while the daemon was not reading, handed out once after
  // the stall has ended; 0 when there is none to tell.
  [[nodiscard]] uint64_t TakeRecovered();

  // Capacity of the reused wire-line buffer (it is let go after a large
  // message).
  [[nodiscard]] size_t lineCapacity();

 private:
  Writer(std::string tag, std::string wireTag, std::vector<SocketAddress> sockets);
  [[nodiscard]] Status connectLocked();
  [[nodiscard]] Status writeLocked(std::string_view line);
  [[nodiscard]] Status sendLocked();

  std::string tag_;      // as kept (one trailing colon removed)
  std::string wireTag_;  // what goes on the wire (invocation name when tag_ is empty)
  std::vector<SocketAddress> sockets_;
  std::mutex mu_;
  Fd fd_;
  RecordWriter out_{WriteCall::Send, kPatience};
  std::string line_;  // reused buffer for the wire line
};

// Appends one wire line: "<PRI>TIMESTAMP TAG[PID]: MSG", then a line feed
// unless MSG already ends with one.
void AppendLine(std::string& out, int pri, std::string_view tag, int pid, std::string_view message);

}  // namespace zavel::syslog
