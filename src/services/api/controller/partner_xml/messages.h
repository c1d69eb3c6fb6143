// The partner XML documents: the ParkingCheck and ParkInfoPay requests and answers with their
// payment and addition elements.
//
// Requests are read from partner bytes, so Decode treats its input as hostile and reads it with
// base::ParseXml: UTF-8 only, no document type declarations (so no entity is defined or
// expanded), no bare '&' or entities beyond XML's five, no characters XML does not allow, no
// documents over kMaxDocumentBytes, element nesting deeper than kMaxDepth or more than
// kMaxNodes elements and attributes (both counted before any tree is built); it also refuses
// any number, flag or time that does not read. Unknown elements and attributes are ignored,
// absent ones keep their zero values. Any failure fails the whole document, and the record
// then holds nothing meaningful.
//
// Answers are written with their elements in the order of the answer record's fields, without
// the XML declaration (the HTTP layer adds it), compact or indented by two blanks.
//
// Thread-safety: plain records and functions without shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "domain/session/session.h"

namespace tolldesk::api::controller::partner_xml {

// Larger request documents are refused before parsing: a ParkInfoPay with a few thousand
// payments still fits.
inline constexpr size_t kMaxDocumentBytes = 1 << 20;
// Deepest element nesting accepted; the documents themselves need three levels.
inline constexpr int kMaxDepth = 32;
// Most elements and attributes accepted in a document, counted before its tree is built (which
// costs about 128 bytes an element with its text): a ParkInfoPay with 1,500 fully written
// payments still fits.
inline constexpr size_t kMaxNodes = 20000;

// How a payment was made, as partners name it ("Parking_Cash", "Parking_PayCard", ...).
using PaymentType = std::string;

// One payment, element "Payment".
struct Payment {
  std::string uin;           // Uin
  std::string external_uin;  // ExternalUin
  std::string rrn;           // RRN
  std::string auth_code;     // AuthCode
  std::string terminal;      // TerminalID
  std::string card;          // CardNum
  base::Time date_time;      // DateTime
  uint32_t amount = 0;       // Amount
  std::string type;          // Type: "full" when the payment settles the session
  PaymentType payment_type;  // PaymentType

  friend bool operator==(const Payment&, const Payment&) = default;
};

// One addition, element "Addition".
struct Addition {
  std::string uin;                                                              // Uin
  domain::session::AdditionType type = domain::session::AdditionType::kCustom;  // Type
  std::string name;                                                             // Name
  std::string reason;                                                           // Reason
  std::string terminal_id;                                                      // TerminalID
  int64_t amount = 0;                                                           // Amount
  base::Time date_time;                                                         // DateTime
  bool optional = false;                                                        // Optional

  friend bool operator==(const Addition&, const Addition&) = default;
};

// Root "Request" with Operation "ParkingCheck".
struct ParkingCheckRequest {
  std::string operation;       // attribute Operation
  int64_t record_version = 0;  // attribute RecordVersion
  int64_t num_request = 0;     // attribute NumRequest
  std::string partner_id;      // PartnerId
  std::string parking_id;      // ParkingId
  int64_t place_owner_id = 0;  // PlaceOwnerId
  std::string card_id;         // CardId
  std::string card_uid;        // CardUid
  std::string session_id;      // SessionId
  std::string car_no;          // CarNo
  std::string term_id;         // TermId

  friend bool operator==(const ParkingCheckRequest&, const ParkingCheckRequest&) = default;
};

// Root "Response" answering a ParkingCheck.
struct ParkingCheckResponse {
  std::string operation;
  int64_t record_version = 0;
  int64_t result_code = 0;
  std::string partner_id;             // PartnerId, when non-empty
  std::string card_id;                // CardId, always
  std::string card_uid;               // CardUid, when non-empty
  std::string session_id;             // SessionId, when non-empty
  std::string external_session_id;    // ExternalParkSessionId, when non-empty
  std::string start_time;             // StartTime, when non-empty
  std::string anticipated_stop_time;  // AnticipatedStopTime, when non-empty
  uint32_t cost = 0;                  // Cost, always
  uint32_t amount_sum = 0;            // AmountSum, always
  int64_t total_charge = 0;           // TotalCharge, always
  std::string total_charge_text;      // TotalChargeText, when non-empty
  std::vector<Payment> payments;      // Payments>Payment, when non-empty
  std::vector<Addition> additions;    // Additionals>Addition, when non-empty
  int32_t can_extend = 0;             // CanExtend, when non-zero
  int32_t can_stop = 0;               // CanStop, when non-zero
  std::string status;                 // Status, when non-empty
  std::string error_code;             // ErrorCode, when non-empty
  std::string error_info;             // ErrorInfo, when non-empty
  base::Time request_time;            // RequestTime, always
  base::Time answer_time;             // AnswerTime, always

  friend bool operator==(const ParkingCheckResponse&, const ParkingCheckResponse&) = default;
};

// Root "Request" with Operation "ParkInfoPay".
struct ParkInfoPayRequest {
  std::string operation;
  int64_t record_version = 0;
  int64_t num_request = 0;
  std::string partner_id;             // PartnerId
  std::string parking_id;             // ParkingId
  int64_t place_id = 0;               // PlaceId
  int64_t place_owner_id = 0;         // PlaceOwnerId
  std::string place_external_id;      // PlaceExternalId
  std::string term_id;                // TermId
  std::string card_id;                // CardId
  std::string card_uid;               // CardUid
  std::string session_id;             // SessionId
  std::string external_session_id;    // ExternalParkSessionId
  std::string start_time;             // StartTime
  std::string stop_time;              // StopTime
  std::string anticipated_stop_time;  // AnticipatedStopTime
  std::string status;                 // Status
  std::string car_no;                 // CarNo
  base::Time request_time;            // RequestTime: unused, but must read when present
  std::vector<Payment> payments;      // Payments>Payment
  std::vector<Addition> additions;    // Additionals>Addition

  friend bool operator==(const ParkInfoPayRequest&, const ParkInfoPayRequest&) = default;
};

// Root "Response" answering a ParkInfoPay.
struct ParkInfoPayResponse {
  std::string operation;
  int64_t record_version = 0;
  int64_t result_code = 0;
  std::string partner_id;            // PartnerId, when non-empty
  std::string status;                // Status, when non-empty
  base::Time anticipated_stop_time;  // AnticipatedStopTime, always
  std::string error_code;            // ErrorCode, when non-empty
  std::string error_info;            // ErrorInfo, when non-empty
  base::Time answer_time;            // AnswerTime, always

  friend bool operator==(const ParkInfoPayResponse&, const ParkInfoPayResponse&) = default;
};

// Reads a request document into `out`, which should start as a fresh record. On a document
// that is not well-formed the error matches base::ErrXmlSyntax and, when `syntax_line` is
// given, the line of the fault (counted from 1) is stored there.
base::Error Decode(std::string_view document, ParkingCheckRequest& out, int* syntax_line = nullptr);
base::Error Decode(std::string_view document, ParkInfoPayRequest& out, int* syntax_line = nullptr);

// The answer document without XML declaration; `pretty` indents by two blanks per level.
std::string Encode(const ParkingCheckResponse& response, bool pretty);
std::string Encode(const ParkInfoPayResponse& response, bool pretty);

}  // namespace tolldesk::api::controller::partner_xml
