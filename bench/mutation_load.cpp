// Sends mutated partner and state documents to a running gateway and watches its resident size:
// what a burst of hostile or broken documents leaves behind in memory.
//
//   mutation_load --port PORT [--host 127.0.0.1] [--requests 20000] [--connections 64]
//                 [--seed 1] [--pid PID | --diagnostics HOST:PORT] [--examples examples]
//                 [--large-share 0.1] [--max-bytes 1048576] [--mutated-share 0.75] [--settle 5]
//                 [--cards FIRST-LAST] [--shapes none,repeat,deep,many,attributes,text]
//                 [--formats xml,json]
//
// The documents start from the examples (examples/parking_check.xml, park_info_pay.xml and
// state.json), each written as XML and as JSON and posted to /ParkingCheck, /ParkInfoPay or
// /state. A document is first reshaped (an element block repeated, elements nested deep, many
// small elements or attributes added, or a long text put into a field), then, for a share of them
// (--mutated-share), its bytes are mutated (bits flipped, bytes inserted, deleted or duplicated,
// the tail cut off). A share of
// the documents (--large-share) is grown to between 256 KiB and --max-bytes, the rest stays
// small. The partner documents keep the example's card, or with --cards take one of the cards
// FIRST to LAST (as scripts/bench writes them into the store), so that the payments that pass
// are spread over many sessions as in a day of the parking; each document's payments have UINs
// of their own. Most requests carry a Content-Length; some are sent with chunked transfer
// encoding, and some stop in the middle of their body and half-close the connection.
//
// Document i depends only on the seed and i, so a run sends the same documents whatever the
// number of connections. Each connection is a keep-alive connection of its own thread; one that
// the gateway closes is opened again.
//
// The resident size is read from /proc/PID/status (VmRSS) with --pid, otherwise from the
// gateway's diagnostics agent ("stats"): once before the load, every 100 ms during it (the peak
// is reported), and each second for --settle seconds after it, the last being "after". The
// report ends with lines "resident before|peak|after: <bytes> bytes" for scripts to read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>
#include <pugixml.hpp>

#include "base/json_writer.h"
#include "base/strings.h"

namespace {

using namespace std::string_view_literals;

// ---------------------------------------------------------------------------------------------
// Options

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  uint64_t requests = 20000;
  int connections = 64;
  uint64_t seed = 1;
  int pid = 0;
  std::string diagnostics = "127.0.0.1:6091";
  std::string examples = "examples";
  double large_share = 0.1;
  double mutated_share = 0.75;
  size_t max_bytes = 1 << 20;
  int settle_seconds = 5;
  uint64_t first_card = 0;  // 0: the example's card
  uint64_t last_card = 0;
  std::vector<std::string> shapes = {"none", "repeat", "deep", "many", "attributes", "text"};
  std::vector<std::string> formats = {"xml", "json"};
};

constexpr std::string_view kUsage =
    "usage: mutation_load --port PORT [--host 127.0.0.1] [--requests 20000] [--connections 64]\n"
    "                     [--seed 1] [--pid PID | --diagnostics HOST:PORT] [--examples DIR]\n"
    "                     [--large-share 0.1] [--max-bytes 1048576] [--mutated-share 0.75] "
    "[--settle 5]\n"
    "                     [--cards FIRST-LAST] [--shapes none,repeat,deep,many,attributes,text]\n"
    "                     [--formats xml,json]\n";

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    if (comma != 0) out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    std::string value;
    if (!name.starts_with("--")) return std::nullopt;
    name.erase(0, 2);
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.erase(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return std::nullopt;
    }
    char* end = nullptr;
    auto number = [&] { return std::strtoull(value.c_str(), &end, 10); };
    if (name == "host")
      o.host = value;
    else if (name == "port")
      o.port = static_cast<int>(number());
    else if (name == "requests")
      o.requests = number();
    else if (name == "connections")
      o.connections = static_cast<int>(number());
    else if (name == "seed")
      o.seed = number();
    else if (name == "pid")
      o.pid = static_cast<int>(number());
    else if (name == "diagnostics")
      o.diagnostics = value;
    else if (name == "examples")
      o.examples = value;
    else if (name == "large-share")
      o.large_share = std::strtod(value.c_str(), &end);
    else if (name == "max-bytes")
      o.max_bytes = number();
    else if (name == "mutated-share")
      o.mutated_share = std::strtod(value.c_str(), &end);
    else if (name == "settle")
      o.settle_seconds = static_cast<int>(number());
    else if (name == "shapes")
      o.shapes = SplitList(value);
    else if (name == "formats")
      o.formats = SplitList(value);
    else if (name == "cards") {
      o.first_card = std::strtoull(value.c_str(), &end, 10);
      o.last_card = *end == '-' ? std::strtoull(end + 1, &end, 10) : o.first_card;
    } else
      return std::nullopt;
    if (end != nullptr && *end != '\0') return std::nullopt;
  }
  if (o.port <= 0 || o.connections <= 0 || o.max_bytes < 4096 || o.shapes.empty() ||
      o.formats.empty() || o.large_share < 0 || o.large_share > 1 || o.mutated_share < 0 ||
      o.mutated_share > 1 || o.last_card < o.first_card) {
    return std::nullopt;
  }
  return o;
}

