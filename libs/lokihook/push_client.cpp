#include "lokihook/push_client.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>  // before asio: its awaitable header misses std::exchange otherwise

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/json_writer.h"
#include "base/time.h"
#include "base/url.h"

namespace lokihook {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr std::string_view kPrefixes[] = {"Debug: ", "Info: ", "Warn: ", "Error: "};
// A reply body is only ever quoted in an error line; a server that sends more is misbehaving.
constexpr uint64_t kMaxReplyBody = 64 * 1024;
constexpr size_t kMaxReportedBody = 512;

// Makes a reply body fit on one error line.
std::string OneLine(std::string_view text) {
  std::string out(text.substr(0, kMaxReportedBody));
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (text.size() > kMaxReportedBody) out += "...";
  return out;
}

}  // namespace

std::string BuildPushBody(std::string_view labels, const std::vector<PushEntry>& entries) {
  base::JsonWriter w;
  w.BeginObject().Key("streams").BeginArray().BeginObject();
  w.Key("labels").String(labels);
  w.Key("entries").BeginArray();
  for (const PushEntry& e : entries) {
    w.BeginObject();
    w.Key("ts").String(base::Time::FromSystem(e.time).UTC().FormatRFC3339Nano());
    w.Key("line").String(e.line);
    w.EndObject();
  }
  w.EndArray().EndObject().EndArray().EndObject();
  return w.Take();
}

base::Result<std::unique_ptr<PushClient>> PushClient::New(ClientConfig config) {
  auto url = base::ParseURL(config.push_url);
  if (!url) return base::Fail(base::Error::Wrap("parse push url error", url.error()));
  if (url->scheme != "http") {
    return base::Fail(base::Error::New("unsupported push url scheme \"" + url->scheme +
                                       "\": only http is supported"));
  }
  if (url->Hostname().empty()) {
    return base::Fail(base::Error::New("push url \"" + config.push_url + "\" has no host"));
  }
  std::string port = url->Port().empty() ? "80" : url->Port();
  std::string target = url->path.empty() ? "/" : url->path;
  if (!url->raw_query.empty()) target += "?" + url->raw_query;
  if (config.batch_size < 1) config.batch_size = 1;
  return std::unique_ptr<PushClient>(
      new PushClient(std::move(config), url->Hostname(), std::move(port), url->host, std::move(target)));
}

PushClient::PushClient(ClientConfig config, std::string host, std::string port,
                       std::string host_header, std::string target)
    : config_(std::move(config)),
      host_(std::move(host)),
      port_(std::move(port)),
      host_header_(std::move(host_header)),
      target_(std::move(target)) {
  task_ = base::Task(base::Context::Background(), "loki-push",
                     [this](const base::Context& ctx) { Run(ctx); });
}

PushClient::~PushClient() { task_.Stop(); }

