#include "internal/net/address.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/common/fd.h"
#include "internal/common/io.h"

namespace zavel::net {

namespace {

// A port number 0..65535 in plain decimal.
Status checkPort(const std::string& port) {
  unsigned value = 0;
  const auto* end = port.data() + port.size();
  const auto [ptr, ec] = std::from_chars(port.data(), end, value);
  if (port.empty() || ec != std::errc() || ptr != end || value > 65535) {
    return Fail(fmt::format("address {}: invalid port", port), ErrorCode::InvalidInput);
  }
  return {};
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("address {}: {}", address, why), ErrorCode::InvalidInput);
  };
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host = address.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return bad("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("too many colons in address");
  }
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

namespace {

// One getaddrinfo call, shared by its caller and the worker that runs it.
struct Lookup {
  std::string host;
  std::string port;
  int socktype = 0;
  bool done = false;
  int rc = 0;
  int err = 0;              // errno, for EAI_SYSTEM
  addrinfo* res = nullptr;  // freed here unless the caller took it
  // Readable once done, for a caller that also watches a cancel
  // descriptor; set before the lookup is queued.
  Fd doneFd;

  Lookup() = default;
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;
  ~Lookup() {
    if (res != nullptr) ::freeaddrinfo(res);
  }
};

int runLookup(Lookup& l, int extraFlags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = l.socktype;
  hints.ai_flags = AI_NUMERICSERV | extraFlags;
  errno = 0;
  l.rc = ::getaddrinfo(l.host.empty() ? nullptr : l.host.c_str(), l.port.c_str(), &hints, &l.res);
  l.err = l.rc == EAI_SYSTEM ? errno : 0;
  return l.rc;
}

// getaddrinfo cannot be cut short: a resolver that never answers holds it
// for the resolver's own timeouts, and a name-service module may hold it for
// ever. So lookups of names run on a few long-lived workers, and a caller
// stops waiting at its deadline; a lookup nobody waits for any more finishes
// on its worker and its result is dropped. While every worker is stuck, new
// lookups wait in the queue and leave it at their deadline, so neither
// threads nor queued work pile up.
class LookupPool {
 public:
  // Never destroyed: at exit a worker may still be inside getaddrinfo.
  static LookupPool& Get() {
    static auto* pool = new LookupPool();
    return *pool;
  }

  // Runs l and waits for it until deadline ("i/o timeout" after that) or
  // until cancelFd is readable ("cancelled"). A pool that cannot start its
  // first worker fails the lookup.
  Status Run(const std::shared_ptr<Lookup>& l, const Clock& clock, Clock::TimePoint deadline, int cancelFd) {
    // A caller that can be called off waits on a descriptor that the worker
    // makes readable, beside cancelFd; without one (none asked for, or none
    // to be had) it waits on the condition until its deadline.
    if (cancelFd >= 0) l->doneFd = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::unique_lock lock(mu_);
    queue_.push_back(l);
    if (idle_ == 0 && threads_ < kMaxThreads) {
      try {
        std::thread([this] { work(); }).detach();
        ++threads_;
      } catch (const std::system_error& e) {
        if (threads_ == 0) {
          queue_.pop_back();
          return Fail(e.what(), ErrorCode::Unavailable);
        }
      }
    }
    wake_.notify_one();

    auto finished = [&] { return l->done; };
    Status waited;
    if (l->doneFd.valid()) {
      lock.unlock();
      waited = WaitReady(l->doneFd.get(), POLLIN, clock, deadline, cancelFd);
      lock.lock();
    } else if (deadline == kNoDeadline) {
      done_.wait(lock, finished);
    } else {
      // The time left is read on the caller's clock once and then waited
      // for in real time, like any socket wait: a fake clock stands still.
      const Clock::TimePoint now = clock.Now();
      if (now < deadline) done_.wait_for(lock, deadline - now, finished);
    }
    if (l->done) return {};
    if (auto it = std::find(queue_.begin(), queue_.end(), l); it != queue_.end()) queue_.erase(it);
    if (!waited && !waited.error().Is(ErrorCode::TimedOut)) return waited;  // cancelled, or poll failed
    return Fail("i/o timeout", ErrorCode::TimedOut);
  }

 private:
  static constexpr int kMaxThreads = 4;

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [&] { return !queue_.empty(); });
      --idle_;
      std::shared_ptr<Lookup> l = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      (void)runLookup(*l, 0);
      lock.lock();
      l->done = true;
      if (l->doneFd.valid()) {
        const uint64_t one = 1;
        (void)!::write(l->doneFd.get(), &one, sizeof one);
      }
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;  // work for an idle worker
  std::condition_variable done_;  // some lookup finished
  std::deque<std::shared_ptr<Lookup>> queue_;
  int threads_ = 0;
  int idle_ = 0;
};

}  // namespace

Result<AddrInfoPtr> Resolve(std::string_view network, std::string_view address, int socktype, const Clock& clock,
                            Clock::TimePoint deadline, int cancelFd) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error().wrap(fmt::format("dial {}", network)));
  if (auto st = checkPort(hp->port); !st) return Fail(st.error().wrap(fmt::format("dial {}", network)));
  auto l = std::make_shared<Lookup>();
  l->host = hp->host;
  l->port = hp->port;
  l->socktype = socktype;
  // An address literal (or the empty host) needs no resolver: no worker.
  int rc = runLookup(*l, AI_NUMERICHOST);
  if (rc == EAI_NONAME && !hp->host.empty()) {
    if (auto st = LookupPool::Get().Run(l, clock, deadline, cancelFd); !st) {
      return Fail(st.error().wrap(fmt::format("dial {}: lookup {}", network, hp->host)));
    }
    rc = l->rc;
  }
  if (rc == 0) return AddrInfoPtr(std::exchange(l->res, nullptr));

  std::string why;
  ErrorCode code = ErrorCode::Unknown;
  int err = 0;
  if (rc == EAI_NONAME || rc == EAI_NODATA) {
    why = "no such host";
    code = ErrorCode::NotFound;
  } else if (rc == EAI_SYSTEM) {
    err = l->err;
    why = ErrnoText(err);
    code = CodeForErrno(err);
  } else {
    if (rc == EAI_AGAIN) code = ErrorCode::Unavailable;  // the resolver could not answer now
    why = ::gai_strerror(rc);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  }
  return Fail(fmt::format("dial {}: lookup {}: {}", network, hp->host, why), code, err);
}

std::string SockaddrText(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  if (sa->sa_family == AF_INET6) return fmt::format("[{}]:{}", host, serv);
  return fmt::format("{}:{}", host, serv);
}

}  // namespace zavel::net
