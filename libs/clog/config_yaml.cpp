/*
 * Turns a YAML node into a Config one key at a time, starting from the defaults the struct itself
 * sets. A lookup through Get treats an absent key and a null one alike; a present value is then
 * converted, and the first failure ends the decoding. The caller thus gets either a whole Config
 * or one error, the first in the order the keys are read here, not in the order of the document.
 * The two nested sections have decoders of their own, which put the section before the key in
 * their errors, as in "loki.batchsize".
 */
#include "clog/config_yaml.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/strings.h"

namespace clog {
namespace {

// yaml-cpp counts lines from 0, hence the 1 added. An empty key stands for the section itself and
// drops the dot: "of logger" rather than "of logger.level".
base::Error Bad(const YAML::Node& node, std::string_view key, std::string_view want) {
  std::string value =
      node.IsScalar() ? base::Quote(node.Scalar()) : std::string("a non-scalar value");
  return base::Error::New(fmt::format("yaml: line {}: cannot decode {} into {} of logger{}{}",
                                      node.Mark().line + 1, value, want, key.empty() ? "" : ".",
                                      key));
}

// yaml-cpp reports a failed conversion by throwing; every conversion goes through here so that
// none escapes.
template <typename T>
base::Result<T> Scalar(const YAML::Node& node, std::string_view key, std::string_view want) {
  if (!node.IsScalar()) return base::Fail(Bad(node, key, want));
  try {
    return node.as<T>();
  } catch (const YAML::Exception&) {
    // The exception's own text is dropped, so that "abc" given for an int is reported with the key
    // and the kind wanted.
    return base::Fail(Bad(node, key, want));
  }
}

// Scalars are taken as they are written, without conversion: `port: 8080` gives "8080" and `on:
// true` gives "true".
base::Result<std::map<std::string, std::string>> TextMap(const YAML::Node& node,
                                                         std::string_view key) {
  std::map<std::string, std::string> out;
  if (node.IsNull()) return out;
  if (!node.IsMap()) return base::Fail(Bad(node, key, "a map of texts"));
  for (const auto& pair : node) {
    if (!pair.first.IsScalar()) return base::Fail(Bad(pair.first, key, "a text key"));
    if (pair.second.IsNull()) {
      // A key without a value is kept, with an empty text, not left out.
      out[pair.first.Scalar()] = "";
    } else if (pair.second.IsScalar()) {
      out[pair.first.Scalar()] = pair.second.Scalar();
    } else {
      return base::Fail(Bad(pair.second, key, "a text"));
    }
  }
  return out;
}

// The section's keys as they are present and not null.
std::optional<YAML::Node> Get(const YAML::Node& map, const char* key) {
  // Subscripting a const node adds nothing to it; an absent key gives an invalid node. That is
  // tested first, because IsNull throws on such a node. `map` must be a map, since yaml-cpp throws
  // when a scalar is subscripted; the decoders check this before their first Get.
  YAML::Node value = map[key];
  if (!value || value.IsNull()) return std::nullopt;
  return value;
}

base::Result<GraylogConfig> DecodeGraylog(const YAML::Node& node) {
  if (!node.IsMap()) return base::Fail(Bad(node, "graylog", "a map"));
  GraylogConfig out;
  if (auto v = Get(node, "connect")) {
    auto text = Scalar<std::string>(*v, "graylog.connect", "a text");
    if (!text) return base::Fail(text.error());
    out.connect = *text;
  }
  if (auto v = Get(node, "fields")) {
    auto fields = TextMap(*v, "graylog.fields");
    if (!fields) return base::Fail(fields.error());
    out.fields = std::move(*fields);
  }
  return out;
}

base::Result<LokiConfig> DecodeLoki(const YAML::Node& node) {
  if (!node.IsMap()) return base::Fail(Bad(node, "loki", "a map"));
  LokiConfig out;
  if (auto v = Get(node, "connect")) {
    auto text = Scalar<std::string>(*v, "loki.connect", "a text");
    if (!text) return base::Fail(text.error());
    out.connect = *text;
  }
  if (auto v = Get(node, "batchwait")) {
    if (!v->IsScalar()) return base::Fail(Bad(*v, "loki.batchwait", "a duration"));
    auto wait = base::ParseDuration(v->Scalar());
    // ParseDuration is not told the key, so its error is wrapped with it here.
    if (!wait) return base::Fail(base::Error::Wrap("yaml: logger.loki.batchwait", wait.error()));
    out.batch_wait = *wait;
  }
  if (auto v = Get(node, "batchsize")) {
    auto size = Scalar<int>(*v, "loki.batchsize", "an integer");
    if (!size) return base::Fail(size.error());
    out.batch_size = *size;
  }
  if (auto v = Get(node, "labels")) {
    auto labels = TextMap(*v, "loki.labels");
    if (!labels) return base::Fail(labels.error());
    out.labels = std::move(*labels);
  }
  return out;
}

}  // namespace

base::Result<Config> DecodeConfig(const YAML::Node& node) {
  Config out;
  if (!node || node.IsNull()) return out;
  if (!node.IsMap()) return base::Fail(Bad(node, "", "a map"));

  if (auto v = Get(node, "level")) {
    if (!v->IsScalar()) return base::Fail(Bad(*v, "level", "a level name"));
    // The level goes on as text, so `level: 4` arrives as "4" and fails; it is not read as the
    // enum value 4.
    auto level = ParseLevel(v->Scalar());
    if (!level) return base::Fail(level.error());
    out.level = *level;
  }
  if (auto v = Get(node, "disabletimestamp")) {
    auto flag = Scalar<bool>(*v, "disabletimestamp", "a flag");
    if (!flag) return base::Fail(flag.error());
    out.disable_timestamp = *flag;
  }
  if (auto v = Get(node, "formatter")) {
    auto n = Scalar<int>(*v, "formatter", "an integer");
    if (!n) return base::Fail(n.error());
    out.formatter = *n;
  }
  if (auto v = Get(node, "output")) {
    auto n = Scalar<int>(*v, "output", "an integer");
    if (!n) return base::Fail(n.error());
    out.output = *n;
  }
  if (auto v = Get(node, "reportcaller")) {
    auto flag = Scalar<bool>(*v, "reportcaller", "a flag");
    if (!flag) return base::Fail(flag.error());
    out.report_caller = *flag;
  }
  if (auto v = Get(node, "fields")) {
    auto fields = TextMap(*v, "fields");
    if (!fields) return base::Fail(fields.error());
    out.fields = std::move(*fields);
  }
  // `graylog:` with nothing after it leaves the optional empty, while `graylog: {}` sets it to a
  // config with an empty connect. The same holds for loki.
  if (auto v = Get(node, "graylog")) {
    auto graylog = DecodeGraylog(*v);
    if (!graylog) return base::Fail(graylog.error());
    out.graylog = std::move(*graylog);
  }
  if (auto v = Get(node, "loki")) {
    auto loki = DecodeLoki(*v);
    if (!loki) return base::Fail(loki.error());
    out.loki = std::move(*loki);
  }
  return out;
}

}  // namespace clog
