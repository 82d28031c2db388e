#include "internal/output/delivery.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "internal/logger/logger.h"

namespace zavel::output {

namespace {

bool readable(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void signal(int fd) {
  const uint64_t one = 1;
  if (fd >= 0) (void)!::write(fd, &one, sizeof one);
}

// Logs a damaged store the queue had to start afresh from (ERROR), and
// damaged records a read skipped (WARN).
void reportQueueDamage(queue::Queue& q, uint64_t damagedRecords, logger::Logger& log, std::string_view display) {
  if (auto damage = q.TakeDamage()) log.Error("Queue for {} was damaged: {}", display, damage->message());
  if (damagedRecords > 0) {
    log.Warn("Skipped {} damaged document{} in the queue for {}", damagedRecords, damagedRecords == 1 ? "" : "s",
             display);
  }
}

}  // namespace

Cancel::Cancel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Cancel::Fire() { signal(fd_.get()); }

bool Cancel::Fired() const { return readable(fd_.get()); }

OutcomeSink::OutcomeSink() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void OutcomeSink::Post(Outcome o) {
  {
    std::lock_guard lock(mu_);
    outcomes_.push_back(std::move(o));
  }
  signal(fd_.get());
}

std::vector<Outcome> OutcomeSink::Take() {
  uint64_t n = 0;
  if (fd_.valid()) (void)!::read(fd_.get(), &n, sizeof n);
  std::lock_guard lock(mu_);
  return std::exchange(outcomes_, {});
}

DeliveringOutput::DeliveringOutput(std::string name, std::unique_ptr<Deliverer> deliverer,
                                   std::shared_ptr<Cancel> cancel, std::shared_ptr<logger::Logger> log,
                                   std::shared_ptr<Clock> clock)
    : name_(std::move(name)),
      deliverer_(std::move(deliverer)),
      cancel_(cancel ? std::move(cancel) : std::make_shared<Cancel>()),
      log_(std::move(log)),
      clock_(std::move(clock)) {}

DeliveringOutput::~DeliveringOutput() {
  if (worker_.joinable()) (void)Close();
}

void DeliveringOutput::UseQueue(std::unique_ptr<queue::Queue> q) {
  std::lock_guard lock(queueMu_);
  queue_ = std::move(q);
  queueView_.store(queue_.get(), std::memory_order_release);
  reportQueueDamage(*queue_, 0, *log_, deliverer_->Display());
  log_->Info("Queue for {} at {}: {} documents waiting", deliverer_->Display(), queue_->path(), queue_->Documents());
}

void DeliveringOutput::UseQueueLater(const std::function<Result<std::unique_ptr<queue::Queue>>()>& open,
                                     const Error& why) {
  openLater_ = open;
  lastOpenError_ = why.message();
}

void DeliveringOutput::checkQueue() {
  const std::string_view display = deliverer_->Display();
  if (!queue_ && openLater_) {
    auto opened = openLater_();
    if (!opened) {
      // Once per reason, not once per pass.
      if (opened.error().message() != lastOpenError_) {
        log_->Warn("Queue for {} still cannot be opened: {}", display, opened.error().message());
        lastOpenError_ = opened.error().message();
      }
      return;
    }
    openLater_ = nullptr;
    {
      std::lock_guard lock(queueMu_);
      queue_ = std::move(*opened);
      queueView_.store(queue_.get(), std::memory_order_release);
      reportQueueDamage(*queue_, 0, *log_, display);
    }
    log_->Info("Queue for {} at {}: {} documents waiting", display, queue_->path(), queue_->Documents());
    replayWanted_ = queue_->Documents() > 0;
    return;
  }
  if (!queue_) return;
  std::lock_guard lock(queueMu_);
  const auto st = queue_->Verify();
  reportQueueDamage(*queue_, 0, *log_, display);
  if (!st) log_->Error("Queue for {} cannot be used: {}", display, st.error().message());
}

std::unique_ptr<queue::Queue> DeliveringOutput::TakeQueue() {
  std::lock_guard lock(queueMu_);
  queueView_.store(nullptr, std::memory_order_release);
  return std::move(queue_);
}

std::optional<QueueFigures> DeliveringOutput::Figures() const {
  const queue::Queue* q = queueView();
  if (q == nullptr) return std::nullopt;
  return QueueFigures{q->Documents(), q->Dropped()};
}

void DeliveringOutput::Start(OutcomeSink& sink, size_t index) {
  std::lock_guard lock(mu_);
  if (started_) return;
  sink_ = &sink;
  index_ = index;
  started_ = true;
  // Documents an earlier run queued go out before the first pass, on the
  // worker: the first pass is not held up by them.
  replayWanted_ = queue_ && queue_->Documents() > 0;
  worker_ = std::thread([this] { run(); });
}

std::optional<Status> DeliveringOutput::Send(const Pass& pass) {
  std::unique_lock lock(mu_);
  if (!started_) {
    lock.unlock();
    return DeliverNow(pass);
  }
  const Clock::TimePoint now = clock_->Now();
  if (!busy_ && waiting_.empty()) {
    waiting_.push_back(Waiting{pass.id, pass.Encoded(), now});
    wake_.notify_one();
    return std::nullopt;
  }
  // The worker is still on an earlier pass: one pass may wait for it.
  if (waiting_.empty()) {
    waiting_.push_back(Waiting{pass.id, pass.Encoded(), now});
    return std::nullopt;
  }
  if (queueView() != nullptr) {
    // Past the hand-off a pass goes to the disk queue, as it would after a
    // failed delivery, and is sent with the backlog.
    lock.unlock();
    // Kept there, it is no failure (the queue's line says where it went).
    Status st;
    if (!queueDocs(*pass.Encoded(), nullptr)) {
      st = Fail(fmt::format("{} is still delivering an earlier pass, and the pass could not be queued",
                            deliverer_->Display()),
                ErrorCode::Unavailable);
    }
    sink_->Post(Outcome{pass.id, index_, std::move(st), true, false, {}});
    return std::nullopt;
  }
  // No queue: the oldest waiting pass gives way, so that what waits is
  // always the newest snapshot.
  Waiting old = std::move(waiting_.front());
  waiting_.pop_front();
  waiting_.push_back(Waiting{pass.id, pass.Encoded(), now});
  lock.unlock();
  log_->Warn("Delivery to {} is behind: dropped a waiting pass of {} documents", deliverer_->Display(),
             old.pass->docs().size());
  sink_->Post(Outcome{old.id, index_, Status{}, false, true, {}});
  return std::nullopt;
}

Status DeliveringOutput::DeliverNow(const Pass& pass) {
  const Outcome o = deliverLive(Waiting{pass.id, pass.Encoded(), clock_->Now()});
  if (queue_ && o.status && queue_->Documents() > 0) {
    while (replayBatch()) {
    }
    reportReplay();
  }
  return o.status;
}

void DeliveringOutput::ReplayNow() {
  if (!queue_) return;
  while (replayBatch()) {
  }
  reportReplay();
}

void DeliveringOutput::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !waiting_.empty() || replayWanted_; });
    if (stopping_) break;
    if (!waiting_.empty()) {
      Waiting w = std::move(waiting_.front());
      waiting_.pop_front();
      busy_ = true;
      lock.unlock();
      // Live passes go first; a replay run in progress says what it did
      // so far before the pass's own lines.
      reportReplay();
      Outcome o = deliverLive(w);
      sink_->Post(std::move(o));
      lock.lock();
      busy_ = false;
      continue;
    }
    lock.unlock();
    const bool more = replayBatch();
    if (!more) {
      replayWanted_ = false;
      reportReplay();
    }
    lock.lock();
  }
  finished_ = true;
  done_.notify_all();
}

