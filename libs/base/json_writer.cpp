/*
 * Builds JSON text by appending to one string, and checks and lays out anew JSON that arrives as
 * text. JsonWriter keeps a stack with one level per open object or array, and BeforeValue uses its
 * top to decide on the comma and line break ahead of a value. Key does that work for a member and
 * sets a flag so that the value after it adds no separator. Raw and ReformatJson share Reformat, a
 * state machine over the input. The writer does not check the order of calls: the caller pairs
 * Begin with End and gives a Key before each value in an object.
 */
#include "base/json_writer.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/strings.h"

namespace base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// With indent 2 and depth 3 the new line gets the prefix and then six blanks. The prefix lets a
// value embedded in a deeper document line up with its surroundings.
void AppendIndent(std::string& out, std::string_view prefix, int indent, size_t depth) {
  out += '\n';
  out.append(prefix);
  out.append(static_cast<size_t>(indent) * depth, ' ');
}

// Copies a JSON string literal starting at s[pos] (the opening quote) after checking it;
// with `escape_html` the characters that the writer always escapes are escaped here too.
bool CopyString(std::string_view s, size_t& pos, std::string& out, bool escape_html) {
  ++pos;
  out += '"';
  // Plain characters are appended a run at a time, when something else comes.
  size_t run = pos;
  // Appends the input from `run` up to `pos`. A branch that writes a replacement must flush first
  // and then move `run` past the replaced bytes, or text would be lost or copied twice.
  auto flush = [&] { out.append(s.substr(run, pos - run)); };
  while (pos < s.size()) {
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c == '"') {
      flush();
      out += '"';
      ++pos;
      return true;
    }
    // JSON allows control characters in a string only in escaped form.
    if (c < 0x20) return false;
    // A valid escape stays in the run and so is copied as written. Stepping over the whole escape
    // keeps the quote in \" from ending the string.
    if (c == '\\') {
      if (pos + 1 >= s.size()) return false;
      const char e = s[pos + 1];
      if (e == 'u') {
        if (pos + 6 > s.size()) return false;
        for (size_t i = pos + 2; i < pos + 6; ++i) {
          if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
        }
        pos += 6;
        continue;
      }
      // strchr also finds the terminating NUL of its list, so a NUL after the backslash needs its
      // own test.
      if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') return false;
      pos += 2;
      continue;
    }
    if (escape_html && (c == '<' || c == '>' || c == '&')) {
      flush();
      out += "\\u00";
      out += kLowerHex[c >> 4];
      out += kLowerHex[c & 0xF];
      run = ++pos;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. Other characters that begin with E2
    // fall through and stay in the run.
    if (escape_html && c == 0xE2 && s.substr(pos, 2) == "\xE2\x80" && pos + 2 < s.size() &&
        (s[pos + 2] == '\xA8' || s[pos + 2] == '\xA9')) {
      flush();
      out += s[pos + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      pos += 3;
      run = pos;
      continue;
    }
    ++pos;
  }
  return false;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Copies a JSON number after checking its grammar.
bool CopyNumber(std::string_view s, size_t& pos, std::string& out) {
  const size_t start = pos;
  if (pos < s.size() && s[pos] == '-') ++pos;
  if (pos >= s.size()) return false;
  // A leading zero stands alone: for "01" the number ends after the 0, and Reformat then rejects
  // the 1 as text that cannot follow a value.
  if (s[pos] == '0') {
    ++pos;
  } else if (IsDigit(s[pos])) {
    while (pos < s.size() && IsDigit(s[pos])) ++pos;
  } else {
    return false;
  }
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    if (pos >= s.size() || !IsDigit(s[pos])) return false;
    while (pos < s.size() && IsDigit(s[pos])) ++pos;
  }
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
    if (pos >= s.size() || !IsDigit(s[pos])) return false;
    while (pos < s.size() && IsDigit(s[pos])) ++pos;
  }
  // Nothing is appended until the whole number has passed, and the digits are copied unchanged, so
  // no precision is lost.
  out.append(s.substr(start, pos - start));
  return true;
}

