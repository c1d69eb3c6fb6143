// Partner XML on the request path: reading a ParkInfoPay report with five payments and writing
// a ParkingCheck answer with its payments and additions.
#include <string>

#include <benchmark/benchmark.h>

#include "base/time.h"
#include "services/api/controller/partner_xml/convert.h"
#include "services/api/controller/partner_xml/messages.h"

namespace partner_xml = tolldesk::api::controller::partner_xml;

namespace {

// Builds the request text by appending five generated payments to a fixed header, then closing the
// tags the header left open.
std::string ParkInfoPayDocument() {
  std::string doc = R"(<?xml version="1.0" encoding="UTF-8"?>
<Request Operation="ParkInfoPay" RecordVersion="2" NumRequest="1017">
  <PartnerId>bank1</PartnerId>
  <ParkingId>P-01</ParkingId>
  <PlaceId>12</PlaceId>
  <PlaceOwnerId>3</PlaceOwnerId>
  <TermId>T-0042</TermId>
  <CardId>0004211234</CardId>
  <SessionId>ps-2024-03-01-000123</SessionId>
  <RequestTime>2024-03-01T10:15:00+03:00</RequestTime>
  <Payments>
)";
  // The count must match the 5 that BM_DecodeParkInfoPay checks. The index also has to stay a
  // single digit, because it completes fixed-width text: i = 3 gives minute 10:13 and a
  // 16-character card number, while i = 10 would give 10:110.
  for (int i = 0; i < 5; ++i) {
    std::string n = std::to_string(i);
    // Only the last payment (i = 4) has the type "full"; the other four carry an empty Type
    // element, so both forms get decoded.
    doc += "    <Payment>\n      <Uin>UIN-0000000" + n + "</Uin>\n      <ExternalUin>EXT-" + n +
           "</ExternalUin>\n      <RRN>40123456789" + n + "</RRN>\n      <AuthCode>A1B2C" + n +
           "</AuthCode>\n      <TerminalID>T-0042</TerminalID>\n      <CardNum>411111******111" +
           n + "</CardNum>\n      <DateTime>2024-03-01 10:1" + n +
           ":00</DateTime>\n      <Amount>15000</Amount>\n      <Type>" + (i == 4 ? "full" : "") +
           "</Type>\n      <PaymentType>Parking_PayCard</PaymentType>\n    </Payment>\n";
  }
  doc += "  </Payments>\n</Request>\n";
  return doc;
}

void BM_DecodeParkInfoPay(benchmark::State& state) {
  // Built once before the loop, so the timing covers decoding and not string assembly.
  const std::string doc = ParkInfoPayDocument();
  for (auto _ : state) {
    // A new request on each pass keeps the count check below about this decode alone; constructing
    // and destroying it is part of the measured time.
    partner_xml::ParkInfoPayRequest request;
    base::Error err = partner_xml::Decode(doc, request);
    if (err || request.payments.size() != 5) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_DecodeParkInfoPay);

// Fills the answer once for BM_EncodeParkingCheck, including the conversion of domain payments and
// additions, so none of this is timed.
partner_xml::ParkingCheckResponse CheckAnswer() {
  partner_xml::ParkingCheckResponse r;
  r.operation = "ParkingCheckResponse";
  r.record_version = 1;
  r.result_code = 1;
  r.partner_id = "bank1";
  r.card_id = "0004211234";
  r.session_id = "S-2024-03-01-000123";
  r.external_session_id = "bank1:ps-2024-03-01-000123:T-0042";
  r.start_time = "2024-03-01T08:02:11+03:00";
  r.anticipated_stop_time = "0001-01-01T00:00:00Z";
  r.cost = 90000;
  // Set by hand to agree with the three payments below: 3 * 15000 = 45000.
  r.amount_sum = 45000;
  r.total_charge = 45000;
  // The last argument is the zone offset in seconds: 3 * 3600 = 10800, the +03:00 of start_time.
  const base::Time t = base::Time::Date(2024, 3, 1, 10, 15, 0, 0, 3 * 3600);
  std::vector<tolldesk::domain::session::Payment> payments(3);
  for (size_t i = 0; i < payments.size(); ++i) {
    payments[i].uin = "UIN-" + std::to_string(i);
    // The ampersand and angle brackets must be escaped in XML, so the encoder's escaping work is
    // measured too.
    payments[i].external_uin = "EXT & <partner>";
    payments[i].rrn = "401234567890";
    payments[i].auth_code = "A1B2C3";
    payments[i].terminal = "T-0042";
    payments[i].card = "411111******1111";
    payments[i].date = t;
    payments[i].amount = 15000;
    payments[i].method = tolldesk::domain::session::PaymentMethod::kCreditCard;
  }
  r.payments = partner_xml::PaymentsToProto(payments);
  std::vector<tolldesk::domain::session::Addition> additions(1);
  additions[0].uin = "ADD-1";
  additions[0].name = "evacuation";
  additions[0].amount = 5000;
  additions[0].date = t;
  r.additions = partner_xml::AdditionsToProto(additions);
  r.can_extend = 1;
  r.can_stop = 1;
  r.request_time = t;
  r.answer_time = t;
  return r;
}

void BM_EncodeParkingCheck(benchmark::State& state) {
  const partner_xml::ParkingCheckResponse r = CheckAnswer();
  const bool pretty = state.range(0) != 0;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string doc = partner_xml::Encode(r, pretty);
    // Summed from the real output, since the document's length is known only after encoding and
    // may differ between the two modes.
    bytes += doc.size();
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
// Registers two runs, reported as pretty:0 and pretty:1.
BENCHMARK(BM_EncodeParkingCheck)->Arg(0)->Arg(1)->ArgName("pretty");

}  // namespace

// Expands to main, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
