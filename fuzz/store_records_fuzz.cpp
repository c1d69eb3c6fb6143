// Records other services keep in the shared store, and the outbox record: the first byte picks
// the record (client, session, service record, outbox record, or the client identifier that an
// identificator key holds), the rest is its JSON (or the identifier's bytes).
//
// A record that reads must read back from its own JSON form as the same record, and that form
// must then be stable. The outbox record must also be written byte for byte the same when it
// is built by appending a second part to an encoded first part. A client identifier that reads
// must read back from its text form and from its bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "domain/client/client.h"
#include "domain/json.h"
#include "domain/publicator/publicator.h"
#include "domain/session/session.h"
#include "services/publicator/repository/encoded_record.h"
#include "storage/sd.h"

namespace {

namespace client = tolldesk::domain::client;
namespace session = tolldesk::domain::session;
namespace publicator = tolldesk::domain::publicator;
namespace outbox = tolldesk::publicator::repository;

// Decoded again from its JSON form: the same record, and the same text once more.
template <typename Record>
void CheckRoundTrip(const Record& record) {
  const std::string json = ToJson(record);
  base::Result<Record> back = tolldesk::domain::Decode<Record>(json);
  FUZZ_CHECK(back.has_value(), back.error().text() + "\n" + json);
  FUZZ_CHECK(*back == record, json + "\n" + ToJson(*back));
  FUZZ_CHECK(ToJson(*back) == json, json + "\n" + ToJson(*back));
}

// The service record keeps its "config" as the text it found, and writes it compacted; so the
// first trip may change that text, and only the fields and the written form must then hold.
void CheckService(const storage::Service& service) {
  base::Result<std::string> json = storage::ToJson(service);
  FUZZ_CHECK(json.has_value(), json.error().text() + "\n" + service.config);
  storage::Service back;
  base::Error err = storage::FromJson(*json, back);
  FUZZ_CHECK(!err, err.text() + "\n" + *json);
  storage::Service same_config = back;
  same_config.config = service.config;
  FUZZ_CHECK(same_config == service, *json);
  FUZZ_CHECK(back.start.OffsetSeconds() == service.start.OffsetSeconds(), *json);
  base::Result<std::string> again = storage::ToJson(back);
  FUZZ_CHECK(again.has_value() && *again == *json, *json + "\n" + again.value_or("(error)"));
}

void CheckOutbox(const publicator::Data& data) {
  CheckRoundTrip(data);
  const std::string json = ToJson(data);
  FUZZ_CHECK(outbox::Encode(data).json == json, json);
  // The record as saved in two reports: one payment and one addition fewer, then those.
  publicator::Data first = data;
  publicator::Data rest;
  if (!first.payments.empty()) {
    rest.payments.push_back(first.payments.back());
    first.payments.pop_back();
  }
  if (!first.additions.empty()) {
    rest.additions.push_back(first.additions.back());
    first.additions.pop_back();
  }
  outbox::EncodedRecord appended = outbox::Append(outbox::Encode(first), rest);
  FUZZ_CHECK(appended.json == json, appended.json + "\n" + json);
}

void CheckClientID(std::string_view bytes) {
  base::Result<client::ClientID> id = client::BytesToID(bytes);
  if (!id) return;
  base::Result<client::ClientID> text = client::StringToID(id->String());
  FUZZ_CHECK(text.has_value() && *text == *id, id->String());
  base::Result<client::ClientID> again = client::BytesToID(id->Bytes());
  FUZZ_CHECK(again.has_value() && *again == *id, id->Bytes());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view json = fuzz::Bytes(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto record = tolldesk::domain::Decode<client::Client>(json)) CheckRoundTrip(*record);
      break;
    case 1:
      if (auto record = tolldesk::domain::Decode<session::Session>(json)) CheckRoundTrip(*record);
      break;
    case 2: {
      storage::Service service;
      if (!storage::FromJson(json, service)) CheckService(service);
      break;
    }
    case 3:
      if (auto record = tolldesk::domain::Decode<publicator::Data>(json)) CheckOutbox(*record);
      break;
    case 4: CheckClientID(json); break;
  }
  return 0;
}
