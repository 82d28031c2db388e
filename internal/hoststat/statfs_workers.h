#pragma once

// statfs in worker processes, waited for with a deadline: a mount whose
// server never answers holds a worker, never the agent.

#include <sys/statfs.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/common/clock.h"
#include "internal/common/error.h"

namespace zavel::hoststat {

// One statfs answer of a batch, and how long it took to come.
struct StatfsAnswer {
  Result<struct statfs> result;
  Clock::Duration took{};  // from the call to its answer; 0 for a call not made
};

// Runs statfs calls in worker processes and waits for them at most a given
// time. A process, not a thread: the kernel waits out a FUSE request that
// its daemon has read without answering even when the caller is killed,
// and a thread stuck there would keep the agent's process from ending.
// A stuck worker costs nothing but its slot; the agent exits without it.
//
// A batch (RunAll) has one deadline for all its calls, which run side by
// side: up to kParallel calls that have been out for less than kSlowAfter,
// so that a healthy mount, which answers in microseconds, never waits
// behind a slow or dead one, while a host of healthy mounts needs only a
// few workers.
//
// When a call times out, its worker stays with it and the path is refused
// (Unavailable, no new call) until that call returns; the worker then
// serves again. So one worker is stuck per stuck mount, and a dead server
// that hangs many mounts at once costs one process each, up to maxWorkers
// in all; with every worker stuck, calls are refused (Unavailable) without
// trying. Workers that end, idle or not, are reaped at the next call, and
// idle ones beyond kParallel are ended.
//
// Workers are forked from the caller: they close every descriptor but
// their channel, die with the thread that started them (a worker stuck in
// the kernel then ends the moment its call returns), and pass SIGTERM and
// SIGINT on to the agent (a worker shares the agent's command line, so a
// search by command line may find it instead). One batch at a time: RunAll
// holds a lock for its whole wait. The clock times the calls; the wait
// itself is the kernel's poll, which also watches the stop descriptor.
class StatfsWorkers {
 public:
  // What a worker does with a path: 0 or an errno. It runs in the forked
  // worker, where only system calls are safe.
  using Call = int (*)(const char* path, struct statfs* out);
  static constexpr size_t kMaxWorkers = 20;
  static constexpr size_t kParallel = 4;
  static constexpr std::chrono::milliseconds kSlowAfter{1000};

  explicit StatfsWorkers(Call call = nullptr /* statfs(2) */, size_t maxWorkers = kMaxWorkers,
                         std::shared_ptr<Clock> clock = SystemClock(), int stopFd = -1);
  // Ends the idle workers and leaves the stuck ones: they end when their
  // call returns.
  ~StatfsWorkers();
  StatfsWorkers(const StatfsWorkers&) = delete;
  StatfsWorkers& operator=(const StatfsWorkers&) = delete;

  // Errors read "statfs <path>: <reason>", the reason being the errno's
  // text, "timed out after <seconds> s", "skipped: an earlier call has been
  // waiting for <whole seconds> s", "skipped: <n> calls to other mounts
  // have not returned", "not tried: the <wait> s for statfs ran out" or
  // "cancelled" (Cancelled: the stop descriptor turned readable).
  [[nodiscard]] std::vector<StatfsAnswer> RunAll(const std::vector<std::string>& paths, std::chrono::milliseconds wait);
  // A batch of one.
  [[nodiscard]] Result<struct statfs> Run(const std::string& path, std::chrono::milliseconds wait);

  // The worker processes alive now, stuck or not (those that ended are
  // reaped first).
  [[nodiscard]] std::vector<pid_t> WorkerPids();

 private:
  static constexpr size_t kNoCall = static_cast<size_t>(-1);
  struct Worker {
    pid_t pid = -1;
    int fd = -1;        // this side of the channel
    bool busy = false;  // a call is out and its answer not read
    std::string path;   // of that call
    Clock::TimePoint since;
    size_t call = kNoCall;  // its place in the batch being waited for; kNoCall once given up
    bool slow = false;      // out for kSlowAfter already
  };

  // Reaps the workers that ended, takes in the answers of calls that were
  // given up on (their workers serve again) and ends idle workers beyond
  // kParallel.
  void collectLateAnswers();
  [[nodiscard]] Status spawn();
  void drop(size_t i);
  enum class Dispatched : uint8_t { Sent, NoWorker, Failed };
  // Hands path to an idle worker, started if need be, as call number call
  // of the batch. NoWorker when none is free and none may be started;
  // Failed (with the error in out) when the call cannot be made at all.
  [[nodiscard]] Dispatched dispatch(const std::string& path, size_t call, Clock::TimePoint now,
                                    Result<struct statfs>& out);

  Call call_;
  size_t maxWorkers_;
  std::shared_ptr<Clock> clock_;
  int stopFd_;
  std::mutex mutex_;
  std::vector<Worker> workers_;
};

}  // namespace zavel::hoststat