void PushClient::Push(PushLevel level, std::string_view text) {
  if (level < config_.send_level) return;
  std::string line;
  std::string_view prefix = kPrefixes[static_cast<int>(level)];
  line.reserve(prefix.size() + text.size());
  line.append(prefix).append(text);
  // Never Send: a full queue means Loki is behind, and the caller is logging, not waiting.
  if (!queue_.TrySend(PushEntry{std::chrono::system_clock::now(), std::move(line)})) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

void PushClient::Run(const base::Context& ctx) {
  const auto wait = config_.batch_wait;
  const bool timed = wait > base::Duration::zero();
  const size_t batch_size = static_cast<size_t>(config_.batch_size);
  std::vector<PushEntry> batch;
  batch.reserve(std::min<size_t>(batch_size, kQueueCapacity));
  auto deadline = base::Clock::now() + wait;
  while (!ctx.Done()) {
    std::optional<PushEntry> entry;
    if (timed) {
      entry = queue_.ReceiveUntil(ctx, deadline);
    } else if (batch.empty()) {
      entry = queue_.Receive(ctx);
    } else {
      entry = queue_.TryReceive();
    }
    if (ctx.Done()) break;
    if (entry) {
      batch.push_back(std::move(*entry));
      if (batch.size() >= batch_size) {
        SendBatch(ctx, batch);
        deadline = base::Clock::now() + wait;
      }
      continue;
    }
    if (!timed) {
      if (!batch.empty()) SendBatch(ctx, batch);
    } else if (base::Clock::now() >= deadline) {
      if (!batch.empty()) SendBatch(ctx, batch);
      deadline = base::Clock::now() + wait;
    }
  }
}

void PushClient::SendBatch(const base::Context& ctx, std::vector<PushEntry>& batch) {
  std::string body = BuildPushBody(config_.labels, batch);
  batch.clear();
  if (base::Error err = Post(ctx, std::move(body)); err && !ctx.Done()) {
    Report("loki push error: " + err.text());
  }
  uint64_t dropped = dropped_.load(std::memory_order_relaxed);
  if (dropped != dropped_reported_) {
    Report(fmt::format("loki push: {} lines dropped, the queue was full", dropped - dropped_reported_));
    dropped_reported_ = dropped;
  }
}

base::Error PushClient::Post(const base::Context& ctx, std::string body) {
  // Asynchronous operations on a private io_context, run on this task's thread, so that every
  // step has a time-out and a stop of the client interrupts a send at once.
  net::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::tcp_stream stream(ioc);
  net::steady_timer resolve_timer(ioc);
  beast::flat_buffer buffer;
  http::request<http::string_body> request{http::verb::post, target_, 11};
  request.set(http::field::host, host_header_);
  request.set(http::field::user_agent, "tolldesk-lokihook");
  request.set(http::field::content_type, "application/json");
  request.body() = std::move(body);
  request.prepare_payload();
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxReplyBody);

  std::string failed_step;
  beast::error_code failure;
  bool resolve_timed_out = false;
  bool replied = false;
  auto fail = [&](std::string_view step, beast::error_code ec) {
    failed_step = step;
    failure = ec;
  };

  auto on_read = [&](beast::error_code ec, size_t) {
    if (ec) return fail("read reply", ec);
    replied = true;
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  };
  auto on_write = [&](beast::error_code ec, size_t) {
    if (ec) return fail("write request", ec);
    http::async_read(stream, buffer, parser, on_read);
  };
  auto on_connect = [&](beast::error_code ec, const tcp::endpoint&) {
    if (ec) return fail("connect", ec);
    stream.expires_after(config_.request_timeout);
    http::async_write(stream, request, on_write);
  };
  auto on_resolve = [&](beast::error_code ec, const tcp::resolver::results_type& results) {
    resolve_timer.cancel();
    if (ec) return fail("resolve", ec);
    stream.expires_after(config_.connect_timeout);
    stream.async_connect(results, on_connect);
  };

  resolve_timer.expires_after(config_.connect_timeout);
  resolve_timer.async_wait([&](beast::error_code ec) {
    if (ec) return;
    // A name lookup cannot be interrupted; stop waiting for it instead.
    resolve_timed_out = true;
    ioc.stop();
  });
  resolver.async_resolve(host_, port_, on_resolve);
  {
    auto stop_on_cancel = ctx.OnCancel([&ioc] { ioc.stop(); });
    ioc.run();
  }

  if (ctx.Done()) return ctx.Err();
  if (resolve_timed_out) return base::Error::New("resolve " + host_ + ": timed out");
  if (failure) {
    if (failure == beast::error::timeout) {
      return base::Error::New(failed_step + " " + host_ + ":" + port_ + ": timed out");
    }
    return base::Error::New(failed_step + " " + host_ + ":" + port_ + ": " + failure.message());
  }
  if (!replied) return base::Error::New("no reply from " + host_ + ":" + port_);
  const auto& reply = parser.get();
  if (reply.result_int() != 204) {
    return base::Error::New(fmt::format("server returned HTTP status {} {}: {}", reply.result_int(),
                                        std::string_view(reply.reason()), OneLine(reply.body())));
  }
  return {};
}

void PushClient::Report(std::string_view text) const {
  if (config_.report_error) {
    config_.report_error(text);
    return;
  }
  std::string line(text);
  line += '\n';
  // One write, so the line does not interleave with what other threads write.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace lokihook
