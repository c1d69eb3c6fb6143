#include "clog/text_formatter.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <variant>

#include "base/strings.h"

namespace clog {
namespace {

// What a level writes: its tag in its colour (the level's text colour, then the reset), and
// the start of each field, whose key shows in the same colour.
struct LevelStyle {
  std::string_view tag;
  std::string_view key_start;
};

LevelStyle StyleOf(Level level) {
  switch (level) {
    case Level::kPanic: return {"\x1b[31mPANI\x1b[0m", " \x1b[31m"};
    case Level::kFatal: return {"\x1b[31mFATA\x1b[0m", " \x1b[31m"};
    case Level::kError: return {"\x1b[31mERRO\x1b[0m", " \x1b[31m"};
    case Level::kWarning: return {"\x1b[33mWARN\x1b[0m", " \x1b[33m"};
    case Level::kInfo: return {"\x1b[36mINFO\x1b[0m", " \x1b[36m"};
    case Level::kDebug: return {"\x1b[37mDEBU\x1b[0m", " \x1b[37m"};
    case Level::kTrace: return {"\x1b[37mTRAC\x1b[0m", " \x1b[37m"};
  }
  return {"\x1b[37mUNKN\x1b[0m", " \x1b[37m"};
}

// 1 for the bytes that make a value quoted, 0 for those it may hold as it stands.
constexpr std::array<uint8_t, 256> kQuoted = [] {
  std::array<uint8_t, 256> quoted{};
  quoted.fill(1);
  for (int c = 'a'; c <= 'z'; ++c) quoted[c] = 0;
  for (int c = 'A'; c <= 'Z'; ++c) quoted[c] = 0;
  for (int c = '0'; c <= '9'; ++c) quoted[c] = 0;
  for (unsigned char c : std::string_view("-./@^_+")) quoted[c] = 0;
  return quoted;
}();

bool NeedsQuoting(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  // Four bytes a step, tested together: values are short and mostly plain.
  for (; i + 4 <= n; i += 4) {
    if (kQuoted[p[i]] | kQuoted[p[i + 1]] | kQuoted[p[i + 2]] | kQuoted[p[i + 3]]) return true;
  }
  for (; i < n; ++i) {
    if (kQuoted[p[i]]) return true;
  }
  return false;
}

// Characters, not bytes: a message with non-ASCII text is padded to the same visible width.
// Counted as the bytes less the continuation bytes (10xxxxxx), eight bytes at a time.
size_t CharCount(std::string_view text) {
  constexpr uint64_t kTopBits = 0x8080808080808080ULL;
  constexpr uint64_t kLowBytes = 0x0101010101010101ULL;
  size_t continuation = 0;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    // The top bit of each continuation byte: set in the byte, clear one place below it.
    const uint64_t marks = word & ~(word << 1) & kTopBits;
    // One per continuation byte in the low bit of its byte, summed into the top byte.
    continuation += ((marks >> 7) * kLowBytes) >> 56;
  }
  for (; i < text.size(); ++i) continuation += (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  return text.size() - continuation;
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
  const LevelStyle style = StyleOf(line.level);
  std::string out;
  out.reserve(192);
  out += style.tag;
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
    out += style.key_start;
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
