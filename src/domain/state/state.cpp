/*
 * Encodes a state with its cash figures as JSON, alone or inside a message with an id and a type,
 * and reads the state back. Encode and EncodeMessage both check the date first and then share one
 * WriteJson, so the state looks the same in either. Message::MarshalJSON builds the same three-key
 * envelope around state text that is already JSON, and so checks validity after writing instead of
 * before. Reading fills the given object in place and leaves fields without a key as they were.
 */
#include "domain/state/state.h"

#include <array>

#include "base/json_writer.h"

namespace tolldesk::domain::state {

namespace {

// Indexed by the numeric value of Summary, so the order of the names has to follow the codes.
constexpr std::array<std::string_view, 4> kSummaryNames = {"UNKNOWN", "OK", "WARNING", "ERROR"};

// Zero figures are left out, so a box with nothing in it becomes {}.
void WriteJson(base::JsonWriter& w, const BoxContent& content) {
  w.BeginObject();
  if (content.denomination != 0) w.Key("denomination").Int(content.denomination);
  if (content.count != 0) w.Key("count").Int(content.count);
  if (content.amount != 0) w.Key("amount").Int(content.amount);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Cash& cash) {
  w.BeginObject();
  if (cash.full != 0) w.Key("full").Int(cash.full);
  // The box is written even when it has no figures, while "rolls" appears only with at least one
  // roll. A Cash with zero figures and no rolls gives {"box":{}}.
  w.Key("box");
  WriteJson(w, cash.box);
  if (!cash.rolls.empty()) {
    w.Key("rolls").BeginArray();
    for (const auto& roll : cash.rolls) WriteJson(w, roll);
    w.EndArray();
  }
  w.EndObject();
}

base::Error ReadJson(const json::JsonValue& value, BoxContent& out) {
  return value.ReadObject("BoxContent", [&](const json::JsonValue& f) -> base::Error {
    if (f.KeyIs("denomination")) return f.Read(out.denomination);
    if (f.KeyIs("count")) return f.Read(out.count);
    if (f.KeyIs("amount")) return f.Read(out.amount);
    return {};
  });
}

base::Error ReadJson(const json::JsonValue& value, Cash& out) {
  // Rolls have the same form as the box, so one BoxContent reader serves both.
  auto read_roll = [](const json::JsonValue& v, BoxContent& roll) { return ReadJson(v, roll); };
  return value.ReadObject("Cash", [&](const json::JsonValue& f) -> base::Error {
    if (f.KeyIs("full")) return f.Read(out.full);
    if (f.KeyIs("box")) return ReadJson(f, out.box);
    if (f.KeyIs("rolls")) return f.ReadList(out.rolls, read_roll);
    return {};
  });
}

}  // namespace

std::string String(Summary summary) {
  auto code = static_cast<int64_t>(summary);
  // Codes past the table are printed as numbers: 2 gives "WARNING", 4 gives "4".
  if (code >= 0 && code < static_cast<int64_t>(kSummaryNames.size()))
    return std::string(kSummaryNames[code]);
  return std::to_string(code);
}

std::string Name(Summary) { return "Summary state"; }

namespace {

// RFC 3339 has four digits for the year; a wider one would make text that no reader takes.
base::Error CheckEncodable(const State& state) {
  // Both bounds are allowed: years 0 and 9999 pass, -1 and 10000 fail.
  if (state.date.Year() < 0 || state.date.Year() > 9999) {
    return base::Error::New("Time.MarshalJSON: year outside of range [0,9999]");
  }
  return {};
}

// Returns nothing and so cannot report a bad date; callers run CheckEncodable before it.
void WriteJson(base::JsonWriter& w, const State& state) {
  w.BeginObject();
  w.Key("date").String(state.date.FormatRFC3339Nano());
  if (!state.error.empty()) w.Key("error").String(state.error);
  // The summary goes out as its number, not its name, and an unknown one is left out.
  if (state.summary != Summary::kUnknown) w.Key("summary").Int(static_cast<int64_t>(state.summary));
  w.Key("cash");
  WriteJson(w, state.cash);
  w.EndObject();
}

}  // namespace

base::Result<std::string> Encode(const State& state) {
  if (base::Error err = CheckEncodable(state); err) return base::Fail(err);
  base::JsonWriter w;
  WriteJson(w, state);
  return w.Take();
}

base::Result<std::string> EncodeMessage(std::string_view id, storage::ServiceType type,
                                        const State& state) {
  if (base::Error err = CheckEncodable(state); err) return base::Fail(err);
  base::JsonWriter w;
  w.BeginObject();
  w.Key("id").String(id);
  w.Key("type").Int(static_cast<int64_t>(type));
  w.Key("state");
  WriteJson(w, state);
  w.EndObject();
  return w.Take();
}

std::string State::String() const {
  auto json = Encode(*this);
  // String has no way to return an error, so a date that cannot be encoded yields this text in
  // place of JSON.
  if (!json) return "Encode to string error:" + json.error().text();
  return *json;
}

std::string State::Name() const { return "Summary state"; }

base::Error ReadJson(const json::JsonValue& value, State& out) {
  return value.ReadObject("State", [&](const json::JsonValue& f) -> base::Error {
    if (f.KeyIs("date")) return f.Read(out.date);
    if (f.KeyIs("error")) return f.Read(out.error);
    if (f.KeyIs("summary")) return f.Read(out.summary);
    if (f.KeyIs("cash")) return ReadJson(f, out.cash);
    return {};
  });
}

base::Error FromJson(std::string_view json, State& out) {
  return json::DecodeJson(json, [&](const json::JsonValue& value) { return ReadJson(value, out); });
}

base::Result<std::string> Message::MarshalJSON() const {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("id").String(id);
  w.Key("type").Int(static_cast<int64_t>(type));
  // The text is inserted as it stands, so it becomes a nested value and not a quoted string.
  // Whether it was valid JSON is known only from valid(), which is therefore asked before the
  // result is taken.
  w.Key("state").Raw(state);
  w.EndObject();
  if (!w.valid())
    return base::Fail(
        base::Error::New("json: error calling MarshalJSON for state: invalid raw JSON"));
  return w.Take();
}

// Plain text for display, not JSON: the id and state are not escaped, and the type is left out.
std::string Message::String() const { return "ServiceID[" + id + "] State[" + state + "]"; }

}  // namespace tolldesk::domain::state
