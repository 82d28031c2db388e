#pragma once

// The delivery layer: what a network output does is deliver encoded
// documents and say which did not go. Everything around that lives here,
// written once for every network output: its worker thread, the hand-off
// of passes from the loop, the optional disk queue (pushing what did not
// go, replaying it between live passes), and the outcome each pass reports
// back to the loop.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/common/clock.h"
#include "internal/common/error.h"
#include "internal/common/fd.h"
#include "internal/output/output.h"
#include "internal/output/pass.h"
#include "internal/queue/queue.h"

namespace zavel::logger {
class Logger;
}

namespace zavel::output {

// A descriptor that turns readable, and stays so, once fired: the way a
// worker calls off the waits of the delivery it runs (an HTTP request, a
// dial, a write, a pause between attempts). Safe from any thread.
class Cancel {
 public:
  Cancel();
  [[nodiscard]] int fd() const { return fd_.get(); }
  void Fire();
  [[nodiscard]] bool Fired() const;

 private:
  Fd fd_;
};

// One delivery call.
struct DeliveryRequest {
  std::span<const EncodedDoc> docs;
  // A live pass: its documents go into the daily index of this instant, all
  // of them, even in a pass that runs past midnight. None for a replay: each
  // document goes into the index of its own time stamp.
  std::optional<int64_t> passSeconds;
  // Documents of the live pass that could not be encoded (none on a replay):
  // each output treats them its own way.
  std::span<const EncodeFailure> failures;
  // A replay from the queue: one attempt, no per-document INFO lines, and
  // over UDP paced so that a receiver's buffer is not overrun.
  bool replay = false;
  // With a queue: documents a peer pushed back inside an answer that took
  // the rest are sent again, alone, within the attempts.
  bool resendPushedBack = false;
};

// What a delivery did.
struct Delivery {
  // The first failure, as the loop reports it; none when the peer took the
  // documents (some may still have been rejected for good, which is logged).
  Status status;
  // Positions (ascending) of the documents that did not go and are worth
  // sending later. Documents rejected for good or too large ever to go are
  // not among them.
  std::vector<size_t> undelivered;
  // Documents the peer refused for good (logged): they leave a replayed
  // batch but are not counted as delivered.
  size_t rejected = 0;
};

// A network output's peer side: delivers encoded documents. Runs on its
// output's worker thread only, one call at a time.
class Deliverer {
 public:
  virtual ~Deliverer() = default;
  // "Elasticsearch", "Logstash": how log lines name the output.
  [[nodiscard]] virtual std::string_view Display() const = 0;
  [[nodiscard]] virtual Delivery Deliver(const DeliveryRequest& request) = 0;
  // The longest one delivery may take when nothing calls it off: a stop
  // without a queue lets the delivery in flight finish within it.
  [[nodiscard]] virtual Clock::Duration PassLimit() const = 0;
  // Releases the connection.
  [[nodiscard]] virtual Status Close() = 0;
};

// One pass's outcome at one output.
struct Outcome {
  uint64_t pass = 0;
  size_t output = 0;  // the output's place in the loop's list
  Status status;
  bool kept = false;  // not delivered, but safe in the queue
  // Never delivered nor tried: it waited while the worker was busy, and a
  // newer pass took its place. Like a tick that came during a pass, it is
  // neither a delivery nor a failure.
  bool dropped = false;
  // The output's own delivery of the pass, not the time it waited for the
  // worker (the pass before it is judged for that).
  Clock::Duration took{};
};

// Where workers post outcomes for the loop; its descriptor turns readable
// when there are some to take.
class OutcomeSink {
 public:
  OutcomeSink();
  [[nodiscard]] int fd() const { return fd_.get(); }
  void Post(Outcome o);
  [[nodiscard]] std::vector<Outcome> Take();

