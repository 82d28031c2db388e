#pragma once

// Standard output as the agent shares it: console log lines of every logger
// and the stdout output's documents go through one writer, so that a record
// cut short by a stalled reader is finished before any other is written.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "internal/common/error.h"
#include "internal/common/io.h"

namespace zavel {

class Console {
 public:
  // How long a record waits for a reader that takes nothing before the
  // console counts as stalled and drops records.
  static constexpr Clock::Duration kPatience = std::chrono::seconds(1);

  // The process's standard output (descriptor 1).
  [[nodiscard]] static Console& Stdout();

  // Writes one whole record (a line or a document with its line feed); see
  // RecordWriter for what a stalled reader does to it.
  [[nodiscard]] Status Write(std::string_view record);

  // Records dropped during a stall that has ended, handed out once (to
  // whoever asks first); 0 when there is none to tell.
  [[nodiscard]] uint64_t TakeRecovered();

  // Makes the writes to descriptor 1 unable to block the process for longer
  // than the patience: a pipe or a terminal gets a non-blocking open file
  // description of its own (flags on the inherited one are shared with the
  // parent, and a shell left with a non-blocking terminal misbehaves); a
  // socket is written with MSG_DONTWAIT. Files are left as they are. Call
  // once at start, after HoldStandardDescriptors.
  void Prepare();

 private:
  Console();

  std::mutex mu_;
  RecordWriter writer_;
  std::atomic<bool> recovered_{false};  // a count waits in writer_
};

// One line on standard output through the shared writer (the line feed is
// added); for the few lines written where no logger exists. Failures are
// ignored: there is nowhere else to say them.
void PrintLine(std::string_view text);

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that
// the first files and sockets the process opens never take their place (a
// syslog socket on descriptor 1 would receive every console line raw). Call
// first thing in main.
void HoldStandardDescriptors();

}  // namespace zavel
