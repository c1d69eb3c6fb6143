// The state repository: relays device state reports to the queue on the subject "states".
//
// Publish encodes the report and hands it to a small pool of owned publisher threads through a
// bounded backlog, then returns at once (it never waits): the HTTP request that carried the report
// is answered without waiting for the queue, and the publication does not end when the request
// does. A publication that fails, or a report that finds the backlog full, is logged as an error
// with the request's log fields (its "guid") and dropped; nothing is retried or kept.
//
// Thread-safety: Publish may be called from any number of threads at once. The destructor
// stops the publisher threads; reports still in the backlog are dropped then.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/task.h"
#include "clog/clog.h"
#include "domain/state/state.h"
#include "queue/queue.h"

namespace tolldesk::state::repository {

// The subject device state reports are published on.
inline constexpr std::string_view kTopic = "states";

// The report found the backlog full and was dropped.
inline const base::Error ErrBacklogFull = base::Error::New("state publication backlog is full");

struct Options {
  // Publications under way at once: more than one, so that one slow round trip to the queue
  // (a Redis backend waits for the server) does not hold up the rest.
  int publishers = 2;
  // Reports waiting for a publisher. Large enough to ride out a queue that stalls for a few
  // seconds under a full HTTP load; past it reports are dropped with an error line.
  size_t backlog = 16384;
  // After emptying the backlog a publisher waits this long before it looks again, so that the
  // reports arriving meanwhile go out together instead of each waking a publisher thread.
  base::Duration batch_window = std::chrono::milliseconds(1);
};

class Repository final : public domain::state::Repository {
 public:
  // The publisher threads run under `ctx` (the service's root context), not under any
  // request's context.
  Repository(const base::Context& ctx, std::shared_ptr<queue::Queuer> queuer, Options options = {});
  ~Repository() override;
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  // "stand state marshal error: %w" when the report has no JSON form; otherwise success once
  // the report is queued (or dropped with an error line when the backlog is full).
  base::Error Publish(const base::Context& ctx, const std::string& id,
                      const domain::state::State& state) override;

 private:
  struct Job {
    clog::LogEntry entry;  // the request's entry: its fields go with the publication
    std::string message;   // the queue message's JSON
  };

  // The entry that error lines of a publication are written with.
  static clog::LogEntry ErrorLog(const clog::LogEntry& entry);

  void Work(const base::Context& ctx);

  std::shared_ptr<queue::Queuer> queuer_;
  const base::Duration batch_window_;
  base::Channel<Job> jobs_;
  std::vector<base::Task> publishers_;
};

}  // namespace tolldesk::state::repository
