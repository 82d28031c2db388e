#pragma once

// TLS client settings: the versions offered, server verification, the trust
// store and the client certificate.

#include <memory>
#include <string>
#include <string_view>

#include "internal/common/error.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace zavel::net {

// Settings for TLS client connections, built step by step so that the
// caller can tell which step failed. TLS 1.2 and 1.3 are offered; no
// cipher-suite list, session cache or application protocol is set.
class TLSClientConfig {
 public:
  // Verifies the server's certificate and name unless skipVerify. Until
  // TrustOnly or TrustSystemAuthorities, no authority is trusted.
  [[nodiscard]] static Result<TLSClientConfig> New(bool skipVerify);

  TLSClientConfig(TLSClientConfig&&) noexcept;
  TLSClientConfig& operator=(TLSClientConfig&&) noexcept;
  ~TLSClientConfig();

  // Presents the certificate chain of certFile with the private key of
  // keyFile (both PEM) to a server that asks. Errors: "open <path>: ..." for
  // a file that cannot be opened, "tls: private key does not match public
  // key", "tls: failed to load ...". A key with a passphrase fails; a daemon
  // has no terminal to ask on.
  [[nodiscard]] Status UseClientCertificate(const std::string& certFile, const std::string& keyFile);

  // Trusts only the certificates of pem, instead of the system's
  // authorities. Other blocks and certificates that do not parse are
  // skipped; without any certificate no server passes verification.
  [[nodiscard]] Status TrustOnly(std::string_view pem);

  // Trusts the system's authorities.
  [[nodiscard]] Status TrustSystemAuthorities();

  [[nodiscard]] bool skipVerify() const { return skipVerify_; }
  [[nodiscard]] ssl_ctx_st* context() const { return ctx_.get(); }

 private:
  struct ContextDeleter {
    void operator()(ssl_ctx_st* ctx) const;
  };
  TLSClientConfig(std::unique_ptr<ssl_ctx_st, ContextDeleter> ctx, bool skipVerify);

  std::unique_ptr<ssl_ctx_st, ContextDeleter> ctx_;
  bool skipVerify_ = false;
};

// The whole of a PEM file (a CA bundle), at most 16 MiB. Errors read
// "open <path>: ..." or "read <path>: ...", with the errno's code, or
// "read <path>: file larger than ..." (TooLarge).
[[nodiscard]] Result<std::string> ReadPEMFile(const std::string& path);

}  // namespace zavel::net
