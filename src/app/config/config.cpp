/*
 * Turns YAML text into the Config and Parking records, writes the records back as YAML, and makes
 * copies of them with passwords masked. Decoding runs from Parse, which yields a map or a null
 * root, through the Set helpers, which each fill one field and report errors by line and key path.
 * The first error ends the decoding and the half-filled record is dropped. Writing streams keys
 * and values into one emitter, under the same key names the decoders look up, so a renamed key has
 * to change on both sides. Masking works on a copy and has to come before writing when the text
 * goes to a log.
 */
#include "app/config/config.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <map>

#include "base/strings.h"
#include "base/url.h"
#include "clog/config_yaml.h"

namespace tolldesk::app::config {
namespace {

// Builds the key path shown in errors: "http.tls" with "key_file" gives "http.tls.key_file", while
// an empty parent, used for top-level keys, gives the key alone without a leading dot.
std::string Path(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return fmt::format("{}.{}", parent, key);
}

base::Error Bad(const YAML::Node& node, std::string_view key, std::string_view want) {
  std::string value =
      node.IsScalar() ? base::Quote(node.Scalar()) : std::string("a non-scalar value");
  return base::Error::New(fmt::format("yaml: line {}: cannot decode {} into {} of {}",
                                      node.Mark().line + 1, value, want, key));
}

// A key that is present and not null.
std::optional<YAML::Node> Get(const YAML::Node& map, const char* key) {
  // The map is const, so looking up a missing key gives an undefined node and does not add the key
  // to the document.
  YAML::Node value = map[key];
  // The test for a missing key has to come first, because asking an undefined node whether it is
  // null makes yaml-cpp throw.
  if (!value || value.IsNull()) return std::nullopt;
  return value;
}

// A plain (unquoted) scalar: only those may stand for numbers and flags, as a quoted "12" is a
// text to every other reader of these documents.
bool Plain(const YAML::Node& node) { return node.Tag() == "?"; }

// Takes a scalar whether it is quoted or not, so an unquoted 12 or true in a text field is kept as
// "12" or "true".
base::Result<std::string> Text(const YAML::Node& node, std::string_view key) {
  if (!node.IsScalar()) return base::Fail(Bad(node, key, "a text"));
  return node.Scalar();
}

// yaml-cpp reports a failed conversion by throwing; every conversion goes through here so that
// none escapes.
template <typename T>
base::Result<T> Convert(const YAML::Node& node, std::string_view key, std::string_view want) {
  // An explicit tag also makes a scalar not plain, so both "12" in quotes and !!int 12 are refused
  // where 12 is accepted.
  if (!node.IsScalar() || !Plain(node)) return base::Fail(Bad(node, key, want));
  try {
    // The whole text has to fit the type: 12.5 for an integer, or a number beyond the type's
    // range, throws and is not cut down.
    return node.as<T>();
  } catch (const YAML::Exception&) {
    return base::Fail(Bad(node, key, want));
  }
}

// True when strtod consumes the whole text: "10" and "1e3" are numbers, while for "10m" it stops
// at the "m". The empty text needs its own test, since there the end pointer equals the start and
// would pass as a full match.
bool LooksLikeNumber(const std::string& text) {
  if (text.empty()) return false;
  char* end = nullptr;
  std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

base::Result<base::Duration> DurationValue(const YAML::Node& node, std::string_view key) {
  if (!node.IsScalar()) return base::Fail(Bad(node, key, "a duration"));
  // A bare number has no unit to say what it counts; it is refused rather than guessed.
  if (Plain(node) && LooksLikeNumber(node.Scalar()))
    return base::Fail(Bad(node, key, "a duration"));
  // Quoted texts arrive here even when they hold only digits, so for those the duration parser
  // decides.
  base::Result<base::Duration> d = base::ParseDuration(node.Scalar());
  // The wrapping keeps the line and key in front of the parser's own reason, which knows neither.
  if (!d) return base::Fail(base::Error::Wrap(Bad(node, key, "a duration").text(), d.error()));
  return *d;
}

// Helpers that fill `out` from `map[key]` when the key is present and not null.
base::Error SetText(const YAML::Node& map, const char* key, std::string_view parent,
                    std::string& out) {
  auto node = Get(map, key);
  // An empty Error means success to the callers, which test `if (auto err = ...)`. A missing key
  // is therefore no failure, and `out` keeps its default.
  if (!node) return {};
  auto v = Text(*node, Path(parent, key));
  if (!v) return v.error();
  out = std::move(*v);
  return {};
}

// The type of the field selects the conversion: int64_t for "device" and "id", bool for
// "persistent_cache". The field is assigned only after the conversion succeeded.
template <typename T>
base::Error SetScalar(const YAML::Node& map, const char* key, std::string_view parent,
                      std::string_view want, T& out) {
  auto node = Get(map, key);
  if (!node) return {};
  auto v = Convert<T>(*node, Path(parent, key), want);
  if (!v) return v.error();
  out = *v;
  return {};
}

// Appends to `out` without clearing it, so it expects an empty list. After an error the items read
// so far remain in it, which is harmless as the callers then drop the record.
base::Error SetTexts(const YAML::Node& map, const char* key, std::string_view parent,
                     std::vector<std::string>& out) {
  auto node = Get(map, key);
  if (!node) return {};
  std::string path = Path(parent, key);
  // A single text is not taken as a list of one: `terminals: a` is an error, `terminals: [a]` is
  // not.
  if (!node->IsSequence()) return Bad(*node, path, "a list of texts");
  for (const auto& item : *node) {
    // A null item keeps its place as an empty text: [a, null, b] gives "a", "", "b".
    if (item.IsNull()) {
      out.emplace_back();
      continue;
    }
    auto v = Text(item, path);
    if (!v) return v.error();
    out.push_back(std::move(*v));
  }
  return {};
}

// Parses the text; a null document (empty text) is returned as a null node.
base::Result<YAML::Node> Parse(std::string_view yaml, std::string_view record) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::ParserException& e) {
    // ParserException derives from YAML::Exception, so this handler has to stand before the
    // general one, or the line number would be lost.
    return base::Fail(base::Error::New(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg)));
  } catch (const YAML::Exception& e) {
    return base::Fail(base::Error::New(fmt::format("yaml: {}", e.what())));
  }
  // `record` only names the document in the error. Past this point the root is null or a map,
  // which lets the decoders look up keys without checking it again.
  if (!root.IsNull() && !root.IsMap()) return base::Fail(Bad(root, record, "a map"));
  return root;
}