// JSON's own four blanks; std::isspace would also accept vertical tab and form feed.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Checks and re-writes one JSON value, iteratively so that deep nesting cannot exhaust the
// stack.
bool Reformat(std::string_view s, int indent, std::string_view prefix, bool escape_html,
              std::string& out) {
  // What the grammar allows next. The two OrClose states hold only right after an opening bracket,
  // which is why "[]" passes while "[1,]" fails: after a comma the state is kValue or kKey, and
  // neither accepts a closing bracket.
  enum class Want { kValue, kValueOrClose, kKeyOrClose, kKey, kAfter };
  struct Frame {
    bool is_object;
  };
  std::vector<Frame> stack;
  Want want = Want::kValue;
  size_t pos = 0;
  // `out` may already hold the caller's text, so a failure cuts it back to this size instead of
  // clearing it.
  const size_t start_size = out.size();
  auto fail = [&] {
    out.resize(start_size);
    return false;
  };
  for (;;) {
    while (pos < s.size() && IsSpace(s[pos])) ++pos;
    // The end of the input is a success only after one complete value with all brackets closed;
    // empty or blank input fails here.
    if (pos >= s.size()) {
      if (want == Want::kAfter && stack.empty()) return true;
      return fail();
    }
    if (want == Want::kAfter && stack.empty()) return fail();  // text after the value
    const char c = s[pos];
    switch (want) {
      case Want::kAfter:
        if (c == ',') {
          out += ',';
          ++pos;
          if (indent > 0) AppendIndent(out, prefix, indent, stack.size());
          want = stack.back().is_object ? Want::kKey : Want::kValue;
          continue;
        }
        if (c == (stack.back().is_object ? '}' : ']')) {
          stack.pop_back();
          // The level is popped first, so the closing bracket is indented like the line that
          // opened it. `want` stays kAfter, since the closed container is itself a finished value.
          if (indent > 0) AppendIndent(out, prefix, indent, stack.size());
          out += c;
          ++pos;
          continue;
        }
        return fail();
      case Want::kValueOrClose:
      case Want::kKeyOrClose:
        // An immediate close writes no line break, which keeps empty containers as "{}" or "[]".
        // Otherwise the character is not consumed: only the state changes, and the next turn reads
        // it as a key or value.
        if (c == (want == Want::kKeyOrClose ? '}' : ']')) {
          stack.pop_back();
          out += c;
          ++pos;
          want = Want::kAfter;
          continue;
        }
        if (indent > 0) AppendIndent(out, prefix, indent, stack.size());
        want = want == Want::kKeyOrClose ? Want::kKey : Want::kValue;
        continue;
      case Want::kKey:
        if (c != '"' || !CopyString(s, pos, out, escape_html)) return fail();
        while (pos < s.size() && IsSpace(s[pos])) ++pos;
        if (pos >= s.size() || s[pos] != ':') return fail();
        ++pos;
        out += indent > 0 ? ": " : ":";
        want = Want::kValue;
        continue;
      case Want::kValue: break;
    }
    if (c == '{' || c == '[') {
      // Bounds the memory the stack can take: 10000 open levels are accepted, one more fails.
      if (stack.size() >= 10000) return fail();
      stack.push_back(Frame{c == '{'});
      out += c;
      ++pos;
      want = c == '{' ? Want::kKeyOrClose : Want::kValueOrClose;
      continue;
    }
    bool ok;
    if (c == '"') {
      ok = CopyString(s, pos, out, escape_html);
    } else if (c == '-' || IsDigit(c)) {
      ok = CopyNumber(s, pos, out);
    } else {
      ok = false;
      // Only the prefix is compared; in "truex" the x is rejected on the next turn, where a comma,
      // a close or the end is due.
      for (std::string_view literal : {"true", "false", "null"}) {
        if (s.substr(pos, literal.size()) == literal) {
          out.append(literal);
          pos += literal.size();
          ok = true;
          break;
        }
      }
    }
    if (!ok) return fail();
    want = Want::kAfter;
  }
}

// The bytes that go into a JSON string as they are: ASCII but not a control character, not a
// quotation mark or backslash, and not one of the HTML characters < > &, which are escaped as
// Go's encoder does. The plain runs that are most of any text are read against it a byte at a
// time; the other bytes are looked at one by one.
constexpr std::array<bool, 256> kJsonPlain = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) {
    t[b] = b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
  }
  return t;
}();

}  // namespace