// ---------------------------------------------------------------------------------------------
// Deterministic randomness: the same draws on every machine and library, unlike the standard
// distributions.

class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // In [0, n); n > 0.
  uint64_t Below(uint64_t n) { return Next() % n; }
  // In [lo, hi].
  uint64_t Between(uint64_t lo, uint64_t hi) { return lo + Below(hi - lo + 1); }
  bool Chance(double p) { return static_cast<double>(Next() >> 11) * 0x1.0p-53 < p; }
  template <typename T>
  const T& Pick(const std::vector<T>& items) {
    return items[Below(items.size())];
  }

 private:
  uint64_t state_;
};

// ---------------------------------------------------------------------------------------------
// Documents as trees that can be written as XML or JSON.

struct Node {
  enum class Kind {
    kScalar,    // text, or a number in JSON
    kObject,    // element with child elements; a JSON object
    kList,      // element whose children are its items; a JSON array of objects
    kFragment,  // text already written in the document's format, put in verbatim
  };
  Kind kind = Kind::kObject;
  std::string name;
  std::string text;      // kScalar: the value; kFragment: the bytes
  bool number = false;   // kScalar: written bare in JSON
  bool escaped = false;  // kScalar: text is already escaped for its format
  std::vector<std::pair<std::string, std::string>> attributes;  // XML attributes, JSON keys
  std::vector<Node> children;
};

Node Scalar(std::string name, std::string text, bool number) {
  Node n;
  n.kind = Node::Kind::kScalar;
  n.name = std::move(name);
  n.text = std::move(text);
  n.number = number;
  return n;
}

Node Fragment(std::string text) {
  Node n;
  n.kind = Node::Kind::kFragment;
  n.text = std::move(text);
  return n;
}

enum class Format { kXml, kJson };

// The JSON form of the partner requests names a few fields differently from the XML elements
// and wants numbers where XML has texts of digits; other names match without regard to case.
const std::map<std::string, std::string, std::less<>> kJsonNames = {{"CardNum", "Card"}};
const std::vector<std::string> kNumericFields = {"RecordVersion", "NumRequest", "Amount", "PlaceId",
                                                 "PlaceOwnerId"};

