#include "internal/net/tls.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "internal/common/fd.h"
#include "internal/net/tls_detail.h"

namespace zavel::net {

namespace detail {

std::string OpensslReason(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) {
      text = reason;
    } else {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      text = buf;
    }
  } else {
    text = std::string(fallback);
  }
  ERR_clear_error();
  return text;
}

std::unexpected<Error> OpensslFailure(std::string_view fallback) {
  return Fail("tls: " + OpensslReason(fallback), ErrorCode::Unknown);
}

}  // namespace detail

namespace {

using detail::OpensslFailure;
using detail::OpensslReason;
using detail::X509Ptr;

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreDeleter>;

// The PEM blocks of text, each from its "-----BEGIN " line to the end of
// the first "-----END " line after it. A BEGIN without an END is dropped,
// and a BEGIN followed by another before any END gives way to the later.
std::vector<std::string_view> pemBlocks(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  std::vector<std::string_view> blocks;
  size_t pos = text.find(kBegin);
  while (pos != std::string_view::npos) {
    const size_t end = text.find(kEnd, pos + kBegin.size());
    if (end == std::string_view::npos) break;
    const size_t nextBegin = text.find(kBegin, pos + kBegin.size());
    if (nextBegin != std::string_view::npos && nextBegin < end) {
      pos = nextBegin;
      continue;
    }
    size_t lineEnd = text.find('\n', end);
    lineEnd = lineEnd == std::string_view::npos ? text.size() : lineEnd + 1;
    blocks.push_back(text.substr(pos, lineEnd - pos));
    pos = text.find(kBegin, lineEnd);
  }
  return blocks;
}

// A trust store holding every parseable "CERTIFICATE" block of pem. Each
// block is read on its own: OpenSSL stops reading a stream at a block whose
// base64 is broken, which would hide the certificates after it.
Result<X509StorePtr> trustStoreFromPEM(std::string_view pem) {
  X509StorePtr store(X509_STORE_new());
  if (!store) return OpensslFailure("cannot create trust store");
  for (const std::string_view block : pemBlocks(pem)) {
    if (block.size() > static_cast<size_t>(INT_MAX)) continue;
    BioPtr bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
    if (!bio) return OpensslFailure("cannot read CA certificate");
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
      if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
        const unsigned char* p = data;
        X509Ptr cert(d2i_X509(nullptr, &p, len));
        // A certificate the store refuses is skipped like one that does not parse.
        if (cert && X509_STORE_add_cert(store.get(), cert.get()) != 1) ERR_clear_error();
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
    ERR_clear_error();
  }
  return store;
}

// A key protected by a passphrase must fail to load, never prompt on the
// terminal of a daemon.
int noPassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*userdata*/) { return 0; }

}  // namespace

// ---- settings ----

void TLSClientConfig::ContextDeleter::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }

TLSClientConfig::TLSClientConfig(std::unique_ptr<ssl_ctx_st, ContextDeleter> ctx, bool skipVerify)
    : ctx_(std::move(ctx)), skipVerify_(skipVerify) {}
TLSClientConfig::TLSClientConfig(TLSClientConfig&&) noexcept = default;
TLSClientConfig& TLSClientConfig::operator=(TLSClientConfig&&) noexcept = default;
TLSClientConfig::~TLSClientConfig() = default;

Result<TLSClientConfig> TLSClientConfig::New(bool skipVerify) {
  ERR_clear_error();
  std::unique_ptr<ssl_ctx_st, ContextDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return OpensslFailure("cannot create context");
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return OpensslFailure("cannot set the minimum version");
  }
  SSL_CTX_set_default_passwd_cb(ctx.get(), noPassphrase);
  SSL_CTX_set_verify(ctx.get(), skipVerify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  return TLSClientConfig(std::move(ctx), skipVerify);
}

Status TLSClientConfig::UseClientCertificate(const std::string& certFile, const std::string& keyFile) {
  for (const auto* path : {&certFile, &keyFile}) {
    Fd probe(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    if (!probe.valid()) return Fail(ErrnoError("open", *path, errno));
  }
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx_.get(), certFile.c_str()) != 1) {
    return Fail(
        fmt::format("tls: failed to load certificate chain from {}: {}", certFile, OpensslReason("no certificate")),
        ErrorCode::InvalidInput);
  }
  if (SSL_CTX_use_PrivateKey_file(ctx_.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    // OpenSSL already compares the key with the certificate while loading it.
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      return Fail("tls: private key does not match public key", ErrorCode::InvalidInput);
    }
    return Fail(fmt::format("tls: failed to load private key from {}: {}", keyFile, OpensslReason("no key")),
                ErrorCode::InvalidInput);
  }
  if (SSL_CTX_check_private_key(ctx_.get()) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key", ErrorCode::InvalidInput);
  }
  return {};
}

Status TLSClientConfig::TrustOnly(std::string_view pem) {
  auto store = trustStoreFromPEM(pem);
  if (!store) return Fail(store.error());
  SSL_CTX_set_cert_store(ctx_.get(), store->release());  // the context owns it from here
  return {};
}

Status TLSClientConfig::TrustSystemAuthorities() {
  if (SSL_CTX_set_default_verify_paths(ctx_.get()) != 1) {
    return OpensslFailure("cannot load the system's trusted authorities");
  }
  return {};
}

constexpr size_t kMaxPEMFileBytes = size_t{16} << 20;

Result<std::string> ReadPEMFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoError("open", path, errno));
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path, errno));
    }
    data.append(buf, static_cast<size_t>(n));
    // Far above any CA bundle; /dev/zero named by mistake must not eat
    // the host's memory.
    if (data.size() > kMaxPEMFileBytes) {
      return Fail(fmt::format("read {}: file larger than {} bytes", path, kMaxPEMFileBytes), ErrorCode::TooLarge);
    }
  }
  return data;
}

}  // namespace zavel::net
