#include "services/api/controller/partner_xml/xml_writer.h"

#include <cstdint>
#include <cstring>

#include "base/xml_escape.h"
#include "services/api/controller/partner_xml/values.h"

namespace tolldesk::api::controller::partner_xml {
namespace {

// Names and most texts of an answer are a few bytes long: those are copied inline, in two
// overlapping words, instead of by a call.
char* Put(char* at, std::string_view text) {
  const char* from = text.data();
  const size_t n = text.size();
  if (n >= 8 && n <= 16) {
    uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(at, &head, 8);
    std::memcpy(at + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(at, &head, 4);
    std::memcpy(at + n - 4, &tail, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i) at[i] = from[i];
  } else {
    std::memcpy(at, from, n);
  }
  return at + n;
}

}  // namespace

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

void XmlWriter::BeginChild() {
  CloseStartTag();
  if (!open_.empty()) open_.back().has_children = true;
  Indent();
}

void XmlWriter::BeginStartTag(std::string_view name) {
  BeginChild();
  out_ += '<';
  out_ += name;
}

void XmlWriter::AppendEndTag(std::string_view name) {
  out_ += "</";
  out_ += name;
  out_ += '>';
}

XmlWriter& XmlWriter::Start(std::string_view name) {
  BeginStartTag(name);
  open_.push_back({name});
  tag_open_ = true;
  return *this;
}

XmlWriter& XmlWriter::Attribute(std::string_view name, std::string_view value) {
  out_ += ' ';
  out_ += name;
  out_ += "=\"";
  base::AppendXmlEscaped(out_, value, base::XmlQuotes::kReferences);
  out_ += '"';
  return *this;
}

XmlWriter& XmlWriter::End() {
  CloseStartTag();
  Open open = open_.back();
  open_.pop_back();
  if (open.has_children) Indent();
  AppendEndTag(open.name);
  return *this;
}

XmlWriter& XmlWriter::Element(std::string_view name, std::string_view text) {
  // Start, the text and End, without the element ever being on the stack of open ones: it
  // has no children, so its end tag is not indented.
  if (!base::IsXmlPlain(text, base::XmlQuotes::kReferences)) {
    BeginStartTag(name);
    out_ += '>';
    base::AppendXmlEscaped(out_, text, base::XmlQuotes::kReferences);
    AppendEndTag(name);
    return *this;
  }
  // Most texts need no escaping, so the element has a known length and goes in with one
  // write instead of one append a part.
  BeginChild();
  const size_t at = out_.size();
  // The length is what was written: when the text grows, the size handed to the writer may be
  // the new capacity instead of the size asked for (the C++ library of GCC 12 does so).
  out_.resize_and_overwrite(at + 2 * name.size() + text.size() + 5, [&](char* out, size_t) {
    char* p = out + at;
    *p++ = '<';
    p = Put(p, name);
    *p++ = '>';
    p = Put(p, text);
    *p++ = '<';
    *p++ = '/';
    p = Put(p, name);
    *p++ = '>';
    return static_cast<size_t>(p - out);
  });
  return *this;
}

XmlWriter& XmlWriter::TimeElement(std::string_view name, const base::Time& time) {
  // The text of a time has nothing to escape.
  BeginStartTag(name);
  out_ += '>';
  AppendTime(out_, time);
  AppendEndTag(name);
  return *this;
}

}  // namespace tolldesk::api::controller::partner_xml
