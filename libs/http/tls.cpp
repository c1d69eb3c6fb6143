#include "http/tls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "base/strings.h"

namespace http {

namespace {

namespace asio = boost::asio;

// The suites of TLS 1.2 that keep past sessions secret (ECDHE) and authenticate what they
// encrypt (AES-GCM, ChaCha20-Poly1305). TLS 1.3 has only suites of that kind; OpenSSL's choice
// and order of them stand.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Names the sessions this server caches: OpenSSL resumes a session whose client was asked for
// a certificate only when the context names them.
constexpr std::string_view kSessionContext = "tolldesk-http";

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// OpenSSL's reason for the thread's last error ("no start line"), and the thread's errors
// cleared.
std::string OpenSslReason() {
  const unsigned long code = ERR_peek_last_error();
  std::string text = "unknown error";
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text = reason ? reason : fmt::format("error {:#x}", code);
  }
  ERR_clear_error();
  return text;
}

// A file's bytes, erased when they go: the key's are not to linger in freed memory.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  FileBytes(FileBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  ~FileBytes() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  }
  std::string& bytes() { return bytes_; }
  // A read-only memory BIO over the bytes.
  Bio NewBio() const {
    return Bio(BIO_new_mem_buf(bytes_.data(), static_cast<int>(bytes_.size())));
  }

 private:
  std::string bytes_;
};

// `what` names the file in errors ("certificate", "key", "client CA"). A key file is refused
// when its group or others may read or write it: the key would not be the server's alone.
base::Result<FileBytes> ReadPemFile(std::string_view what, const std::string& path,
                                    bool owner_only) {
  const std::string quoted = base::Quote(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::Fail(base::Error::New(
        fmt::format("TLS {} file {} cannot be read: {}", what, quoted, base::ErrnoText(errno))));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return base::Fail(base::Error::New(
        fmt::format("TLS {} file {} cannot be read: {}", what, quoted, base::ErrnoText(errno))));
  }
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(
        base::Error::New(fmt::format("TLS {} file {} is not a regular file", what, quoted)));
  }
  if (owner_only && (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
    const bool readable = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
    return base::Fail(base::Error::New(fmt::format(
        "TLS {} file {} is {} by others (mode {:04o}): it must be readable by its owner alone",
        what, quoted, readable ? "readable" : "writable", st.st_mode & 07777)));
  }
  // A PEM file of certificates or a key is small; this bound keeps a wrong path (a device, a
  // log) from being read whole.
  constexpr off_t kMaxPemBytes = 1 << 20;
  if (st.st_size > kMaxPemBytes) {
    return base::Fail(
        base::Error::New(fmt::format("TLS {} file {} is too large for a PEM file ({} bytes)", what,
                                     quoted, static_cast<long long>(st.st_size))));
  }
  FileBytes file;
  file.bytes().resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < file.bytes().size()) {
    const ssize_t n = ::read(fd, file.bytes().data() + got, file.bytes().size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return base::Fail(base::Error::New(
          fmt::format("TLS {} file {} cannot be read: {}", what, quoted, base::ErrnoText(errno))));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  file.bytes().resize(got);
  return file;
}

// True when the error after the last PEM object read is only the end of the file.
bool AtPemEnd() {
  const unsigned long code = ERR_peek_last_error();
  if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
    ERR_clear_error();
    return true;
  }
  return false;
}

// The certificate and the chain behind it.
base::Result<Cert> UseCertificateChain(SSL_CTX* ctx, const std::string& path) {
  auto file = ReadPemFile("certificate", path, /*owner_only=*/false);
  if (!file) return base::Fail(file.error());
  auto fail = [&path] {
    return base::Fail(
        base::Error::New(fmt::format("TLS certificate file {} holds no usable certificate: {}",
                                     base::Quote(path), OpenSslReason())));
  };
  Bio bio = file->NewBio();
  Cert leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return fail();
  for (;;) {
    X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!next) break;
    if (SSL_CTX_add0_chain_cert(ctx, next) != 1) {  // takes `next` only when it succeeds
      X509_free(next);
      return fail();
    }
  }
  if (!AtPemEnd()) return fail();
  return leaf;
}

// Answers OpenSSL's question for the pass phrase of an encrypted key with none: the service
// takes no secrets from a terminal. Notes that it was asked.
int NoPassPhrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

