// The session area: a parking session as the stand service keeps it in the shared store, with
// its card, zone events, payments and additions; the change a payment partner reports; and the
// lookup interfaces of the area.
//
// Records are plain values; ToJson/FromJson give the JSON form that other services write, so
// key names, omitted keys and time texts are binding. Repository and Usecase implementations
// are called from many request threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "domain/client/client.h"

namespace tolldesk::domain::session {

// Kind of session. kAbonement carries business rules.
enum class Type : int64_t {
  kRegular = 0,
  kAbonement = 1,
  kHandicapped = 2,
  kPenalty = 3,
  kService = 4,
  kVirtual = 5,
};

// State of a session. Only kActive sessions are charged.
enum class Status : int64_t {
  kEmpty = 0,
  kActive = 1,
  kNotActive = 2,
  kClosedForcibly = 3,
  kClosed = 4,
};

// Source of a payment; the codes are those of the stand and billing interfaces.
enum class PaymentType : int64_t {
  kUnknown = 0,
  kParkomat = 1,
  kStand = 2,
  kExternal = 3,
  kParknow = 4,
};

// How a payment was made; the codes are those of the stand and billing interfaces.
enum class PaymentMethod : int64_t {
  kUnknown = 0,
  kCash = 1,
  kCreditCard = 2,
  kTicket = 3,
  kOtherCard = 4,
  kChangeCash = 5,
  kChangeToCard = 6,
  kChangeToAccount = 7,
  kTopupAccount = 8,
  kTopupCard = 9,
  kChangeError = 10,
  kTopupError = 11,
  kCashChangeError = 12,
  kCashIncassing = 13,
};

// Kind of addition; the codes are those of the stand interface.
enum class AdditionType : int64_t {
  kCustom = 0,
  kEvacuation = 1,
  kBrokenBarrier = 2,
  kBrokenPole = 3,
  kLostCard = 4,
  kAbonementChange = 5,
};

enum class ZoneEventType : int64_t {
  kEntryTariffZone = 0,
  kExitTariffZone = 1,
};

// The name of a listed code ("ACTIVE", "TOPUP_CARD", "BROKEN BARRIER", ...); any other code
// as a signed decimal number.
std::string String(Type type);
std::string String(Status status);
std::string String(PaymentType type);
std::string String(PaymentMethod method);
std::string String(AdditionType type);
std::string String(ZoneEventType type);

// The card that opened a session.
struct Card {
  std::string id;   // card or ticket number
  std::string uid;  // the card's UID
  std::string session;
  std::string specification;

  friend bool operator==(const Card&, const Card&) = default;
};

// One entry into or exit from a tariff zone.
struct ZoneEvent {
  ZoneEventType type = ZoneEventType::kEntryTariffZone;
  std::string message;
  base::Time time;
  int64_t device = 0;
  std::string zone;
  std::string virtual_zone;

  std::string String() const;  // the JSON form

  friend bool operator==(const ZoneEvent&, const ZoneEvent&) = default;
};

struct Payment {
  std::string session;
  PaymentType type = PaymentType::kUnknown;
  PaymentMethod method = PaymentMethod::kUnknown;
  bool full = false;         // settles the session in full
  std::string uin;           // unique identifier of the payment
  std::string external_uin;  // the partner's identifier
  std::string card;          // card number used to pay
  std::string rrn;           // bank retrieval reference number
  std::string auth_code;     // bank authorisation code
  uint32_t amount = 0;
  base::Time date;
  base::Time date_receiving;
  int64_t device = 0;
  std::string terminal;
  std::string terminal_session;

  // Paid by the parker: methods UNKNOWN, CASH, CREDIT_CARD, TICKET and OTHER_CARD.
  bool IsUserPayment() const;
  // Exactly the negation of IsUserPayment, so unlisted methods count as service payments.
  bool IsServicePayment() const { return !IsUserPayment(); }

  std::string String() const;  // the JSON form

