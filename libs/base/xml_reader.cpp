#include "base/xml_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "base/strings.h"

namespace base {

namespace {

Error SyntaxError(int line, std::string_view message) {
  return Error::WithText(fmt::format("XML syntax error on line {}: {}", line, message),
                         ErrXmlSyntax);
}

int LineAt(std::string_view document, size_t offset) {
  if (offset > document.size()) offset = document.size();
  int line = 1;
  for (size_t i = 0; i < offset; ++i) line += document[i] == '\n';
  return line;
}

// True when none of the eight bytes is below 0x20 or above 0x7F: plain printable ASCII, which
// needs no closer look.
bool PlainWord(uint64_t w) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  constexpr uint64_t kSpaces = 0x2020202020202020ull;
  return ((w | (w - kSpaces)) & kHigh) == 0;
}

// The offset of the first character XML cannot carry (or of the first byte that is not UTF-8),
// with `*message` saying which; npos when there is none.
size_t FindIllegal(std::string_view text, std::string* message) {
  size_t i = 0;
  while (i < text.size()) {
    // Plain words, most of a document, are passed in a loop of their own.
    for (uint64_t w; text.size() - i >= 8; i += 8) {
      std::memcpy(&w, text.data() + i, 8);
      if (!PlainWord(w)) break;
    }
    if (i == text.size()) break;
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
        *message = fmt::format("illegal character code U+{:04X}", c);
        return i;
      }
      ++i;
      continue;
    }
    size_t width = 0;
    char32_t r = DecodeRune(text.substr(i), &width);
    if (r == 0xFFFD && width == 1) {
      *message = "invalid UTF-8";
      return i;
    }
    if (r == 0xFFFE || r == 0xFFFF) {
      *message = fmt::format("illegal character code U+{:04X}", static_cast<uint32_t>(r));
      return i;
    }
    i += width;
  }
  return std::string_view::npos;
}

// Characters outside the XML character range and bytes that are not UTF-8 are refused before
// parsing: the parser would pass them through into texts that callers keep and send on.
Error CheckCharacters(std::string_view document, int* syntax_line) {
  std::string message;
  size_t at = FindIllegal(document, &message);
  if (at == std::string_view::npos) return {};
  int line = LineAt(document, at);
  if (syntax_line) *syntax_line = line;
  return SyntaxError(line, message);
}

bool IsXmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == ':' || c == '#';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character a reference names when it is one XML defines: a predefined entity or a
// character reference (&#N; or &#xH;) to a character XML carries; 0 otherwise. `ref` is what
// stands between '&' and ';'.
char32_t Dereference(std::string_view ref, std::string* message) {
  if (ref == "lt") return '<';
  if (ref == "gt") return '>';
  if (ref == "amp") return '&';
  if (ref == "apos") return '\'';
  if (ref == "quot") return '"';
  if (ref.size() < 2 || ref[0] != '#') return 0;
  const bool hex = ref[1] == 'x';
  std::string_view digits = ref.substr(hex ? 2 : 1);
  if (digits.empty()) return 0;
  const uint32_t radix = hex ? 16 : 10;
  uint32_t code = 0;
  for (char c : digits) {
    const int d = HexDigit(c);
    if (d < 0 || static_cast<uint32_t>(d) >= radix) return 0;
    code = code * radix + static_cast<uint32_t>(d);
    // Past the last character there is no character to name, however many digits follow.
    if (code > 0x10FFFF) return 0;
  }
  if (!IsXmlChar(code)) {
    *message = fmt::format("illegal character code U+{:04X}", code);
    return 0;
  }
  return code;
}

// `value` with its references expanded into `*out`. On a reference XML does not define, or a
// '&' that starts none, returns false with `*message` and the reference's index in `*at`.
bool Expand(std::string_view value, std::string* out, std::string* message, size_t* at) {
  out->clear();
  message->clear();
  size_t i = 0;
  for (size_t amp; (amp = value.find('&', i)) != std::string_view::npos;) {
    out->append(value.substr(i, amp - i));
    size_t end = amp + 1;
    while (end < value.size() && IsNameByte(value[end])) ++end;
    const bool closed = end < value.size() && value[end] == ';';
    if (closed) {
      if (char32_t c = Dereference(value.substr(amp + 1, end - amp - 1), message); c != 0) {
        AppendRune(*out, c);
        i = end + 1;
        continue;
      }
    }
    if (message->empty()) {
      // Long enough to show which it was; a name of thousands of letters is not echoed whole.
      constexpr size_t kShown = 40;
      std::string_view ref = value.substr(amp, end - amp);
      *message = fmt::format("invalid character entity {}{}{}", ref.substr(0, kShown),
                             ref.size() > kShown ? "..." : "", closed ? ";" : " (no semicolon)");
    }
    *at = amp;
    return false;
  }
  out->append(value.substr(i));
  return true;
}

