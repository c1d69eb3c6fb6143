/*
 * Turns service records into JSON and back, names their types and states, and picks random
 * indexes. Except for start, ToJson leaves out members with empty or zero values, and FromJson
 * leaves the fields of absent members untouched, so a record should be read into a fresh Service.
 * The config member is carried as raw JSON text: ToJson embeds it, and FromJson has RawConfig cut
 * it out of the document in a second pass. RandomIndex draws from one generator that the process
 * shares under a mutex.
 */
#include "storage/sd.h"

#include <array>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>

#include "base/json_writer.h"
#include "json/read.h"

namespace storage {

namespace {

// Indexed by the type's number, so the order is fixed and a new name goes at the end.
constexpr std::array<std::string_view, 13> kServiceTypeNames = {
    "UNKNOWN",  "orvane", "tolldesk", "tessit", "brumel",  "ziffor",  "dovlet",
    "reserved", "quarn",  "vistrel",  "hestor", "lumbard", "crestel",
};

constexpr std::array<std::string_view, 4> kServiceStateNames = {"STOPPED", "INACTIVE", "ACTIVE",
                                                                "ERROR"};

// Only the end needs trimming: the raw text starts at the value's first character, but simdjson
// may include the white space up to the next token.
std::string_view TrimJsonSpace(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// The JSON text of the last member of the top-level object `json` whose key matches "config".
// `json` has already been validated; nullopt when no member matches.
base::Result<std::optional<std::string>> RawConfig(std::string_view json) {
  // simdjson reads past the end of its input, hence the padded copy. The raw text taken below is a
  // view into it and is copied before the function returns.
  simdjson::padded_string padded(json);
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  simdjson::ondemand::object object;
  if (auto code = parser.iterate(padded).get(doc); code != simdjson::SUCCESS) {
    return base::Fail(base::Error::New(std::string("json: ") + simdjson::error_message(code)));
  }
  if (auto code = doc.get_object().get(object); code != simdjson::SUCCESS) {
    return base::Fail(base::Error::New(std::string("json: ") + simdjson::error_message(code)));
  }
  // Overwritten by each match, so {"config":1,"config":2} returns the text "2".
  std::optional<std::string> raw;
  for (auto member : object) {
    simdjson::ondemand::field field;
    std::string_view key;
    simdjson::ondemand::value value;
    simdjson::ondemand::json_type type;
    if (auto code = std::move(member).get(field); code != simdjson::SUCCESS) {
      return base::Fail(base::Error::New(std::string("json: ") + simdjson::error_message(code)));
    }
    if (field.unescaped_key().get(key) != simdjson::SUCCESS ||
        !json::JsonKeyMatches(key, "config")) {
      continue;  // the value is skipped when the loop moves on
    }
    value = field.value();
    std::string_view text;
    simdjson::error_code code = value.type().get(type);
    if (code == simdjson::SUCCESS) {
      // Objects and arrays need raw_json to span the whole value; a scalar is a single token. A
      // null therefore yields the text "null", not nullopt.
      if (type == simdjson::ondemand::json_type::object) {
        simdjson::ondemand::object inner;
        code = value.get_object().get(inner);
        if (code == simdjson::SUCCESS) code = inner.raw_json().get(text);
      } else if (type == simdjson::ondemand::json_type::array) {
        simdjson::ondemand::array inner;
        code = value.get_array().get(inner);
        if (code == simdjson::SUCCESS) code = inner.raw_json().get(text);
      } else {
        text = value.raw_json_token();
      }
    }
    if (code != simdjson::SUCCESS) {
      return base::Fail(base::Error::New(std::string("json: ") + simdjson::error_message(code)));
    }
    raw = std::string(TrimJsonSpace(text));
  }
  return raw;
}

struct Generator {
  std::mutex mu;
  std::mt19937_64 engine;  // guarded by mu
};

Generator& DiscoveryGenerator() {
  // Built on the first call, and only once even with concurrent callers, as the language
  // guarantees for a local static.
  static Generator generator{{}, std::mt19937_64(static_cast<uint64_t>(std::time(nullptr)))};
  return generator;
}

// Seeds the generator while the process starts, before any discovery call.
[[maybe_unused]] const bool kGeneratorSeeded = (DiscoveryGenerator(), true);

}  // namespace

std::string String(ServiceType type) {
  auto code = static_cast<int64_t>(type);
  // A number outside the table, negative ones included, is returned in digits: 13 gives "13".
  if (code >= 0 && code < static_cast<int64_t>(kServiceTypeNames.size())) {
    return std::string(kServiceTypeNames[code]);
  }
  return std::to_string(code);
}

std::string String(ServiceState state) {
  auto code = static_cast<int64_t>(state);
  if (code >= 0 && code < static_cast<int64_t>(kServiceStateNames.size())) {
    return std::string(kServiceStateNames[code]);
  }
  return std::to_string(code);
}

base::Result<std::string> ToJson(const Service& service) {
  base::JsonWriter w;
  w.BeginObject();
  auto text = [&w](std::string_view key, const std::string& value) {
    if (!value.empty()) w.Key(key).String(value);
  };
  text("id", service.id);
  text("description", service.description);
  text("name", service.name);
  if (service.type != ServiceType::kUnknown) w.Key("type").Int(static_cast<int64_t>(service.type));
  if (service.device != 0) w.Key("device").Int(service.device);
  text("config_url", service.config_url);
  text("advertise_address", service.advertise_address);
  text("advertise_grpc_address", service.advertise_grpc_address);
  // Written even for a zero time, unlike the members around it.
  w.Key("start").String(service.start.FormatRFC3339Nano());
  text("version", service.version);
  text("commit", service.commit);
  if (service.state != ServiceState::kStopped) {
    w.Key("state").Int(static_cast<int64_t>(service.state));
  }
  // Raw compacts the value and escapes it like every other text of the record.
  if (!service.config.empty()) w.Key("config").Raw(service.config);
  if (service.available) w.Key("available").Bool(true);
  w.EndObject();
  // config is the only member inserted as ready-made JSON, so the error names it as the cause.
  if (!w.valid()) return base::Fail(base::Error::New("json: service config is not valid JSON"));
  return w.Take();
}

base::Error FromJson(std::string_view json, Service& out) {
  bool has_config = false;
  // Fields are read straight into out, so after an error it may hold part of the record.
  base::Error err = json::DecodeJson(json, [&](const json::JsonValue& value) {
    return value.ReadObject("Service", [&](const json::JsonValue& f) -> base::Error {
      if (f.KeyIs("id")) return f.Read(out.id);
      if (f.KeyIs("description")) return f.Read(out.description);
      if (f.KeyIs("name")) return f.Read(out.name);
      if (f.KeyIs("type")) return f.Read(out.type);
      if (f.KeyIs("device")) return f.Read(out.device);
      if (f.KeyIs("config_url")) return f.Read(out.config_url);
      if (f.KeyIs("advertise_address")) return f.Read(out.advertise_address);
      if (f.KeyIs("advertise_grpc_address")) return f.Read(out.advertise_grpc_address);
      if (f.KeyIs("start")) return f.Read(out.start);
      if (f.KeyIs("version")) return f.Read(out.version);
      if (f.KeyIs("commit")) return f.Read(out.commit);
      if (f.KeyIs("state")) return f.Read(out.state);
      if (f.KeyIs("available")) return f.Read(out.available);
      // Only its presence is noted, which spares records without a config the second pass. Unknown
      // members are ignored.
      if (f.KeyIs("config")) has_config = true;
      return {};
    });
  });
  if (err || !has_config) return err;
  // The parsed tree no longer knows how the value was written, so its text is taken from a
  // second, lazy pass over the document.
  base::Result<std::optional<std::string>> raw = RawConfig(json);
  if (!raw) return raw.error();
  if (raw->has_value()) out.config = std::move(**raw);
  return {};
}

std::string Service::String() const {
  base::Result<std::string> json = ToJson(*this);
  return json ? *json : std::string();
}

int64_t RandomIndex(int64_t n) {
  // Covers zero and negative counts too, for which the distribution's range would be undefined; a
  // caller with an empty list must check before using 0 as an index. For n = 3 the results are 0,
  // 1 and 2.
  if (n <= 1) return 0;
  Generator& generator = DiscoveryGenerator();
  std::uniform_int_distribution<int64_t> distribution(0, n - 1);
  // The engine changes with each draw, so concurrent callers take turns; the distribution is local
  // and needs no lock.
  std::lock_guard lock(generator.mu);
  return distribution(generator.engine);
}

}  // namespace storage
