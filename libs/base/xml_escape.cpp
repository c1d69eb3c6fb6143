#include "base/xml_escape.h"

#include "base/strings.h"

namespace base {
namespace {

bool IsXmlChar(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// True for the ASCII characters that are written as they are.
constexpr bool IsPlain(unsigned char c, XmlQuotes quotes) {
  if (c == '"' || c == '\'') return quotes == XmlQuotes::kAsIs;
  return c >= 0x20 && c < 0x80 && c != '&' && c != '<' && c != '>';
}

// IsPlain for every byte, one table for each way of writing quotation marks: the runs of plain
// text are most of what is written, and they are read a byte at a time.
struct PlainBytes {
  bool as_is[256];
  bool references[256];
};

constexpr PlainBytes MakePlainBytes() {
  PlainBytes t{};
  for (int c = 0; c < 256; ++c) {
    t.as_is[c] = IsPlain(static_cast<unsigned char>(c), XmlQuotes::kAsIs);
    t.references[c] = IsPlain(static_cast<unsigned char>(c), XmlQuotes::kReferences);
  }
  return t;
}

constexpr PlainBytes kPlainBytes = MakePlainBytes();

const bool* PlainTable(XmlQuotes quotes) {
  return quotes == XmlQuotes::kAsIs ? kPlainBytes.as_is : kPlainBytes.references;
}

}  // namespace

bool IsXmlPlain(std::string_view text, XmlQuotes quotes) {
  const bool* plain = PlainTable(quotes);
  for (char c : text) {
    if (!plain[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

void AppendXmlEscaped(std::string& out, std::string_view text, XmlQuotes quotes) {
  const bool* plain = PlainTable(quotes);
  size_t i = 0;
  while (i < text.size()) {
    // A run of plain characters goes in with one append.
    size_t run = i;
    while (run < text.size() && plain[static_cast<unsigned char>(text[run])]) ++run;
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t width = 0;
      char32_t r = DecodeRune(text.substr(i), &width);
      if ((r == 0xFFFD && width == 1) || !IsXmlChar(r)) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(text.substr(i, width));
      }
      i += width;
      continue;
    }
    switch (c) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:  // the other control characters
        out += "\xEF\xBF\xBD";
    }
    ++i;
  }
}

}  // namespace base
