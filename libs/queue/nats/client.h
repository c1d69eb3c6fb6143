// The NATS backend of the queue client, over the nats.c library.
//
// The connection reconnects by itself without a limit, every 3 seconds; publications made
// while it is away are held in the client's reconnect buffer and sent after the reconnect.
// Connection events are logged through the log entry of the context given to New; a lost
// connection logs one line, with its cause when the library knows one.
//
// Thread-safety: Publish, Subscribe and Flush may be called from any thread at once; Close
// and the destructor must not race with them. Handlers and subscription callbacks run on the
// library's own threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/url.h"
#include "queue/queue.h"

namespace queue::nats {

// Connection events; each logs one line when set.
struct Handlers {
  std::function<void(const std::string& reason)> disconnect_err;
  std::function<void()> disconnect;
  std::function<void(const std::string& url)> reconnect;
  std::function<void()> closed;
};

// The connection settings the options produce. The defaults are the library's.
struct Settings {
  int max_reconnect = 60;
  base::Duration reconnect_wait = std::chrono::seconds(2);
  int64_t reconnect_buf_size = 8 * 1024 * 1024;
  Handlers handlers;
};

// One connection option: `name` says which setting it changes (and `value` the number it
// sets, for numeric settings); `apply` changes it.
struct Option {
  std::string name;
  int64_t value = 0;
  std::function<void(Settings&)> apply;
};

struct Config {
  // The servers as the queue URL's host part names them: a host and port, or several separated
  // by commas (the nodes of a cluster).
  std::string url;
  base::Duration request_timeout = std::chrono::milliseconds(500);  // kept, not applied
  std::vector<Option> options;  // applied in this order at connect time
};

// The configuration for a queue URL: the host part as the address, six fixed options
// (unlimited reconnects, 3 s between attempts, the four connection handlers) and a seventh for
// the query parameter `reconect_buffer_size`. Fails with "nats: invalid host" for an empty
// host, with the parser's error for a malformed query, a `request_timeout` that is not a
// duration or a `reconect_buffer_size` that is not an integer.
base::Result<Config> makeConfig(const base::Context& ctx, const base::URL& url);

// The settings that `options` produce, applied in order to the defaults.
Settings Apply(const std::vector<Option>& options);

class Client final : public Queuer {
 public:
  // makeConfig, then connects; a failed first connection is the library's error, not retried.
  static base::Result<std::unique_ptr<Client>> New(const base::Context& ctx, const base::URL& url);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Closes the connection and waits for running handlers and callbacks to return; later
  // publications fail with the library's error. Always succeeds.
  base::Error Close() override;
  // The context is not used: no deadline applies to a publication.
  base::Error Publish(const base::Context& ctx, std::string_view topic,
                      const Marshaler& value) override;
  // A plain asynchronous subscription that lives until the connection is closed.
  base::Error Subscribe(const base::Context& ctx, std::string_view topic,
                        SubCallback callback) override;
  // Waits at most 10 seconds until the server has seen everything published so far.
  base::Error Flush();
  // A publication held in the reconnect buffer while the connection is away counts as
  // published; a reconnect is one the library reported.
  QueueStats stats() const override;

  const Config& config() const { return config_; }

  struct Impl;

 private:
  Client(Config config, std::unique_ptr<Impl> impl);

  Config config_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace queue::nats
