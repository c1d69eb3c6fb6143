// Reading the request body of `POST /state`.
#include <string_view>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "base/numbers.h"
#include "base/xml_reader.h"
#include "http/binding.h"
#include "json/read.h"
#include "services/state/controller/controller.h"

namespace tolldesk::state::controller {

namespace {

using domain::state::BoxContent;
using domain::state::Cash;
using domain::state::State;

// A report is a few hundred bytes; decoding costs several times a document's size, so larger
// ones are refused before that.
constexpr size_t kMaxDocumentBytes = 1 << 20;

// The text is copied into the result while `joined` still exists, because the view may point into
// that buffer.
std::string Text(const pugi::xml_node& node) {
  std::string joined;
  return std::string(base::XmlText(node, &joined));
}

// An integer as the devices write it: empty is zero, blanks around the digits are allowed, but
// blanks alone are no number.
base::Error ReadInt(std::string_view text, int64_t& out) {
  base::Result<int64_t> value = base::ParseInt(text, 64, base::kXmlNumber);
  // On a failed parse `out` keeps its earlier value, which the callers below rely on.
  if (!value) return value.error();
  out = *value;
  return {};
}

// The integer inside an element.
base::Error ReadInt(const pugi::xml_node& node, int64_t& out) {
  std::string joined;
  return ReadInt(base::XmlText(node, &joined), out);
}

base::Error ReadTime(const pugi::xml_node& node, base::Time& out) {
  std::string joined;
  auto time = base::Time::ParseRFC3339(base::XmlText(node, &joined));
  if (!time) return time.error();
  out = *time;
  return {};
}

base::Error ReadXml(const pugi::xml_node& node, BoxContent& out) {
  // Without the attribute the denomination stays as it was; an attribute that is present but empty
  // sets it to zero.
  if (auto attr = node.attribute("denomination"); attr) {
    if (base::Error err = ReadInt(attr.value(), out.denomination); err) return err;
  }
  for (const auto& child : node.children()) {
    // Text and comments between the elements are child nodes too and are passed over.
    if (child.type() != pugi::node_element) continue;
    std::string_view name = child.name();
    base::Error err;
    // The names exclude each other, so at most one read runs per child. Unknown elements are
    // ignored, and a repeated one overwrites the earlier value.
    if (name == "count") err = ReadInt(child, out.count);
    if (name == "amount") err = ReadInt(child, out.amount);
    if (err) return err;
  }
  return {};
}

base::Error ReadXml(const pugi::xml_node& node, Cash& out) {
  for (const auto& child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    std::string_view name = child.name();
    base::Error err;
    if (name == "full") err = ReadInt(child, out.full);
    // A second box is read into the same object: after one with count 5 and amount 50, another
    // holding just count 7 leaves 7 and 50.
    if (name == "box") err = ReadXml(child, out.box);
    if (name == "rolls") {
      for (const auto& roll : child.children("roll")) {
        BoxContent content;
        err = ReadXml(roll, content);
        // The roll is appended before its error is looked at. If the second of three rolls is bad,
        // `out.rolls` gains two entries, the second partly filled, and the third is not read.
        out.rolls.push_back(content);
        if (err) break;
      }
    }
    // The break above leaves just the loop over the rolls; this check is what ends the whole read.
    if (err) return err;
  }
  return {};
}

base::Error ReadXml(const pugi::xml_node& node, State& out) {
  for (const auto& child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    std::string_view name = child.name();
    base::Error err;
    if (name == "date") err = ReadTime(child, out.date);
    if (name == "error") out.error = Text(child);
    if (name == "summary") {
      // The code goes through a local so that a failed read leaves `out.summary` untouched.
      int64_t code = 0;
      err = ReadInt(child, code);
      if (!err) out.summary = static_cast<domain::state::Summary>(code);
    }
    if (name == "cash") err = ReadXml(child, out.cash);
    if (err) return err;
  }
  return {};
}

base::Error BindXml(std::string_view body, Message& out) {
  pugi::xml_document doc;
  pugi::xml_node root;
  // `root` is a handle into the tree that `doc` owns, so `doc` has to outlive the walk below.
  if (base::Error err = base::ParseXml(body, "message",
                                       {.max_bytes = kMaxDocumentBytes, .shape = {}}, doc, &root);
      err) {
    return err;
  }
  for (const auto& child : root.children()) {
    if (child.type() != pugi::node_element) continue;
    std::string_view name = child.name();
    if (name == "id") out.id = Text(child);
    if (name == "state") {
      if (base::Error err = ReadXml(child, out.state); err) return err;
    }
  }
  return {};
}

// No size limit is applied here; Bind checks the length before calling, while the XML path also
// passes the limit to its parser.
base::Error BindJson(std::string_view body, Message& out) {
  return json::DecodeJson(body, [&](const json::JsonValue& value) {
    return value.ReadObject("Message", [&](const json::JsonValue& f) -> base::Error {
      if (f.KeyIs("id")) return f.Read(out.id);
      if (f.KeyIs("State")) return domain::state::ReadJson(f, out.state);
      return {};
    });
  });
}

}  // namespace

// The checks run from cheap to costly: empty body, content type, size, then decoding. An empty or
// form body succeeds with `out` unchanged, so success does not mean that a message was read. After
// an error `out` may hold the fields read before it.
base::Error Bind(const http::Request& request, Message& out) {
  // A chunked body announces no length but still has to be read.
  if (request.content_length == 0 && request.body.empty()) return {};
  const http::BodyKind kind = http::KindOfBody(request.headers.Get("Content-Type"));
  // The record has no form fields: a form binds nothing.
  if (kind == http::BodyKind::kForm) return {};
  // This error is returned as it is, not wrapped as a bad request like the size and decoding
  // errors below.
  if (kind == http::BodyKind::kUnsupported) return http::ErrUnsupportedMediaType;
  base::Error err;
  // The limit is inclusive: a body of 1048576 bytes is decoded, one of 1048577 is refused.
  if (request.body.size() > kMaxDocumentBytes) {
    err = base::Error::New(fmt::format("document of {} bytes exceeds the limit of {} bytes",
                                       request.body.size(), kMaxDocumentBytes));
  } else {
    // Forms and unsupported types have returned by now, so whatever is not JSON is parsed as XML.
    err = kind == http::BodyKind::kJson ? BindJson(request.body, out) : BindXml(request.body, out);
  }
  return err ? http::BadRequest(err) : base::Error();
}

}  // namespace tolldesk::state::controller
