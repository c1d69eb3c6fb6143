#include "base/xml_shape.h"

#include <fmt/format.h>

namespace base {

namespace {

// The position just past `terminator` from `from` on; npos when the document ends first.
size_t SkipPast(std::string_view doc, size_t from, std::string_view terminator) {
  size_t at = doc.find(terminator, from);
  return at == std::string_view::npos ? at : at + terminator.size();
}

// The position of the '>' that closes the tag opened at `from`, reading quoted attribute
// values whole; npos when the document ends first. Adds the tag's attributes to `*attributes`.
size_t TagEnd(std::string_view doc, size_t from, size_t* attributes = nullptr) {
  char quote = 0;
  size_t found = 0;
  for (size_t i = from; i < doc.size(); ++i) {
    char c = doc[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '=') {
      ++found;
    } else if (c == '>') {
      if (attributes) *attributes += found;
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

Error CheckXmlShape(std::string_view doc, const XmlShapeLimits& limits) {
  int depth = 0;
  size_t nodes = 0;
  size_t i = 0;
  while ((i = doc.find('<', i)) != std::string_view::npos) {
    std::string_view rest = doc.substr(i);
    if (rest.starts_with("<!--")) {
      i = SkipPast(doc, i + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      i = SkipPast(doc, i + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      i = SkipPast(doc, i + 2, "?>");
    } else if (rest.starts_with("<!")) {
      // A declaration; one with an internal subset ends at "]>".
      size_t bracket = doc.find('[', i);
      size_t close = TagEnd(doc, i + 2);
      i = bracket < close ? SkipPast(doc, bracket, "]>") : close;
    } else if (rest.starts_with("</")) {
      if (depth > 0) --depth;
      i = TagEnd(doc, i + 2);
    } else {
      ++nodes;
      size_t end = TagEnd(doc, i + 1, &nodes);
      if (end == std::string_view::npos) break;
      if (nodes > limits.max_nodes) {
        return Error::New(
            fmt::format("xml: more than {} elements and attributes", limits.max_nodes));
      }
      if (depth + 1 > limits.max_depth) {
        return Error::New(
            fmt::format("xml: elements nested deeper than {} levels", limits.max_depth));
      }
      if (doc[end - 1] != '/') ++depth;
      i = end;
    }
    if (i == std::string_view::npos) break;
  }
  return {};
}

}  // namespace base
