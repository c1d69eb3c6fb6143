// Bytes as a client's first flight to the server side of a TLS handshake: the server's own
// context (made by NewTlsContext from a certificate and key that this program makes for itself
// at start, with the certificate also as the client authority, so that the client-certificate
// path is taken) and a fresh session per input over memory buffers. The handshake runs until it
// wants more than the input holds or fails; where it completes, the client's facts are read
// and one read of application data follows. Nothing is asserted: the server must stay sound.
//
// OpenSSL itself is not built for coverage, so the fuzzer is guided by little more than the
// seeds (real client hellos of several versions); the sanitizers still watch every allocation.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "http/tls.h"

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "tls_handshake_fuzz: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

// A self-signed P-256 certificate for "fuzz" and its key, written as PEM files into `dir`.
void WriteCertificate(const std::string& dir, std::string& cert_path, std::string& key_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) Die("cannot make a key");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  if (X509_sign(cert, key, EVP_sha256()) == 0) Die("cannot sign the certificate");

  cert_path = dir + "/cert.pem";
  key_path = dir + "/key.pem";
  FILE* c = std::fopen(cert_path.c_str(), "w");
  const int key_fd = ::open(key_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  FILE* k = key_fd >= 0 ? ::fdopen(key_fd, "w") : nullptr;
  if (!c || !k || PEM_write_X509(c, cert) != 1 ||
      PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    Die("cannot write the certificate");
  }
  std::fclose(c);
  std::fclose(k);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// Lives as long as the process: held by a pointer, not destroyed at exit while a fuzzing run
// may still use it, and still reachable for the leak checker.
boost::asio::ssl::context& ServerContext() {
  static boost::asio::ssl::context* context = [] {
    char tmpl[] = "/tmp/tolldesk-tls-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) Die("cannot make a folder");
    const std::string dir = tmpl;
    std::string cert, key;
    WriteCertificate(dir, cert, key);
    auto made = http::NewTlsContext(http::TlsOptions{cert, key, cert});
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    if (!made) Die(made.error().text().c_str());
    return new boost::asio::ssl::context(*std::move(made));
  }();
  return *context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SSL* ssl = SSL_new(ServerContext().native_handle());
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!ssl || !in || !out) Die("cannot make a session");
  if (size > 0) BIO_write(in, data, static_cast<int>(size));
  // The rest of the flight has not come yet, as on a socket, rather than an end.
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(ssl, in, out);
  SSL_set_accept_state(ssl);
  if (SSL_do_handshake(ssl) == 1) {
    (void)http::TlsPeerOf(ssl);
    char buf[256];
    (void)SSL_read(ssl, buf, sizeof(buf));
  }
  SSL_free(ssl);
  ERR_clear_error();
  return 0;
}
