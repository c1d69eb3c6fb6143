// The command line of tolldesk-partner: which operation to send, to which gateway, built from
// which values (or read from a file), and how often.
//
// Options are written "-name value", "-name=value" or with two leading dashes, before or after
// the command, as the gateway's own options are; -payment and -addition may be given several
// times.
//
// Thread-safety: plain values and functions without shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace tolldesk::tools::partner {

enum class Operation {
  kParkingCheck,  // command "check"
  kParkInfoPay,   // command "pay"
};

// The operation's name in the documents and its route ("ParkingCheck", "ParkInfoPay").
std::string_view Name(Operation op);

// One payment of a ParkInfoPay: -payment AMOUNT[:PAYMENT_TYPE[:full]].
struct PaymentOption {
  uint32_t amount = 0;
  std::string payment_type = "Parking_PayCard";
  bool full = false;
};

// One addition of a ParkInfoPay: -addition AMOUNT[:TYPE[:NAME]].
struct AdditionOption {
  int64_t amount = 0;
  int64_t type = 0;
  std::string name;
};

struct Options {
  Operation operation = Operation::kParkingCheck;
  std::string url = "http://127.0.0.1:8080";
  // https://: the CAs the gateway's certificate must chain to (empty: the system's), or none
  // checked at all; the client certificate and its key (PEM), both or neither.
  std::string cacert;
  bool insecure = false;
  std::string cert;
  std::string key;
  // HTTP Basic: the user, and the password given on the command line or in a file (at most
  // one; without either, the environment's TOLLDESK_PARTNER_PASSWORD).
  std::string user;
  std::string password;
  std::string password_file;
  std::string partner = "partner-1";
  std::string terminal = "T-1";
  std::string session = "partner-tool";  // the partner's own session identifier
  std::string card;                      // CardId
  std::string uid;                       // CardUid (check)
  std::string car;                       // CarNo (check)
  std::vector<PaymentOption> payments;
  std::vector<AdditionOption> additions;
  // Payment and addition UINs are "<prefix>-<request number>-<item>"; by default a prefix of
  // this run's start, so that every run reports new payments.
  std::string uin_prefix;
  int64_t record_version = 2;
  std::string file;  // a document to send as it stands instead of one built from the options
  int repeat = 1;
  int concurrency = 1;
  base::Duration timeout = std::chrono::seconds(10);
  bool quiet = false;  // only the verdict (one request) or the summary (several)
  bool help = false;
};

// The arguments after the program name. Fails with a message for the user ("flag provided but
// not defined: -x", "invalid value "x" for flag -payment: ...", "no command given", "-cert and
// -key go together").
base::Result<Options> ParseOptions(const std::vector<std::string>& args);

// The usage text.
std::string_view Usage();

}  // namespace tolldesk::tools::partner