void AppendJsonString(std::string& out, std::string_view value) {
  const size_t n = value.size();
  size_t i = 0;
  while (i < n && kJsonPlain[static_cast<unsigned char>(value[i])]) ++i;
  if (i == n) {
    // Nothing to escape, as in most texts: the quoted text in one write.
    const size_t at = out.size();
    // The bytes before `at` are kept, so the callback fills only the new part, and the string does
    // not zero it beforehand.
    out.resize_and_overwrite(at + n + 2, [&](char* p, size_t) {
      p[at] = '"';
      if (n > 0) std::memcpy(p + at + 1, value.data(), n);
      p[at + n + 1] = '"';
      return at + n + 2;
    });
    return;
  }
  out += '"';
  // `i` already stands at the first byte that is not plain, while `start` is 0, so the first flush
  // also writes the plain text before it.
  size_t start = 0;
  auto flush = [&](size_t end) { out.append(value.data() + start, end - start); };
  for (;;) {
    while (i < n && kJsonPlain[static_cast<unsigned char>(value[i])]) ++i;
    if (i == n) break;
    const auto b = static_cast<unsigned char>(value[i]);
    if (b < 0x80) {
      flush(i);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kLowerHex[b >> 4];
          out += kLowerHex[b & 0xF];
      }
      ++i;
      start = i;
      continue;
    }
    size_t width;
    const char32_t r = DecodeRune(value.substr(i), &width);
    if (r == 0xFFFD && width == 1) {
      flush(i);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // Valid JSON, but they end lines in JavaScript, where JSON is often embedded.
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += width;
      start = i;
      continue;
    }
    // Other valid characters join the current run: `start` stays where it is, and a later flush
    // copies them unchanged.
    i += width;
  }
  flush(n);
  out += '"';
}

bool ReformatJson(std::string_view json, int indent, std::string& out, std::string_view prefix) {
  return Reformat(json, indent, prefix, false, out);
}

void JsonWriter::NewLine() {
  if (indent_ > 0) AppendIndent(out_, {}, indent_, stack_.size());
}

// Runs before a value is written. After a key, the comma and line break are already out, so only
// the flag is cleared; at the top level there is nothing to separate.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  NewLine();
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back(Level{true});
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  if (stack_.empty()) return *this;
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  // The level is already popped, so the bracket lands at the parent's indent; an empty object
  // skips the line break and stays "{}".
  if (!empty) NewLine();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back(Level{false});
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  if (stack_.empty()) return *this;
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) NewLine();
  out_ += ']';
  return *this;
}

// Takes over the separator work of BeforeValue, so that the comma comes before the key and not
// between key and value.
JsonWriter& JsonWriter::Key(std::string_view key) {
  if (!stack_.empty()) {
    Level& top = stack_.back();
    if (!top.empty) out_ += ',';
    top.empty = false;
    NewLine();
  }
  AppendJsonString(out_, key);
  out_ += indent_ > 0 ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendJsonString(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  // The longest int64_t text, the most negative value, has 20 characters, so to_chars cannot run
  // out of room.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof(buf), value);
  out_.append(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t value) {
  BeforeValue();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof(buf), value);
  out_.append(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::Double(double value) {
  BeforeValue();
  if (!std::isfinite(value)) {
    out_ += "null";
    return *this;
  }
  const double abs = std::fabs(value);
  // Zero is excluded because it is below 1e-6 yet must be written as "0", not in exponent form.
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[32];
  const auto res =
      std::to_chars(buf, buf + sizeof(buf), value,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  // A one-digit negative exponent loses its leading zero: "1e-07" becomes "1e-7".
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // For "1e-07" n is 5: the 7 moves onto the 0 and n becomes 4. "1e-10" and "1e-100" do not
    // match the test and stay whole.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out_.append(buf, n);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  // Lines inside the embedded value start at the writer's current depth: with indent 2 and one
  // open level the prefix is two blanks, and the value's own first level gets four.
  const std::string prefix(static_cast<size_t>(indent_) * stack_.size(), ' ');
  // On failure Reformat restores out_, so "null" follows directly after the separator or key and
  // the document stays well formed.
  if (!Reformat(json, indent_, prefix, true, out_)) {
    out_ += "null";
    invalid_raw_ = true;
  }
  return *this;
}

}  // namespace base