base::Result<Partner> DecodePartner(const YAML::Node& node) {
  Partner p;
  // The kind is checked before any lookup, because yaml-cpp throws when a scalar is indexed by
  // key. A null entry in the list fails here too, unlike a null in a list of texts. Errors carry
  // no index; the line number tells which partner is meant.
  if (!node.IsMap()) return base::Fail(Bad(node, "partners", "a map"));
  if (auto err = SetText(node, "id", "partners", p.id)) return base::Fail(err);
  if (auto err = SetText(node, "description", "partners", p.description)) return base::Fail(err);
  if (auto err = SetTexts(node, "terminals", "partners", p.terminals)) return base::Fail(err);
  // Without this key the credentials stay empty and Credentials::any() is false.
  if (auto creds = Get(node, "credentials")) {
    constexpr std::string_view kPath = "partners.credentials";
    if (!creds->IsMap()) return base::Fail(Bad(*creds, kPath, "a map"));
    Credentials& c = p.credentials;
    if (auto err = SetTexts(*creds, "client_subjects", kPath, c.client_subjects)) {
      return base::Fail(err);
    }
    if (auto err = SetText(*creds, "basic_user", kPath, c.basic_user)) return base::Fail(err);
    if (auto err = SetText(*creds, "basic_password_hash", kPath, c.basic_password_hash)) {
      return base::Fail(err);
    }
    if (auto err = SetTexts(*creds, "sources", kPath, c.sources)) return base::Fail(err);
  }
  return p;
}

