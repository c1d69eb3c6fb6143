/*
 * A blocking TLS client for tests that speaks just enough HTTP/1.1 to send requests and read
 * responses. Connect sets up the context, the loopback socket and the handshake on one object,
 * whose destructor releases whatever was reached, so every early return cleans up. Read keeps
 * surplus bytes in a buffer for the next response, and ClosedCleanly consults that same buffer.
 * HalfClose records that the write side is shut, which changes what the destructor does.
 */
#include "support/tls/tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace testsupport {

namespace {

// Empties OpenSSL's per-thread error queue, oldest entry first. The result is empty when nothing
// was queued, which Connect relies on after a failed handshake.
std::string OpenSslErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    if (!text.empty()) text += "; ";
    const char* reason = ERR_reason_error_string(code);
    text += reason ? reason : "unknown";
  }
  return text;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

base::Result<std::unique_ptr<TlsClient>> TlsClient::Connect(uint16_t port,
                                                            const TlsClientOptions& options) {
  // An alert that OpenSSL sends to a server that has gone must fail, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<TlsClient> c(new TlsClient());
  auto fail = [](std::string what) { return base::Fail(base::Error::New(std::move(what))); };
  // Drops errors left by earlier calls on this thread, so that they do not show up in this
  // connection's messages.
  ERR_clear_error();
  c->ctx_ = SSL_CTX_new(TLS_client_method());
  if (!c->ctx_) return fail("SSL_CTX_new: " + OpenSslErrors());
  // OpenSSL's higher security levels rule out what versions before TLS 1.2 need, so a test asking
  // for one of those gets level 0. A min_version of 0 means no lower bound was asked for.
  if (options.min_version != 0 && options.min_version < TLS1_2_VERSION) {
    SSL_CTX_set_security_level(c->ctx_, 0);
    SSL_CTX_set_cipher_list(c->ctx_, "DEFAULT:@SECLEVEL=0");
  }
  if (options.min_version) SSL_CTX_set_min_proto_version(c->ctx_, options.min_version);
  if (options.max_version) SSL_CTX_set_max_proto_version(c->ctx_, options.max_version);
  if (!options.ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(c->ctx_, options.ca_file.c_str(), nullptr) != 1) {
      return fail("load " + options.ca_file + ": " + OpenSslErrors());
    }
    SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_PEER, nullptr);
  }
  if (!options.cert_file.empty()) {
    // The certificate is loaded first, so that OpenSSL can check that the key belongs to it when
    // the key is loaded.
    if (SSL_CTX_use_certificate_chain_file(c->ctx_, options.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(c->ctx_, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return fail("load " + options.cert_file + ": " + OpenSslErrors());
    }
  }

  c->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->fd_ < 0) return fail(std::string("socket: ") + std::strerror(errno));
  // Splits milliseconds into seconds and microseconds: 2500 gives 2 s and 500000 us. A timeout of
  // 0 would mean waiting without limit.
  timeval tv{};
  tv.tv_sec = options.timeout.count() / 1000;
  tv.tv_usec = (options.timeout.count() % 1000) * 1000;
  ::setsockopt(c->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(c->fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return fail(std::string("connect: ") + std::strerror(errno));
  }

  c->ssl_ = SSL_new(c->ctx_);
  if (!c->ssl_) return fail("SSL_new: " + OpenSslErrors());
  SSL_set_fd(c->ssl_, c->fd_);
  if (!options.ca_file.empty()) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl_), "127.0.0.1");
  }
  // A session can only be offered in the handshake, so it is set before SSL_connect.
  if (options.session) SSL_set_session(c->ssl_, options.session.get());
  // With TLS 1.3 this can succeed before the server has judged the client's certificate; a refusal
  // then shows up as a failed Read.
  if (SSL_connect(c->ssl_) != 1) {
    std::string why = OpenSslErrors();
    // A failure of the socket itself may leave OpenSSL's queue empty, so errno supplies the
    // reason.
    if (why.empty()) why = std::string("the connection ended: ") + std::strerror(errno);
    return fail("handshake: " + why);
  }
  return c;
}

