/*
 * Turns log lines into JSON batches and POSTs them to a Loki server from one background task.
 * Push, on the caller's thread, filters by level, stamps the line and tries to queue it. Run, on
 * the task, gathers entries into a batch and hands it to SendBatch, which builds the body, calls
 * Post and reports what went wrong. Callers and task meet only in the queue and the atomic
 * counters; the batch and its deadline belong to the task. Since Post also runs there, a slow
 * server delays later batches but not the callers.
 */
#include "lokihook/push_client.h"

#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "base/json_writer.h"
#include "base/time.h"
#include "base/url.h"

namespace lokihook {
namespace {

// Indexed by the numeric value of PushLevel, so the order must follow the enum: kWarn is 2 and
// picks "Warn: ".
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
  // Tests the original length, because out is already cut and perhaps trimmed: a body of 600 bytes
  // ends in "...", one of exactly 512 does not.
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
    // This is the time of the Push call, so a line keeps its own time however long it waited in
    // the queue.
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
  if (url->scheme != "http" && url->scheme != "https") {
    return base::Fail(base::Error::New("unsupported push url scheme \"" + url->scheme +
                                       "\": only http and https are supported"));
  }
  if (url->Hostname().empty()) {
    return base::Fail(base::Error::New("push url \"" + url->Redacted() + "\" has no host"));
  }
  // Run converts this to size_t, where a negative value would become a huge limit and no batch
  // would ever count as full.
  if (config.batch_size < 1) config.batch_size = 1;
  Target target;
  target.host = url->Hostname();
  // The port only serves the error texts; libcurl reads its own from target.url. An https URL
  // without a port is reported as host:443.
  target.port = url->Port().empty() ? (url->scheme == "https" ? "443" : "80") : url->Port();
  target.user = url->user;
  target.password = url->password.value_or("");
  // Either part is enough, so a password without a user name still turns authentication on. It has
  // to be worked out before the credentials are cleared below.
  target.authenticated = !url->user.empty() || url->password.has_value();
  // The credentials go in a header of their own, never in the address.
  url->user.clear();
  url->password.reset();
  target.url = url->String();
  // Plain new, because std::make_unique cannot reach the private constructor.
  return std::unique_ptr<PushClient>(new PushClient(std::move(config), std::move(target)));
}

PushClient::PushClient(ClientConfig config, Target target)
    : config_(std::move(config)), target_(std::move(target)) {
  // Started in the body, when every other member is built, because Run may begin at once and uses
  // the configuration, the target and the queue through this.
  task_ = base::Task(base::Context::Background(), "loki-push",
                     [this](const base::Context& ctx) { Run(ctx); });
}

// A transfer in progress does not hold this up for its full time-outs: StopWhenDone sees the done
// context and makes libcurl abort.
PushClient::~PushClient() { task_.Stop(); }

void PushClient::Push(PushLevel level, std::string_view text) {
  // Leaves before the line is built or the queue touched. Debugf and its siblings have already
  // formatted their text by then.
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

// With a batch wait, each receive lasts until the deadline at most. Without one, the task blocks
// while the batch is empty and only polls once it holds something, so finding no entry is the
// signal to send. Example with batch_size 3, no wait and 4 lines queued: three fill a batch and go
// out, the fourth is received, the next poll finds nothing, and it goes out alone.
void PushClient::Run(const base::Context& ctx) {
  const auto wait = config_.batch_wait;
  const bool timed = wait > base::Duration::zero();
  const size_t batch_size = static_cast<size_t>(config_.batch_size);
  std::vector<PushEntry> batch;
  // Only a reservation, capped so that a very large batch_size does not take its memory up front;
  // a batch can still grow beyond it.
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
    // Checked again after the wait: on a stop, the entry just received and the lines collected so
    // far are given up.
    if (ctx.Done()) break;
    if (entry) {
      batch.push_back(std::move(*entry));
      if (batch.size() >= batch_size) {
        SendBatch(ctx, batch);
        // Measured after the send, so a slow POST is followed by a full wait rather than by a
        // deadline that has already passed.
        deadline = base::Clock::now() + wait;
      }
      // The deadline stays as it is while the batch fills, so a steady trickle of lines cannot
      // keep postponing the send.
      continue;
    }
    if (!timed) {
      if (!batch.empty()) SendBatch(ctx, batch);
    } else if (base::Clock::now() >= deadline) {
      if (!batch.empty()) SendBatch(ctx, batch);
      // Restarted even when nothing was sent, or the following waits would have a deadline in the
      // past and no time to wait.
      deadline = base::Clock::now() + wait;
    }
  }
}

void PushClient::SendBatch(const base::Context& ctx, std::vector<PushEntry>& batch) {
  std::string body = BuildPushBody(config_.labels, batch);
  // The body already holds the lines and a failed batch is not retried. Clearing keeps the
  // vector's capacity for the next batch.
  batch.clear();
  // A send cut short by a stop also returns an error, but it says nothing about the server, so it
  // is neither counted nor reported.
  if (base::Error err = Post(ctx, std::move(body)); err && !ctx.Done()) {
    send_errors_.fetch_add(1, std::memory_order_relaxed);
    Report("loki push error: " + err.text());
  }
  uint64_t dropped = dropped_.load(std::memory_order_relaxed);
  // Push only counts drops; they are reported here, after a send, as the difference since the last
  // report. With 12 dropped in all and 5 already reported, the line says 7.
  if (dropped != dropped_reported_) {
    Report(fmt::format("loki push: {} lines dropped, the queue was full",
                       dropped - dropped_reported_));
    dropped_reported_ = dropped;
  }
}

namespace {

// What one POST collects while libcurl runs it.
struct Exchange {
  const base::Context* ctx = nullptr;
  CURL* curl = nullptr;
  base::Duration request_timeout{0};
  std::optional<base::Clock::time_point> connected_at;
  // Tells an abort for the request time-out from one for a stop, as libcurl returns the same code
  // for both.
  bool timed_out = false;
  std::string reason;  // of the reply's status line
  std::string body;    // of the reply, up to kMaxReplyBody
};

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t n = size * count;
  // With 65,000 bytes held and 1,000 arriving, room is 536 and the other 464 are discarded.
  const size_t room = kMaxReplyBody - std::min<size_t>(exchange->body.size(), kMaxReplyBody);
  exchange->body.append(data, std::min(n, room));
  // Reports everything as taken, also what was discarded: a smaller number would make libcurl fail
  // the transfer with a write error.
  return n;
}

size_t CollectStatusLine(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  // "HTTP/1.1 204 No Content\r\n": the reason is what follows the code.
  if (line.starts_with("HTTP/")) {
    const size_t code = line.find(' ');
    // "HTTP/1.1 204\r\n" has no second space, so this is npos and the reason stays empty.
    const size_t reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
    // Interim replies bring status lines of their own; clearing at each one leaves the reason of
    // the last.
    exchange->reason.clear();
    if (reason != std::string_view::npos) {
      std::string_view text = line.substr(reason + 1);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
      exchange->reason = std::string(text);
    }
  }
  return size * count;
}

// libcurl asks about once a second, and more often while data moves: a stop of the client
// ends a send at once, also one still resolving the name, and the request time-out counts
// from the connection.
int StopWhenDone(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* exchange = static_cast<Exchange*>(user);
  if (exchange->ctx->Done()) return 1;
  if (!exchange->connected_at) {
    curl_off_t connected = 0;
    // Stays 0 until the connection is made. The clock therefore starts at the first call that
    // notices the connection, which can be a little after it was made.
    curl_easy_getinfo(exchange->curl, CURLINFO_CONNECT_TIME_T, &connected);
    if (connected > 0) exchange->connected_at = base::Clock::now();
    return 0;
  }
  if (base::Clock::now() - *exchange->connected_at < exchange->request_timeout) return 0;
  exchange->timed_out = true;
  return 1;
}

}  // namespace