Outcome DeliveringOutput::deliverLive(const Waiting& w) {
  checkQueue();
  const EncodedPass& pass = *w.pass;
  DeliveryRequest req;
  req.docs = pass.docs();
  req.passSeconds = pass.wallSeconds();
  req.failures = pass.failures();
  req.resendPushedBack = queue_ != nullptr;
  const Clock::TimePoint start = clock_->Now();
  Delivery d = deliverer_->Deliver(req);
  Outcome o{w.id, index_, std::move(d.status), false, false, clock_->Now() - start};
  if (!queue_) return o;
  const bool kept = d.undelivered.empty() || queueDocs(pass, &d.undelivered);
  if (!o.status) o.kept = kept && !d.undelivered.empty();
  // A peer that took a live pass is worth the backlog; one that failed it
  // would only fail the replay too.
  replayWanted_ = o.status && queue_->Documents() > 0;
  return o;
}

bool DeliveringOutput::queueDocs(const EncodedPass& pass, const std::vector<size_t>* which) {
  const auto docs = pass.docs();
  std::vector<queue::Record> records;
  records.reserve(which != nullptr ? which->size() : docs.size());
  auto add = [&](size_t i) { records.push_back(queue::Record{docs[i].stampSeconds, docs[i].text}); };
  if (which != nullptr) {
    for (size_t i : *which) add(i);
  } else {
    for (size_t i = 0; i < docs.size(); ++i) add(i);
  }
  if (records.empty()) return true;
  const std::string_view display = deliverer_->Display();
  std::lock_guard lock(queueMu_);
  // A store whose files changed under it would take the documents into a
  // file that is gone.
  if (auto st = queue_->Verify(); !st) {
    reportQueueDamage(*queue_, 0, *log_, display);
    log_->Error("Failed to queue {} documents for {}, they are dropped: {}", records.size(), display,
                st.error().message());
    return false;
  }
  reportQueueDamage(*queue_, 0, *log_, display);
  auto dropped = queue_->Push(records);
  reportQueueDamage(*queue_, 0, *log_, display);
  if (!dropped) {
    log_->Error("Failed to queue {} documents for {}, they are dropped: {}", records.size(), display,
                dropped.error().message());
    return false;
  }
  // Once per pass, however many went.
  if (*dropped > 0) log_->Warn("Queue for {} is full: dropped the {} oldest documents", display, *dropped);
  log_->Info("Queued {} undelivered documents for {} ({} waiting)", records.size(), display, queue_->Documents());
  return true;
}

