#include <cstddef>
#include <optional>
#include <utility>

#include "clog/clog.h"
#include "clog/logger.h"

namespace clog {

// Entries derived from one another form a chain: each added field is a node holding that field
// and the sorted view of all the entry's fields, which points into the node itself and into
// older nodes, kept alive through `parent`. Adding a field thus copies one pointer per field
// instead of every key and value.
struct LogEntry::Node {
  // The first node: fields owned whole.
  explicit Node(Fields owned) : fields(std::move(owned)) {}
  // A node adding one field to its parent's.
  Node(std::shared_ptr<const Node> older, std::string&& key, FieldValue&& value)
      : parent(std::move(older)),
        field(std::in_place, std::move(key), std::move(value)),
        links(parent->links + 1),
        fields(parent->fields.With(*field)) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const std::shared_ptr<const Node> parent;
  const std::optional<Field> field;  // empty in the first node
  const size_t links = 0;            // nodes before this one, each holding one field
  const Fields fields;
};

namespace {

const Fields& EmptyFields() {
  static const Fields empty;
  return empty;
}

// A chain that holds many more fields than its entry shows (an entry re-derived in a loop,
// replacing the same field) starts over with a node owning a copy of the fields shown, so
// that an entry keeps no more than a few times the fields it has alive.
bool Shadows(size_t links, size_t shown) { return links > 2 * shown + 8; }

}  // namespace

LogEntry::LogEntry(std::shared_ptr<Logger> logger,
                   std::shared_ptr<const std::map<std::string, FieldValue>> fields)
    : logger_(std::move(logger)),
      node_(fields ? std::make_shared<const Node>(Fields(std::move(fields))) : nullptr) {}

LogEntry LogEntry::WithField(std::string key, FieldValue value) const {
  std::shared_ptr<const Node> parent = node_;
  if (!parent) {
    parent = std::make_shared<const Node>(Fields());
  } else if (Shadows(parent->links, parent->fields.size())) {
    parent = std::make_shared<const Node>(Fields(parent->fields));
  }
  LogEntry out(logger_, nullptr);
  out.node_ = std::make_shared<const Node>(std::move(parent), std::move(key), std::move(value));
  return out;
}

LogEntry LogEntry::WithFields(std::vector<std::pair<std::string, FieldValue>> added) const {
  LogEntry out = *this;
  for (auto& [key, value] : added) out = out.WithField(std::move(key), std::move(value));
  return out;
}

Level LogEntry::level() const { return logger_ ? logger_->level() : Level::kPanic; }

bool LogEntry::Enabled(Level level) const { return logger_ && logger_->Enabled(level); }

void LogEntry::Log(Level level, std::string_view message, std::source_location loc) const {
  if (!logger_) return;
  logger_->Write(level, message, fields(), loc);
}

const Fields& LogEntry::fields() const { return node_ ? node_->fields : EmptyFields(); }

}  // namespace clog