base::Error PushClient::Post(const base::Context& ctx, std::string body) {
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (curl == nullptr) return base::Error::New("loki push: cannot make a request");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
  // The empty "Expect:" removes the header libcurl may add to larger bodies, which would make it
  // wait for a 100 Continue before sending them.
  for (const char* header : {"Content-Type: application/json", "Expect:"}) {
    // Released first, because append returns the same head for a non-empty list and reset would
    // otherwise free the list just extended.
    headers.reset(curl_slist_append(headers.release(), header));
  }
  CURL* c = curl.get();
  Exchange exchange;
  exchange.ctx = &ctx;
  exchange.curl = c;
  exchange.request_timeout = config_.request_timeout;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, target_.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "tolldesk-lokihook");
  // libcurl does not copy these bytes, so body has to live until the transfer ends.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  if (target_.authenticated) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, target_.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, target_.password.c_str());
  }
  if (!config_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, config_.ca_file.c_str());
  // Rounds down, so 500 microseconds give 0. Both limits below raise that to 1 ms, because libcurl
  // takes 0 as "use the default".
  const auto millis = [](base::Duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  // The connect time-out covers the name look-up, the connection and the TLS handshake.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, millis(config_.connect_timeout)));
  // A ceiling for the whole transfer, 15 s with the default settings. StopWhenDone usually ends a
  // silent one sooner: connected after 1 s, it stops at about 11 s.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   std::max(1L, millis(config_.connect_timeout + config_.request_timeout)));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Without it, a look-up cut at the connect time-out still holds the send until the resolver
  // gives up (a minute and more for a name server that never answers). With it the look-up's
  // thread is left to end on its own, and frees what it holds when it does.
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CollectStatusLine);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &exchange);
  // libcurl calls the progress function only with this set to 0; otherwise neither a stop nor the
  // request time-out would reach the transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, StopWhenDone);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &exchange);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  const CURLcode code = curl_easy_perform(c);

  // Comes before the result code, so a stop wins over whatever the transfer returned and SendBatch
  // stays silent.
  if (ctx.Done()) return ctx.Err();
  const std::string where = target_.host + ":" + target_.port;
  if (code != CURLE_OK) {
    curl_off_t connected = 0;
    curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected);
    long os_error = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_error);
    // Handled ahead of the switch, where the code for an aborted callback would land in the
    // default case with a text about the callback.
    if (exchange.timed_out) return base::Error::New("read reply " + where + ": timed out");
    std::string why = code == CURLE_OPERATION_TIMEDOUT ? "timed out"
                      : os_error != 0                  ? std::strerror(static_cast<int>(os_error))
                      : error[0] != '\0'               ? std::string(error)
                                                       : curl_easy_strerror(code);
    switch (code) {
      case CURLE_COULDNT_RESOLVE_HOST:
        return base::Error::New("resolve " + target_.host + ": " + why);
      case CURLE_OPERATION_TIMEDOUT:
        if (connected == 0) return base::Error::New("connect " + where + ": timed out");
        return base::Error::New("read reply " + where + ": timed out");
      case CURLE_COULDNT_CONNECT: return base::Error::New("connect " + where + ": " + why);
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE: return base::Error::New("tls handshake " + where + ": " + why);
      case CURLE_SEND_ERROR: return base::Error::New("write request " + where + ": " + why);
      default: return base::Error::New("read reply " + where + ": " + why);
    }
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Only 204 counts as accepted; any other status, 200 included, is a failed batch.
  if (status != 204) {
    return base::Error::New(fmt::format("server returned HTTP status {} {}: {}", status,
                                        exchange.reason, OneLine(exchange.body)));
  }
  return {};
}

// Runs on the client's task, so a slow report_error holds up the next batch.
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
