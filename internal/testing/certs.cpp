/*
 * Makes throwaway PEM keys and certificates for TLS tests by running the openssl command as a
 * child process. MakeTestCerts writes a config, creates two self-signed CAs, then takes each leaf
 * from a fresh key and request to a certificate signed by the first CA. The steps are chained, so
 * the first failure ends the run, and the commands' output gathers in one log that becomes the
 * error text. The files stay in the caller's directory, which must exist and outlive the use of
 * the returned paths.
 */
#include "internal/testing/certs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <vector>

#include "internal/testing/tempdir.h"

extern char** environ;

namespace zavel::testing {

namespace {

// One extension section per kind of certificate; -config keeps the host's
// openssl.cnf out of the result.
constexpr const char* kConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = placeholder
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
authorityKeyIdentifier = keyid
[other_name]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.example,IP:10.0.0.1
authorityKeyIdentifier = keyid
[cn_only]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
authorityKeyIdentifier = keyid
[client]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = clientAuth
authorityKeyIdentifier = keyid
)";

// Runs openssl with args, its output appended to log; true on exit status 0.
bool runOpenssl(std::initializer_list<std::string> args, const std::string& log) {
  // argv owns the strings and cargs points into them, so argv must be complete before the pointers
  // are taken; growing it later could leave them dangling.
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Actions run in the order added: stdout opens the log first, then stderr is duplicated from it.
  // O_APPEND keeps the output of earlier runs.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  // A command that cannot be started shows up as a nonzero result here or as a child exiting with
  // 127; both return false.
  const int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // A signal may interrupt the wait, so only EINTR is retried.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::optional<TestCerts> MakeTestCerts(const std::string& dir, std::string* error) {
  const std::string cnf = dir + "/openssl.cnf";
  const std::string log = dir + "/openssl.log";
  if (std::FILE* f = std::fopen(cnf.c_str(), "w")) {
    std::fputs(kConfig, f);
    std::fclose(f);
  }
  auto p = [&](const char* name) { return dir + "/" + name; };

  // With -x509, one command makes the key and the self-signed certificate; -nodes leaves the key
  // unencrypted, so nothing asks for a passphrase.
  auto makeCA = [&](const std::string& name, const std::string& cn) {
    return runOpenssl({"req",
                       "-x509",
                       "-new",
                       "-config",
                       cnf,
                       "-extensions",
                       "ca",
                       "-newkey",
                       "ec",
                       "-pkeyopt",
                       "ec_paramgen_curve:prime256v1",
                       "-nodes",
                       "-keyout",
                       p((name + ".key").c_str()),
                       "-out",
                       p((name + ".crt").c_str()),
                       "-days",
                       "2",
                       "-subj",
                       "/CN=" + cn},
                      log);
  };
  // Incremented before use, so the leaves get serials 2, 3, 4 and 5 and no two from this CA share
  // one.
  int serial = 1;
  // The extensions are given when signing, through -extfile, because x509 -req does not copy them
  // from the request by default. The section name thus decides what kind of leaf comes out.
  auto makeLeaf = [&](const std::string& name, const std::string& cn, const std::string& section) {
    const std::string key = p((name + ".key").c_str());
    const std::string csr = p((name + ".csr").c_str());
    const std::string crt = p((name + ".crt").c_str());
    return runOpenssl({"req", "-new", "-config", cnf, "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + cn},
                      log) &&
           runOpenssl({"x509", "-req", "-in", csr, "-CA", p("ca.crt"), "-CAkey", p("ca.key"), "-set_serial",
                       std::to_string(++serial), "-out", crt, "-days", "2", "-extfile", cnf, "-extensions", section},
                      log);
  };

  // "ca" must come first: makeLeaf signs with ca.crt and ca.key.
  const bool ok = makeCA("ca", "Zavel Test CA") && makeCA("other-ca", "Unrelated Test CA") &&
                  makeLeaf("server", "localhost", "server") && makeLeaf("other-name", "other.example", "other_name") &&
                  makeLeaf("cn-only", "localhost", "cn_only") && makeLeaf("client", "zavel-client", "client");
  if (!ok) {
    if (error != nullptr) *error = "openssl failed:\n" + ReadFile(log);
    return std::nullopt;
  }
  TestCerts c;
  c.caCert = p("ca.crt");
  c.caKey = p("ca.key");
  c.serverCert = p("server.crt");
  c.serverKey = p("server.key");
  c.otherNameCert = p("other-name.crt");
  c.otherNameKey = p("other-name.key");
  c.cnOnlyCert = p("cn-only.crt");
  c.cnOnlyKey = p("cn-only.key");
  c.clientCert = p("client.crt");
  c.clientKey = p("client.key");
  c.otherCACert = p("other-ca.crt");
  return c;
}

}  // namespace zavel::testing