TlsClient::~TlsClient() {
  if (ssl_) {
    // A session left without a close_notify is taken for a broken one and is not resumed.
    if (SSL_is_init_finished(ssl_) && !write_closed_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  if (ctx_) SSL_CTX_free(ctx_);
  // SSL_set_fd does not hand over ownership of the descriptor, so it is closed here, and last,
  // because SSL_shutdown still writes to it.
  if (fd_ >= 0) ::close(fd_);
}

// Empty input succeeds without touching the connection. After false, part of the bytes may already
// have been sent.
bool TlsClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Returns nullopt when the connection ends, fails or times out before a whole response is in.
std::optional<HttpResponse> TlsClient::Read() {
  char chunk[16384];
  auto fill = [&]() -> bool {
    const int n = SSL_read(ssl_, chunk, sizeof(chunk));
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  // Searches the whole buffer after each read, so a blank line split across two reads is still
  // found.
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  HttpResponse r;
  const std::string head = buffered_.substr(0, end);
  size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  // "HTTP/1.1 200" is 12 characters long and its status code starts at offset 9; atoi stops after
  // the digits.
  if (status_line.size() < 12) return std::nullopt;
  r.status = std::atoi(status_line.c_str() + 9);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    const std::string line = head.substr(pos, next - pos);
    if (size_t colon = line.find(':'); colon != std::string::npos) {
      size_t value = colon + 1;
      while (value < line.size() && line[value] == ' ') ++value;
      // Names are stored in lower case, so lookups must use lower case too. A repeated header
      // keeps its last value.
      r.headers[Lower(line.substr(0, colon))] = line.substr(value);
    }
    pos = next + 2;
  }
  size_t length = 0;
  if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
    length = std::stoul(it->second);
  }
  // Skips the four bytes of the blank line. With `end` at 40 and a length of 5, the body starts at
  // 44 and the loop below waits for 49 bytes.
  const size_t body_start = end + 4;
  while (buffered_.size() < body_start + length) {
    if (!fill()) return std::nullopt;
  }
  r.body = buffered_.substr(body_start, length);
  // Removes this response only; bytes of a following one stay for the next call.
  buffered_.erase(0, body_start + length);
  return r;
}

// True only if the server sent a close_notify; a bare TCP close or a timeout gives false. Unread
// buffered bytes also give false, and any data read here is discarded.
bool TlsClient::ClosedCleanly() {
  if (!buffered_.empty()) return false;
  char chunk[4096];
  const int n = SSL_read(ssl_, chunk, sizeof(chunk));
  return n <= 0 && SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
}

// Without close_notify the server sees the TCP stream end with no TLS goodbye. Reading stays
// possible either way, and the flag keeps the destructor from writing to the closed side.
void TlsClient::HalfClose(bool close_notify) {
  if (close_notify) SSL_shutdown(ssl_);
  ::shutdown(fd_, SHUT_WR);
  write_closed_ = true;
}

std::string TlsClient::version() const { return SSL_get_version(ssl_); }

bool TlsClient::resumed() const { return SSL_session_reused(ssl_) == 1; }

// SSL_get1_session adds a reference that the deleter gives back, so the session may outlive this
// client and be passed to a later Connect. Under TLS 1.3 tickets arrive after the handshake, so
// read a response first.
std::shared_ptr<SSL_SESSION> TlsClient::session() const {
  return std::shared_ptr<SSL_SESSION>(SSL_get1_session(ssl_), SSL_SESSION_free);
}

// `extra_headers` is inserted as it is, so each header in it must end with "\r\n". A POST with no
// body still gets "Content-Length: 0".
std::string HttpRequest(std::string_view method, std::string_view target,
                        std::string_view extra_headers, std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  out.append(extra_headers);
  if (!body.empty() || method == "POST") {
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out.append("\r\n").append(body);
  return out;
}

}  // namespace testsupport
