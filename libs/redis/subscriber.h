// A publish/subscribe connection that keeps itself subscribed.
//
// The subscriber owns one task that connects (to the one server, or to the master the Sentinel
// servers name), subscribes every channel and pattern asked for so far, and reads what the
// server pushes into a queue that Receive drains. When the connection is lost the task reports
// it as an item of kind kError, connects again after a growing pause (8 ms up to 1 s) and
// subscribes everything again; messages published while it was away are lost. An idle
// connection is checked with PING now and then, so a silently dead one is noticed too. With
// Sentinel, a connection to a master that the sentinels have replaced is left the same way,
// within half a second of the announcement.
//
// The task ends when the context given at construction is done, when Close is called, or when
// the client is closed; Receive then returns nothing once the queue is drained.
//
// Thread-safety: all methods may be called from any thread; items are received in the order
// the server sent them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "redis/client.h"

namespace redis {

struct PubSubItem {
  enum class Kind {
    kSubscription,  // a (p)subscribe or (p)unsubscribe confirmation
    kMessage,       // a message of a channel or a pattern
    kPong,          // the answer to a health check
    kError,         // the connection was lost or could not be made; a new one follows
  };

  Kind kind = Kind::kMessage;
  // kSubscription: "subscribe", "psubscribe", "unsubscribe" or "punsubscribe".
  std::string confirmation;
  std::string pattern;  // kMessage from a pattern subscription: the pattern that matched
  std::string channel;  // kMessage: the channel; kSubscription: the channel or pattern
  std::string payload;  // kMessage
  int64_t count = 0;    // kSubscription: subscriptions held after it
  base::Error error;    // kError
};

class Subscriber {
 public:
  // Starts the task at once; it connects when there is something to subscribe. `capacity`
  // bounds the queue: when it is full the task stops reading until Receive makes room.
  Subscriber(std::shared_ptr<Client> client, const base::Context& ctx, size_t capacity = 1000);
  // Closes and joins the task.
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Adds channels (Subscribe) or glob patterns (PSubscribe); they are subscribed on the current
  // connection and on every later one. Fails with ErrClosed after Close.
  base::Error Subscribe(const std::vector<std::string>& channels);
  base::Error PSubscribe(const std::vector<std::string>& patterns);

  // The next item; nothing when `ctx` is done, or when the subscriber has ended and its queue
  // is drained.
  std::optional<PubSubItem> Receive(const base::Context& ctx);

  // Ends the task and closes the connection. Idempotent.
  void Close();

 private:
  friend class Client;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace redis