base::Result<Http> DecodeHttp(const YAML::Node& node) {
  Http h;
  if (!node.IsMap()) return base::Fail(Bad(node, "http", "a map"));
  // Without "tls" the file names stay empty, so Tls::enabled() is false.
  if (auto tls = Get(node, "tls")) {
    if (!tls->IsMap()) return base::Fail(Bad(*tls, "http.tls", "a map"));
    if (auto err = SetText(*tls, "cert_file", "http.tls", h.tls.cert_file)) return base::Fail(err);
    if (auto err = SetText(*tls, "key_file", "http.tls", h.tls.key_file)) return base::Fail(err);
    if (auto err = SetText(*tls, "client_ca_file", "http.tls", h.tls.client_ca_file)) {
      return base::Fail(err);
    }
  }
  if (auto err = SetTexts(node, "trusted_proxies", "http", h.trusted_proxies)) {
    return base::Fail(err);
  }
  if (auto err = SetTexts(node, "state_sources", "http", h.state_sources)) return base::Fail(err);
  return h;
}

// A text of a record for the YAML writer. yaml-cpp writes a text holding a carriage return as a
// plain scalar, and its reader takes one at the end of a plain scalar for a line break and drops
// it; double-quoted, the carriage return is escaped and reads back.
struct YamlText {
  // Only a reference is held, so the wrapper must not outlive the string; it is used as a
  // temporary within one output statement.
  const std::string& value;
};

YAML::Emitter& operator<<(YAML::Emitter& out, const YamlText& text) {
  // The quoting applies to the next scalar alone, and later texts return to the emitter's default
  // style.
  if (text.value.find('\r') != std::string::npos) out << YAML::DoubleQuoted;
  return out << text.value;
}

// An empty map is written in flow style as {}. Otherwise the entries come out in the sorted key
// order of std::map, so equal maps give equal text.
void EmitTextMap(YAML::Emitter& out, const std::map<std::string, std::string>& values) {
  if (values.empty()) {
    out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
    return;
  }
  out << YAML::BeginMap;
  for (const auto& [k, v] : values) out << YAML::Key << YamlText{k} << YAML::Value << YamlText{v};
  out << YAML::EndMap;
}

void EmitTexts(YAML::Emitter& out, const std::vector<std::string>& values) {
  // The flow style affects only the sequence begun next: an empty list becomes [], a filled one
  // stays in block style with one item per line.
  if (values.empty()) out << YAML::Flow;
  out << YAML::BeginSeq;
  for (const auto& v : values) out << YamlText{v};
  out << YAML::EndSeq;
}

void EmitLogger(YAML::Emitter& out, const clog::Config& c) {
  out << YAML::BeginMap;
  out << YAML::Key << "level" << YAML::Value << std::string(clog::LevelName(c.level));
  out << YAML::Key << "disabletimestamp" << YAML::Value << c.disable_timestamp;
  out << YAML::Key << "formatter" << YAML::Value << c.formatter;
  out << YAML::Key << "output" << YAML::Value << c.output;
  out << YAML::Key << "reportcaller" << YAML::Value << c.report_caller;
  out << YAML::Key << "fields" << YAML::Value;
  EmitTextMap(out, c.fields);
  out << YAML::Key << "graylog" << YAML::Value;
  // A target that is not configured is written as null, since the key is already out and the
  // emitter needs a value for it.
  if (c.graylog) {
    out << YAML::BeginMap;
    out << YAML::Key << "connect" << YAML::Value << YamlText{c.graylog->connect};
    out << YAML::Key << "fields" << YAML::Value;
    EmitTextMap(out, c.graylog->fields);
    out << YAML::EndMap;
  } else {
    out << YAML::Null;
  }
  out << YAML::Key << "loki" << YAML::Value;
  if (c.loki) {
    out << YAML::BeginMap;
    out << YAML::Key << "connect" << YAML::Value << YamlText{c.loki->connect};
    out << YAML::Key << "batchwait" << YAML::Value << base::FormatDuration(c.loki->batch_wait);
    out << YAML::Key << "batchsize" << YAML::Value << c.loki->batch_size;
    out << YAML::Key << "labels" << YAML::Value;
    EmitTextMap(out, c.loki->labels);
    out << YAML::EndMap;
  } else {
    out << YAML::Null;
  }
  out << YAML::EndMap;
}

}  // namespace

