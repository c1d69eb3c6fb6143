// The state area: the condition report of a pay station (summary code, error text, content of
// its cash box and rolls), the message that relays it on the queue, and the layer interfaces
// of the relay.
//
// Records are plain values. Their JSON forms are what the parking's other services read from
// the queue, so key names, key order and omitted keys are binding. Repository and Usecase
// implementations are called from many request threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "json/read.h"
#include "storage/sd.h"

namespace tolldesk::domain::state {

// Overall state code of a device. Devices may send codes outside the named ones; they are
// relayed as they come.
enum class Summary : int64_t {
  kUnknown = 0,
  kOK = 1,
  kWarning = 2,
  kError = 3,
};

// "UNKNOWN", "OK", "WARNING", "ERROR"; any other code as a signed decimal number.
std::string String(Summary summary);
// "Summary state".
std::string Name(Summary summary);

// One content line of a cash box or a roll.
struct BoxContent {
  int64_t denomination = 0;  // face value of the notes or coins
  int64_t count = 0;         // number of pieces
  int64_t amount = 0;        // total value

  friend bool operator==(const BoxContent&, const BoxContent&) = default;
};

struct Cash {
  int64_t full = 0;  // as the device reports it
  BoxContent box;
  std::vector<BoxContent> rolls;

  friend bool operator==(const Cash&, const Cash&) = default;
};

// One device state report.
struct State {
  base::Time date;  // keeps the offset it was received in
  std::string error;
  Summary summary = Summary::kUnknown;
  Cash cash;

  // The compact JSON form, or "Encode to string error:" followed by the error text.
  std::string String() const;
  // "Summary state".
  std::string Name() const;

  friend bool operator==(const State&, const State&) = default;
};

// The compact JSON form. Fails only for a date that RFC 3339 cannot write (a year outside
// 0..9999).
base::Result<std::string> Encode(const State& state);

// Reads the JSON form into `out` (keys without regard to letter case, the date only as RFC 3339
// with a zone, the summary only as a number); on failure `out` keeps what was read before it.
base::Error ReadJson(const json::JsonValue& value, State& out);
base::Error FromJson(std::string_view json, State& out);

// The queue message of a report, as Message::MarshalJSON writes it for a Message holding the
// report's Encode, in one pass. Fails as Encode does.
base::Result<std::string> EncodeMessage(std::string_view id, storage::ServiceType type,
                                        const State& state);

// What is published on the queue for one report.
struct Message {
  std::string id;  // service identifier of the reporting device
  storage::ServiceType type = storage::ServiceType::kHestor;
  std::string state;  // the State's compact JSON, embedded as it stands

  // {"id":...,"type":10,"state":{...}}; fails when `state` is not one JSON value.
  base::Result<std::string> MarshalJSON() const;
  // "ServiceID[<id>] State[<state JSON>]".
  std::string String() const;

  friend bool operator==(const Message&, const Message&) = default;
};

// Data access: hands a report to the queue.
class Repository {
 public:
  virtual ~Repository() = default;
  // Returns once the report is accepted for publication; the publication itself happens later
  // and its failure is only logged.
  virtual base::Error Publish(const base::Context& ctx, const std::string& id,
                              const State& state) = 0;
};

// Business logic of the area.
class Usecase {
 public:
  virtual ~Usecase() = default;
  virtual base::Error Publish(const base::Context& ctx, const std::string& id,
                              const State& state) = 0;
};

}  // namespace tolldesk::domain::state
