#include "clog/text_formatter.h"

#include <fmt/format.h>

#include <map>
#include <variant>

#include "base/strings.h"

namespace clog {
namespace {

std::string_view LevelTag(Level level) {
  switch (level) {
    case Level::kPanic: return "PANI";
    case Level::kFatal: return "FATA";
    case Level::kError: return "ERRO";
    case Level::kWarning: return "WARN";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBU";
    case Level::kTrace: return "TRAC";
  }
  return "UNKN";
}

int LevelColour(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError: return 31;
    case Level::kWarning: return 33;
    case Level::kInfo: return 36;
    default: return 37;
  }
}

bool NeedsQuoting(std::string_view text) {
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '/' || c == '@' || c == '^' || c == '_' ||
                       c == '+';
    if (!plain) return true;
  }
  return false;
}

// Characters, not bytes: a message with non-ASCII text is padded to the same visible width.
size_t CharCount(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

void AppendTextValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    out += base::Quote(value);
  } else {
    out += value;
  }
}

std::string TextFormatter::Format(const Line& line) const {
  const int colour = LevelColour(line.level);
  std::string out;
  out.reserve(128);
  fmt::format_to(std::back_inserter(out), "\x1b[{}m{}\x1b[0m", colour, LevelTag(line.level));
  if (!disable_timestamp_) {
    out += '[';
    out += line.time.FormatRFC3339();
    out += ']';
  }
  if (line.caller) {
    fmt::format_to(std::back_inserter(out), "{}:{} {}()", line.caller->file, line.caller->line,
                   line.caller->function);
  }
  out += ' ';
  std::string_view message = line.message;
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  out += message;
  for (size_t n = CharCount(message); n < 44; ++n) out += ' ';
  out += ' ';
  auto append_field = [&](std::string_view key, const FieldValue& value) {
    fmt::format_to(std::back_inserter(out), " \x1b[{}m{}\x1b[0m=", colour, key);
    if (const auto* text = std::get_if<std::string>(&value)) {
      AppendTextValue(out, *text);
    } else {
      AppendTextValue(out, FieldText(value));
    }
  };
  const auto& fields = *line.fields;
  if (line.caller && (fields.contains("func") || fields.contains("file"))) {
    // With caller reporting the caller owns "func" and "file"; the code's own fields of those
    // names move aside rather than being lost, and sort under their new names.
    std::map<std::string, const FieldValue*> renamed;
    for (const auto& [key, value] : fields) {
      renamed[key == "func" || key == "file" ? "fields." + key : key] = &value;
    }
    for (const auto& [key, value] : renamed) append_field(key, *value);
  } else {
    for (const auto& [key, value] : fields) append_field(key, value);
  }
  out += '\n';
  return out;
}

}  // namespace clog
