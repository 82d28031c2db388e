#pragma once

#include <signal.h>

#include <atomic>
#include <memory>
#include <thread>

#include "internal/common/error.h"
#include "internal/common/fd.h"

namespace zavel::agent {

// The stop signals, SIGINT and SIGTERM, taken by a thread of their own,
// with the control signals: SIGHUP (reload the configuration), SIGUSR1 and
// SIGUSR2 (nothing: their default action would end the agent silently, so
// they are taken and warned about).
//
// Start blocks all five before any other thread exists, so every thread
// started after it (resolver and statfs workers included) inherits the
// mask: a signal can only reach the waiter, never end the process
// unannounced.
//
// The first stop signal is the one named: the waiter takes the signals as
// they arrive and keeps the first. Read from a queue of pending signals
// instead, SIGINT would come out before an earlier SIGTERM. Every signal
// also requests the process-wide stop (RequestStop), so that a wait on a
// console or syslog daemon that stopped reading ends at once, during
// start-up too; the main loop takes the signal once it runs.
class StopSignals {
 public:
  // Blocks the signals in the calling thread and starts the waiter. Fails
  // only when the mask cannot be set (with pthread_sigmask's reason). Without
  // an eventfd or a thread the signals are blocked all the same, and Ready
  // is -1.
  [[nodiscard]] static Result<std::unique_ptr<StopSignals>> Start();

  // Ends the waiter before its descriptor is closed. The signals stay
  // blocked.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Turns readable once a stop signal has come: for the main loop to wait
  // on. -1 when there is none (no eventfd, or no thread to feed it).
  [[nodiscard]] int Ready() const { return ready_.get(); }

  // Empties Ready and names the first stop signal: "interrupt" (SIGINT) or
  // "terminated" (SIGTERM); nullptr while none has come.
  [[nodiscard]] const char* Take();

  // Whether a stop signal has come, without taking it.
  [[nodiscard]] bool Pending() const { return first_.load() != 0; }

  // Turns readable once a control signal has come; -1 as Ready.
  [[nodiscard]] int Control() const { return control_.get(); }

  // What the control signals asked since the last call: several SIGHUPs
  // ask one reload.
  struct ControlRequests {
    bool reload = false;
    int usr1 = 0;
    int usr2 = 0;
  };
  // Empties Control and says what came.
  [[nodiscard]] ControlRequests TakeControl();

 private:
  StopSignals() = default;
  void wait();

  sigset_t mask_{};
  Fd ready_;
  std::atomic<int> first_{0};
  Fd control_;
  std::atomic<int> hups_{0};
  std::atomic<int> usr1_{0};
  std::atomic<int> usr2_{0};
  std::atomic<bool> ending_{false};
  std::thread waiter_;
};

}  // namespace zavel::agent
