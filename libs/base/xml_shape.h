// A check of an XML document's shape before any tree is built from it: how deep its elements
// nest and how many elements and attributes there are. A parser that builds a tree spends
// memory in proportion to the nodes it meets, so bytes from outside are measured first, in one
// pass that allocates nothing.
//
// The scan is not a parser: it skips comments, CDATA sections, processing instructions and
// declarations, reads quoted attribute values whole, and counts start tags, end tags and the
// attributes of start tags (an '=' outside quotes). It
// never accepts a document; a document it passes may still be malformed, which the parser
// afterwards reports.
//
// Thread-safety: a pure function.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace base {

struct XmlShapeLimits {
  int max_depth = 32;        // the root element is at depth 1
  size_t max_nodes = 20000;  // elements and attributes together
};

// Fails with "xml: elements nested deeper than N levels" or "xml: more than N elements and
// attributes".
Error CheckXmlShape(std::string_view document, const XmlShapeLimits& limits = {});

}  // namespace base
