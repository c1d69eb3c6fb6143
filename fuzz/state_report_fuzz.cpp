// Device state reports: the body of `POST /state` bound as the handler binds it. The first byte
// picks the Content-Type (JSON or XML, with or without parameters), the rest is the body.
//
// A bound report must encode (its date was read as RFC 3339, so its year fits), read back from
// its JSON form as the same report (when its error text is UTF-8, which the XML reader
// guarantees: it refuses bytes that are not UTF-8 and characters XML cannot carry, also by
// reference), and make the same queue message in one pass as through the message record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "check.h"
#include "domain/state/state.h"
#include "http/message.h"
#include "services/state/controller/controller.h"

namespace {

namespace state = tolldesk::domain::state;

constexpr std::string_view kContentTypes[] = {
    "application/json",
    "application/json; charset=UTF-8",
    "application/xml",
    "text/xml; charset=utf-8",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  http::Request request;
  request.method = "POST";
  request.target = request.path = "/state";
  const std::string_view content_type = kContentTypes[data[0] % std::size(kContentTypes)];
  request.headers.Set("Content-Type", std::string(content_type));
  request.body = std::string(fuzz::Bytes(data + 1, size - 1));
  request.content_length = request.body.size();

  tolldesk::state::controller::Message message;
  if (tolldesk::state::controller::Bind(request, message)) return 0;
  if (content_type.find("xml") != std::string_view::npos) {
    FUZZ_CHECK(fuzz::XmlSafe(message.id) && fuzz::XmlSafe(message.state.error),
               base::Quote(message.id) + " " + base::Quote(message.state.error));
  }

  base::Result<std::string> json = state::Encode(message.state);
  FUZZ_CHECK(json.has_value(), json.error().text());
  state::State back;
  base::Error err = state::FromJson(*json, back);
  FUZZ_CHECK(!err, err.text() + "\n" + *json);
  if (base::IsValidUTF8(message.state.error)) {
    FUZZ_CHECK(back == message.state, *json + "\n" + back.String());
  }
  FUZZ_CHECK(back.date.OffsetSeconds() == message.state.date.OffsetSeconds(), *json);

  base::Result<std::string> one_pass =
      state::EncodeMessage(message.id, storage::ServiceType::kHestor, message.state);
  FUZZ_CHECK(one_pass.has_value(), one_pass.error().text());
  base::Result<std::string> by_record =
      state::Message{message.id, storage::ServiceType::kHestor, *json}.MarshalJSON();
  FUZZ_CHECK(by_record.has_value(), by_record.error().text());
  FUZZ_CHECK(*one_pass == *by_record, *one_pass + "\n" + *by_record);
  return 0;
}