void EscapeXml(std::string_view text, std::string& out) {
  for (char c : text) {
    if (c == '<')
      out += "&lt;";
    else if (c == '&')
      out += "&amp;";
    else if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
}

bool IsNumber(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void WriteXml(const Node& n, std::string& out) {
  if (n.kind == Node::Kind::kFragment) {
    out += n.text;
    return;
  }
  out += '<';
  out += n.name;
  for (const auto& [key, value] : n.attributes) {
    out += ' ';
    out += key;
    out += "=\"";
    EscapeXml(value, out);
    out += '"';
  }
  out += '>';
  if (n.kind == Node::Kind::kScalar) {
    if (n.escaped)
      out += n.text;
    else
      EscapeXml(n.text, out);
  }
  for (const Node& child : n.children) WriteXml(child, out);
  out += "</";
  out += n.name;
  out += '>';
}

void WriteJsonValue(const Node& n, std::string& out);

void WriteJsonMembers(const Node& n, std::string& out) {
  bool first = true;
  auto separate = [&] {
    if (!first) out += ',';
    first = false;
  };
  for (const auto& [key, value] : n.attributes) {
    separate();
    base::AppendJsonString(out, key);
    out += ':';
    if (IsNumber(value))
      out += value;
    else
      base::AppendJsonString(out, value);
  }
  for (const Node& child : n.children) {
    if (child.kind == Node::Kind::kFragment && child.text.empty()) continue;
    separate();
    if (child.kind != Node::Kind::kFragment) {
      const auto renamed = kJsonNames.find(child.name);
      base::AppendJsonString(out, renamed == kJsonNames.end() ? child.name : renamed->second);
      out += ':';
    }
    WriteJsonValue(child, out);
  }
}

void WriteJsonValue(const Node& n, std::string& out) {
  switch (n.kind) {
    case Node::Kind::kFragment: out += n.text; break;
    case Node::Kind::kScalar:
      if (n.number || n.escaped) {
        if (n.escaped) out += '"';
        out += n.text;
        if (n.escaped) out += '"';
      } else {
        base::AppendJsonString(out, n.text);
      }
      break;
    case Node::Kind::kObject:
      out += '{';
      WriteJsonMembers(n, out);
      out += '}';
      break;
    case Node::Kind::kList:
      out += '[';
      for (size_t i = 0; i < n.children.size(); ++i) {
        if (i > 0) out += ',';
        if (n.children[i].kind == Node::Kind::kFragment) {
          out += n.children[i].text;
        } else {
          out += '{';
          WriteJsonMembers(n.children[i], out);
          out += '}';
        }
      }
      out += ']';
      break;
  }
}

std::string Write(const Node& root, Format format, bool declaration) {
  std::string out;
  if (format == Format::kXml) {
    if (declaration) out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    WriteXml(root, out);
  } else {
    WriteJsonValue(root, out);
  }
  return out;
}

Node FromXml(const pugi::xml_node& element) {
  Node n;
  n.name = element.name();
  for (const auto& attribute : element.attributes()) {
    n.attributes.emplace_back(attribute.name(), attribute.value());
  }
  std::vector<pugi::xml_node> elements;
  for (const auto& child : element.children()) {
    if (child.type() == pugi::node_element) elements.push_back(child);
  }
  if (elements.empty()) {
    n.kind = Node::Kind::kScalar;
    n.text = element.text().get();
    n.number =
        std::find(kNumericFields.begin(), kNumericFields.end(), n.name) != kNumericFields.end();
    return n;
  }
  // "Payments" holding "Payment" elements is a list.
  const std::string item = n.name.substr(0, n.name.size() - 1);
  const bool list = n.name.ends_with('s') &&
                    std::all_of(elements.begin(), elements.end(),
                                [&](const pugi::xml_node& e) { return item == e.name(); });
  n.kind = list ? Node::Kind::kList : Node::Kind::kObject;
  for (const auto& child : elements) n.children.push_back(FromXml(child));
  return n;
}

// A state report key that the XML form carries as an attribute.
bool IsXmlAttribute(std::string_view key) { return key == "denomination"; }

Node FromJson(std::string name, simdjson::dom::element value) {
  Node n;
  n.name = std::move(name);
  simdjson::dom::object object;
  simdjson::dom::array array;
  std::string_view text;
  if (value.get(object) == simdjson::SUCCESS) {
    for (auto [key, field] : object) {
      if (IsXmlAttribute(key) && !field.is_object() && !field.is_array()) {
        n.attributes.emplace_back(std::string(key), simdjson::to_string(field));
      } else {
        n.children.push_back(FromJson(std::string(key), field));
      }
    }
  } else if (value.get(array) == simdjson::SUCCESS) {
    n.kind = Node::Kind::kList;
    for (simdjson::dom::element item : array)
      n.children.push_back(FromJson(n.name.substr(0, n.name.size() - 1), item));
  } else if (value.get(text) == simdjson::SUCCESS) {
    n = Scalar(n.name, std::string(text), false);
  } else {
    n = Scalar(n.name, simdjson::to_string(value), true);
  }
  return n;
}

std::string ReadFileOrDie(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "mutation_load: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Node LoadXmlExample(const std::string& path) {
  const std::string text = ReadFileOrDie(path);
  pugi::xml_document doc;
  if (!doc.load_buffer(text.data(), text.size())) {
    std::fprintf(stderr, "mutation_load: %s is not XML\n", path.c_str());
    std::exit(1);
  }
  return FromXml(doc.document_element());
}

// The state report of the example, named "message" as its XML form is, with a roll of coins
// beside the box when the example has none, so that it has a list to repeat.
Node LoadStateExample(const std::string& path) {
  const simdjson::padded_string text(ReadFileOrDie(path));
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(text).get(root) != simdjson::SUCCESS || !root.is_object()) {
    std::fprintf(stderr, "mutation_load: %s is not a JSON object\n", path.c_str());
    std::exit(1);
  }
  Node n = FromJson("message", root);
  for (Node& child : n.children) {
    if (child.name != "state") continue;
    for (Node& field : child.children) {
      if (field.name != "cash" || field.kind != Node::Kind::kObject) continue;
      const bool has_rolls = std::any_of(field.children.begin(), field.children.end(),
                                         [](const Node& f) { return f.name == "rolls"; });
      if (has_rolls) continue;
      Node roll;
      roll.name = "roll";
      roll.attributes.emplace_back("denomination", "10");
      roll.children.push_back(Scalar("count", "120", true));
      roll.children.push_back(Scalar("amount", "1200", true));
      Node rolls;
      rolls.kind = Node::Kind::kList;
      rolls.name = "rolls";
      rolls.children.push_back(std::move(roll));
      field.children.push_back(std::move(rolls));
    }
  }
  return n;
}

// ---------------------------------------------------------------------------------------------
// The mutated documents.

struct Document {
  std::string path;
  std::string content_type;
  std::string body;
  std::string shape;
  bool chunked = false;
  // Bytes of the body sent before the connection is half-closed; the whole body when npos.
  size_t truncate_at = std::string::npos;
};

class Generator {
 public:
  Generator(const Options& options, Node check, Node pay, Node state)
      : options_(options), bases_{std::move(check), std::move(pay), std::move(state)} {}

  Document Make(uint64_t index) const {
    Rng rng(options_.seed * 0x100000001b3ULL ^ (index + 1) * 0x9e3779b97f4a7c15ULL);
    Document d;
    static constexpr std::array<std::string_view, 3> kPaths = {"/ParkingCheck", "/ParkInfoPay",
                                                               "/state"};
    const size_t base = rng.Below(kPaths.size());
    d.path = kPaths[base];
    const Format format = rng.Pick(options_.formats) == "xml" ? Format::kXml : Format::kJson;
    d.content_type = format == Format::kJson ? "application/json"
                     : rng.Chance(0.2)       ? "text/xml; charset=UTF-8"
                                             : "application/xml";
    Node root = bases_[base];
    if (options_.first_card > 0 && base < 2) {
      const std::string card = std::to_string(rng.Between(options_.first_card, options_.last_card));
      for (Node& field : root.children) {
        if (field.name == "CardId") field.text = card;
      }
    }
    // A payment of its own for each document, so that whether one is taken does not depend on
    // which document with the same payment came first.
    std::vector<Node*> uins;
    Collect(root, uins, [](const Node& n) { return n.name == "Uin"; });
    for (Node* uin : uins) uin->text = fmt::format("{}-{}", uin->text, index);

    const bool large = rng.Chance(options_.large_share);
    const size_t target =
        large ? rng.Between(256 << 10, options_.max_bytes) : rng.Between(64, 16 << 10);
    d.shape = rng.Pick(options_.shapes);
    const size_t before = Write(root, format, false).size();
    Reshape(rng, format, d.shape, target > before ? target - before : 0, root);
    d.body = Write(root, format, format == Format::kXml && rng.Chance(0.5));

    if (rng.Chance(options_.mutated_share)) MutateBytes(rng, d.body);
    if (d.body.size() > options_.max_bytes) d.body.resize(options_.max_bytes);

    d.chunked = rng.Chance(0.15);
    if (rng.Chance(0.04)) d.truncate_at = d.body.empty() ? 0 : rng.Below(d.body.size());
    return d;
  }

 private:
  // Grows the document by about `room` bytes in the way `shape` names.
  static void Reshape(Rng& rng, Format format, const std::string& shape, size_t room, Node& root) {
    if (shape == "repeat") return Repeat(rng, format, room, root);
    if (shape == "deep") return Nest(rng, format, room, root);
    if (shape == "many") return Many(rng, format, room, root);
    if (shape == "attributes") return Attributes(rng, room, root);
    if (shape == "text") return LongText(rng, format, room, root);
  }

  static void Collect(Node& n, std::vector<Node*>& out, bool (*want)(const Node&)) {
    if (want(n)) out.push_back(&n);
    for (Node& child : n.children) Collect(child, out, want);
  }

  // An element with child elements, where more children or members can go.
  static Node& SomeObject(Rng& rng, Node& root) {
    std::vector<Node*> objects;
    Collect(root, objects, [](const Node& n) { return n.kind == Node::Kind::kObject; });
    return *rng.Pick(objects);
  }

  // Copies of an element block beside it: more payments, rolls, fields given twice.
  static void Repeat(Rng& rng, Format format, size_t room, Node& root) {
    std::vector<Node*> parents;
    Collect(root, parents,
            [](const Node& n) { return !n.children.empty() && n.kind != Node::Kind::kFragment; });
    Node& parent = *rng.Pick(parents);
    const Node block = parent.children[rng.Below(parent.children.size())];
    const size_t size = std::max<size_t>(Write(block, format, false).size(), 1);
    for (size_t n = room / size + 1; n > 0; --n) parent.children.push_back(block);
  }

  // Elements nested inside each other, closed or (in one case of four) left open.
  static void Nest(Rng& rng, Format format, size_t room, Node& root) {
    const bool closed = rng.Chance(0.75);
    std::string fragment;
    if (format == Format::kXml) {
      const std::string name = rng.Chance(0.5) ? "d" : "Payment";
      const std::string open = "<" + name + ">";
      const std::string close = "</" + name + ">";
      const size_t levels = std::max<size_t>(room / (open.size() + close.size()), 1);
      fragment.reserve(levels * (open.size() + close.size()));
      for (size_t i = 0; i < levels; ++i) fragment += open;
      if (closed)
        for (size_t i = 0; i < levels; ++i) fragment += close;
    } else {
      const bool arrays = rng.Chance(0.5);
      const size_t levels = std::max<size_t>(room / (arrays ? 2 : 7), 1);
      fragment = "\"d\":";
      for (size_t i = 0; i < levels; ++i) fragment += arrays ? "[" : "{\"d\":";
      fragment += "1";
      if (closed)
        for (size_t i = 0; i < levels; ++i) fragment += arrays ? "]" : "}";
    }
    SomeObject(rng, root).children.push_back(Fragment(std::move(fragment)));
  }

  // Many small elements, or many members of an object.
  static void Many(Rng& rng, Format format, size_t room, Node& root) {
    std::string one;
    if (format == Format::kXml) {
      static const std::vector<std::string> kElements = {"<x/>", "<Amount>1</Amount>", "<a></a>",
                                                         "<Payment/>"};
      one = rng.Pick(kElements);
    } else {
      static const std::vector<std::string> kMembers = {"\"x\":1,", "\"Amount\":1,", "\"a\":{},",
                                                        "\"l\":[0,0,0,0],"};
      one = rng.Pick(kMembers);
    }
    std::string fragment;
    const size_t count = std::max<size_t>(room / one.size(), 1);
    fragment.reserve(count * one.size());
    for (size_t i = 0; i < count; ++i) fragment += one;
    if (format == Format::kJson) fragment.pop_back();  // the last comma
    SomeObject(rng, root).children.push_back(Fragment(std::move(fragment)));
  }

  // Many attributes on one element; in JSON, many keys of one object.
  static void Attributes(Rng& rng, size_t room, Node& root) {
    Node& target = SomeObject(rng, root);
    for (size_t used = 0, i = 0; used < room; ++i) {
      std::string key = fmt::format("a{}", i);
      used += key.size() + 6;
      target.attributes.emplace_back(std::move(key), "1");
    }
  }

  // One field's text made long, with escapes, references and multi-byte characters in it.
  static void LongText(Rng& rng, Format format, size_t room, Node& root) {
    std::vector<Node*> fields;
    Collect(root, fields, [](const Node& n) { return n.kind == Node::Kind::kScalar; });
    Node& field = *rng.Pick(fields);
    static const std::vector<std::string> kXmlPieces = {"abcdefgh", "0042",     "&amp;", "&#233;",
                                                        "&lt;",     "\xc3\xa9", " ",     "&#x41;"};
    static const std::vector<std::string> kJsonPieces = {"abcdefgh", "0042",     "\\n", "\\u00e9",
                                                         "\\\"",     "\xc3\xa9", " ",   "\\\\"};
    const auto& pieces = format == Format::kXml ? kXmlPieces : kJsonPieces;
    std::string text;
    text.reserve(room + 16);
    while (text.size() < room) text += rng.Pick(pieces);
    if (format == Format::kXml && rng.Chance(0.2)) text = "<![CDATA[" + text + "]]>";
    field.text = std::move(text);
    field.escaped = true;
    field.number = false;
  }

  // A few byte-level changes at random places.
  static void MutateBytes(Rng& rng, std::string& body) {
    static constexpr std::string_view kSpecial = "<>&\"'{}[]:,/\\=; \n\x00\xff\xc3"sv;
    auto some_byte = [&] {
      return rng.Chance(0.5) ? kSpecial[rng.Below(kSpecial.size())]
                             : static_cast<char>(rng.Below(256));
    };
    for (uint64_t n = rng.Between(1, 8); n > 0; --n) {
      const size_t at = body.empty() ? 0 : rng.Below(body.size());
      switch (rng.Below(10)) {
        case 0:
        case 1:
        case 2:  // a flipped bit
          if (!body.empty()) body[at] = static_cast<char>(body[at] ^ (1 << rng.Below(8)));
          break;
        case 3:
        case 4:  // inserted bytes
          for (uint64_t k = rng.Between(1, 16); k > 0; --k)
            body.insert(body.begin() + static_cast<ptrdiff_t>(at), some_byte());
          break;
        case 5:
        case 6:  // deleted bytes
          body.erase(at, rng.Between(1, 16));
          break;
        case 7:
        case 8: {  // a span copied to another place
          const std::string span = body.substr(at, rng.Between(1, 64));
          body.insert(body.empty() ? 0 : rng.Below(body.size()), span);
          break;
        }
        default:  // the tail cut off
          body.resize(at);
          break;
      }
    }
  }

  const Options& options_;
  std::array<Node, 3> bases_;
};

// ---------------------------------------------------------------------------------------------
// HTTP over plain blocking sockets: one thread per connection is enough to keep the gateway
// busy, and keeps the client's own code out of the way.

int Dial(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Longer than anything the gateway takes to answer, shorter than its read timeout.
  timeval timeout{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// How a request ended: answered, the connection closed before any byte of an answer, the wait
// for the answer timed out, or the connection broke in the middle of one.
enum class Outcome { kAnswered, kNoAnswer, kTimeout, kBroken };

struct Answer {
  Outcome outcome = Outcome::kBroken;
  int status = 0;
  bool close = false;  // the connection cannot carry another request
};

// Reads the responses of one connection, keeping bytes read ahead for the next one.
class ResponseReader {
 public:
  explicit ResponseReader(int fd) : fd_(fd) {}

  Answer Read() {
    Answer answer;
    size_t header_end;
    while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (const Io io = Fill(); io != Io::kData) {
        answer.outcome = io == Io::kTimeout ? Outcome::kTimeout
                         : buffer_.empty()  ? Outcome::kNoAnswer
                                            : Outcome::kBroken;
        return answer;
      }
    }
    const std::string_view header(buffer_.data(), header_end);
    if (!header.starts_with("HTTP/1.") || header.size() < 12) return answer;
    answer.status = std::atoi(std::string(header.substr(9, 3)).c_str());
    std::optional<size_t> length;
    bool chunked = false;
    for (size_t at = header.find("\r\n"); at != std::string_view::npos && at < header.size();) {
      at += 2;
      const size_t end = std::min(header.find("\r\n", at), header.size());
      const std::string line = base::ToLower(header.substr(at, end - at));
      if (line.starts_with("content-length:"))
        length = std::strtoull(line.c_str() + 15, nullptr, 10);
      if (line.starts_with("transfer-encoding:") && line.find("chunked") != std::string::npos)
        chunked = true;
      if (line.starts_with("connection:") && line.find("close") != std::string::npos)
        answer.close = true;
      at = end;
    }
    buffer_.erase(0, header_end + 4);
    bool whole = true;
    if (chunked) {
      whole = SkipChunked();
    } else if (length) {
      whole = Skip(*length);
    } else {
      // The body runs to the end of the connection.
      while (Fill() == Io::kData) buffer_.clear();
      answer.close = true;
    }
    answer.outcome = whole ? Outcome::kAnswered : Outcome::kBroken;
    if (!whole) answer.close = true;
    return answer;
  }

 private:
  enum class Io { kData, kTimeout, kClosed };

  Io Fill() {
    char chunk[64 << 10];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buffer_.append(chunk, static_cast<size_t>(n));
        return Io::kData;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Io::kTimeout;
      return Io::kClosed;
    }
  }

  bool Skip(size_t n) {
    while (buffer_.size() < n) {
      n -= buffer_.size();
      buffer_.clear();
      if (Fill() != Io::kData) return false;
    }
    buffer_.erase(0, n);
    return true;
  }

  bool SkipChunked() {
    for (;;) {
      size_t eol;
      while ((eol = buffer_.find("\r\n")) == std::string::npos) {
        if (Fill() != Io::kData) return false;
      }
      const size_t size = std::strtoull(buffer_.c_str(), nullptr, 16);
      buffer_.erase(0, eol + 2);
      if (!Skip(size + 2)) return false;
      if (size == 0) return true;  // the gateway sends no trailer fields
    }
  }

  int fd_;
  std::string buffer_;
};

std::string RequestHead(const Options& options, const Document& d) {
  std::string head = fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}:{}\r\nUser-Agent: mutation_load\r\nContent-Type: {}\r\n",
      d.path, options.host, options.port, d.content_type);
  head += d.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                    : fmt::format("Content-Length: {}\r\n", d.body.size());
  head += "\r\n";
  return head;
}

