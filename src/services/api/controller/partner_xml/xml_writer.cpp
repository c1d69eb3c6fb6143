#include "services/api/controller/partner_xml/xml_writer.h"

#include "base/xml_escape.h"

namespace tolldesk::api::controller::partner_xml {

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

void XmlWriter::BeginStartTag(std::string_view name) {
  CloseStartTag();
  if (!open_.empty()) open_.back().has_children = true;
  Indent();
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
  BeginStartTag(name);
  out_ += '>';
  base::AppendXmlEscaped(out_, text, base::XmlQuotes::kReferences);
  AppendEndTag(name);
  return *this;
}

}  // namespace tolldesk::api::controller::partner_xml
