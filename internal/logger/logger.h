#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/syslog/syslog.h"

namespace zavel::logger {

enum class LogLevel : uint8_t { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

// "debug", "info", "warn", "error" in any letter case; anything else is INFO.
[[nodiscard]] LogLevel ParseLevel(std::string_view text);
// "DEBUG", "INFO", "WARN", "ERROR".
[[nodiscard]] std::string_view LevelName(LogLevel level);

// The logger's syslog sink: sends each line at the severity of its level.
class SyslogWriter {
 public:
  explicit SyslogWriter(std::unique_ptr<syslog::Writer> writer) : writer_(std::move(writer)) {}
  [[nodiscard]] Status WriteLevel(LogLevel level, std::string_view message);
  [[nodiscard]] Status Close() { return writer_->Close(); }
  // Messages the channel dropped while the daemon was not reading, once the
  // stall has ended (see syslog::Writer).
  [[nodiscard]] uint64_t TakeRecovered() { return writer_->TakeRecovered(); }

 private:
  std::unique_ptr<syslog::Writer> writer_;
};

// One logged line as a test sees it.
struct CapturedLine {
  LogLevel level;
  std::string message;
};

// A leveled logger that copies every line to the local syslog daemon and,
// when asked, to standard output as "YYYY/MM/DD hh:mm:ss [LEVEL] message".
//
// A message is one line whatever its arguments hold: control characters and
// bytes that are not UTF-8 are written escaped (\n, \t, \x1b; one line feed
// that ends the message is kept, and ends the line), and a message is cut
// after kMaxMessageBytes, the cut marked with the whole size. Neither side
// can hold the caller: a syslog daemon or a console that stops reading drops
// lines, and the first line after the stall says how many.
class Logger {
 public:
  // Enough for every line the agent writes itself; what is longer quotes
  // outside text at length.
  static constexpr size_t kMaxMessageBytes = 8 << 10;

  // Fails with "failed to initialize syslog: <channel error>".
  [[nodiscard]] static Result<std::shared_ptr<Logger>> New(std::string_view tag, std::string_view level, bool console);
  [[nodiscard]] static Result<std::shared_ptr<Logger>> New(std::string_view tag, std::string_view level, bool console,
                                                           std::vector<syslog::SocketAddress> sockets);

  // A logger for tests: no syslog, no console; it keeps every line it
  // writes, level-filtered as usual.
  [[nodiscard]] static std::shared_ptr<Logger> NewCapturing(LogLevel level = LogLevel::DEBUG);

  // A logger that writes on the console only, for a run that must not need
  // a syslog daemon (the configuration test).
  [[nodiscard]] static std::shared_ptr<Logger> NewConsoleOnly(std::string_view level);

  template <typename... Args>
  void Debug(fmt::format_string<Args...> f, Args&&... args) {
    log(LogLevel::DEBUG, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Info(fmt::format_string<Args...> f, Args&&... args) {
    log(LogLevel::INFO, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warn(fmt::format_string<Args...> f, Args&&... args) {
    log(LogLevel::WARN, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Error(fmt::format_string<Args...> f, Args&&... args) {
    log(LogLevel::ERROR, f, std::forward<Args>(args)...);
  }

  [[nodiscard]] Status Close();

  // Says, at WARN, how many lines a stalled syslog channel or standard output
  // dropped, when a stall has ended since the last time. Every log call does
  // this; a writer of standard output that logs nothing calls it itself.
  void NoteRecoveries();

  [[nodiscard]] LogLevel level() const { return level_; }
  [[nodiscard]] bool Enabled(LogLevel l) const { return static_cast<int>(l) >= static_cast<int>(level_); }

  // Lines kept by a capturing logger ("[LEVEL] message" form via Text()).
  [[nodiscard]] std::vector<CapturedLine> Captured() const;
  // Captured lines as "[LEVEL] message", one per entry.
  [[nodiscard]] std::vector<std::string> CapturedText() const;
  void ClearCaptured();

 private:
  Logger(LogLevel level, std::unique_ptr<SyslogWriter> sink, bool console, bool capture);

  template <typename... Args>
  void log(LogLevel l, fmt::format_string<Args...> f, Args&&... args) {
    if (!Enabled(l)) return;  // nothing is formatted below the level
    // Formatted into a bounded buffer: a huge argument never makes a huge
    // line. A little more than the cap is kept so that the cut can fall on
    // a whole character.
    fmt::memory_buffer buf;
    size_t fullSize = 0;
    try {
      fullSize = fmt::format_to_n(std::back_inserter(buf), kMaxMessageBytes + 4, f, std::forward<Args>(args)...).size;
    } catch (...) {
      buf.clear();
      constexpr std::string_view kFailed = "<log format error>";
      buf.append(kFailed.data(), kFailed.data() + kFailed.size());
      fullSize = kFailed.size();
    }
    write(l, std::string_view(buf.data(), buf.size()), fullSize);
  }
  // text is the formatted message, cut short when fullSize is larger.
  void write(LogLevel l, std::string_view text, size_t fullSize);
  void writeLocked(LogLevel l, std::string_view message);
  void noteRecoveriesLocked();

  mutable std::mutex mu_;
  bool console_;
  std::unique_ptr<SyslogWriter> syslog_;
  LogLevel level_;
  bool capture_;
  std::vector<CapturedLine> captured_;
  std::string message_;  // reused: the message as written
  std::string line_;     // reused console line buffer
};

}  // namespace zavel::logger
