#pragma once

#include <optional>
#include <string>

namespace zavel::testing {

// PEM files made for one test run. The server certificate names localhost
// and 127.0.0.1; the "other name" one, from the same CA, names neither.
struct TestCerts {
  std::string caCert;
  std::string caKey;
  std::string serverCert;  // SAN DNS:localhost, IP:127.0.0.1
  std::string serverKey;
  std::string otherNameCert;  // SAN DNS:other.example, IP:10.0.0.1
  std::string otherNameKey;
  std::string cnOnlyCert;  // CN "localhost" and no SAN at all
  std::string cnOnlyKey;
  std::string clientCert;  // CN "zavel-client", for client authentication
  std::string clientKey;
  std::string otherCACert;  // an unrelated CA that signed none of the above
};

// Makes a CA, server, client and spare certificates in dir with the openssl
// command. On failure returns nothing and puts the tool's output in *error.
[[nodiscard]] std::optional<TestCerts> MakeTestCerts(const std::string& dir, std::string* error);

}  // namespace zavel::testing
