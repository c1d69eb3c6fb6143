// The partner's request documents: a ParkingCheck or ParkInfoPay built from the command line, as
// a partner's integration writes them, or a document from a file sent as it stands.
//
// Thread-safety: plain values and functions without shared state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "tools/partner/options.h"

namespace tolldesk::tools::partner {

struct Request {
  Operation operation = Operation::kParkingCheck;
  std::string path;  // "/ParkingCheck" or "/ParkInfoPay"
  std::string body;  // the XML document
  // The PartnerId the document carries, which every answer repeats as it was sent; empty when
  // the document names none (or is not XML).
  std::string partner_id;
};

// Request number `number` (from 1) of a run, built from `options` at `now`: the identifiers
// given, and for pay one payment and addition per -payment and -addition with the UINs
// "<prefix>-<number>-p<n>" and "<prefix>-<number>-a<n>", made and paid at `now`.
Request BuildRequest(const Options& options, int number, const base::Time& now);

// `document` sent to the operation's route as it stands.
Request RequestFromDocument(Operation operation, std::string document);

// The payment types partners name; any other text the gateway reads as Parking_Cash.
bool IsKnownPaymentType(std::string_view text);

// The document indented by two blanks per level; a text that is not XML as it stands.
std::string Indented(std::string_view document);

}  // namespace tolldesk::tools::partner