// Sends the head and body of `d`; false when the gateway stopped taking them (it may still have
// answered). A truncated document is half-closed after its last byte.
bool SendDocument(int fd, const Options& options, const Document& d, Rng& rng) {
  const size_t end = std::min(d.truncate_at, d.body.size());
  if (!d.chunked)
    return SendAll(fd, RequestHead(options, d)) &&
           SendAll(fd, std::string_view(d.body).substr(0, end));
  std::string out = RequestHead(options, d);
  size_t at = 0;
  while (at < d.body.size()) {
    const size_t size = std::min<size_t>(rng.Between(1, 64 << 10), d.body.size() - at);
    out += fmt::format("{:x}\r\n", size);
    if (at + size > end) {
      out.append(d.body, at, end - at);
      return SendAll(fd, out);
    }
    out.append(d.body, at, size);
    out += "\r\n";
    at += size;
    if (out.size() >= (256 << 10)) {
      if (!SendAll(fd, out)) return false;
      out.clear();
    }
  }
  out += "0\r\n\r\n";
  return SendAll(fd, out);
}

// ---------------------------------------------------------------------------------------------
// Counters of the run.

struct Counters {
  std::atomic<uint64_t> sent{0};
  std::array<std::atomic<uint64_t>, 6> by_class{};  // index: status / 100
  std::atomic<uint64_t> no_answer{0};
  std::atomic<uint64_t> no_answer_truncated{0};
  std::atomic<uint64_t> connect_errors{0};
  std::atomic<uint64_t> timeouts{0};
  std::atomic<uint64_t> broken{0};
  std::atomic<uint64_t> chunked{0};
  std::atomic<uint64_t> truncated{0};
  std::atomic<uint64_t> large{0};
  std::atomic<uint64_t> body_bytes{0};
  std::mutex shapes_mu;
  std::map<std::string, uint64_t> shapes;  // guarded by shapes_mu
};

