/*
 * Passes each enabled line to the hooks and then, formatted, to the output. Write takes no lock of
 * its own: it walks a hook list that only grows, while AddHook and sink_stats share a mutex. The
 * default logger is built from the same parts, with text lines to standard error.
 */
#include "clog/logger.h"

#include <utility>

#include "base/line_output.h"

#include "clog/text_formatter.h"

namespace clog {

// Scans for the first "(" outside template brackets and returns what follows the last space before
// it. In "void ns::Type::Method(int) const" the space moves the start to 5, and the "(" ends the
// name. A signature without such a parenthesis comes back whole. The result is a view into the
// argument.
std::string_view FunctionName(std::string_view signature) {
  int depth = 0;
  size_t name_start = 0;
  constexpr std::string_view kAnonymous = "(anonymous namespace)";
  for (size_t i = 0; i < signature.size(); ++i) {
    const char c = signature[i];
    if (signature.substr(i).starts_with(kAnonymous)) {
      // This marker holds a space and parentheses that would otherwise cut the name, so it is
      // skipped whole; the loop's own increment covers its last character.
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
      report_caller_(report_caller) {}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(mu_);
  // Nodes are allocated singly, so growth of the vector moves only the owning pointers and
  // readers' node addresses stay valid.
  auto node = std::make_unique<HookNode>(std::move(hook));
  if (hook_nodes_.empty()) {
    first_hook_.store(node.get(), std::memory_order_relaxed);
  } else {
    hook_nodes_.back()->next.store(node.get(), std::memory_order_relaxed);
  }
  hook_nodes_.push_back(std::move(node));
  // The release store pairs with the acquire load in Write: a thread that sees the new count also
  // sees the links stored before it, which is why those can be relaxed.
  hook_count_.store(hook_nodes_.size(), std::memory_order_release);
}

std::vector<SinkStats> Logger::sink_stats() const {
  std::lock_guard lock(mu_);
  std::vector<SinkStats> out;
  for (const auto& node : hook_nodes_) {
    if (std::optional<SinkStats> stats = node->hook->stats()) out.push_back(*stats);
  }
  return out;
}

void Logger::Write(Level level, std::string_view message, const Fields& fields,
                   const std::source_location& loc) {
  if (!Enabled(level)) return;
  Line line;
  line.level = level;
  line.time = base::Time::Now();
  line.message = message;
  line.fields = &fields;
  if (report_caller_)
    line.caller = Caller{FunctionName(loc.function_name()), loc.file_name(), loc.line()};

  // The count is read first: the nodes it covers were linked before it was raised.
  const size_t hooks = hook_count_.load(std::memory_order_acquire);
  const HookNode* node = first_hook_.load(std::memory_order_relaxed);
  // The count ends the walk, not a null pointer: after the last counted node, next may already
  // point to a hook being added, and it is not followed.
  for (size_t i = 0; i < hooks; ++i, node = node->next.load(std::memory_order_relaxed)) {
    if (node->hook->Fires(level)) node->hook->Fire(line);
  }
  output_(formatter_->Format(line));
}

std::shared_ptr<Logger> NewDefaultLogger() {
  // The level is read once, here; a later SetLevel does not change this logger.
  return std::make_shared<Logger>(GetLevel(),
                                  std::make_unique<TextFormatter>(/*disable_timestamp=*/false),
                                  FdOutput(2), /*report_caller=*/false);
}

}  // namespace clog