base::Error UsePrivateKey(SSL_CTX* ctx, const std::string& path, X509* cert,
                          const std::string& cert_path) {
  auto file = ReadPemFile("key", path, /*owner_only=*/true);
  if (!file) return file.error();
  const std::string quoted = base::Quote(path);
  Bio bio = file->NewBio();
  bool asked = false;
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassPhrase, &asked));
  if (!key) {
    if (asked) {
      ERR_clear_error();
      return base::Error::New(fmt::format(
          "TLS key file {} holds an encrypted key: the key must be stored unencrypted", quoted));
    }
    return base::Error::New(
        fmt::format("TLS key file {} holds no usable private key: {}", quoted, OpenSslReason()));
  }
  if (X509_check_private_key(cert, key.get()) != 1) {
    ERR_clear_error();
    return base::Error::New(fmt::format("TLS key file {} does not match the certificate in {}",
                                        quoted, base::Quote(cert_path)));
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    return base::Error::New(
        fmt::format("TLS key file {} holds no usable private key: {}", quoted, OpenSslReason()));
  }
  return {};
}

// Trusts the authorities of the file for client certificates, names them to clients in the
// certificate request, and asks every client for a certificate that it need not have.
base::Error UseClientAuthorities(SSL_CTX* ctx, const std::string& path) {
  auto file = ReadPemFile("client CA", path, /*owner_only=*/false);
  if (!file) return file.error();
  const std::string quoted = base::Quote(path);
  auto fail = [&quoted] {
    return base::Error::New(fmt::format("TLS client CA file {} holds no usable certificate: {}",
                                        quoted, OpenSslReason()));
  };
  Bio bio = file->NewBio();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int count = 0;
  for (;;) {
    Cert ca(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!ca) break;
    if (X509_STORE_add_cert(store, ca.get()) != 1 || SSL_CTX_add_client_CA(ctx, ca.get()) != 1) {
      return fail();
    }
    ++count;
  }
  if (count == 0 || !AtPemEnd()) return fail();
  // Not SSL_VERIFY_FAIL_IF_NO_PEER_CERT: a client without a certificate is served, and the
  // handlers decide what it may do.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return {};
}

std::string SubjectText(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) < 0) {
    ERR_clear_error();
    return {};
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::vector<std::string> AlternativeNames(X509* cert) {
  std::vector<std::string> out;
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  const int n = sk_GENERAL_NAME_num(names.get());
  for (int i = 0; i < n; ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    const ASN1_IA5STRING* text = nullptr;
    switch (name->type) {
      case GEN_DNS: text = name->d.dNSName; break;
      case GEN_EMAIL: text = name->d.rfc822Name; break;
      case GEN_URI: text = name->d.uniformResourceIdentifier; break;
      default: continue;
    }
    if (!text) continue;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                     static_cast<size_t>(ASN1_STRING_length(text)));
  }
  return out;
}

}  // namespace

base::Result<asio::ssl::context> NewTlsContext(const TlsOptions& options) {
  ERR_clear_error();
  std::optional<asio::ssl::context> context;
  try {
    context.emplace(asio::ssl::context::tls_server);
  } catch (const std::exception& e) {
    return base::Fail(base::Error::New(fmt::format("TLS: cannot make a context: {}", e.what())));
  }
  SSL_CTX* ctx = context->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1 ||
      SSL_CTX_set_session_id_context(ctx,
                                     reinterpret_cast<const unsigned char*>(kSessionContext.data()),
                                     static_cast<unsigned>(kSessionContext.size())) != 1) {
    return base::Fail(
        base::Error::New(fmt::format("TLS: cannot set up a context: {}", OpenSslReason())));
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);

  auto cert = UseCertificateChain(ctx, options.cert_file);
  if (!cert) return base::Fail(cert.error());
  if (base::Error err = UsePrivateKey(ctx, options.key_file, cert->get(), options.cert_file); err) {
    return base::Fail(err);
  }
  if (!options.client_ca_file.empty()) {
    if (base::Error err = UseClientAuthorities(ctx, options.client_ca_file); err) {
      return base::Fail(err);
    }
  }
  return *std::move(context);
}

std::shared_ptr<const TlsPeer> TlsPeerOf(SSL* ssl) {
  auto peer = std::make_shared<TlsPeer>();
  // A certificate that did not verify failed the handshake; a resumed session brings the
  // certificate and its verdict from the handshake that made it.
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert && SSL_get_verify_result(ssl) == X509_V_OK) {
    peer->verified = true;
    peer->subject = SubjectText(cert);
    peer->sans = AlternativeNames(cert);
  }
  return peer;
}

}  // namespace http