void RunConnection(const Options& options, const Generator& generator, std::atomic<uint64_t>& next,
                   Counters& c) {
  int fd = -1;
  std::optional<ResponseReader> reader;
  for (uint64_t i; (i = next.fetch_add(1)) < options.requests;) {
    const Document d = generator.Make(i);
    if (fd < 0) {
      fd = Dial(options.host, options.port);
      if (fd < 0) {
        c.connect_errors.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      reader.emplace(fd);
    }
    const bool truncated = d.truncate_at != std::string::npos;
    Rng chunks(options.seed ^ (i << 20));
    const bool sent_all = SendDocument(fd, options, d, chunks);
    if (sent_all && truncated) ::shutdown(fd, SHUT_WR);
    c.sent.fetch_add(1);
    c.body_bytes.fetch_add(d.body.size());
    if (d.chunked) c.chunked.fetch_add(1);
    if (truncated) c.truncated.fetch_add(1);
    if (d.body.size() >= (256 << 10)) c.large.fetch_add(1);
    {
      std::lock_guard lock(c.shapes_mu);
      ++c.shapes[d.shape];
    }
    const Answer answer = reader->Read();
    switch (answer.outcome) {
      case Outcome::kAnswered:
        c.by_class[std::clamp(answer.status / 100, 0, 5)].fetch_add(1);
        break;
      case Outcome::kNoAnswer:
        (truncated ? c.no_answer_truncated : c.no_answer).fetch_add(1);
        break;
      case Outcome::kTimeout: c.timeouts.fetch_add(1); break;
      case Outcome::kBroken: c.broken.fetch_add(1); break;
    }
    if (answer.outcome != Outcome::kAnswered || answer.close || truncated || !sent_all) {
      ::close(fd);
      fd = -1;
      reader.reset();
    }
  }
  if (fd >= 0) ::close(fd);
}

// ---------------------------------------------------------------------------------------------
// The gateway's resident size.

struct Sample {
  uint64_t resident_bytes = 0;
  uint64_t threads = 0;
};

// "Key:   value" of a /proc status file or "key: value" of the diagnostics agent's answer.
std::optional<uint64_t> Field(std::string_view text, std::string_view key) {
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    if (line.starts_with(key))
      return std::strtoull(std::string(line.substr(key.size())).c_str(), nullptr, 10);
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<Sample> SampleProc(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string status = ss.str();
  const auto rss_kb = Field(status, "VmRSS:");
  const auto threads = Field(status, "Threads:");
  if (!rss_kb) return std::nullopt;
  return Sample{*rss_kb * 1024, threads.value_or(0)};
}

std::optional<Sample> SampleAgent(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const int fd = Dial(address.substr(0, colon), std::atoi(address.c_str() + colon + 1));
  if (fd < 0) return std::nullopt;
  std::string answer;
  if (SendAll(fd, "stats\n")) {
    char chunk[4096];
    // The answer ends with an empty line.
    while (answer.find("\n\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      answer.append(chunk, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  const auto rss = Field(answer, "resident memory:");
  const auto threads = Field(answer, "threads:");
  if (!rss) return std::nullopt;
  return Sample{*rss, threads.value_or(0)};
}

std::string Mb(uint64_t bytes) {
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> parsed = ParseOptions(argc, argv);
  if (!parsed) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  const Options& options = *parsed;
  const Generator generator(options, LoadXmlExample(options.examples + "/parking_check.xml"),
                            LoadXmlExample(options.examples + "/park_info_pay.xml"),
                            LoadStateExample(options.examples + "/state.json"));
  auto sample = [&]() -> std::optional<Sample> {
    return options.pid > 0 ? SampleProc(options.pid) : SampleAgent(options.diagnostics);
  };
  const std::string source = options.pid > 0 ? fmt::format("/proc/{}/status", options.pid)
                                             : "the diagnostics agent at " + options.diagnostics;

  const std::optional<Sample> before = sample();
  if (!before) {
    std::fprintf(stderr, "mutation_load: no resident size from %s\n", source.c_str());
    return 1;
  }

  Counters counters;
  std::atomic<uint64_t> next{0};
  std::atomic<bool> done{false};
  Sample peak = *before;
  std::thread sampler([&] {
    while (!done.load()) {
      if (auto s = sample()) {
        peak.resident_bytes = std::max(peak.resident_bytes, s->resident_bytes);
        peak.threads = std::max(peak.threads, s->threads);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> connections;
  for (int i = 0; i < options.connections; ++i) {
    connections.emplace_back([&] { RunConnection(options, generator, next, counters); });
  }
  for (std::thread& t : connections) t.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  done = true;
  sampler.join();

  std::vector<Sample> settling;
  for (int s = 0; s < options.settle_seconds; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (auto sampled = sample()) settling.push_back(*sampled);
  }
  const Sample after = settling.empty() ? sample().value_or(Sample{}) : settling.back();

  const auto& c = counters;
  std::string shapes;
  for (const auto& [shape, count] : c.shapes)
    shapes += fmt::format("{}{} {}", shapes.empty() ? "" : ", ", shape, count);
  fmt::print("documents sent: {} over {} connections in {:.1f} s ({:.0f}/s), {:.1f} MB of bodies\n",
             c.sent.load(), options.connections, elapsed,
             static_cast<double>(c.sent.load()) / elapsed,
             static_cast<double>(c.body_bytes.load()) / 1e6);
  fmt::print("  shapes: {}\n", shapes);
  fmt::print("  large (256 KiB or more): {}, chunked: {}, truncated: {}\n", c.large.load(),
             c.chunked.load(), c.truncated.load());
  fmt::print("answers: 1xx {}, 2xx {}, 3xx {}, 4xx {}, 5xx {}, other {}\n", c.by_class[1].load(),
             c.by_class[2].load(), c.by_class[3].load(), c.by_class[4].load(), c.by_class[5].load(),
             c.by_class[0].load());
  fmt::print("closed without an answer: {} truncated (expected), {} others\n",
             c.no_answer_truncated.load(), c.no_answer.load());
  fmt::print("errors: connect {}, timeout {}, broken connection {}\n", c.connect_errors.load(),
             c.timeouts.load(), c.broken.load());
  std::string series;
  for (const Sample& s : settling)
    series += fmt::format(" {:.1f}", static_cast<double>(s.resident_bytes) / 1e6);
  fmt::print("resident size, from {}:\n", source);
  fmt::print("  before {}, peak {}, after {} ({} s after the load); threads {} / {} / {}\n",
             Mb(before->resident_bytes), Mb(peak.resident_bytes), Mb(after.resident_bytes),
             options.settle_seconds, before->threads, peak.threads, after.threads);
  fmt::print("  each second after the load (MB):{}\n", series);
  fmt::print("resident before: {} bytes\nresident peak: {} bytes\nresident after: {} bytes\n",
             before->resident_bytes, peak.resident_bytes, after.resident_bytes);
  const uint64_t errors = c.connect_errors.load() + c.timeouts.load() + c.broken.load();
  return errors == 0 ? 0 : 1;
}
