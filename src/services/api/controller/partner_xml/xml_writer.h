// A small streaming writer for the partner XML answers.
//
// Partners parse answers with XML libraries of every age, so the output is deliberately plain:
// no self-closing tags (an empty element is written as <Name></Name>), attributes in double
// quotes, and text escaped the way the standard Go encoder escapes it (base::AppendXmlEscaped,
// quotation marks as references too), so any text a partner or the store gave us comes out
// well-formed.
// Compact output is one line; pretty output indents by two blanks per level with no line
// break after the last tag.
//
// Thread-safety: a writer belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"

namespace tolldesk::api::controller::partner_xml {

class XmlWriter {
 public:
  // Room for a whole ParkingCheck answer with a few payments, reserved once.
  explicit XmlWriter(bool pretty) : pretty_(pretty) {
    out_.reserve(2048);
    open_.reserve(4);  // the answers nest three deep
  }

  // Opens an element; attributes are added with Attribute until the first child or text.
  XmlWriter& Start(std::string_view name);
  XmlWriter& Attribute(std::string_view name, std::string_view value);
  // Closes the innermost open element.
  XmlWriter& End();
  // A whole element holding escaped text.
  XmlWriter& Element(std::string_view name, std::string_view text);
  // A whole element holding a time as FormatTime writes it.
  XmlWriter& TimeElement(std::string_view name, const base::Time& time);

  std::string Take() { return std::move(out_); }

 private:
  void CloseStartTag();
  void Indent();
  // What every child needs first: the open start tag closed, the parent marked, the indent.
  void BeginChild();
  // "<name" on a line of its own when pretty, inside the open element, which gets a child.
  void BeginStartTag(std::string_view name);
  // "</name>".
  void AppendEndTag(std::string_view name);

  bool pretty_;
  std::string out_;
  struct Open {
    std::string_view name;
    bool has_children = false;
  };
  std::vector<Open> open_;
  bool tag_open_ = false;  // the last start tag still takes attributes
};

}  // namespace tolldesk::api::controller::partner_xml
