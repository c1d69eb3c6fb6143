#include "services/api/controller/controller.h"

#include <chrono>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "base/strings.h"
#include "clog/clog.h"
#include "http/binding.h"
#include "services/api/controller/partner_xml/convert.h"

namespace tolldesk::api::controller {

namespace {

// The operations partners must name, and the names of the answers.
constexpr std::string_view kParkingCheck = "ParkingCheck";
constexpr std::string_view kParkInfoPay = "ParkInfoPay";
constexpr std::string_view kParkingCheckResponse = "ParkingCheckResponse";
constexpr std::string_view kParkInfoPayResponse = "ParkInfoPayResponse";
// Requests older than this record version are refused; answers always declare version 1.
constexpr int64_t kMinRecordVersion = 2;
constexpr int64_t kAnswerRecordVersion = 1;

base::Time NowToTheSecond() { return base::Time::Now().Round(std::chrono::seconds(1)); }

// Trims `field` in place and returns it.
const std::string& TrimInPlace(std::string& field) {
  std::string_view trimmed = base::TrimSpace(field);
  if (trimmed.size() != field.size()) field = std::string(trimmed);
  return field;
}

// The checks both operations start with: operation name, record version, partner, session.
template <typename R>
base::Error CheckCommon(const Router& router, R& r, std::string_view operation) {
  if (r.operation != operation) {
    return base::Error::New(fmt::format("invalid operation type [{}]", r.operation));
  }
  if (r.record_version < kMinRecordVersion) {
    return base::Error::New(fmt::format("invalid RecordVersion {}", r.record_version));
  }
  if (!router.IsPartnerValid(TrimInPlace(r.partner_id))) {
    return base::Error::New(fmt::format("invalid PartnerID {}", base::Quote(r.partner_id)));
  }
  if (TrimInPlace(r.session_id).empty()) {
    return base::Error::New(fmt::format("invalid SessionID {}", base::Quote(r.session_id)));
  }
  return {};
}

// The longest texts a reported payment or addition may carry. Real identifiers, bank codes and
// card numbers are tens of bytes; a text far past that is no payment a partner made, and one
// kept in the outbox could make the session's delivery too large for the stand service to take.
constexpr size_t kMaxIdentifierBytes = 256;
constexpr size_t kMaxDescriptionBytes = 1024;

struct TextField {
  std::string_view name;
  std::string_view value;
  size_t max;
};

// Refuses the first field longer than its bound, naming the payment or addition (`item` and
// the start of its `uin`) that holds it; an empty `item` names the request.
base::Error CheckLengths(std::string_view item, std::string_view uin,
                         std::initializer_list<TextField> fields) {
  for (const TextField& f : fields) {
    if (f.value.size() <= f.max) continue;
    std::string owner =
        item.empty() ? "" : fmt::format("{} {} ", item, base::Quote(uin.substr(0, 64)));
    return base::Error::New(
        fmt::format("{}{} is {} bytes long, more than {}", owner, f.name, f.value.size(), f.max));
  }
  return {};
}

base::Error CheckLengths(const partner_xml::ParkInfoPayRequest& r) {
  if (base::Error err = CheckLengths("", "", {{"TermId", r.term_id, kMaxIdentifierBytes}}); err) {
    return err;
  }
  for (const partner_xml::Payment& p : r.payments) {
    base::Error err = CheckLengths("payment", p.uin,
                                   {{"Uin", p.uin, kMaxIdentifierBytes},
                                    {"ExternalUin", p.external_uin, kMaxIdentifierBytes},
                                    {"RRN", p.rrn, kMaxIdentifierBytes},
                                    {"AuthCode", p.auth_code, kMaxIdentifierBytes},
                                    {"TerminalID", p.terminal, kMaxIdentifierBytes},
                                    {"CardNum", p.card, kMaxIdentifierBytes},
                                    {"Type", p.type, kMaxIdentifierBytes},
                                    {"PaymentType", p.payment_type, kMaxIdentifierBytes}});
    if (err) return err;
  }
  for (const partner_xml::Addition& a : r.additions) {
    base::Error err = CheckLengths("addition", a.uin,
                                   {{"Uin", a.uin, kMaxIdentifierBytes},
                                    {"TerminalID", a.terminal_id, kMaxIdentifierBytes},
                                    {"Name", a.name, kMaxDescriptionBytes},
                                    {"Reason", a.reason, kMaxDescriptionBytes}});
    if (err) return err;
  }
  return {};
}

// A reported time is kept in the gateway's local zone, and the outbox writes it as RFC 3339,
// which has four digits for the year: a time that the zone moves past them could not be read
// back, so it is refused here rather than stored.
base::Error CheckTimes(const partner_xml::ParkInfoPayRequest& r) {
  auto check = [](std::string_view what, const std::string& uin, const base::Time& time) {
    if (time.HasFourDigitYear()) return base::Error();
    return base::Error::New(fmt::format("{} UIN {}: DateTime {} has a year outside 0000 to 9999",
                                        what, base::Quote(uin), time.FormatRFC3339()));
  };
  for (const partner_xml::Payment& p : r.payments) {
    if (base::Error err = check("payment", p.uin, p.date_time); err) return err;
  }
  for (const partner_xml::Addition& a : r.additions) {
    if (base::Error err = check("addition", a.uin, a.date_time); err) return err;
  }
  return {};
}

// The payments' sum as the answer's unsigned 32-bit field holds it: wrapping, not saturating.
uint32_t AmountSum(const std::vector<domain::session::Payment>& payments) {
  uint32_t sum = 0;
  for (const domain::session::Payment& p : payments) sum += p.amount;
  return sum;
}

}  // namespace

Router::Router(std::shared_ptr<usecase::Usecase> uc, Options options)
    : uc_(std::move(uc)), options_(std::move(options)) {}

bool Router::IsPartnerValid(std::string_view partner_id) const {
  if (base::TrimSpace(partner_id).empty()) return false;
  for (const Partner& partner : options_.partners) {
    if (partner.id == partner_id) return true;
  }
  return false;
}

base::Error Router::IsParkingCheckValid(partner_xml::ParkingCheckRequest& r) const {
  if (base::Error err = CheckCommon(*this, r, kParkingCheck); err) return err;
  TrimInPlace(r.card_id);
  r.card_uid = std::string(base::TrimSpace(base::ToUpper(r.card_uid)));
  // The car number is searched as given, blanks included.
  if (r.card_id.empty() && r.car_no.empty() && r.card_uid.empty()) {
    return base::Error::New("no data to search for a session");
  }
  return {};
}

base::Error Router::IsParkInfoPayValid(partner_xml::ParkInfoPayRequest& r) const {
  if (base::Error err = CheckCommon(*this, r, kParkInfoPay); err) return err;
  if (TrimInPlace(r.card_id).empty()) return base::Error::New("invalid CardID");

  // Counted first so that a long hostile list costs linear time, not a comparison per pair.
  std::unordered_map<std::string_view, int> uses;
  uses.reserve(r.payments.size());
  for (const partner_xml::Payment& p : r.payments) ++uses[p.uin];
  for (const partner_xml::Payment& p : r.payments) {
    if (p.uin.empty()) return base::Error::New("payment UIN is empty");
    if (uses[p.uin] > 1) {
      return base::Error::New(fmt::format("duplicated payment UIN {}", base::Quote(p.uin)));
    }
  }
  if (base::Error err = CheckLengths(r); err) return err;
  return CheckTimes(r);
}

base::Async<base::Error> Router::ParkingCheck(http::Request& request,
                                              http::ResponseWriter& writer) const {
  base::Context ctx = clog::WithGUID(request.ctx);
  clog::LogEntry log = clog::Entry(ctx).WithField("func", "api.controller.ParkingCheck");
  log.Infof("receive ParkingCheck request");

  partner_xml::ParkingCheckRequest req;
  if (base::Error err = Bind(request, req); err) {
    log.Errorf("request error: {}", err.text());
    co_return writer.XML(422, http::ErrorDocument(err.text(), base::XmlQuotes::kReferences));
  }

  partner_xml::ParkingCheckResponse resp;
  resp.answer_time = NowToTheSecond();
  resp.request_time = NowToTheSecond();
  resp.operation = kParkingCheckResponse;
  resp.record_version = kAnswerRecordVersion;
  resp.result_code = 0;
  // The partner gets its identifier back as it sent it, blanks included.
  resp.partner_id = req.partner_id;

  auto answer = [&](int status) {
    return writer.XML(status, partner_xml::Encode(resp, writer.pretty()));
  };

  if (Guarded(req.partner_id)) {
    auto refusal = Refusal(request, req.partner_id, log);
    if (resp.error_info = co_await std::move(refusal); !resp.error_info.empty()) {
      co_return answer(403);
    }
  }
  if (base::Error err = IsParkingCheckValid(req); err) {
    resp.error_info = err.text();
    co_return answer(400);
  }

  base::Result<usecase::CheckResult> found =
      co_await uc_->CheckSession(ctx, req.card_id, req.card_uid, req.car_no);
  if (!found) {
    resp.error_info = found.error().text();
    co_return answer(400);
  }
  const domain::session::Session& session = found->session;
  const domain::billing::Charge& charge = found->charge;

  resp.session_id = session.id;
  resp.card_id = found->client.card;
  resp.external_session_id = resp.partner_id + ":" + req.session_id + ":" + req.term_id;
  resp.start_time = session.start.FormatRFC3339();
  resp.anticipated_stop_time = session.anticipated_stop_time.FormatRFC3339();
  resp.total_charge = charge.amount;
  resp.cost = charge.cost;
  resp.amount_sum = AmountSum(session.payments);
  resp.payments = partner_xml::PaymentsToProto(session.payments);
  resp.additions = partner_xml::AdditionsToProto(session.additions);
  resp.result_code = 1;
  if (session.status == domain::session::Status::kActive) {
    resp.can_extend = 1;
    resp.can_stop = 1;
  }
  co_return answer(200);
}

bool Router::Guarded(std::string_view partner_id) const {
  return options_.gate && options_.gate->Guards(base::TrimSpace(partner_id));
}

base::Async<std::string> Router::Refusal(const http::Request& request, std::string_view partner_id,
                                         const clog::LogEntry& log) const {
  const std::string id(base::TrimSpace(partner_id));
  auto allows = options_.gate->Allows(request, id);
  if (co_await std::move(allows)) co_return std::string();
  // Neither the header nor any part of the credentials: the address and the partner only.
  log.WithField("remote_address", request.remote_address)
      .Warnf("partner {} is not authenticated", base::Quote(id));
  if (options_.on_refused) options_.on_refused(id);
  co_return fmt::format("partner {} is not authenticated", base::Quote(id));
}

domain::session::Change Router::ChangeOf(const partner_xml::ParkInfoPayRequest& r) {
  domain::session::Change change;
  change.card = r.card_id;
  change.payments = partner_xml::ToSessionPayments(r);
  change.additions = partner_xml::ToSessionAdditions(r);
  return change;
}

base::Async<base::Error> Router::ParkInfoPay(http::Request& request,
                                             http::ResponseWriter& writer) const {
  base::Context ctx = clog::WithGUID(request.ctx);
  clog::LogEntry log = clog::Entry(ctx).WithField("func", "api.controller.ParkInfoPay");
  log.Infof("receive ParkInfoPay request");

  partner_xml::ParkInfoPayRequest req;
  if (base::Error err = Bind(request, req); err) {
    log.Errorf("request error: {}", err.text());
    co_return writer.XML(400, http::ErrorDocument(err.text(), base::XmlQuotes::kReferences));
  }

  partner_xml::ParkInfoPayResponse resp;
  resp.answer_time = NowToTheSecond();
  resp.operation = kParkInfoPayResponse;
  resp.record_version = kAnswerRecordVersion;
  resp.result_code = 0;
  resp.partner_id = req.partner_id;

  if (Guarded(req.partner_id)) {
    auto refusal = Refusal(request, req.partner_id, log);
    if (resp.error_info = co_await std::move(refusal); !resp.error_info.empty()) {
      co_return writer.XML(403, partner_xml::Encode(resp, writer.pretty()));
    }
  }
  if (base::Error err = IsParkInfoPayValid(req); err) {
    resp.error_info = err.text();
    co_return writer.XML(400, partner_xml::Encode(resp, writer.pretty()));
  }

  // Answered once the payment is in the outbox on disk.
  const domain::session::Change change = ChangeOf(req);
  base::Result<base::Time> paid_until = co_await uc_->ChangeSession(ctx, change);
  if (!paid_until) {
    // The report reached us intact; only the session could not take it.
    resp.error_info = paid_until.error().text();
  } else {
    resp.anticipated_stop_time = *paid_until;
    resp.result_code = 1;
  }
  co_return writer.XML(200, partner_xml::Encode(resp, writer.pretty()));
}

}  // namespace tolldesk::api::controller
