// Attaches the Loki push hook to a logger: hands it every written line of the levels it takes.
//
// Thread-safety: Fire may be called from any number of threads at once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clog/logger.h"
#include "lokihook/hook.h"

namespace clog {

// The stream's label set: {hostname="<host>",k="v",...}, the host label only when the host
// name is known; keys and values are written as they are.
std::string LokiLabels(const std::optional<std::string>& hostname,
                       const std::map<std::string, std::string>& labels);

class LokiSink : public Hook {
 public:
  explicit LokiSink(std::unique_ptr<lokihook::Hook> hook);
  bool Fires(Level level) const override;
  void Fire(const Line& line) override;
  // Dropped: lines the push client's full queue refused; send errors: batches that failed
  // (their lines are lost too).
  std::optional<SinkStats> stats() const override;

 private:
  const std::unique_ptr<lokihook::Hook> hook_;
  const std::vector<int> levels_;
};

}  // namespace clog
