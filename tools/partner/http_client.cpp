/*
 * Posts XML requests to a gateway over a kept-alive connection, plain or TLS, and returns for each
 * an answer or an error together with its latency. ParseEndpoint takes the URL apart, MakeGateway
 * adds the TLS context and the credentials, and a Connection made from the result is driven
 * through Post. Post calls Attempt, which opens the connection when none is open and closes it
 * after a failure, so that the next attempt starts afresh. A step text, passed by reference into
 * Open and Roundtrip, tells the error handling in Attempt how far the exchange had come.
 */
#include "tools/partner/http_client.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>

#include "base/url.h"

namespace tolldesk::tools::partner {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Far more than any answer of the partner routes; a larger one is not an answer.
constexpr uint64_t kMaxAnswerBytes = 8 << 20;

// Password reads this variable last, and MakeGateway names it when no password was found.
constexpr const char* kPasswordVariable = "TOLLDESK_PARTNER_PASSWORD";

// Attempt compares the current step with this text to tell a failed handshake from other failures,
// so Open has to set exactly this value.
constexpr std::string_view kHandshake = "TLS handshake with";

// Marks an exchange that ran out of time, which is not repeated.
const base::Error ErrTimedOut = base::Error::New("timed out");

// The cast keeps bytes from 0x80 up, as in UTF-8 text, from turning negative where char is signed
// and so passing for control characters.
bool HasControlCharacter(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// OpenSSL names no reason for a file it cannot open, so the file is tried first.
base::Error Unreadable(std::string_view flag, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    return base::Error::New(fmt::format("-{} {}: {}", flag, path, std::strerror(errno)));
  }
  // The file is only tried here; the caller opens it again to load it. An empty error means that
  // it could be opened.
  std::fclose(f);
  return {};
}

// The context is shared because Connection builds a new TLS stream from it at each opening. With
// insecure set, cacert is not looked at, but a client certificate is still loaded.
base::Result<std::shared_ptr<ssl::context>> MakeTlsContext(const Options& options) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
    return base::Fail(base::Error::New("cannot require TLS 1.2 or later"));
  }
  boost::system::error_code ec;
  if (options.insecure) {
    ctx->set_verify_mode(ssl::verify_none);
  } else {
    ctx->set_verify_mode(ssl::verify_peer);
    // A given authority file takes the place of the system's authorities; it is not added to them.
    if (options.cacert.empty()) {
      ctx->set_default_verify_paths(ec);
      if (ec) {
        return base::Fail(
            base::Error::New("cannot load the system's certificate authorities: " + ec.message()));
      }
    } else if (base::Error err = Unreadable("cacert", options.cacert)) {
      return base::Fail(err);
    } else if (ctx->load_verify_file(options.cacert, ec); ec) {
      return base::Fail(
          base::Error::New(fmt::format("-cacert {}: {}", options.cacert, ec.message())));
    }
  }
  if (!options.cert.empty()) {
    // Both files are tried before either is loaded, and the certificate's error is reported first.
    for (base::Error err : {Unreadable("cert", options.cert), Unreadable("key", options.key)}) {
      if (err) return base::Fail(err);
    }
    // The certificate has to be loaded before the key, as the key is compared with it. The file is
    // PEM, with the client's own certificate first and any intermediate ones after it.
    if (ctx->use_certificate_chain_file(options.cert, ec); ec) {
      return base::Fail(base::Error::New(fmt::format("-cert {}: {}", options.cert, ec.message())));
    }
    // OpenSSL checks here that the key is the certificate's ("key values mismatch").
    if (ctx->use_private_key_file(options.key, ssl::context::pem, ec); ec) {
      return base::Fail(base::Error::New(fmt::format("-key {}: {}", options.key, ec.message())));
    }
  }
  return ctx;
}

