// The message queue client: one interface over the publish/subscribe backends (NATS, Redis),
// and the selection of a backend by the scheme of the queue URL.
//
// Everything that crosses the queue is a JSON document: Publish encodes the value it is given
// and sends the bytes; a subscriber receives the bytes as they were published.
//
// Thread-safety: a Queuer may be used from any number of threads at once; callbacks run on the
// backend's own threads, never on the caller of Subscribe or Publish.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"

namespace queue {

// One received message.
struct Message {
  std::string topic;  // the topic given to Subscribe, not the concrete subject of the message
  std::string reply;  // reply subject; the backends leave it empty
  std::string data;   // the body exactly as published

  friend bool operator==(const Message&, const Message&) = default;
};

// Called for every message of a subscription with the context given to Subscribe.
using SubCallback = std::function<void(const base::Context& ctx, const Message& message)>;

// A value that knows its JSON form. Encoding may fail (a value with no JSON form); the
// backends then send nothing and return the error unchanged.
class Marshaler {
 public:
  virtual ~Marshaler() = default;
  virtual base::Result<std::string> MarshalJSON() const = 0;
};

// A value that already is JSON text; it is sent compacted, and text that is not one JSON
// value is an encoding error.
class RawJson final : public Marshaler {
 public:
  explicit RawJson(std::string json) : json_(std::move(json)) {}
  base::Result<std::string> MarshalJSON() const override {
    std::string out;
    if (!base::ReformatJson(json_, 0, out)) {
      return base::Fail(base::Error::New("json: invalid raw JSON value"));
    }
    return out;
  }

 private:
  std::string json_;
};

// What a backend has done since it was made, for the process's metrics.
struct QueueStats {
  uint64_t publishes = 0;         // Publish calls
  uint64_t publish_failures = 0;  // the ones among them that returned an error
  uint64_t reconnects = 0;        // connections to the queue made again after one was lost
};

class Queuer {
 public:
  virtual ~Queuer() = default;
  // Releases the connection; both backends always succeed.
  virtual base::Error Close() = 0;
  // Encodes `value` as JSON and publishes the bytes on `topic`.
  virtual base::Error Publish(const base::Context& ctx, std::string_view topic,
                              const Marshaler& value) = 0;
  // Hands every message of `topic` to `callback`, with `ctx`, until the connection is closed
  // (NATS) or `ctx` is done (Redis).
  virtual base::Error Subscribe(const base::Context& ctx, std::string_view topic,
                                SubCallback callback) = 0;
  // Relaxed reads of the backend's counters; never blocks. A backend that keeps none reports
  // nothing.
  virtual QueueStats stats() const { return {}; }
};

// The backend named by the scheme of `url`: "nats" or "redis". Any other scheme, an empty one
// included, fails with `invalid queue scheme "<scheme>"`; a URL that does not parse fails with
// the parser's error. The backend keeps the log entry of `ctx` for its own log lines.
base::Result<std::unique_ptr<Queuer>> New(const base::Context& ctx, std::string_view url);

}  // namespace queue