bool DeliveringOutput::replayBatch() {
  const std::string_view display = deliverer_->Display();
  if (cancel_->Fired()) return false;
  Result<queue::Batch> batch;
  {
    std::lock_guard lock(queueMu_);
    if (queue_->Documents() == 0) return false;
    batch = queue_->Peek(detail::kReplayDocuments, detail::kReplayBytes);
    reportQueueDamage(*queue_, batch ? batch->damaged : 0, *log_, display);
  }
  if (!batch) {
    replayStopped_ = batch.error().message();
    return false;
  }
  if (batch->records.empty()) return batch->damaged > 0;

  std::vector<EncodedDoc> docs;
  docs.reserve(batch->records.size());
  for (const auto& r : batch->records) docs.push_back(EncodedDoc{r.document, r.stampSeconds, {}});
  DeliveryRequest req;
  req.docs = docs;
  req.replay = true;
  const Delivery d = deliverer_->Deliver(req);

  // Everything that is not worth another try leaves the queue: delivered,
  // rejected for good, too large ever to go.
  std::vector<int64_t> done;
  done.reserve(docs.size());
  size_t next = 0;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (next < d.undelivered.size() && d.undelivered[next] == i) {
      ++next;
      continue;
    }
    done.push_back(batch->records[i].seq);
  }
  {
    std::lock_guard lock(queueMu_);
    if (auto st = queue_->Remove(done); !st) {
      reportQueueDamage(*queue_, 0, *log_, display);
      log_->Error("Failed to remove {} delivered documents from the queue for {}: {}", done.size(), display,
                  st.error().message());
      return false;
    }
  }
  replayed_ += done.size() - std::min(done.size(), d.rejected);
  if (!d.status) {
    replayStopped_ = d.status.error().message();
    return false;
  }
  return true;
}

void DeliveringOutput::reportReplay() {
  if (!queue_) return;
  const std::string_view display = deliverer_->Display();
  if (replayed_ > 0) {
    log_->Info("Delivered {} queued documents to {} ({} still waiting)", replayed_, display, queue_->Documents());
  }
  if (replayStopped_) {
    log_->Warn("Delivering queued documents to {} stopped: {} ({} still waiting)", display, *replayStopped_,
               queue_->Documents());
  }
  replayed_ = 0;
  replayStopped_.reset();
}

Status DeliveringOutput::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return Fail("output already closed", ErrorCode::Closed);
  closed_ = true;
  if (worker_.joinable()) {
    stopping_ = true;
    wake_.notify_all();
    // With a queue, what is in flight goes back to it at once. Without
    // one, the pass in flight may finish within its own limit (it would
    // otherwise be lost); past that it is called off.
    const bool finishedInTime =
        queueView() == nullptr &&
        done_.wait_for(lock, deliverer_->PassLimit() + std::chrono::seconds(1), [&] { return finished_; });
    if (!finishedInTime) cancel_->Fire();
    lock.unlock();
    worker_.join();
    lock.lock();
  }
  std::deque<Waiting> left = std::exchange(waiting_, {});
  lock.unlock();
  reportReplay();
  for (const Waiting& w : left) {
    // Without a queue a pass that had not started is let go like a tick
    // that came during the last pass: nothing after the pass in flight
    // starts.
    if (queueView() != nullptr) (void)queueDocs(*w.pass, nullptr);
  }
  return deliverer_->Close();
}

}  // namespace zavel::output
