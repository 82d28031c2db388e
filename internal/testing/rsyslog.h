#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/testing/tempdir.h"

namespace zavel::testing {

// One message as a real syslog daemon parsed it.
struct RsyslogRecord {
  std::string syslogtag;    // "tag[pid]:" as the daemon read it
  std::string programname;  // the tag without the process id
  std::string procid;       // the process id from the message
  std::string pri;          // the PRI value in decimal
  std::string msg;          // the message text, with the daemon's leading blank
};

// A private rsyslogd: its own configuration in a temp folder, listening on
// a datagram socket in that folder (never /dev/log) and writing every
// message it parses to a file as "syslogtag|programname|procid|pri|msg".
class Rsyslogd {
 public:
  Rsyslogd();
  ~Rsyslogd();
  Rsyslogd(const Rsyslogd&) = delete;
  Rsyslogd& operator=(const Rsyslogd&) = delete;

  // Empty when the daemon runs and its socket exists; otherwise why not.
  [[nodiscard]] const std::string& problem() const { return problem_; }
  [[nodiscard]] const std::string& socketPath() const { return socket_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Ends the daemon by its pid (SIGTERM, then SIGKILL after a bounded wait).
  // The daemon removes its socket, so writers see it gone.
  void Stop();
  // Runs the daemon again after Stop, with the same configuration: the same
  // socket path and the same output file, to which it appends. Returns once
  // the socket accepts datagrams; problem() tells when it does not.
  void Start();

  // Everything the daemon has written so far.
  [[nodiscard]] std::vector<RsyslogRecord> Records() const;
  // Waits (bounded) until at least n records match; returns the matching
  // records so far, in arrival order.
  std::vector<RsyslogRecord> WaitFor(size_t n, const std::function<bool(const RsyslogRecord&)>& match,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // The daemon's own stdout and stderr, for failure messages.
  [[nodiscard]] std::string Diagnostics() const;

 private:
  TempDir dir_;
  std::string binary_;
  std::string conf_;
  std::string socket_;
  std::string outFile_;
  std::string diagFile_;
  pid_t pid_ = -1;
  std::string problem_;
};

}  // namespace zavel::testing
