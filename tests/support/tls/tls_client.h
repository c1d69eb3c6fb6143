// A blocking TLS client for tests of servers that speak HTTP/1.1 over TLS: one connection to
// 127.0.0.1, whose reads and writes give up after a time limit, with the knobs a test needs
// (the protocol versions offered, a client certificate, a session to resume).
//
// Thread-safety: one client belongs to one thread.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace testsupport {

struct TlsClientOptions {
  // The authority the server's certificate must verify against, for the address 127.0.0.1.
  std::string ca_file;
  // A client certificate and its key, both or neither.
  std::string cert_file;
  std::string key_file;
  // TLS1_1_VERSION, TLS1_2_VERSION, ...; 0 leaves the library's bound. Offering a version
  // below 1.2 lowers the client's security level so that it is offered at all.
  int min_version = 0;
  int max_version = 0;
  // A session of an earlier connection to resume.
  std::shared_ptr<SSL_SESSION> session;
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
};

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class TlsClient {
 public:
  // Connects and completes the handshake. The error carries OpenSSL's reason ("tlsv1 alert
  // unknown ca", "unsupported protocol") or the system's.
  static base::Result<std::unique_ptr<TlsClient>> Connect(uint16_t port,
                                                          const TlsClientOptions& options);
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
  ~TlsClient();

  bool Send(std::string_view bytes);
  // One response, framed by its Content-Length; nullopt on a time-out, a close or a TLS error
  // before it is complete.
  std::optional<HttpResponse> Read();
  // Reads until the server ends the session; true when it ended it with its close_notify (no
  // more bytes pending) within the time limit, false on a bare close, a time-out or more data.
  bool ClosedCleanly();
  // Ends the client's sending side: with its close_notify first, or the TCP side alone.
  void HalfClose(bool close_notify);

  // "TLSv1.3", "TLSv1.2".
  std::string version() const;
  bool resumed() const;
  // The session to resume later; under TLS 1.3 it comes after the handshake, so ask after a
  // response was read.
  std::shared_ptr<SSL_SESSION> session() const;

 private:
  TlsClient() = default;

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffered_;
  bool write_closed_ = false;
};

// "GET <target> HTTP/1.1" with Host, the extra header lines (each ending in \r\n) and the body.
std::string HttpRequest(std::string_view method, std::string_view target,
                        std::string_view extra_headers = "", std::string_view body = "");

}  // namespace testsupport
