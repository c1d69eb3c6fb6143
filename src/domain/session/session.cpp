/*
 * Writes and reads the JSON form of the session records, names their codes, and sorts out which
 * reported payments and additions are new. Each public ToJson and FromJson goes through one shared
 * template that picks the WriteJson or ReadJson overload by record type, and a Session calls the
 * overloads of its card and lists in turn. Writers leave out many zero or empty fields, and
 * readers touch a field only when its key is present, so the two directions agree when reading
 * starts from a default record. WithoutRetries and CheckEncodable work on the records themselves
 * and need no JSON step before them.
 */
#include "domain/session/session.h"

#include <array>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"

#include "domain/session/session_json.h"

namespace tolldesk::domain::session {

namespace {

// Each name table is indexed by the numeric code of its enum, so entries must stay in code order:
// kPenalty is 3 and finds "PENALTY" at index 3. An entry inserted in the middle would rename every
// code after it.
constexpr std::array<std::string_view, 6> kTypeNames = {"REGULAR", "ABONEMENT", "HANDICAPPED",
                                                        "PENALTY", "SERVICE",   "VIRTUAL"};
constexpr std::array<std::string_view, 5> kStatusNames = {"EMPTY", "ACTIVE", "NOT_ACTIVE",
                                                          "CLOSED_FORCIBLY", "CLOSED"};
constexpr std::array<std::string_view, 5> kPaymentTypeNames = {"UNKNOWN", "PARKOMAT", "STAND",
                                                               "EXTERNAL", "PARKNOW"};
constexpr std::array<std::string_view, 14> kPaymentMethodNames = {
    "UNKNOWN",      "CASH",           "CREDIT_CARD",       "TICKET",        "OTHER_CARD",
    "CHANGE_CASH",  "CHANGE_TO_CARD", "CHANGE_TO_ACCOUNT", "TOPUP_ACCOUNT", "TOPUP_CARD",
    "CHANGE_ERROR", "TOPUP_ERROR",    "CASH_CHANGE_ERROR", "CASH_INCASSING"};
constexpr std::array<std::string_view, 6> kAdditionTypeNames = {
    "CUSTOM", "EVACUATION", "BROKEN BARRIER", "BROKEN POLE", "LOST CARD", "ABONEMENT CHANGE"};
constexpr std::array<std::string_view, 2> kZoneEventTypeNames = {"ENTRY_TARIFF_ZONE",
                                                                 "EXIT_TARIFF_ZONE"};

template <typename E, size_t N>
std::string Name(const std::array<std::string_view, N>& names, E value) {
  // An enum with an int64_t base can hold numbers that have no enumerator, so the range is tested
  // before indexing. With the five status names, code 4 gives "CLOSED", while 5 and -1 come back
  // as "5" and "-1".
  auto code = static_cast<int64_t>(value);
  if (code >= 0 && code < static_cast<int64_t>(N)) return std::string(names[code]);
  return std::to_string(code);
}

// Times have no omission rule: a zero time is written as well, so its key is present in each
// record that has one.
void WriteTime(base::JsonWriter& w, std::string_view key, const base::Time& time) {
  w.Key(key).String(time.FormatRFC3339Nano());
}

// An omitted text reads back as empty only if the target field was empty before, because no key
// means no assignment.
void WriteText(base::JsonWriter& w, std::string_view key, const std::string& text) {
  if (!text.empty()) w.Key(key).String(text);
}

// Code 0 is left out. This round-trips because the code fields of these records default to their
// zero enumerator, such as kRegular, kEmpty or kUnknown; a different default in the header would
// change what a missing key means.
template <typename E>
void WriteCode(base::JsonWriter& w, std::string_view key, E code) {
  if (static_cast<int64_t>(code) != 0) w.Key(key).Int(static_cast<int64_t>(code));
}

// Unlike the other records, a card writes all its keys even when they are empty. The field
// `session` goes under the key "session_id", and the reader below uses the same name.
void WriteJson(base::JsonWriter& w, const Card& card) {
  w.BeginObject();
  w.Key("id").String(card.id);
  w.Key("uid").String(card.uid);
  w.Key("session_id").String(card.session);
  w.Key("specification").String(card.specification);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ZoneEvent& event) {
  w.BeginObject();
  WriteCode(w, "type", event.type);
  WriteText(w, "message", event.message);
  WriteTime(w, "time", event.time);
  if (event.device != 0) w.Key("device").Int(event.device);
  WriteText(w, "zone", event.zone);
  WriteText(w, "virtual_zone", event.virtual_zone);
  w.EndObject();
}

template <typename T>
void WriteList(base::JsonWriter& w, std::string_view key, const std::vector<T>& items) {
  // An empty list drops the key altogether, whereas the outbox record writes null for it.
  if (items.empty()) return;
  w.Key(key).BeginArray();
  // The item type selects the overload; those for Payment and Addition are defined further down,
  // outside the unnamed namespace, because the publicator area uses them too.
  for (const T& item : items) WriteJson(w, item);
  w.EndArray();
}

// A default Session still yields "card", "start", "stop" and "anticipated_stop_time"; its other
// keys appear once their value is not zero or empty.
void WriteJson(base::JsonWriter& w, const Session& session) {
  w.BeginObject();
  WriteText(w, "id", session.id);
  WriteCode(w, "type", session.type);
  WriteCode(w, "status", session.status);
  if (session.client.value != 0) w.Key("client").Uint(session.client.value);
  w.Key("card");
  WriteJson(w, session.card);
  WriteTime(w, "start", session.start);
  WriteTime(w, "stop", session.stop);
  WriteTime(w, "anticipated_stop_time", session.anticipated_stop_time);
  if (session.tariff_selector != 0) w.Key("tariff_selector").Int(session.tariff_selector);
  WriteList(w, "payments", session.payments);
  WriteList(w, "additions", session.additions);
  WriteList(w, "zones", session.zones);
  w.EndObject();
}

base::Error ReadJson(const json::JsonValue& value, Card& out) {
  return value.ReadObject("Card", [&](const json::JsonValue& f) -> base::Error {
    if (f.KeyIs("id")) return f.Read(out.id);
    if (f.KeyIs("uid")) return f.Read(out.uid);
    if (f.KeyIs("session_id")) return f.Read(out.session);
    if (f.KeyIs("specification")) return f.Read(out.specification);
    // An unknown key counts as success, here and in the other readers, so a field added by another
    // service does not make the record unreadable. A misspelt key goes unnoticed for the same
    // reason.
    return {};
  });
}

base::Error ReadJson(const json::JsonValue& value, ZoneEvent& out) {
  return value.ReadObject("ZoneEvent", [&](const json::JsonValue& f) -> base::Error {
    if (f.KeyIs("type")) return f.Read(out.type);
    if (f.KeyIs("message")) return f.Read(out.message);
    if (f.KeyIs("time")) return f.Read(out.time);
    if (f.KeyIs("device")) return f.Read(out.device);
    if (f.KeyIs("zone")) return f.Read(out.zone);
    if (f.KeyIs("virtual_zone")) return f.Read(out.virtual_zone);
    return {};
  });
}

base::Error ReadJson(const json::JsonValue& value, Session& out) {
  // ReadJson is an overload set, so each lambda fixes the one overload for its item type before it
  // is handed to ReadList.
  auto read_payment = [](const json::JsonValue& v, Payment& p) { return ReadJson(v, p); };
  auto read_addition = [](const json::JsonValue& v, Addition& a) { return ReadJson(v, a); };
  auto read_zone = [](const json::JsonValue& v, ZoneEvent& z) { return ReadJson(v, z); };
  return value.ReadObject("Session", [&](const json::JsonValue& f) -> base::Error {
    if (f.KeyIs("id")) return f.Read(out.id);
    if (f.KeyIs("type")) return f.Read(out.type);
    if (f.KeyIs("status")) return f.Read(out.status);
    // The identifier is a bare number in JSON, so it is read straight into the wrapped value;
    // ClientID has no object form here.
    if (f.KeyIs("client")) return f.Read(out.client.value);
    if (f.KeyIs("card")) return ReadJson(f, out.card);
    if (f.KeyIs("start")) return f.Read(out.start);
    if (f.KeyIs("stop")) return f.Read(out.stop);
    if (f.KeyIs("anticipated_stop_time")) return f.Read(out.anticipated_stop_time);
    if (f.KeyIs("tariff_selector")) return f.Read(out.tariff_selector);
    if (f.KeyIs("payments")) return f.ReadList(out.payments, read_payment);
    if (f.KeyIs("additions")) return f.ReadList(out.additions, read_addition);
    if (f.KeyIs("zones")) return f.ReadList(out.zones, read_zone);
    return {};
  });
}

template <typename T>
std::string EncodeRecord(const T& record) {
  base::JsonWriter w;
  WriteJson(w, record);
  return w.Take();
}

template <typename T>
base::Error DecodeRecord(std::string_view json, T& out) {
  // Fields go directly into `out` without a temporary, so keys absent from the text leave old
  // values standing. Pass a default record, as domain::Decode does, unless merging is wanted.
  return json::DecodeJson(json, [&](const json::JsonValue& value) { return ReadJson(value, out); });
}

}  // namespace

std::string String(Type type) { return Name(kTypeNames, type); }
std::string String(Status status) { return Name(kStatusNames, status); }
std::string String(PaymentType type) { return Name(kPaymentTypeNames, type); }
std::string String(PaymentMethod method) { return Name(kPaymentMethodNames, method); }
std::string String(AdditionType type) { return Name(kAdditionTypeNames, type); }
std::string String(ZoneEventType type) { return Name(kZoneEventTypeNames, type); }

void WriteJson(base::JsonWriter& w, const Payment& payment) {
  w.BeginObject();
  WriteText(w, "session", payment.session);
  WriteCode(w, "type", payment.type);
  WriteCode(w, "method", payment.method);
  // A flag is written only when true; a missing key stands for the default false.
  if (payment.full) w.Key("full").Bool(true);
  WriteText(w, "uin", payment.uin);
  WriteText(w, "external_uin", payment.external_uin);
  WriteText(w, "card", payment.card);
  WriteText(w, "rrn", payment.rrn);
  WriteText(w, "auth_code", payment.auth_code);
  w.Key("amount").Uint(payment.amount);  // also when 0: a payment of nothing is still reported
  WriteTime(w, "date", payment.date);
  WriteTime(w, "date_receiving", payment.date_receiving);
  if (payment.device != 0) w.Key("device").Int(payment.device);
  WriteText(w, "terminal", payment.terminal);
  WriteText(w, "terminal_session", payment.terminal_session);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Addition& addition) {
  w.BeginObject();
  WriteText(w, "session", addition.session);
  WriteText(w, "uin", addition.uin);
  WriteCode(w, "type", addition.type);
  WriteText(w, "name", addition.name);
  WriteText(w, "description", addition.description);
  WriteText(w, "terminal", addition.terminal);
  WriteText(w, "terminal_session", addition.terminal_session);
  // A zero amount is left out here, unlike a payment's. The amount is signed, so a negative one is
  // written with its sign.
  if (addition.amount != 0) w.Key("amount").Int(addition.amount);
  if (addition.full) w.Key("full").Bool(true);
  WriteTime(w, "expired_at", addition.expired_at);
  WriteTime(w, "date", addition.date);
  WriteTime(w, "date_receiving", addition.date_receiving);
  if (addition.optional) w.Key("optional").Bool(true);
  WriteText(w, "service_data", addition.service_data);
  w.EndObject();
}

base::Error ReadJson(const json::JsonValue& value, Payment& out) {
  return value.ReadObject("Payment", [&](const json::JsonValue& f) -> base::Error {
    if (f.KeyIs("session")) return f.Read(out.session);
    if (f.KeyIs("type")) return f.Read(out.type);
    if (f.KeyIs("method")) return f.Read(out.method);
    if (f.KeyIs("full")) return f.Read(out.full);
    if (f.KeyIs("uin")) return f.Read(out.uin);
    if (f.KeyIs("external_uin")) return f.Read(out.external_uin);
    if (f.KeyIs("card")) return f.Read(out.card);
    if (f.KeyIs("rrn")) return f.Read(out.rrn);
    if (f.KeyIs("auth_code")) return f.Read(out.auth_code);
    if (f.KeyIs("amount")) return f.Read(out.amount);
    if (f.KeyIs("date")) return f.Read(out.date);
    if (f.KeyIs("date_receiving")) return f.Read(out.date_receiving);
    if (f.KeyIs("device")) return f.Read(out.device);
    if (f.KeyIs("terminal")) return f.Read(out.terminal);
    if (f.KeyIs("terminal_session")) return f.Read(out.terminal_session);
    return {};
  });
}

base::Error ReadJson(const json::JsonValue& value, Addition& out) {
  return value.ReadObject("Addition", [&](const json::JsonValue& f) -> base::Error {
    if (f.KeyIs("session")) return f.Read(out.session);
    if (f.KeyIs("uin")) return f.Read(out.uin);
    if (f.KeyIs("type")) return f.Read(out.type);
    if (f.KeyIs("name")) return f.Read(out.name);
    if (f.KeyIs("description")) return f.Read(out.description);
    if (f.KeyIs("terminal")) return f.Read(out.terminal);
    if (f.KeyIs("terminal_session")) return f.Read(out.terminal_session);
    if (f.KeyIs("amount")) return f.Read(out.amount);
    if (f.KeyIs("full")) return f.Read(out.full);
    if (f.KeyIs("expired_at")) return f.Read(out.expired_at);
    if (f.KeyIs("date")) return f.Read(out.date);
    if (f.KeyIs("date_receiving")) return f.Read(out.date_receiving);
    if (f.KeyIs("optional")) return f.Read(out.optional);
    if (f.KeyIs("service_data")) return f.Read(out.service_data);
    return {};
  });
}

bool Payment::IsUserPayment() const {
  // Change, top-up and incassing methods (codes 5 to 13) reach the default, as does a number
  // without an enumerator. A new method that parkers pay with must be listed here, or
  // IsServicePayment will claim it.
  switch (method) {
    case PaymentMethod::kUnknown:
    case PaymentMethod::kCash:
    case PaymentMethod::kCreditCard:
    case PaymentMethod::kTicket:
    case PaymentMethod::kOtherCard: return true;
    default: return false;
  }
}

namespace {

// `reported` without the items whose UIN is among `known` and that `same` finds equal to the
// known one; `refuse` gives the error for a known UIN that `same` does not find equal.
template <typename T, typename Same, typename Refuse>
base::Result<std::vector<T>> WithoutKnown(const std::vector<T>& reported,
                                          const std::vector<T>& known, Same same, Refuse refuse) {
  // With nothing to compare against, the report is returned whole.
  if (known.empty()) return reported;
  // The map holds views and pointers into `known`, which is neither copied nor changed during the
  // call; nothing from the map leaves this function.
  std::unordered_map<std::string_view, const T*> by_uin;
  by_uin.reserve(known.size());
  for (const T& item : known) {
    // Items without a UIN cannot be recognised again and stay out of the map. If a UIN occurs
    // twice in `known`, emplace keeps the first, and that one is compared.
    if (!item.uin.empty()) by_uin.emplace(item.uin, &item);
  }
  // With known A at 100, a report of A at 100, B at 50 and an item without UIN at 20 gives B and
  // the item without UIN. A report of A at 150 gives the error.
  std::vector<T> fresh;
  fresh.reserve(reported.size());
  for (const T& item : reported) {
    // An empty UIN is treated as not found, so the item is kept.
    auto it = item.uin.empty() ? by_uin.end() : by_uin.find(item.uin);
    if (it == by_uin.end()) {
      fresh.push_back(item);
    } else if (!same(*it->second, item)) {
      // One conflict fails the whole report; the items gathered so far are dropped with `fresh`.
      return base::Fail(refuse(*it->second, item));
    }
  }
  return fresh;
}

base::Error CheckTime(std::string_view what, const std::string& uin, const base::Time& time) {
  // An empty error means the time can be written; a year such as 10000 would need a fifth digit
  // and is refused.
  if (time.HasFourDigitYear()) return {};
  return base::Error::New(fmt::format("{} {} time {}: year outside of range [0,9999]", what,
                                      base::Quote(uin), time.FormatRFC3339Nano()));
}

}  // namespace

base::Result<std::vector<Payment>> WithoutRetries(const std::vector<Payment>& reported,
                                                  const std::vector<Payment>& known) {
  // Only the amount decides. A repeat with another date, method or card but the same UIN and
  // amount still counts as a retry and is left out.
  return WithoutKnown(
      reported, known, [](const Payment& was, const Payment& p) { return was.amount == p.amount; },
      [](const Payment& was, const Payment& p) {
        return base::Error::New(
            fmt::format("payment UIN {} was already reported with amount {}, not {}",
                        base::Quote(p.uin), was.amount, p.amount));
      });
}

base::Result<std::vector<Addition>> WithoutRetries(const std::vector<Addition>& reported,
                                                   const std::vector<Addition>& known) {
  // The type is compared besides the amount, so an addition that keeps its UIN and amount but
  // turns from LOST CARD to CUSTOM is refused. Differences in name, description or times are
  // ignored.
  return WithoutKnown(
      reported, known,
      [](const Addition& was, const Addition& a) {
        return was.type == a.type && was.amount == a.amount;
      },
      [](const Addition& was, const Addition& a) {
        return base::Error::New(fmt::format(
            "addition UIN {} was already reported with type {} and amount {}, not type {} and "
            "amount {}",
            base::Quote(a.uin), String(was.type), was.amount, String(a.type), a.amount));
      });
}

base::Error CheckEncodable(const Payment& payment) {
  // When both times are out of range, the error names `date`, which is tested first.
  if (base::Error err = CheckTime("payment", payment.uin, payment.date); err) return err;
  return CheckTime("payment", payment.uin, payment.date_receiving);
}

base::Error CheckEncodable(const Addition& addition) {
  // These are the three times that WriteJson puts out for an addition. A time field added there
  // needs a place in this list, or an unreadable year could be written. Pointers spare copying the
  // times.
  for (const base::Time* time : {&addition.expired_at, &addition.date, &addition.date_receiving}) {
    if (base::Error err = CheckTime("addition", addition.uin, *time); err) return err;
  }
  return {};
}

void Session::AddZoneEvent(ZoneEvent event) {
  event.time = base::Time::Now();
  // The qualifier is needed: inside a Session member, plain String would find Session::String and
  // hide the overloads that name codes.
  if (event.message.empty()) event.message = session::String(event.type);
  // The move comes last because the type and message are read before it. `event` is the function's
  // own copy, so an lvalue the caller passed keeps its time and message.
  zones.push_back(std::move(event));
}

// For records String gives the whole JSON text, while for the enums above it gives a name.
std::string ZoneEvent::String() const { return ToJson(*this); }
std::string Payment::String() const { return ToJson(*this); }
std::string Addition::String() const { return ToJson(*this); }
std::string Session::String() const { return ToJson(*this); }

std::string ToJson(const Card& card) { return EncodeRecord(card); }
std::string ToJson(const ZoneEvent& event) { return EncodeRecord(event); }
std::string ToJson(const Payment& payment) { return EncodeRecord(payment); }
std::string ToJson(const Addition& addition) { return EncodeRecord(addition); }
std::string ToJson(const Session& session) { return EncodeRecord(session); }

// The type of `out` alone chooses the reader; the text carries no record type that is checked
// against it.
base::Error FromJson(std::string_view json, Card& out) { return DecodeRecord(json, out); }
base::Error FromJson(std::string_view json, ZoneEvent& out) { return DecodeRecord(json, out); }
base::Error FromJson(std::string_view json, Payment& out) { return DecodeRecord(json, out); }
base::Error FromJson(std::string_view json, Addition& out) { return DecodeRecord(json, out); }
base::Error FromJson(std::string_view json, Session& out) { return DecodeRecord(json, out); }

}  // namespace tolldesk::domain::session
