// A small streaming JSON writer for output.
//
// Keys stay in the order written. Strings are escaped as the service's peers expect: '"', '\\'
// and control characters; '<', '>', '&' as \u003c, \u003e, \u0026; U+2028 and U+2029 as
// \u2028 and \u2029; invalid UTF-8 becomes U+FFFD. Compact by default; with an indent of 2,
// objects and arrays are spread over lines indented by two blanks per level (empty ones stay
// "{}" and "[]").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class JsonWriter {
 public:
  explicit JsonWriter(int indent = 0) : indent_(indent) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The key of the next value inside an object.
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Uint(uint64_t value);
  // Shortest text that reads back to the same value, as Go writes float64: plain decimal for
  // magnitudes in [1e-6, 1e21), exponent form ("1e+21", "1e-07") otherwise. NaN and
  // infinities, which JSON cannot hold, are written as null.
  JsonWriter& Double(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // A value that is already JSON, embedded as it stands (compacted when the writer is compact,
  // re-indented when it indents).
  JsonWriter& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void NewLine();

  int indent_;
  std::string out_;
  struct Level {
    bool is_object;
    bool empty = true;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Appends `value` to `out` as a JSON string literal with the escapes above.
void AppendJsonString(std::string& out, std::string_view value);

// Re-writes a JSON text compactly (indent 0) or indented; returns false for invalid JSON.
bool ReformatJson(std::string_view json, int indent, std::string& out, std::string_view prefix = {});

}  // namespace base
