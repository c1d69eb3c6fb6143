// Duration texts, RFC 3339 and layout-driven times, and the partner XML value forms (times,
// numbers, flags). The first byte picks the reader, the rest is its input.
//
// Round trips the code promises: a duration written and read again is the same duration (for
// any duration, also one taken from raw input bytes); an RFC 3339 time written again reads as
// the same instant with the same offset and writes the same text, and so does a time read with
// one of the partner layouts; a partner time written as an answer writes it reads back as the
// same instant; a partner number written in decimal reads back as itself.
#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/numbers.h"
#include "base/time.h"
#include "check.h"
#include "services/api/controller/partner_xml/values.h"

namespace {

namespace partner_xml = tolldesk::api::controller::partner_xml;

void CheckDuration(base::Duration d) {
  const std::string text = base::FormatDuration(d);
  base::Result<base::Duration> back = base::ParseDuration(text);
  FUZZ_CHECK(back.has_value(), back.error().text());
  FUZZ_CHECK(*back == d, text + " read as " + base::FormatDuration(*back) + " from " +
                             std::to_string(d.count()) + "ns");
}

void CheckRFC3339(const base::Time& t) {
  const std::string text = t.FormatRFC3339Nano();
  base::Result<base::Time> back = base::Time::ParseRFC3339(text);
  FUZZ_CHECK(back.has_value(), back.error().text());
  FUZZ_CHECK(*back == t && back->OffsetSeconds() == t.OffsetSeconds(),
             text + " read as " + back->FormatRFC3339Nano());
  FUZZ_CHECK(back->FormatRFC3339Nano() == text, text);

  // The whole-seconds form drops the fraction only.
  const std::string whole = t.FormatRFC3339();
  base::Result<base::Time> seconds = base::Time::ParseRFC3339(whole);
  FUZZ_CHECK(seconds.has_value(), seconds.error().text());
  const base::Duration dropped = t.Sub(*seconds);
  FUZZ_CHECK(dropped >= base::Duration::zero() && dropped < std::chrono::seconds(1),
             text + " as whole seconds " + whole);
}

// The layouts the partner times are read with, as local times.
constexpr std::array<std::string_view, 3> kPartnerLayouts = {
    "2006-01-02T15:04:05",
    "2006-01-02 15:04:05",
    "2006-01-02T15:04:05.999999999",
};

void PartnerLayout(uint8_t pick, std::string_view text) {
  const std::string_view layout = kPartnerLayouts[pick % kPartnerLayouts.size()];
  base::Result<base::Time> t = base::Time::ParseInLocal(layout, text);
  if (t && fuzz::Rfc3339Writable(*t)) CheckRFC3339(*t);
}

// The text up to the first newline is a layout, the rest a time to read with it; the read is
// only checked for faults.
void AnyLayout(std::string_view input) {
  const size_t cut = input.find('\n');
  if (cut == std::string_view::npos) return;
  (void)base::Time::ParseInLocal(input.substr(0, cut), input.substr(cut + 1));
}

void PartnerTime(std::string_view text) {
  base::Result<base::Time> t = partner_xml::ParseTime(text);
  if (!t) return;
  const std::string written = partner_xml::FormatTime(*t);
  if (!fuzz::Rfc3339Writable(*t)) return;
  base::Result<base::Time> back = partner_xml::ParseTime(written);
  FUZZ_CHECK(back.has_value(), back.error().text() + "\n" + written);
  FUZZ_CHECK(*back == *t, written + " read as " + partner_xml::FormatTime(*back));
}

void PartnerNumbers(uint8_t pick, std::string_view text) {
  const int bits = 8 << (pick % 4);  // 8, 16, 32, 64
  if (base::Result<int64_t> v = base::ParseInt(text, bits, base::kXmlNumber)) {
    base::Result<int64_t> back = base::ParseInt(fmt::format_int(*v).str(), bits, base::kXmlNumber);
    FUZZ_CHECK(back.has_value() && *back == *v, std::to_string(*v));
  }
  if (base::Result<uint64_t> v = base::ParseUint(text, bits, base::kXmlNumber)) {
    base::Result<uint64_t> back =
        base::ParseUint(fmt::format_int(*v).str(), bits, base::kXmlNumber);
    FUZZ_CHECK(back.has_value() && *back == *v, std::to_string(*v));
  }
  (void)partner_xml::ParseBool(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t pick = data[1];
  const std::string_view text = fuzz::Bytes(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      if (base::Result<base::Duration> d = base::ParseDuration(text)) CheckDuration(*d);
      break;
    case 1:
      if (text.size() >= sizeof(int64_t)) {
        int64_t ns = 0;
        std::memcpy(&ns, text.data(), sizeof ns);
        CheckDuration(base::Duration(ns));
      }
      break;
    case 2:
      if (base::Result<base::Time> t = base::Time::ParseRFC3339(text)) CheckRFC3339(*t);
      break;
    case 3: PartnerLayout(pick, text.substr(1)); break;
    case 4: AnyLayout(text); break;
    case 5:
      PartnerTime(text);
      PartnerNumbers(pick, text.substr(1));
      break;
  }
  return 0;
}