  friend bool operator==(const Payment&, const Payment&) = default;
};

// A surcharge or extra item of a session.
struct Addition {
  std::string session;
  std::string uin;
  AdditionType type = AdditionType::kCustom;
  std::string name;
  std::string description;
  std::string terminal;
  std::string terminal_session;
  int64_t amount = 0;
  bool full = false;
  base::Time expired_at;
  base::Time date;
  base::Time date_receiving;
  bool optional = false;
  std::string service_data;  // opaque to this service

  std::string String() const;  // the JSON form

  friend bool operator==(const Addition&, const Addition&) = default;
};

struct Session {
  std::string id;
  Type type = Type::kRegular;
  Status status = Status::kEmpty;
  client::ClientID client;
  Card card;
  base::Time start;
  base::Time stop;  // zero while the session is open
  // Until then the session counts as paid up (the grace period after a full payment).
  base::Time anticipated_stop_time;
  int64_t tariff_selector = 0;  // 0: no tariff chosen
  std::vector<Payment> payments;
  std::vector<Addition> additions;
  std::vector<ZoneEvent> zones;  // in the order recorded

  // Appends `event` stamped with the current time (whatever time it carried); an empty
  // message becomes the name of its type.
  void AddZoneEvent(ZoneEvent event);

  std::string String() const;  // the JSON form

  friend bool operator==(const Session&, const Session&) = default;
};

// What a payment partner reports for one card in one request; not stored.
struct Change {
  std::string card;  // card or ticket number paid for
  std::vector<Payment> payments;
  std::vector<Addition> additions;

  friend bool operator==(const Change&, const Change&) = default;
};

// The reported payments that are not retries of `known` ones (the session's booked payments,
// or those waiting in the outbox), in their order. A partner whose answer was lost sends the
// same payment again: a payment whose UIN is among `known` with the same amount is left out. The
// same UIN with another amount is refused: "payment UIN %q was already reported with amount %d,
// not %d".
base::Result<std::vector<Payment>> WithoutRetries(const std::vector<Payment>& reported,
                                                  const std::vector<Payment>& known);
// The same for additions, which a retried report carries again as well: an addition whose UIN
// is not empty and is among `known` with the same type and amount is left out; the same UIN
// with another type or amount is refused ("addition UIN %q was already reported with type %s
// and amount %d, not type %s and amount %d"). Additions without a UIN are always kept.
base::Result<std::vector<Addition>> WithoutRetries(const std::vector<Addition>& reported,
                                                   const std::vector<Addition>& known);

// Whether the JSON form can hold the record so that FromJson reads it back: its times are
// written as RFC 3339, which has four digits for the year. Fails with "payment %q time %s:
// year outside of range [0,9999]" (or "addition %q ...") naming the record's UIN and the time.
base::Error CheckEncodable(const Payment& payment);
base::Error CheckEncodable(const Addition& addition);

std::string ToJson(const Card& card);
std::string ToJson(const ZoneEvent& event);
std::string ToJson(const Payment& payment);
std::string ToJson(const Addition& addition);
std::string ToJson(const Session& session);

// Read the JSON form into `out`; on failure `out` keeps what was read before it.
base::Error FromJson(std::string_view json, Card& out);
base::Error FromJson(std::string_view json, ZoneEvent& out);
base::Error FromJson(std::string_view json, Payment& out);
base::Error FromJson(std::string_view json, Addition& out);
base::Error FromJson(std::string_view json, Session& out);

// Data access: the current session of a client.
class Repository {
 public:
  virtual ~Repository() = default;
  // The session, or an error that is or wraps ErrDataNotFound of the store when there is none.
  virtual base::Result<Session> GetByClient(const base::Context& ctx, client::ClientID id) = 0;
  // True while the store cannot be reached and lookups answer from the local mirror.
  virtual bool IsOfflineMode() = 0;
};

// Business logic of the area.
class Usecase {
 public:
  virtual ~Usecase() = default;
  virtual base::Result<Session> GetByClient(const base::Context& ctx, client::ClientID id) = 0;
  virtual bool IsOfflineMode() = 0;
};

}  // namespace tolldesk::domain::session