// Fields are decoded in the order of this function, not of the document: if both "billing" and
// "device" are wrong, the error is about "device", wherever it stands.
base::Result<Config> DecodeConfig(std::string_view yaml) {
  auto root = Parse(yaml, "config");
  if (!root) return base::Fail(root.error());
  Config c;
  // An empty document is not an error and gives the defaults. The id is then empty, which is not
  // checked here.
  if (root->IsNull()) return c;
  const YAML::Node& m = *root;
  if (auto err = SetText(m, "id", "", c.id)) return base::Fail(err);
  if (auto err = SetScalar(m, "device", "", "an integer", c.device)) return base::Fail(err);
  if (auto err = SetText(m, "description", "", c.description)) return base::Fail(err);
  if (auto err = SetText(m, "parking_config_url", "", c.parking_config_url)) return base::Fail(err);
  if (auto node = Get(m, "partners")) {
    if (!node->IsSequence()) return base::Fail(Bad(*node, "partners", "a list"));
    for (const auto& item : *node) {
      auto p = DecodePartner(item);
      if (!p) return base::Fail(p.error());
      // Partners keep the order of the document, and entries with the same id are all kept.
      c.partners.push_back(std::move(*p));
    }
  }
  if (auto node = Get(m, "http")) {
    auto h = DecodeHttp(*node);
    if (!h) return base::Fail(h.error());
    c.http = std::move(*h);
  }
  if (auto err = SetText(m, "billing", "", c.billing_url)) return base::Fail(err);
  if (auto node = Get(m, "features")) {
    if (!node->IsMap()) return base::Fail(Bad(*node, "features", "a map"));
    if (auto err = SetScalar(*node, "persistent_cache", "features", "a flag",
                             c.features.persistent_cache)) {
      return base::Fail(err);
    }
  }
  // The optional is set only when the key is present and not null, which keeps "not configured"
  // apart from a logger section with few keys. The section is decoded by clog, whose errors are
  // passed on unchanged.
  if (auto node = Get(m, "logger")) {
    base::Result<clog::Config> logger = clog::DecodeConfig(*node);
    if (!logger) return base::Fail(logger.error());
    c.logger = std::move(*logger);
  }
  return c;
}

base::Result<Parking> DecodeParking(std::string_view yaml) {
  auto root = Parse(yaml, "parking");
  if (!root) return base::Fail(root.error());
  Parking p;
  if (root->IsNull()) return p;
  const YAML::Node& m = *root;
  if (auto err = SetScalar(m, "id", "", "an integer", p.id)) return base::Fail(err);
  if (auto node = Get(m, "business_logic")) {
    if (!node->IsMap()) return base::Fail(Bad(*node, "business_logic", "a map"));
    // A grace time of 15m is accepted while a bare 15 is refused. If either the section or this
    // key is missing, the grace time stays zero.
    if (auto grace = Get(*node, "grace_time")) {
      auto d = DurationValue(*grace, "business_logic.grace_time");
      if (!d) return base::Fail(d.error());
      p.business_logic.grace_time = *d;
    }
  }
  if (auto err = SetText(m, "queue", "", p.queue)) return base::Fail(err);
  return p;
}

