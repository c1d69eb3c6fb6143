#include "base/xml_shape.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace base {

namespace {

// The position just past `terminator` from `from` on; npos when the document ends first.
size_t SkipPast(std::string_view doc, size_t from, std::string_view terminator) {
  size_t at = doc.find(terminator, from);
  return at == std::string_view::npos ? at : at + terminator.size();
}

// The position of the next '<' from `from` on; npos when there is none. Texts between tags are
// mostly a few bytes, where looking at each costs less than a call to search them; longer ones
// are searched.
size_t NextMarkup(std::string_view doc, size_t from) {
  const size_t near = std::min(doc.size(), from + 16);
  for (size_t i = from; i < near; ++i) {
    if (doc[i] == '<') return i;
  }
  return doc.find('<', near);
}

// The bytes a tag's scan stops at: the quotes that open a value, '=' and '>'. Names and blanks,
// most of a tag, are passed over with one look-up each.
constexpr std::array<bool, 256> kTagStops = [] {
  std::array<bool, 256> stops{};
  for (unsigned char c : {'"', '\'', '=', '>'}) stops[c] = true;
  return stops;
}();

// The position of the '>' that closes the tag opened at `from`, reading quoted attribute
// values whole; npos when the document ends first. Adds the tag's attributes to `*attributes`.
size_t TagEnd(std::string_view doc, size_t from, size_t* attributes = nullptr) {
  size_t found = 0;
  for (size_t i = from; i < doc.size(); ++i) {
    const char c = doc[i];
    if (!kTagStops[static_cast<unsigned char>(c)]) continue;
    if (c == '>') {
      if (attributes) *attributes += found;
      return i;
    }
    if (c == '=') {
      ++found;
      continue;
    }
    // A quote: its value ends at the same quote, whatever it holds.
    i = doc.find(c, i + 1);
    if (i == std::string_view::npos) break;
  }
  return std::string_view::npos;
}

}  // namespace

Error CheckXmlShape(std::string_view doc, const XmlShapeLimits& limits) {
  int depth = 0;
  size_t nodes = 0;
  size_t i = 0;
  while ((i = NextMarkup(doc, i)) != std::string_view::npos) {
    // The byte after '<' tells the kind of markup; most are start and end tags.
    const char kind = i + 1 < doc.size() ? doc[i + 1] : '\0';
    if (kind == '!') {
      std::string_view rest = doc.substr(i);
      if (rest.starts_with("<!--")) {
        i = SkipPast(doc, i + 4, "-->");
      } else if (rest.starts_with("<![CDATA[")) {
        i = SkipPast(doc, i + 9, "]]>");
      } else {
        // A declaration; one with an internal subset ends at "]>".
        size_t bracket = doc.find('[', i);
        size_t close = TagEnd(doc, i + 2);
        i = bracket < close ? SkipPast(doc, bracket, "]>") : close;
      }
    } else if (kind == '?') {
      i = SkipPast(doc, i + 2, "?>");
    } else if (kind == '/') {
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
