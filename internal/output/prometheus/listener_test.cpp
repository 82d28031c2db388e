#include "internal/output/prometheus/listener.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "internal/common/fd.h"
#include "internal/testing/certs.h"
#include "internal/testing/tempdir.h"

namespace zavel::output::prometheus {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A connection to the listener from a loopback address of the test's
// choice (127.0.0.2 stands for another host).
Fd dial(uint16_t port, const char* from = "127.0.0.1") {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return Fd();
  // A connect that the server's backlog holds up gives up after a while.
  timeval limit{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) return Fd();
  return fd;
}

// Everything the server sends until it closes or limit passes.
std::string readAll(int fd, std::chrono::milliseconds limit = 5s) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

long residentKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  long kib = 0;
  char line[256];
  while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld", &kib) == 1) break;
  }
  if (f != nullptr) std::fclose(f);
  return kib;
}

std::string request(uint16_t port, const std::string& head) {
  Fd fd = dial(port);
  if (!fd.valid()) return "no connection";
  writeAll(fd.get(), head);
  return readAll(fd.get());
}

std::string get(uint16_t port, const std::string& method, const std::string& path, const std::string& extra = "") {
  return request(port, method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n");
}

Result<std::unique_ptr<Listener>> start(ListenerOptions o = {}) {
  if (o.listen.empty()) o.listen = "127.0.0.1:0";
  if (o.path.empty()) o.path = "/metrics";
  return Listener::Start(o, [](std::string_view accept) {
    return Answer{"text/plain; version=0.0.4; charset=utf-8", "up 1\naccept " + std::string(accept) + "\n"};
  });
}

TEST(ScrapeListenerTest, OnlyGetAndHeadOfThePath) {
  auto l = start();
  ASSERT_TRUE(l) << l.error().message();
  const uint16_t port = (*l)->port();
  struct Case {
    std::string name, method, path, extra;
    std::string status;
    std::vector<std::string> has, hasNot;
  };
  const std::vector<Case> cases = {
      {"get",
       "GET",
       "/metrics",
       "Accept: text/plain\r\n",
       "HTTP/1.1 200",
       {"up 1\n", "accept text/plain\n", "version=0.0.4"},
       {}},
      {"head", "HEAD", "/metrics", "", "HTTP/1.1 200", {"Content-Length: "}, {"up 1"}},
      {"post", "POST", "/metrics", "Content-Length: 4\r\n", "HTTP/1.1 405", {"Allow: GET, HEAD"}, {"up 1"}},
      {"put", "PUT", "/metrics", "", "HTTP/1.1 405", {}, {"up 1"}},
      {"another path", "GET", "/", "", "HTTP/1.1 404", {}, {"up 1"}},
      {"a path walk", "GET", "/metrics/../../etc/passwd", "", "HTTP/1.1 404", {}, {"up 1", "root:"}},
      {"a longer path", "GET", "/metricsx", "", "HTTP/1.1 404", {}, {"up 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = get(port, c.method, c.path, c.extra);
    EXPECT_TRUE(reply.starts_with(c.status)) << reply;
    for (const auto& h : c.has) EXPECT_THAT(reply, HasSubstr(h));
    for (const auto& h : c.hasNot) EXPECT_THAT(reply, Not(HasSubstr(h)));
  }
}

// A 1 MB header is refused and its connection closed; the listener serves
// the next scrape.
TEST(ScrapeListenerTest, AnOversizedHeaderIsRefused) {
  auto l = start();
  ASSERT_TRUE(l) << l.error().message();
  const std::string reply = get((*l)->port(), "GET", "/metrics", "X-Filler: " + std::string(1 << 20, 'a') + "\r\n");
  EXPECT_THAT(reply, Not(HasSubstr("up 1")));
  if (!reply.empty()) {
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 4")) << reply.substr(0, 200);
  }
  EXPECT_TRUE(get((*l)->port(), "GET", "/metrics").starts_with("HTTP/1.1 200"));
}

// A client that sends half a request and waits (slowloris) is cut off at
// the idle limit; one that opens many connections from another address
// holds only its share: the scraper is served all along.
TEST(ScrapeListenerTest, SlowAndGreedyClientsDoNotShutTheScraperOut) {
  ListenerOptions o;
  o.maxConnections = 16;
  o.timeoutSeconds = 1;
  auto l = start(o);
  ASSERT_TRUE(l) << l.error().message();
  const uint16_t port = (*l)->port();

  Fd slow = dial(port);
  ASSERT_TRUE(slow.valid());
  writeAll(slow.get(), "GET /metrics HTTP/1.1\r\nHost: x\r\n");
  // Another host opens connection after connection, each sending a line
  // of a request head, for as long as the scraper works: the scraper is
  // served all along, and the listener's memory keeps its bound.
  const long rssBefore = residentKiB();
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const size_t most = std::min<rlim_t>(10000, files.rlim_cur > 200 ? files.rlim_cur - 100 : 100);
  std::atomic<bool> stop{false};
  std::atomic<size_t> opened{0};
  std::thread flood([&] {
    std::vector<Fd> held;
    while (!stop.load() && held.size() < most) {
      Fd fd = dial(port, "127.0.0.2");
      if (!fd.valid()) continue;
      writeAll(fd.get(), "GET /metrics HTTP/1.1\r\n");
      held.push_back(std::move(fd));
      opened = held.size();
    }
    while (!stop.load()) std::this_thread::sleep_for(10ms);
  });
  while (opened.load() < 100) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(get(port, "GET", "/metrics").starts_with("HTTP/1.1 200"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  }
  EXPECT_LT(residentKiB() - rssBefore, 16 * 1024) << opened.load() << " connections";
  stop = true;
  flood.join();
  EXPECT_TRUE(get(port, "GET", "/metrics").starts_with("HTTP/1.1 200"));

  // The half request is closed by the server within its idle limit.
  const auto t0 = std::chrono::steady_clock::now();
  (void)readAll(slow.get(), 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_TRUE(get(port, "GET", "/metrics").starts_with("HTTP/1.1 200"));
}

std::string bcryptOf(const char* password) {
  const char* salt = ::crypt_gensalt("$2b$", 4, nullptr, 0);
  if (salt == nullptr) return {};
  const char* hash = ::crypt(password, salt);
  return hash != nullptr ? std::string(hash) : std::string();
}

std::string basic(const std::string& userPass) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < userPass.size(); i += 3) {
    const uint32_t n = (uint8_t(userPass[i]) << 16) | (uint8_t(userPass[i + 1]) << 8) | uint8_t(userPass[i + 2]);
    for (int s : {18, 12, 6, 0}) out += kAlphabet[(n >> s) & 63];
  }
  if (i + 1 == userPass.size()) {
    const uint32_t n = uint8_t(userPass[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == userPass.size()) {
    const uint32_t n = (uint8_t(userPass[i]) << 16) | (uint8_t(userPass[i + 1]) << 8);
    for (int s : {18, 12, 6}) out += kAlphabet[(n >> s) & 63];
    out += '=';
  }
  return "Authorization: Basic " + out + "\r\n";
}

TEST(ScrapeListenerTest, BasicAuthAgainstBcryptHashes) {
  const std::string hash = bcryptOf("s3cret");
  ASSERT_EQ(hash.size(), 60U) << hash;
  EXPECT_TRUE(CheckBcrypt("s3cret", hash));
  EXPECT_FALSE(CheckBcrypt("s3cre", hash));
  EXPECT_FALSE(CheckBcrypt("s3cret", "s3cret"));  // a plain text is never a hash

  ListenerOptions o;
  o.users = {"prom:" + hash, "other:" + bcryptOf("x")};
  auto l = start(o);
  ASSERT_TRUE(l) << l.error().message();
  const uint16_t port = (*l)->port();
  struct Case {
    std::string name, header, status;
  };
  const std::vector<Case> cases = {
      {"no credentials", "", "HTTP/1.1 401"},
      {"wrong password", basic("prom:s3creT"), "HTTP/1.1 401"},
      {"unknown user", basic("nobody:s3cret"), "HTTP/1.1 401"},
      {"another user's password", basic("other:s3cret"), "HTTP/1.1 401"},
      {"right", basic("prom:s3cret"), "HTTP/1.1 200"},
      {"right again (remembered)", basic("prom:s3cret"), "HTTP/1.1 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = get(port, "GET", "/metrics", c.header);
    EXPECT_TRUE(reply.starts_with(c.status)) << reply;
    if (c.status.ends_with("401")) {
      EXPECT_THAT(reply, HasSubstr("WWW-Authenticate: Basic realm=\"zavel-monitor\""));
      EXPECT_THAT(reply, Not(HasSubstr("up 1")));
    }
  }
}

size_t appendBody(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

TEST(ScrapeListenerTest, ServesOverTLSWithTheGivenFiles) {
  testing::TempDir dir;
  std::string error;
  auto certs = testing::MakeTestCerts(dir.path(), &error);
  if (!certs) GTEST_SKIP() << "no test certificates: " << error;
  auto read = [](const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    std::string s;
    char buf[4096];
    size_t n = 0;
    while (f != nullptr && (n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    if (f != nullptr) std::fclose(f);
    return s;
  };
  ListenerOptions o;
  o.certPEM = read(certs->serverCert);
  o.keyPEM = read(certs->serverKey);
  auto l = start(o);
  ASSERT_TRUE(l) << l.error().message();

  CURL* c = curl_easy_init();
  ASSERT_NE(c, nullptr);
  std::string body;
  const std::string url = "https://127.0.0.1:" + std::to_string((*l)->port()) + "/metrics";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, certs->caCert.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  ASSERT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  EXPECT_EQ(status, 200);
  EXPECT_THAT(body, HasSubstr("up 1\n"));

  // Plain HTTP to the TLS port gets no scrape.
  EXPECT_THAT(get((*l)->port(), "GET", "/metrics"), Not(HasSubstr("up 1")));

  // A key that is not one is refused at start.
  o.keyPEM = "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n";
  EXPECT_FALSE(start(o));
}

// A large answer goes gzip-compressed to a scraper that accepts it, plain
// to one that does not; a small one always plain.
TEST(ScrapeListenerTest, LargeAnswersGoCompressedWhenAccepted) {
  std::string big;
  for (int i = 0; big.size() < 100000; ++i) big += "zavel_series{n=\"" + std::to_string(i) + "\"} 1\n";
  ListenerOptions o;
  o.listen = "127.0.0.1:0";
  o.path = "/metrics";
  auto l = Listener::Start(o, [&](std::string_view) { return Answer{"text/plain", big}; });
  ASSERT_TRUE(l) << l.error().message();
  auto bodyOf = [](const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); };

  const std::string zipped = get((*l)->port(), "GET", "/metrics", "Accept-Encoding: gzip\r\n");
  ASSERT_THAT(zipped, HasSubstr("Content-Encoding: gzip\r\n"));
  const std::string packed = bodyOf(zipped);
  EXPECT_LT(packed.size(), big.size() / 4);
  z_stream z{};
  ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string unpacked(big.size() + 1, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(unpacked.data());
  z.avail_out = static_cast<uInt>(unpacked.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  unpacked.resize(z.total_out);
  inflateEnd(&z);
  EXPECT_EQ(unpacked, big);

  const std::string plain = get((*l)->port(), "GET", "/metrics");
  EXPECT_THAT(plain, Not(HasSubstr("Content-Encoding")));
  EXPECT_EQ(bodyOf(plain), big);
  EXPECT_THAT(get((*l)->port(), "GET", "/nothing", "Accept-Encoding: gzip\r\n"), Not(HasSubstr("Content-Encoding")));
}

TEST(ScrapeListenerTest, AnAddressInUseIsToldAndStopEndsServing) {
  auto l = start();
  ASSERT_TRUE(l) << l.error().message();
  ListenerOptions o;
  o.listen = "127.0.0.1:" + std::to_string((*l)->port());
  auto second = start(o);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().message(), HasSubstr("Address already in use"));
  o.listen = "no-such-host.invalid:1";
  EXPECT_FALSE(start(o));

  const uint16_t port = (*l)->port();
  (*l)->Stop();
  EXPECT_FALSE(dial(port).valid());
}

}  // namespace
}  // namespace zavel::output::prometheus
