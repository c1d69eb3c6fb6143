#include "clog/logger.h"

#include <utility>

#include "base/line_output.h"

#include "clog/text_formatter.h"

namespace clog {

std::string_view FunctionName(std::string_view signature) {
  int depth = 0;
  size_t name_start = 0;
  constexpr std::string_view kAnonymous = "(anonymous namespace)";
  for (size_t i = 0; i < signature.size(); ++i) {
    const char c = signature[i];
    if (signature.substr(i).starts_with(kAnonymous)) {
      i += kAnonymous.size() - 1;
    } else if (c == '<') {
      ++depth;
    } else if (c == '>') {
      --depth;
    } else if (depth == 0 && c == ' ') {
      name_start = i + 1;
    } else if (depth == 0 && c == '(' && i > name_start) {
      return signature.substr(name_start, i - name_start);
    }
  }
  return signature;
}

Output FdOutput(int fd) {
  return [fd](std::string_view line) { base::WriteLines(fd, line); };
}

Logger::Logger(Level level, std::unique_ptr<Formatter> formatter, Output output, bool report_caller)
    : level_(level),
      formatter_(std::move(formatter)),
      output_(std::move(output)),
      report_caller_(report_caller),
      hooks_(std::make_shared<const Hooks>()) {}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(mu_);
  auto hooks = std::make_shared<Hooks>(*hooks_);
  hooks->push_back(std::move(hook));
  hooks_ = std::move(hooks);
}

std::vector<SinkStats> Logger::sink_stats() const {
  std::shared_ptr<const Hooks> hooks;
  {
    std::lock_guard lock(mu_);
    hooks = hooks_;
  }
  std::vector<SinkStats> out;
  for (const auto& hook : *hooks) {
    if (std::optional<SinkStats> stats = hook->stats()) out.push_back(*stats);
  }
  return out;
}

void Logger::Write(Level level, std::string_view message,
                   const std::map<std::string, FieldValue>& fields,
                   const std::source_location& loc) {
  if (!Enabled(level)) return;
  Line line;
  line.level = level;
  line.time = base::Time::Now();
  line.message = message;
  line.fields = &fields;
  if (report_caller_)
    line.caller = Caller{FunctionName(loc.function_name()), loc.file_name(), loc.line()};

  std::shared_ptr<const Hooks> hooks;
  {
    std::lock_guard lock(mu_);
    hooks = hooks_;
  }
  for (const auto& hook : *hooks) {
    if (hook->Fires(level)) hook->Fire(line);
  }
  output_(formatter_->Format(line));
}

std::shared_ptr<Logger> NewDefaultLogger() {
  return std::make_shared<Logger>(GetLevel(),
                                  std::make_unique<TextFormatter>(/*disable_timestamp=*/false),
                                  FdOutput(2), /*report_caller=*/false);
}

}  // namespace clog