// The password from -password, -password-file or the environment; empty when none is given.
base::Result<std::string> Password(const Options& options) {
  // The first source given wins, in the order file, option, environment. A file that cannot be
  // read is an error and does not fall back to the other two.
  if (!options.password_file.empty()) {
    if (base::Error err = Unreadable("password-file", options.password_file)) {
      return base::Fail(err);
    }
    std::ifstream in(options.password_file);
    std::string line;
    if (!in || !std::getline(in, line)) {
      return base::Fail(base::Error::New(
          fmt::format("-password-file {}: cannot read its first line", options.password_file)));
    }
    // getline removes the newline but leaves the carriage return of a file with Windows line ends,
    // so "pw\r\n" still gives "pw". Other blanks count as part of the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  if (!options.password.empty()) return options.password;
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  const char* from_environment = std::getenv(kPasswordVariable);
  return std::string(from_environment == nullptr ? "" : from_environment);
}

// Over TLS the answer is read from the TLS stream, otherwise from the socket; the exchange is
// the same.
template <typename Stream>
base::Async<http::response<http::string_body>> Roundtrip(
    Stream& stream, beast::flat_buffer& buffer, const http::request<http::string_body>& request,
    std::string_view& step) {
  // The step is set before each wait, because an exception thrown there does not say whether
  // sending or reading failed.
  step = "send to";
  auto write = http::async_write(stream, request, asio::use_awaitable);
  co_await std::move(write);
  http::response_parser<http::string_body> parser;
  // A body over the limit makes the read fail, and Attempt then reports it like any other error.
  parser.body_limit(kMaxAnswerBytes);
  step = "read the answer from";
  // The buffer belongs to the connection, since a read may take in bytes past the end of this
  // answer, and those must be there for the next one.
  auto read = http::async_read(stream, buffer, parser, asio::use_awaitable);
  co_await std::move(read);
  co_return parser.release();
}

}  // namespace

base::Result<Endpoint> ParseEndpoint(std::string_view url) {
  base::Result<base::URL> parsed = base::ParseURL(url);
  if (!parsed) return base::Fail(parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    // Without a scheme there is nothing to name, so the message shows the whole input.
    return base::Fail(base::Error::New(
        fmt::format("only http:// and https:// URLs are served, not {}",
                    parsed->scheme.empty() ? std::string(url) : parsed->scheme + "://")));
  }
  if (!parsed->user.empty() || parsed->password) {
    return base::Fail(base::Error::New(
        "give the user and password with -user and -password-file, not in the URL"));
  }
  Endpoint e;
  e.tls = parsed->scheme == "https";
  e.host = parsed->Hostname();
  if (e.host.empty())
    return base::Fail(base::Error::New(fmt::format("parse \"{}\": no host", url)));
  // A port in the URL wins; otherwise https gives 443 and http gives 80. It stays text because the
  // resolver takes it that way.
  e.port = !parsed->Port().empty() ? parsed->Port() : e.tls ? "443" : "80";
  // The authority goes into the Host header and the error messages, while host is what gets
  // resolved and checked against the certificate.
  e.authority = parsed->host;
  // Post puts its path directly behind the prefix, so trailing slashes are dropped: "/api/"
  // becomes "/api", and "/" becomes empty.
  e.prefix = parsed->path;
  while (!e.prefix.empty() && e.prefix.back() == '/') e.prefix.pop_back();
  return e;
}

base::Result<Gateway> MakeGateway(const Endpoint& endpoint, const Options& options) {
  Gateway g;
  g.endpoint = endpoint;
  // Over plain HTTP these options would have no effect, so they are refused; otherwise a caller
  // could believe the connection to be encrypted.
  const bool tls_options =
      options.insecure || !options.cacert.empty() || !options.cert.empty() || !options.key.empty();
  if (tls_options && !endpoint.tls) {
    return base::Fail(base::Error::New("-cacert, -insecure, -cert and -key need an https:// URL"));
  }
  if (endpoint.tls) {
    base::Result<std::shared_ptr<ssl::context>> tls = MakeTlsContext(options);
    if (!tls) return base::Fail(tls.error());
    // For an http URL g.tls stays null, which is how Open knows to use the plain stream.
    g.tls = std::move(*tls);
  }
  // Without a user no password source is read, and requests carry no Authorization header.
  if (!options.user.empty()) {
    base::Result<std::string> password = Password(options);
    if (!password) return base::Fail(password.error());
    if (password->empty()) {
      return base::Fail(base::Error::New(fmt::format(
          "-user needs a password: -password, -password-file or {}", kPasswordVariable)));
    }
    // RFC 7617 allows none, and the gateway reads no Basic credentials that hold one.
    if (HasControlCharacter(*password)) {
      return base::Fail(base::Error::New("the password holds a control character"));
    }
    // Encoded once here and then sent with every request of the connection.
    g.authorization = BasicAuthorization(options.user, *password);
  }
  return g;
}

