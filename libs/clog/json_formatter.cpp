/*
 * Formats a line as one JSON object by first gathering the fields and the line's own texts in a
 * sorted map, then writing the map in one pass. The map holds pointers to the field values rather
 * than copies, which works because the line's fields outlive the call.
 */
#include "clog/json_formatter.h"

#include <fmt/format.h>

#include <map>
#include <variant>

#include "base/json_writer.h"

namespace clog {
namespace {

// A value of the object: a field or one of the line's own texts.
using JsonValue = std::variant<const FieldValue*, std::string>;

// Unpacks two layers: the line's own text is written at once, while a field pointer is followed
// and its value written in its native JSON type.
void WriteValue(base::JsonWriter& w, const JsonValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    w.String(*text);
    return;
  }
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          w.String(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(v);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Double(v);
        } else {
          w.Bool(v);
        }
      },
      *std::get<const FieldValue*>(value));
}

}  // namespace

std::string JsonFormatter::Format(const Line& line) const {
  std::map<std::string, JsonValue> object;
  for (const auto& [key, value] : *line.fields) {
    // Fields that would collide with the line's own keys are renamed, not lost: "level" becomes
    // "fields.level". "func" and "file" are renamed only when the caller is reported, since
    // otherwise those keys are free.
    const bool clash = key == "level" || key == "msg" || key == "time" ||
                       (line.caller && (key == "func" || key == "file"));
    object[clash ? "fields." + key : key] = &value;
  }
  object["level"] = std::string(LevelName(line.level));
  object["msg"] = std::string(line.message);
  object["time"] = line.time.FormatRFC3339();
  if (line.caller) {
    object["func"] = std::string(line.caller->function);
    object["file"] = fmt::format("{}:{}", line.caller->file, line.caller->line);
  }

  base::JsonWriter w;
  w.BeginObject();
  for (const auto& [key, value] : object) {
    w.Key(key);
    WriteValue(w, value);
  }
  w.EndObject();
  std::string out = w.Take();
  out += '\n';
  return out;
}

}  // namespace clog