 private:
  Fd fd_;
  std::mutex mu_;
  std::vector<Outcome> outcomes_;
};

// A network output: the Deliverer on a worker of its own, with the
// optional queue. The loop hands it each pass and never waits for the
// peer.
class DeliveringOutput final : public Output {
 public:
  DeliveringOutput(std::string name, std::unique_ptr<Deliverer> deliverer, std::shared_ptr<Cancel> cancel,
                   std::shared_ptr<logger::Logger> log, std::shared_ptr<Clock> clock);
  ~DeliveringOutput() override;

  [[nodiscard]] std::string_view Name() const override { return name_; }
  [[nodiscard]] bool Networked() const override { return true; }
  [[nodiscard]] bool CanQueue() const override { return true; }
  void UseQueue(std::unique_ptr<queue::Queue> q) override;
  void UseQueueLater(const std::function<Result<std::unique_ptr<queue::Queue>>()>& open, const Error& why) override;
  [[nodiscard]] std::unique_ptr<queue::Queue> TakeQueue() override;
  void Start(OutcomeSink& sink, size_t index) override;
  [[nodiscard]] std::optional<Status> Send(const Pass& pass) override;
  [[nodiscard]] Status Close() override;
  [[nodiscard]] std::optional<QueueFigures> Figures() const override;

  // Without Start: delivers the pass on the caller's thread (the test mode
  // and tests), with the same rules.
  [[nodiscard]] Status DeliverNow(const Pass& pass);
  // Without Start: replays the queue on the caller's thread until it is
  // empty or the peer fails or pushes back.
  void ReplayNow();

  [[nodiscard]] Deliverer& deliverer() { return *deliverer_; }

 private:
  struct Waiting {
    uint64_t id;
    std::shared_ptr<const EncodedPass> pass;
    Clock::TimePoint handed;
  };
  void run();
  // Before each pass: opens the queue that could not be opened at start,
  // or checks that the open one's files are still its own.
  void checkQueue();
  // The queue, for the loop's thread: set once, by the worker when the
  // queue opens late.
  [[nodiscard]] queue::Queue* queueView() const { return queueView_.load(std::memory_order_acquire); }
  // Delivers one live pass; with a queue, what did not go is pushed.
  [[nodiscard]] Outcome deliverLive(const Waiting& w);
  // One batch of the queue; false when the replay should wait for the next
  // live pass that goes through.
  [[nodiscard]] bool replayBatch();
  // Pushes documents (positions, or all when null) of a pass to the queue;
  // true when they are safe there.
  bool queueDocs(const EncodedPass& pass, const std::vector<size_t>* which);
  void reportReplay();

  std::string name_;
  std::unique_ptr<Deliverer> deliverer_;
  std::shared_ptr<Cancel> cancel_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<Clock> clock_;

  // Queue operations only; never held across a delivery.
  mutable std::mutex queueMu_;
  // Written before Start, or once by the worker (under queueMu_) when a
  // queue that failed at start opens; the loop's thread reads queueView_.
  std::unique_ptr<queue::Queue> queue_;
  std::atomic<queue::Queue*> queueView_{nullptr};
  // Worker-only once started: opens the queue that failed at start.
  std::function<Result<std::unique_ptr<queue::Queue>>()> openLater_;
  std::string lastOpenError_;

  std::mutex mu_;  // guards what follows
  std::condition_variable wake_;
  std::deque<Waiting> waiting_;
  std::condition_variable done_;
  bool busy_ = false;
  bool stopping_ = false;
  bool started_ = false;
  bool finished_ = false;  // the worker has left its loop
  bool closed_ = false;
  OutcomeSink* sink_ = nullptr;
  size_t index_ = 0;
  std::thread worker_;

  // Worker-only replay state: whether to replay now, and what the current
  // run of batches delivered.
  bool replayWanted_ = false;
  uint64_t replayed_ = 0;
  std::optional<std::string> replayStopped_;
};

namespace detail {

// One replay request or line batch: at most this many documents or bytes
// read from the queue at a time, so a request stays short (and a bulk
// answer far below the client's bound).
inline constexpr size_t kReplayDocuments = 5000;
inline constexpr size_t kReplayBytes = size_t{8} << 20;

}  // namespace detail

}  // namespace zavel::output