std::string BasicAuthorization(std::string_view user, std::string_view password) {
  const std::string pair = fmt::format("{}:{}", user, password);
  // Base64 writes four characters for every three bytes begun: "ann:pw" has 6 bytes, (6 + 2) / 3
  // is 2, and so 8 characters are needed.
  std::string encoded(4 * ((pair.size() + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a NUL behind the text, which lands on the string's own terminator,
  // and returns the length without it.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(pair.data()),
                                static_cast<int>(pair.size()));
  encoded.resize(static_cast<size_t>(n));
  return "Basic " + encoded;
}

Connection::Connection(asio::any_io_executor executor, Gateway gateway, base::Duration timeout)
    : executor_(executor), gateway_(std::move(gateway)), timeout_(timeout), plain_(executor) {}

// The TLS stream has a TCP stream of its own and does not wrap plain_, so deadlines and closing
// must go through here to reach the one in use.
beast::tcp_stream& Connection::Socket() { return tls_ ? beast::get_lowest_layer(*tls_) : plain_; }

void Connection::Close() {
  // Without a TLS close_notify: waiting for the gateway's would hold the run up to the time-out
  // for nothing, as every answer has arrived whole by its length when a connection is closed.
  beast::error_code ignored;
  // Shutting down a socket that is not connected, as after a failed connect, gives an error;
  // ignoring it lets Close run in that state too.
  Socket().socket().shutdown(tcp::socket::shutdown_both, ignored);
  Socket().close();
  open_ = false;
}

base::Async<void> Connection::Open(std::string_view& step) {
  const Endpoint& e = gateway_.endpoint;
  // A TLS stream holds the state of one session, so each opening replaces it, whereas plain_ can
  // connect again after being closed.
  if (gateway_.tls) tls_.emplace(executor_, *gateway_.tls);
  tcp::resolver resolver(executor_);
  auto resolve = resolver.async_resolve(e.host, e.port, asio::use_awaitable);
  tcp::resolver::results_type addresses = co_await std::move(resolve);
  // The stream's deadline covers its own operations, not the name lookup above. Connecting and the
  // handshake share this one.
  Socket().expires_after(timeout_);
  auto connect = Socket().async_connect(addresses, asio::use_awaitable);
  co_await std::move(connect);
  // Set before the handshake; should that fail, Attempt calls Close, which clears it again.
  open_ = true;
  // Bytes left from an earlier connection would be read as the start of the next answer.
  buffer_.clear();
  if (!tls_) co_return;
  step = kHandshake;
  SSL* session = tls_->native_handle();
  boost::system::error_code not_an_address;
  asio::ip::make_address(e.host, not_an_address);
  if (!not_an_address) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), e.host.c_str());
  } else {
    // A name is also sent, for a gateway behind a proxy that serves several names.
    SSL_set_tlsext_host_name(session, e.host.c_str());
    SSL_set1_host(session, e.host.c_str());
  }
  auto handshake = tls_->async_handshake(ssl::stream_base::client, asio::use_awaitable);
  co_await std::move(handshake);
}