// Each Key has to be followed by exactly one value and each Begin closed by its End, or the
// emitter goes into an error state. Texts are written as held, including password hashes and URLs.
std::string ToYAML(const Config& c) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "id" << YAML::Value << YamlText{c.id};
  out << YAML::Key << "device" << YAML::Value << c.device;
  out << YAML::Key << "description" << YAML::Value << YamlText{c.description};
  out << YAML::Key << "parking_config_url" << YAML::Value << YamlText{c.parking_config_url};
  out << YAML::Key << "partners" << YAML::Value;
  if (c.partners.empty()) out << YAML::Flow;
  out << YAML::BeginSeq;
  for (const Partner& p : c.partners) {
    out << YAML::BeginMap;
    out << YAML::Key << "id" << YAML::Value << YamlText{p.id};
    out << YAML::Key << "description" << YAML::Value << YamlText{p.description};
    out << YAML::Key << "terminals" << YAML::Value;
    EmitTexts(out, p.terminals);
    // The section is left out when no credential is set; reading the text back then gives the same
    // empty Credentials.
    if (p.credentials.any()) {
      const Credentials& cr = p.credentials;
      out << YAML::Key << "credentials" << YAML::Value << YAML::BeginMap;
      out << YAML::Key << "client_subjects" << YAML::Value;
      EmitTexts(out, cr.client_subjects);
      out << YAML::Key << "basic_user" << YAML::Value << YamlText{cr.basic_user};
      out << YAML::Key << "basic_password_hash" << YAML::Value << YamlText{cr.basic_password_hash};
      out << YAML::Key << "sources" << YAML::Value;
      EmitTexts(out, cr.sources);
      out << YAML::EndMap;
    }
    out << YAML::EndMap;
  }
  out << YAML::EndSeq;
  out << YAML::Key << "http" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "tls" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "cert_file" << YAML::Value << YamlText{c.http.tls.cert_file};
  out << YAML::Key << "key_file" << YAML::Value << YamlText{c.http.tls.key_file};
  out << YAML::Key << "client_ca_file" << YAML::Value << YamlText{c.http.tls.client_ca_file};
  out << YAML::EndMap;
  out << YAML::Key << "trusted_proxies" << YAML::Value;
  EmitTexts(out, c.http.trusted_proxies);
  out << YAML::Key << "state_sources" << YAML::Value;
  EmitTexts(out, c.http.state_sources);
  out << YAML::EndMap;
  out << YAML::Key << "billing" << YAML::Value << YamlText{c.billing_url};
  out << YAML::Key << "features" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "persistent_cache" << YAML::Value << c.features.persistent_cache;
  out << YAML::EndMap;
  out << YAML::Key << "logger" << YAML::Value;
  if (c.logger) {
    EmitLogger(out, *c.logger);
  } else {
    out << YAML::Null;
  }
  out << YAML::EndMap;
  // The emitter does not end the document with a line break, so one is added.
  return std::string(out.c_str()) + "\n";
}

std::string ToYAML(const Parking& p) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "id" << YAML::Value << p.id;
  out << YAML::Key << "business_logic" << YAML::Value << YAML::BeginMap;
  // Written with units, as in "15m0s", because DurationValue would refuse a plain number when the
  // text is read back.
  out << YAML::Key << "grace_time" << YAML::Value
      << base::FormatDuration(p.business_logic.grace_time);
  out << YAML::EndMap;
  out << YAML::Key << "queue" << YAML::Value << YamlText{p.queue};
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

namespace {

// `text` with the password of its URL masked; a text that does not read as a URL is kept.
std::string MaskedURL(const std::string& text) {
  base::Result<base::URL> url = base::ParseURL(text);
  // A URL without a password is returned exactly as configured and not rebuilt from its parsed
  // parts.
  if (!url || !url->password) return text;
  return url->Redacted();
}

}  // namespace

// The parameter is taken by value, so the caller's record keeps the real passwords it needs to
// connect.
Config WithSecretsMasked(Config config) {
  for (Partner& p : config.partners) {
    // An empty hash stays empty: masking it would make any() true and show credentials for a
    // partner that has none.
    if (!p.credentials.basic_password_hash.empty()) p.credentials.basic_password_hash = "xxxxx";
  }
  config.parking_config_url = MaskedURL(config.parking_config_url);
  config.billing_url = MaskedURL(config.billing_url);
  // Both the logger and its Loki part are optional, and each has to be present before the address
  // can be reached.
  if (config.logger && config.logger->loki) {
    config.logger->loki->connect = MaskedURL(config.logger->loki->connect);
  }
  return config;
}

Parking WithSecretsMasked(Parking parking) {
  parking.queue = MaskedURL(parking.queue);
  return parking;
}

}  // namespace tolldesk::app::config
