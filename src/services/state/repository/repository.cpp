#include "services/state/repository/repository.h"

#include <optional>
#include <thread>
#include <utility>

namespace tolldesk::state::repository {

namespace {

// A queue message encoded already.
class Encoded final : public queue::Marshaler {
 public:
  explicit Encoded(const std::string& json) : json_(json) {}
  base::Result<std::string> MarshalJSON() const override { return json_; }

 private:
  const std::string& json_;
};

}  // namespace

Repository::Repository(const base::Context& ctx, std::shared_ptr<queue::Queuer> queuer,
                       Options options)
    : queuer_(std::move(queuer)), batch_window_(options.batch_window), jobs_(options.backlog) {
  int n = options.publishers > 0 ? options.publishers : 1;
  publishers_.reserve(n);
  for (int i = 0; i < n; ++i) {
    publishers_.emplace_back(ctx, "state-publish",
                             [this](const base::Context& task_ctx) { Work(task_ctx); });
  }
}

Repository::~Repository() {
  jobs_.Close();
  for (auto& publisher : publishers_) publisher.Stop();
}

base::Error Repository::Publish(const base::Context& ctx, const std::string& id,
                                const domain::state::State& state) {
  base::Result<std::string> json =
      domain::state::EncodeMessage(id, storage::ServiceType::kHestor, state);
  if (!json) return base::Error::Wrap("stand state marshal error", json.error());
  clog::LogEntry entry = clog::Entry(ctx);
  if (!jobs_.TrySend(Job{entry, std::move(*json)})) {
    ErrorLog(entry).Errorf("state publish queue error: {}", ErrBacklogFull.text());
  }
  return {};
}

clog::LogEntry Repository::ErrorLog(const clog::LogEntry& entry) {
  return entry.WithField("func", "state.repository.Publish");
}

void Repository::Work(const base::Context& ctx) {
  while (std::optional<Job> job = jobs_.Receive(ctx)) {
    do {
      base::Context publish_ctx = clog::WithEntry(ctx, job->entry);
      if (base::Error err = queuer_->Publish(publish_ctx, kTopic, Encoded(job->message)); err) {
        ErrorLog(job->entry).Errorf("state publish queue error: {}", err.text());
      }
    } while ((job = jobs_.TryReceive()));
    if (batch_window_ > base::Duration::zero()) std::this_thread::sleep_for(batch_window_);
  }
}

}  // namespace tolldesk::state::repository