base::Async<Exchange> Connection::Post(const std::string& path, const std::string& body) {
  const std::string target = gateway_.endpoint.prefix + path;
  // This must be read before Attempt, which may itself open or close the connection.
  const bool reused = open_;
  auto first = Attempt(target, body);
  Exchange ex = co_await std::move(first);
  // The gateway may close a kept-alive connection while it idles; that is no failure of the
  // exchange, which goes out once more on a new connection.
  if (ex.error && reused && !base::Is(ex.error, ErrTimedOut)) {
    // The failed attempt has closed the connection, so this one opens a new one. Its result and
    // latency replace the first, and there is no third attempt.
    auto again = Attempt(target, body);
    ex = co_await std::move(again);
  }
  co_return ex;
}

// Exceptions from opening, sending and reading end up in ex.error, so Post can decide on a second
// attempt by looking at the result alone.
base::Async<Exchange> Connection::Attempt(const std::string& target, const std::string& body) {
  Exchange ex;
  const std::string& authority = gateway_.endpoint.authority;
  const auto started = std::chrono::steady_clock::now();
  // The view refers to string constants wherever it is set, so it stays valid after Open or
  // Roundtrip has ended.
  std::string_view step = "connect to";
  try {
    if (!open_) {
      auto open = Open(step);
      co_await std::move(open);
    }
    http::request<http::string_body> request{http::verb::post, target, 11};
    request.set(http::field::host, authority);
    request.set(http::field::content_type, "application/xml");
    request.set(http::field::user_agent, "tolldesk-partner");
    if (!gateway_.authorization.empty()) {
      request.set(http::field::authorization, gateway_.authorization);
    }
    request.keep_alive(true);
    request.body() = body;
    // This derives Content-Length from the body, so the body has to be set first.
    request.prepare_payload();
    // One deadline for the whole exchange, sending and answer together.
    Socket().expires_after(timeout_);
    http::response<http::string_body> response;
    if (tls_) {
      auto roundtrip = Roundtrip(*tls_, buffer_, request, step);
      response = co_await std::move(roundtrip);
    } else {
      auto roundtrip = Roundtrip(plain_, buffer_, request, step);
      response = co_await std::move(roundtrip);
    }
    ex.answer.status = static_cast<int>(response.result_int());
    ex.answer.content_type = std::string(response[http::field::content_type]);
    ex.answer.body = std::move(response.body());
    // When the answer announces the end of the connection, closing now lets the next Post open a
    // new one instead of failing on this one first.
    if (!response.keep_alive()) Close();
  } catch (const boost::system::system_error& e) {
    // With -insecure a certificate that is not trusted shakes hands all the same, so its
    // verdict says nothing about a handshake that failed.
    const bool verifying =
        tls_ && step == kHandshake && SSL_get_verify_mode(tls_->native_handle()) != SSL_VERIFY_NONE;
    const long verified = verifying ? SSL_get_verify_result(tls_->native_handle()) : X509_V_OK;
    // The time-out is tested first and carries ErrTimedOut as its cause, by which Post knows not
    // to repeat the exchange.
    if (e.code() == beast::error::timeout) {
      ex.error = base::Error::WithText(fmt::format("{} {}: no answer within {}", step, authority,
                                                   base::FormatDuration(timeout_)),
                                       ErrTimedOut);
    } else if (verified != X509_V_OK) {
      ex.error =
          base::Error::New(fmt::format("{} {}: the gateway's certificate is not trusted: {}", step,
                                       authority, X509_verify_cert_error_string(verified)));
    } else {
      ex.error = base::Error::New(fmt::format("{} {}: {}", step, authority, e.code().message()));
    }
  } catch (const std::exception& e) {
    ex.error = base::Error::New(fmt::format("{} {}: {}", step, authority, e.what()));
  }
  // A failed exchange can stop in the middle of a message, after which the stream is of no use for
  // another request.
  if (ex.error) Close();
  // Set for failures as well, and it includes the lookup, connecting and handshake when this
  // attempt opened the connection.
  ex.latency = std::chrono::steady_clock::now() - started;
  co_return ex;
}

}  // namespace tolldesk::tools::partner
