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

// The escape sequence that starts text of the colour: "\x1b[", the code (every code of
// LevelColour has two digits), then "m".
void AppendColour(std::string& out, int colour) {
  out += "\x1b[";
  out += static_cast<char>('0' + colour / 10);
  out += static_cast<char>('0' + colour % 10);
  out += 'm';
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
  out.reserve(192);
  AppendColour(out, colour);
  out += LevelTag(line.level);
  out += "\x1b[0m";
  if (!disable_timestamp_) {
    out += '[';
    line.time.AppendRFC3339(out);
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
  if (const size_t n = CharCount(message); n < 44) out.append(44 - n, ' ');
  out += ' ';
  auto append_field = [&](std::string_view key, const FieldValue& value) {
    out += ' ';
    AppendColour(out, colour);
    out += key;
    out += "\x1b[0m=";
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
