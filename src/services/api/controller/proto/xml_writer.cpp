/*
 * Builds an XML document in one string, escaping texts and attribute values on the way. Start
 * leaves its tag open so that Attribute can still add to it; the next Start, Element or End writes
 * the missing bracket. A stack of open elements gives the depth for indenting and the name for
 * each end tag, so every End needs a Start before it.
 */
#include "services/api/controller/proto/xml_writer.h"

#include "base/strings.h"

namespace tolldesk::api::controller::proto {
namespace {

bool IsXmlChar(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// True for the ASCII characters that are written as they are.
constexpr bool IsPlain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\'' && c != '&' && c != '<' && c != '>';
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // A run of plain characters goes in with one append.
    size_t run = i;
    while (run < text.size() && IsPlain(static_cast<unsigned char>(text[run]))) ++run;
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t width = 0;
      char32_t r = base::DecodeRune(text.substr(i), &width);
      // U+FFFD with width 1 marks a byte that is not valid UTF-8; the same character really
      // present in the text is three bytes wide and is copied. Code points XML forbids are
      // replaced as well.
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

void XmlWriter::CloseStartTag() {
  if (tag_open_) {
    out_ += '>';
    tag_open_ = false;
  }
}

void XmlWriter::Indent() {
  if (!pretty_) return;
  if (!out_.empty()) out_ += '\n';
  out_.append(open_.size() * 2, ' ');
}

XmlWriter& XmlWriter::Start(std::string_view name) {
  CloseStartTag();
  // Only child elements set this mark, not text, so End puts the end tag on its own line just for
  // elements that hold others.
  if (!open_.empty()) open_.back().has_children = true;
  Indent();
  out_ += '<';
  out_ += name;
  open_.push_back({name});
  tag_open_ = true;
  return *this;
}

XmlWriter& XmlWriter::Attribute(std::string_view name, std::string_view value) {
  out_ += ' ';
  out_ += name;
  out_ += "=\"";
  AppendEscaped(out_, value);
  out_ += '"';
  return *this;
}

XmlWriter& XmlWriter::End() {
  CloseStartTag();
  // Copied because pop_back destroys the entry. The pop comes before Indent, so the end tag lines
  // up with its start tag.
  Open open = open_.back();
  open_.pop_back();
  if (open.has_children) Indent();
  out_ += "</";
  out_ += open.name;
  out_ += '>';
  return *this;
}

XmlWriter& XmlWriter::Element(std::string_view name, std::string_view text) {
  Start(name);
  CloseStartTag();
  AppendEscaped(out_, text);
  return End();
}

}  // namespace tolldesk::api::controller::proto
