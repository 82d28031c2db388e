/*
 * Turns formatted messages into log lines and copies each to the outputs a logger has: a capture
 * list, standard output and syslog. write() takes the text from the header's log template, which
 * has already filtered by level, escapes and bounds it, hands it to writeLocked() and then reports
 * lines lost in an ended stall. One mutex covers that whole path, because the two line buffers are
 * reused from call to call; the methods ending in Locked expect it to be held.
 */
#include "internal/logger/logger.h"

#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "internal/common/console.h"
#include "internal/common/escape.h"

namespace zavel::logger {

LogLevel ParseLevel(std::string_view text) {
  std::string lower(text);
  // tolower is undefined for negative values, so a byte above 0x7f goes through unsigned char
  // first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "debug") return LogLevel::DEBUG;
  if (lower == "info") return LogLevel::INFO;
  if (lower == "warn") return LogLevel::WARN;
  if (lower == "error") return LogLevel::ERROR;
  return LogLevel::INFO;
}

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG:
      return "DEBUG";
    case LogLevel::INFO:
      return "INFO";
    case LogLevel::WARN:
      return "WARN";
    case LogLevel::ERROR:
      return "ERROR";
  }
  return "INFO";
}

// INFO leaves the switch and shares the final return with any value outside the enumeration, so an
// odd level is still sent, as informational.
Status SyslogWriter::WriteLevel(LogLevel level, std::string_view message) {
  switch (level) {
    case LogLevel::DEBUG:
      return writer_->Debug(message);
    case LogLevel::WARN:
      return writer_->Warning(message);
    case LogLevel::ERROR:
      return writer_->Error(message);
    case LogLevel::INFO:
      break;
  }
  return writer_->Info(message);
}

Logger::Logger(LogLevel level, std::unique_ptr<SyslogWriter> sink, bool console, bool capture)
    : console_(console), syslog_(std::move(sink)), level_(level), capture_(capture) {}

Result<std::shared_ptr<Logger>> Logger::New(std::string_view tag, std::string_view level, bool console) {
  return New(tag, level, console, syslog::DefaultSockets());
}

Result<std::shared_ptr<Logger>> Logger::New(std::string_view tag, std::string_view level, bool console,
                                            std::vector<syslog::SocketAddress> sockets) {
  const LogLevel l = ParseLevel(level);
  auto writer = syslog::Writer::New(tag, std::move(sockets));
  if (!writer) return Fail(writer.error().wrap("failed to initialize syslog"));
  auto sink = std::make_unique<SyslogWriter>(std::move(*writer));
  // The constructor is private, so make_shared could not reach it.
  return std::shared_ptr<Logger>(new Logger(l, std::move(sink), console, false));
}

// With a null sink the syslog steps are skipped and Close() succeeds.
std::shared_ptr<Logger> Logger::NewCapturing(LogLevel level) {
  return std::shared_ptr<Logger>(new Logger(level, nullptr, false, true));
}

std::shared_ptr<Logger> Logger::NewConsoleOnly(std::string_view level) {
  return std::shared_ptr<Logger>(new Logger(ParseLevel(level), nullptr, true, false));
}

namespace {

// Writes exactly two digits, zero-padded: 7 gives "07". v must be 0 to 99, since higher digits are
// lost.
void append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + (v / 10) % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

void Logger::write(LogLevel l, std::string_view text, size_t fullSize) {
  std::lock_guard lock(mu_);
  message_.clear();
  const bool cut = fullSize > text.size();
  // A message's own final line feed ends the line as it always did (on the
  // console it leaves an empty line); any other stays in the line, escaped.
  const bool ownLineFeed = !cut && !text.empty() && text.back() == '\n';
  // Taken off before escaping, which would turn it into a visible \n, and put back afterwards.
  if (ownLineFeed) text.remove_suffix(1);
  // AppendEscaped stands left of the || because it must run even when cut is true; the other way
  // round, a cut message would consist of the marker alone. Escaping lengthens text, so a message
  // that was not cut while formatting can still reach the limit here.
  if (!AppendEscaped(message_, text, kMaxMessageBytes) || cut) {
    fmt::format_to(std::back_inserter(message_), "... ({} bytes)", fullSize);
  }
  if (ownLineFeed) message_.push_back('\n');
  // The argument is a view of message_, so writeLocked must build its console line in line_ and
  // leave message_ alone.
  writeLocked(l, message_);
  noteRecoveriesLocked();
}

void Logger::writeLocked(LogLevel l, std::string_view message) {
  if (capture_) captured_.push_back({l, std::string(message)});
  if (console_) {
    time_t now = ::time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    line_.clear();
    // tm_year counts from 1900 and tm_mon from 0: 125 and 0 give "2025/01".
    const int year = tm.tm_year + 1900;
    line_ += std::to_string(year);
    line_.push_back('/');
    append2(line_, tm.tm_mon + 1);
    line_.push_back('/');
    append2(line_, tm.tm_mday);
    line_.push_back(' ');
    append2(line_, tm.tm_hour);
    line_.push_back(':');
    append2(line_, tm.tm_min);
    line_.push_back(':');
    append2(line_, tm.tm_sec);
    line_.append(" [");
    line_.append(LevelName(l));
    line_.append("] ");
    line_.append(message);
    line_.push_back('\n');
    (void)Console::Stdout().Write(line_);  // console errors are ignored
  }
  if (syslog_) (void)syslog_->WriteLevel(l, message);  // a failed send is not reported
}

// Needs mu_ held. It reports through writeLocked, because write() would lock the mutex a second
// time and call back into this method.
void Logger::noteRecoveriesLocked() {
  // Whichever logger writes first after standard output recovered tells
  // about it; each logger tells about its own syslog channel. A logger set
  // above WARN leaves the console's count to another.
  if (!Enabled(LogLevel::WARN)) return;
  if (const uint64_t n = Console::Stdout().TakeRecovered(); n > 0) {
    writeLocked(LogLevel::WARN,
                fmt::format("Standard output was not being read: {} log lines and documents dropped", n));
  }
  if (!syslog_) return;
  if (const uint64_t n = syslog_->TakeRecovered(); n > 0) {
    writeLocked(LogLevel::WARN, fmt::format("Syslog daemon was not reading: {} log lines dropped", n));
  }
}

void Logger::NoteRecoveries() {
  std::lock_guard lock(mu_);
  noteRecoveriesLocked();
}

Status Logger::Close() {
  std::lock_guard lock(mu_);
  // The sink stays in place after closing, so later log calls still go to it.
  if (!syslog_) return {};
  return syslog_->Close();
}

std::vector<CapturedLine> Logger::Captured() const {
  std::lock_guard lock(mu_);
  // A copy made under the lock, so the caller can read it while other threads log.
  return captured_;
}

std::vector<std::string> Logger::CapturedText() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(captured_.size());
  for (const auto& c : captured_) {
    std::string s = "[";
    s.append(LevelName(c.level)).append("] ").append(c.message);
    out.push_back(std::move(s));
  }
  return out;
}

void Logger::ClearCaptured() {
  std::lock_guard lock(mu_);
  captured_.clear();
}

}  // namespace zavel::logger
