// A small streaming JSON writer for output.
//
// Keys stay in the order written. Strings are escaped as the service's peers expect: '"' and
// '\\' with a backslash, \n \r \t, other control characters as \u00XX; '<', '>', '&' as
// \u003c, \u003e, \u0026; U+2028 and U+2029 as \u2028 and \u2029; each byte of invalid UTF-8
// as \ufffd. Compact by default; with an indent of 2, objects and arrays are spread over lines
// indented by two blanks per level (empty ones stay "{}" and "[]"), as Go's json.MarshalIndent
// lays them out. Numbers are written as Go's encoding/json writes them.
//
// Thread-safety: a writer belongs to one thread at a time.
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
  // magnitudes in [1e-6, 1e21), exponent form ("1e+21", "1e-7") otherwise. NaN and
  // infinities, which JSON cannot hold, are written as null.
  JsonWriter& Double(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // A value that is already JSON, embedded as it stands (compacted when the writer is compact,
  // re-indented when it indents; '<', '>', '&', U+2028 and U+2029 in its strings escaped as
  // above). Text that is not one valid JSON value is written as null and marks the writer
  // invalid, so that a caller never sends a broken document unknowingly.
  JsonWriter& Raw(std::string_view json);

  // False once an invalid raw value was given.
  bool valid() const { return !invalid_raw_; }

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
  bool invalid_raw_ = false;
};

// Appends `value` to `out` as a JSON string literal with the escapes above.
void AppendJsonString(std::string& out, std::string_view value);

// Checks one JSON value and appends it to `out` compactly (indent 0) or with `indent` blanks per
// level, every new line starting with `prefix` (Go's json.Compact / json.Indent); returns false
// and leaves `out` unchanged for invalid JSON.
bool ReformatJson(std::string_view json, int indent, std::string& out,
                  std::string_view prefix = {});

}  // namespace base
