/*
 * Redirects /dev/log to a test's socket, runs the agent as a child process, and supplies the
 * configuration, HTTP and text helpers that tests judge it with. The redirection has to exist
 * before the agent starts, because the command is wrapped just before the fork. From then on the
 * child's output goes to files that the waiting functions re-read from the start on each poll.
 * Exit detection goes through one reaping step, whose recorded result decides whether the pid may
 * still be signalled.
 */
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include "internal/common/fd.h"

namespace zavel::e2e {

namespace {

// lstat does not follow links, so a dangling /dev/log counts as present; symlink() would fail on
// it anyway.
bool exists(const char* path) {
  struct stat st {};
  return ::lstat(path, &st) == 0;
}

}  // namespace

// Ends in one of three states: linked, namespaced, or a non-empty problem_. The link is tried only
// where the path is free, so an existing /dev/log is never replaced.
DevLog::DevLog(std::string targetSocket) : target_(std::move(targetSocket)) {
  if (::geteuid() != 0) {
    problem_ = "end-to-end tests need root to redirect /dev/log";
    return;
  }
  if (!exists("/dev/log")) {
    if (::symlink(target_.c_str(), "/dev/log") == 0) {
      linked_ = true;
      return;
    }
    problem_ = std::string("cannot create /dev/log: ") + std::strerror(errno);
    return;
  }
  if (::access("/usr/bin/unshare", X_OK) == 0) {
    namespaced_ = true;
    return;
  }
  problem_ = "/dev/log is taken and unshare(1) is missing";
}

DevLog::~DevLog() {
  // Only a link made by this object is removed; a daemon's socket stays.
  if (linked_) ::unlink("/dev/log");
}

std::vector<std::string> DevLog::Wrap(const std::vector<std::string>& argv) const {
  if (!namespaced_) return argv;
  // The bind mount needs an existing /dev/log to cover. exec replaces the shell, so the forked pid
  // ends up being the agent's own and signals reach it directly. Single quotes keep spaces and
  // shell characters literal, so neither the path nor an argument may contain one.
  std::string cmd = "mount --bind '" + target_ + "' /dev/log && exec";
  for (const auto& a : argv) cmd += " '" + a + "'";
  return {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", cmd};
}

Agent::Agent(const testing::TempDir& dir, std::vector<std::string> args, const DevLog* devlog,
             std::map<std::string, std::string> env, std::string binary) {
  // The binary becomes argv[0], which is also the path execv runs, without a PATH search.
  args.insert(args.begin(), std::move(binary));
  Start(dir, std::move(args), devlog, env, std::nullopt);
}

Agent::Agent(const testing::TempDir& dir, std::vector<std::string> args, const DevLog& devlog, StdoutFd out) {
  args.insert(args.begin(), ZAVEL_AGENT_BINARY);
  Start(dir, std::move(args), &devlog, {}, out.fd);
}

void Agent::Start(const testing::TempDir& dir, std::vector<std::string> argv, const DevLog* devlog,
                  const std::map<std::string, std::string>& env, std::optional<int> stdoutFd) {
  // Shared by all agents of the test process, so two in one folder write to different files:
  // agent1.out, then agent2.out.
  static int counter = 0;
  ++counter;
  outPath_ = dir.Path("agent" + std::to_string(counter) + ".out");
  errPath_ = dir.Path("agent" + std::to_string(counter) + ".err");
  if (devlog != nullptr) argv = devlog->Wrap(argv);

  pid_ = ::fork();
  if (pid_ == 0) {
    // Both files are opened before descriptor 1 may be closed; opened later, one of them could
    // land on 1 and become the agent's stdout.
    const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    // No value means the output file, zero or more a descriptor to duplicate, negative a closed
    // stdout.
    if (!stdoutFd) {
      ::dup2(::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    } else if (*stdoutFd >= 0) {
      ::dup2(*stdoutFd, 1);
    } else {
      ::close(1);
    }
    ::dup2(err, 2);
    ::dup2(in, 0);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    // The test runner may block signals; the agent must start with defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
}

Agent::~Agent() {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Agent::Signal(int sig) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

bool Agent::Running() {
  if (reaped_) return false;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs. Its pid comes back just once, so the
  // status is stored here for Wait.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  reaped_ = true;
  // Death by signal is reported as a shell does: SIGKILL (9) gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

std::optional<int> Agent::Wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (reaped_) return status_;
  while (!reaped_) {
    if (!Running()) return status_;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      // status_ stays empty after this kill, so later calls return nullopt too.
      reaped_ = true;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::string Agent::Stdout() const { return testing::ReadFile(outPath_); }
std::string Agent::Stderr() const { return testing::ReadFile(errPath_); }

// Does not look at the process: if the agent dies early, this still waits out the limit.
bool Agent::WaitForStdout(const std::string& text, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (Stdout().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool Agent::WaitForLines(const std::string& needle, int n, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (CountLines(Stdout(), needle) >= n) return true;
    // Counts again because the agent may have written its last lines between the first count and
    // its exit.
    if (!Running() || std::chrono::steady_clock::now() > deadline) return CountLines(Stdout(), needle) >= n;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string WriteConfig(const testing::TempDir& dir, const std::string& json) {
  return dir.WriteFile("config.json", json);
}

std::string OneSecondConfig(const std::string& outputs, const std::string& more) {
  // Doubled braces are literal ones to fmt. The comma before the extra members appears only when
  // there are some, which keeps the JSON valid.
  return fmt::format(R"({{
    "collection": {{"interval_seconds": 1}},
    "cpu": {{"enabled": true}},
    "output": {{{}}},
    "log": {{"enabled": true, "level": "debug", "to_console": true}}{}{}
  }})",
                     outputs, more.empty() ? "" : ",\n    ", more);
}

std::string ElasticsearchOutput(const std::string& url) {
  return fmt::format(R"("elasticsearch": {{"enabled": true, "url": "{}", "index": "zm"}})", url);
}

size_t WaitForBulks(testing::EsServer& es, Agent& agent, size_t n, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (testing::BulkCount(es) < n && agent.Running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // May be below n when the agent ended or time ran out, so callers have to compare it.
  return testing::BulkCount(es);
}

uint16_t FreeLoopbackPort() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. A result of 0
  // means the bind failed.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// One HTTP/1.1 GET on loopback: the status line's code and the body.
std::pair<int, std::string> HttpGet(uint16_t port, const std::string& target, const std::string& headers) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {0, ""};
  // Each extra header must end with its own CRLF, since the blank line that closes the head
  // follows directly.
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n";
  if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return {0, ""};
  std::string out;
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    // The five seconds apply to each wait, not to the whole answer; on a timeout, what has arrived
    // is still parsed.
    if (::poll(&p, 1, 5000) <= 0) break;
    char buf[8192];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  const size_t head = out.find("\r\n\r\n");
  if (!out.starts_with("HTTP/1.1 ") || head == std::string::npos) return {0, out};
  std::string body = out.substr(head + 4);
  // Prometheus answers its API in chunks.
  if (out.substr(0, head).find("Transfer-Encoding: chunked") != std::string::npos) {
    std::string joined;
    size_t at = 0;
    for (;;) {
      const size_t eol = body.find("\r\n", at);
      if (eol == std::string::npos) break;
      // Chunk sizes are hexadecimal. For "5\r\nhello\r\n0\r\n", eol is 1, the data starts at 3 and
      // the next size line at 1 + 2 + 5 + 2 = 10, where 0 ends the loop.
      const size_t n = std::stoul(body.substr(at, eol - at), nullptr, 16);
      if (n == 0) break;
      joined += body.substr(eol + 2, n);
      at = eol + 2 + n + 2;
    }
    body = joined;
  }
  // "HTTP/1.1 " is nine characters long, so the code sits at offsets 9 to 11.
  return {std::stoi(out.substr(9, 3)), body};
}

int CountLines(const std::string& text, const std::string& needle) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    // A line counts once however often it holds the needle.
    if (line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

std::string StringMember(std::string_view doc, std::string_view key) {
  // Matches only without a space after the colon, and takes the first such key at any depth. The
  // value ends at the next quote, even an escaped one.
  const std::string quoted = "\"" + std::string(key) + "\":\"";
  const size_t at = doc.find(quoted);
  if (at == std::string_view::npos) return "";
  const size_t from = at + quoted.size();
  const size_t end = doc.find('"', from);
  if (end == std::string_view::npos) return "";
  return std::string(doc.substr(from, end - from));
}

std::vector<std::vector<std::string>> Passes(const std::vector<std::string>& docs) {
  std::vector<std::vector<std::string>> out;
  std::string last;
  for (const auto& d : docs) {
    std::string stamp = StringMember(d, "timestamp");
    // Only neighbours are compared: stamps A, A, B, A give three passes of 2, 1 and 1. The empty
    // check matters when the first document has no timestamp, as its stamp then equals the initial
    // last and back() would have no element.
    if (out.empty() || stamp != last) out.emplace_back();
    out.back().push_back(StringMember(d, "metric"));
    last = std::move(stamp);
  }
  return out;
}

}  // namespace zavel::e2e