// Expands the references of every text and attribute value of the tree, refusing those XML
// does not define. The parser's own expansion passes an unknown entity or a bare '&' through
// as text and reads a character reference past 32 bits modulo 2^32, so it is not used.
Error ExpandReferences(std::string_view document, pugi::xml_document& doc, int* syntax_line) {
  std::string expanded, message;
  // The line of the fault, whose '&' is found in the document: the parser has changed the
  // value's line breaks, but none of its '&'.
  auto fail = [&](ptrdiff_t offset, std::string_view value, size_t at) {
    size_t before = static_cast<size_t>(std::count(value.begin(), value.begin() + at, '&'));
    size_t pos = offset < 0 ? 0 : static_cast<size_t>(offset);
    for (size_t next = pos; (next = document.find('&', next)) != std::string_view::npos; ++next) {
      pos = next;
      if (before-- == 0) break;
    }
    int line = LineAt(document, pos);
    if (syntax_line) *syntax_line = line;
    return SyntaxError(line, message);
  };
  pugi::xml_node cur = doc.first_child();
  while (cur) {
    if (cur.type() == pugi::node_pcdata) {
      std::string_view value = cur.value();
      if (value.find('&') != std::string_view::npos) {
        size_t at = 0;
        if (!Expand(value, &expanded, &message, &at)) return fail(cur.offset_debug(), value, at);
        if (!cur.set_value(expanded.data(), expanded.size())) {
          return Error::New("xml: out of memory");
        }
      }
    }
    if (cur.type() == pugi::node_element) {
      for (pugi::xml_attribute a = cur.first_attribute(); a; a = a.next_attribute()) {
        std::string_view value = a.value();
        if (value.find('&') == std::string_view::npos) continue;
        size_t at = 0;
        if (!Expand(value, &expanded, &message, &at)) {
          // Name and value both lie in the parsed copy of the document, the value after the
          // name.
          return fail(cur.offset_debug() + (a.value() - cur.name()), value, at);
        }
        if (!a.set_value(expanded.data(), expanded.size())) {
          return Error::New("xml: out of memory");
        }
      }
    }
    if (pugi::xml_node child = cur.first_child(); child) {
      cur = child;
      continue;
    }
    while (cur && !cur.next_sibling()) cur = cur.parent();
    if (cur) cur = cur.next_sibling();
  }
  return {};
}

}  // namespace

Error ParseXml(std::string_view document, std::string_view root_name, const XmlLimits& limits,
               pugi::xml_document& doc, pugi::xml_node* root, int* syntax_line) {
  if (document.size() > limits.max_bytes) {
    return Error::New(fmt::format("xml: document of {} bytes exceeds the limit of {} bytes",
                                  document.size(), limits.max_bytes));
  }
  if (Error err = CheckCharacters(document, syntax_line); err) return err;
  // Before the tree is built: its size follows the number of elements.
  if (Error err = CheckXmlShape(document, limits.shape); err) return err;

  // References are expanded afterwards (ExpandReferences). White-space-only texts are kept.
  constexpr unsigned kOptions = pugi::parse_cdata | pugi::parse_eol | pugi::parse_ws_pcdata |
                                pugi::parse_declaration | pugi::parse_doctype;
  pugi::xml_parse_result result;
  try {
    result = doc.load_buffer(document.data(), document.size(), kOptions, pugi::encoding_utf8);
  } catch (const std::exception& e) {
    return Error::New(std::string("xml: ") + e.what());
  }
  if (!result) {
    if (result.status == pugi::status_out_of_memory) return Error::New("xml: out of memory");
    int line = LineAt(document, static_cast<size_t>(result.offset));
    if (syntax_line) *syntax_line = line;
    return SyntaxError(line, result.description());
  }

  pugi::xml_node found;
  for (pugi::xml_node child = doc.first_child(); child; child = child.next_sibling()) {
    switch (child.type()) {
      case pugi::node_declaration: {
        std::string_view encoding = child.attribute("encoding").value();
        if (!encoding.empty() && !EqualFold(encoding, "utf-8")) {
          return Error::New(
              fmt::format("xml: encoding {} is not supported, only UTF-8", Quote(encoding)));
        }
        break;
      }
      case pugi::node_doctype:
        return Error::New("xml: document type declarations are not accepted");
      case pugi::node_element:
        if (found) return Error::New("xml: more than one root element");
        found = child;
        break;
      default: break;
    }
  }
  if (!found) return Error::New("xml: no root element");
  if (std::string_view(found.name()) != root_name) {
    return Error::New(
        fmt::format("expected element type <{}> but have <{}>", root_name, found.name()));
  }
  if (document.find('&') != std::string_view::npos) {
    if (Error err = ExpandReferences(document, doc, syntax_line); err) return err;
  }
  *root = found;
  return {};
}

std::string_view XmlText(pugi::xml_node node, std::string* joined) {
  pugi::xml_node child = node.first_child();
  if (child && !child.next_sibling() && child.type() == pugi::node_pcdata) return child.value();
  for (; child; child = child.next_sibling()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
      *joined += child.value();
  }
  return *joined;
}

}  // namespace base
