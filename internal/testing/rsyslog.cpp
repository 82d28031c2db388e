/*
 * Runs a real rsyslogd as a child process, so that tests can read back how it parsed the messages
 * sent to its socket. The constructor writes a configuration and calls Start, which forks the
 * daemon and returns once the socket accepts datagrams. The daemon writes its records to a file,
 * which Records parses and WaitFor polls. Stop ends and reaps the child, and Start may then run it
 * again on the same files. Start-up failures are not thrown but left as text in problem_.
 */
#include "internal/testing/rsyslog.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace zavel::testing {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollStep = std::chrono::milliseconds(20);

std::string findRsyslogd() {
  for (const char* p : {"/usr/sbin/rsyslogd", "/sbin/rsyslogd", "/usr/local/sbin/rsyslogd"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// True once something accepts datagrams on the path.
bool socketReady(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The struct is zeroed and one byte is held back, so the path stays terminated; a longer path
  // would be cut.
  std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
  // Connecting a datagram socket sends nothing, so the probe leaves no record. A socket file left
  // behind by a stopped daemon refuses the connection and does not count as ready.
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Rsyslogd::Rsyslogd() {
  socket_ = dir_.Path("log.sock");
  outFile_ = dir_.Path("messages.log");
  diagFile_ = dir_.Path("rsyslogd.out");
  binary_ = findRsyslogd();
  // Returning here leaves conf_ empty, which makes a later Start do nothing and keeps this message
  // in place.
  if (binary_.empty()) {
    problem_ = "rsyslogd is not installed (scripts/install-deps installs it)";
    return;
  }
  // The daemon reads only this file: no system socket, no rate limit (a pass
  // sends hundreds of messages from one pid), one line per parsed message.
  conf_ = dir_.WriteFile("rsyslog.conf", "global(workDirectory=\"" + dir_.path() +
                                             "\")\n"
                                             "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                                             "input(type=\"imuxsock\" Socket=\"" +
                                             socket_ +
                                             "\" RateLimit.Interval=\"0\")\n"
                                             "template(name=\"fields\" type=\"string\" "
                                             "string=\"%syslogtag%|%programname%|%procid%|%pri%|%msg%\\n\")\n"
                                             "action(type=\"omfile\" file=\"" +
                                             outFile_ + "\" template=\"fields\")\n");
  Start();
}

// Ends with the daemon running and its socket ready, or with problem_ set and no child left.
void Rsyslogd::Start() {
  if (pid_ > 0 || conf_.empty()) return;
  problem_.clear();
  const std::string pidFile = dir_.Path("rsyslogd.pid");

  // With -n the daemon stays in the foreground, so the forked pid is the daemon itself and Stop
  // can signal and reap it.
  std::vector<std::string> args = {binary_, "-n", "-f", conf_, "-i", pidFile};
  std::vector<char*> argv;
  // The pointers refer into args, which must stay unchanged until the exec.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) {
    problem_ = std::string("fork: ") + std::strerror(errno);
    return;
  }
  if (pid_ == 0) {
    // Appended, so that a restarted daemon keeps the earlier run's messages.
    const int out = ::open(diagFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // A signal mask survives exec. Clearing it keeps a SIGTERM blocked in the calling thread from
    // staying blocked in the daemon, where Stop relies on it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }

  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!socketReady(socket_)) {
    int status = 0;
    // Checked on each turn, so a daemon that rejects its configuration, or an exec that failed
    // with 127, is reported at once and not after ten seconds.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is already reaped here, so its pid must not be signalled by a later Stop.
      pid_ = -1;
      problem_ = "rsyslogd exited at start: " + Diagnostics();
      return;
    }
    if (Clock::now() > deadline) {
      // Stopped first, so that the diagnostics include what the daemon printed while shutting
      // down.
      Stop();
      problem_ = "rsyslogd did not create its socket: " + Diagnostics();
      return;
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

Rsyslogd::~Rsyslogd() { Stop(); }

// SIGTERM gives the daemon up to ten seconds to finish its output; after that SIGKILL, which
// cannot be caught, makes the blocking waitpid return. The output file stays, so Records still
// works afterwards.
void Rsyslogd::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) break;
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  pid_ = -1;
}

// Reads the whole file again on each call. A line "app[42]:|app|42|14| a|b" gives the tag
// "app[42]:", the name "app", the procid "42", the pri "14" and the message " a|b".
std::vector<RsyslogRecord> Rsyslogd::Records() const {
  std::vector<RsyslogRecord> out;
  const std::string text = ReadFile(outFile_);
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    // The first four fields hold no '|'; the message may.
    RsyslogRecord r;
    std::string* fields[] = {&r.syslogtag, &r.programname, &r.procid, &r.pri};
    bool whole = true;
    for (std::string* f : fields) {
      const size_t bar = line.find('|');
      if (bar == std::string_view::npos) {
        whole = false;
        break;
      }
      f->assign(line.substr(0, bar));
      line.remove_prefix(bar + 1);
    }
    // A line with fewer than four bars is left out, not reported.
    if (!whole) continue;
    r.msg.assign(line);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<RsyslogRecord> Rsyslogd::WaitFor(size_t n, const std::function<bool(const RsyslogRecord&)>& match,
                                             std::chrono::milliseconds limit) const {
  // The daemon's output is a plain file, so this polls it in short steps.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    std::vector<RsyslogRecord> matching;
    for (auto& r : Records()) {
      if (match(r)) matching.push_back(std::move(r));
    }
    // Tested after a full read, so even a zero limit looks once. On timeout fewer than n records
    // come back, and the caller has to check the size.
    if (matching.size() >= n || Clock::now() > deadline) return matching;
    std::this_thread::sleep_for(kPollStep);
  }
}

// Holds the standard output and error of every run so far.
std::string Rsyslogd::Diagnostics() const { return ReadFile(diagFile_); }

}  // namespace zavel::testing
